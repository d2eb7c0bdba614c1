"""An e-mail address type for pydantic v2 models, checked by the process's shared service.

    from pydantic import BaseModel
    from tolvane.service.pydantic import DeliverableEmail

    class SignUp(BaseModel):
        email: DeliverableEmail

A field of it holds the normalised address; an address that is invalid, or whose
domain did not answer in time (``unknown``), fails validation with the check's reason
as the error's message.  ``Annotated[str, EmailCheck(accept_unknown=True)]`` lets the
``unknown`` ones through as given (stripped), for a program that confirms addresses
by mail anyway.

Validation is synchronous: in an async web app it blocks the event loop for up to the
check's budget when the domain's answers are not cached.  There, await
``tolvane.acheck`` in the handler or a dependency instead (see the README).  Needs the
``pydantic`` extra.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Annotated, Any

from tolvane.bulk.checker import NameserverText

EXTRA_HINT = 'tolvane.service.pydantic needs the "pydantic" extra: pip install "tolvane-email-address[pydantic]"'

try:
    from pydantic import GetCoreSchemaHandler
    from pydantic_core import PydanticCustomError, core_schema
except ModuleNotFoundError as error:
    raise ModuleNotFoundError(f"{EXTRA_HINT} (no module named {error.name!r})", name=error.name) from None

__all__ = ["DeliverableEmail", "EmailCheck"]

# The error type that pydantic reports for an address that fails the check.
ERROR_TYPE = "email_address"


class EmailCheck:
    """Metadata for ``Annotated[str, EmailCheck(...)]``: the string is checked with
    ``tolvane.check`` (``timeout`` and ``nameservers`` as there) and replaced by its
    normalised form.  ``accept_unknown``: whether an address whose domain did not answer
    in time passes (as given, stripped) or fails."""

    def __init__(
        self,
        *,
        accept_unknown: bool = False,
        timeout: float | None = None,
        nameservers: Iterable[NameserverText] | None = None,
    ) -> None:
        self.accept_unknown = accept_unknown
        self.timeout = timeout
        self.nameservers = None if nameservers is None else list(nameservers)

    def __get_pydantic_core_schema__(self, source: Any, handler: GetCoreSchemaHandler) -> core_schema.CoreSchema:
        return core_schema.no_info_after_validator_function(self._checked, handler(source))

    def _checked(self, value: str) -> str:
        from tolvane.service import check

        result = check(value, timeout=self.timeout, nameservers=self.nameservers)
        if result.status == "valid" and result.normalized is not None:
            return result.normalized
        if result.status == "unknown" and self.accept_unknown:
            return result.address
        raise PydanticCustomError(ERROR_TYPE, "{reason}", {"reason": result.reason, "status": result.status})


# An address that is valid: an unknown one fails.
DeliverableEmail = Annotated[str, EmailCheck()]
