"""A logger module without ``logging``."""

placeholder = 1
