"""With tests/scenarios/loggers/classmethod, whose decorator makes validate a classmethod,
prints (as JSON) what is_valid and validate give, and the calls the classmethod saw."""

import json

import logger
from tolvane import email_address as module

module.validate_email = lambda email, **kwargs: module.ValidatedEmail() if email.endswith("@b.example") else None


class Inheriting(module.EmailAddress):
    __slots__ = ()


results = {
    "class": module.EmailAddress("a@b.example", 3).is_valid,
    "rejected": module.EmailAddress("a@c.example", 3).is_valid,
    "direct": list(module.EmailAddress.validate("a@b.example")),
}
module.EmailAddress = Inheriting
results["inheriting"] = Inheriting("a@b.example", 4).is_valid
results["calls"] = logger.calls
print(json.dumps(results))
