import sys

from tinycalc import evaluate

if __name__ == "__main__":
    print(evaluate(" ".join(sys.argv[1:])))
