"""Makes ``import name`` (and of its submodules) fail as for a missing module, until the
name is revealed again."""

import sys

_hidden = set()


class _HidingFinder:
    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name.split(".")[0] in _hidden:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None


def hide(name):
    _hidden.add(name)
    if _HidingFinder not in sys.meta_path:
        sys.meta_path.insert(0, _HidingFinder)


def reveal(name):
    _hidden.discard(name)
