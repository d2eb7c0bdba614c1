"""Prints (as a Python literal) whether the class namespace holds the very objects that the
logger's decorator returned for __init__ and validate, the type of validate's, and how
many objects were decorated; run with a logger that records them (support's default)."""

import logger
from tolvane.email_address import EmailAddress

ns = EmailAddress.__dict__
print(
    repr(
        (
            logger.decorated[0] is ns["__init__"],
            logger.decorated[1] is ns["validate"],
            type(ns["validate"]).__name__,
            len(logger.decorated),
        )
    )
)
