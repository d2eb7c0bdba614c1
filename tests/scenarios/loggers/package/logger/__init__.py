"""A `logger` package without the attribute `logging`: its submodule `logging` is only on disk."""
