"""``python -m tolvane``: the command-line checker (see ``tolvane.cli``)."""

import os
import sys


def _drop_working_directory() -> None:
    # ``python -m`` puts the working directory first on the module search path, where
    # an unrelated ``logger.py`` would be taken for the module's logger hook.
    if sys.path and (sys.path[0] == "" or os.path.realpath(sys.path[0]) == os.path.realpath(os.getcwd())):
        del sys.path[0]


if __name__ == "__main__":
    _drop_working_directory()
    from tolvane import cli

    sys.exit(cli.main(prog="python -m tolvane"))
