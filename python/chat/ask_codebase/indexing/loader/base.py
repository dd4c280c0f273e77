"""Base of the document loaders (host-side layer)."""

from abc import ABC, abstractmethod
from typing import Iterator

from langchain.schema import Document


class Loader(ABC):
    """A source of documents: `load` yields them lazily."""

    @abstractmethod
    def load(self) -> Iterator[Document]:
        """Yield the documents of this loader."""
