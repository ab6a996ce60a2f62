"""`python -m Tavolin`: the command-line tool of Tavolin.cli."""

import sys

from Tavolin.cli import main

if __name__ == "__main__":
    sys.exit(main(prog="python -m Tavolin"))
