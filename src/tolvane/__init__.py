"""tolvane: e-mail address checking backed by a native extension module."""
