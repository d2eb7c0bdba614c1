"""Bulk benchmark of the checker: see main.py, run with ``./dev bench bulk``."""
