"""Evaluates the tree that the parser builds."""

from tinycalc.parser import parse

OPERATIONS = {
    "+": lambda a, b: a + b,
    "-": lambda a, b: a - b,
    "*": lambda a, b: a * b,
    "/": lambda a, b: a / b,
}


def evaluate_tree(node):
    if isinstance(node, float):
        return node
    if node[0] == "neg":
        return -evaluate_tree(node[1])
    op, left, right = node
    if op == "/" and evaluate_tree(right) == 0:
        raise ZeroDivisionError("division by zero in expression")
    return OPERATIONS[op](evaluate_tree(left), evaluate_tree(right))


def evaluate(text):
    """Evaluate an arithmetic expression given as text and return a float."""
    return evaluate_tree(parse(text))
