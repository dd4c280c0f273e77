"""Recursive-descent parser: expr := term (('+'|'-') term)*, term := factor (('*'|'/') factor)*."""

from tinycalc.lexer import tokenize


class ParseError(ValueError):
    pass


class Parser:
    def __init__(self, text):
        self.tokens = list(tokenize(text))
        self.pos = 0

    def peek(self):
        return self.tokens[self.pos] if self.pos < len(self.tokens) else (None, None)

    def take(self):
        tok = self.peek()
        self.pos += 1
        return tok

    def expr(self):
        node = self.term()
        while self.peek() in (("op", "+"), ("op", "-")):
            op = self.take()[1]
            node = (op, node, self.term())
        return node

    def term(self):
        node = self.factor()
        while self.peek() in (("op", "*"), ("op", "/")):
            op = self.take()[1]
            node = (op, node, self.factor())
        return node

    def factor(self):
        kind, value = self.take()
        if kind == "num":
            return value
        if (kind, value) == ("op", "-"):
            return ("neg", self.factor())
        if (kind, value) == ("op", "("):
            node = self.expr()
            if self.take() != ("op", ")"):
                raise ParseError("missing closing parenthesis")
            return node
        raise ParseError(f"unexpected token {value!r}")


def parse(text):
    parser = Parser(text)
    tree = parser.expr()
    if parser.pos != len(parser.tokens):
        raise ParseError("trailing input")
    return tree
