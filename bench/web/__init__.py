"""Benchmark of single-address checks in an async web app: see main.py, run with
``./dev bench web``."""
