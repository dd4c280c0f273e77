"""Helpers shared by the test suites: the fake chat-completion server,
plain reference versions of native code, scripted models, recording doubles
and builders of trees and repositories. Importable as `support` through
pytest's pythonpath setting; fixtures stay in the conftest files."""
