"""tolvane: e-mail address checking backed by a native extension module."""

__version__ = "0.1.0"
