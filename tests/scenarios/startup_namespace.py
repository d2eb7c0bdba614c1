"""Imports the module with the identity logger and prints (as a Python literal) what its
namespace holds and how the logger's factory was called."""

import builtins
import importlib

import email_validator

import logger

module = importlib.import_module("tolvane.email_address")
ns = vars(module)
print(
    repr(
        dict(
            keys=sorted(ns),
            name=ns["__name__"],
            doc=ns["__doc__"],
            package=ns["__package__"],
            loader=ns["__loader__"] is module.__spec__.loader,
            loader_type=type(ns["__loader__"]).__name__,
            file=ns["__file__"] == module.__spec__.origin,
            builtins=ns["__builtins__"] is builtins,
            logging=ns["logging"] is logger.logging,
            validate_email=ns["validate_email"] is email_validator.validate_email,
            validated_email=ns["ValidatedEmail"] is email_validator.ValidatedEmail,
            not_valid_error=ns["EmailNotValidError"] is email_validator.EmailNotValidError,
            email_address=(type(ns["EmailAddress"]) is type, ns["EmailAddress"].__name__),
            test=(type(ns["__test__"]) is dict, ns["__test__"]),
            factory_calls=logger.factory_calls,
        )
    )
)
