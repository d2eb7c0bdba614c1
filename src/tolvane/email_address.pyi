"""Type information for the native ``tolvane.email_address`` module."""

from typing import SupportsIndex, SupportsInt, TypeAlias

__test__: dict[str, object]

# What a time-out may be given as: the module converts it to an exact int with the
# interpreter's integer conversion (a float is truncated toward zero).
_Timeout: TypeAlias = SupportsInt | SupportsIndex

class EmailAddress:
    """An e-mail address with the DNS time-out used to check it.

    Both values are checked strictly: ``email`` must be an exact ``str`` (instances of
    ``str`` subclasses are rejected), and ``timeout`` is stored as an exact ``int``.
    """

    # At run time ``email`` defaults to None, which the ``email`` setter then rejects:
    # typed as required so that checkers catch a call without an address.
    def __init__(self, email: str, timeout: _Timeout = 15) -> None: ...
    @property
    def email(self) -> str: ...
    @email.setter
    def email(self, email: str) -> None: ...
    @staticmethod
    def validate(email: str, timeout: _Timeout = 2) -> tuple[bool, str]:
        """Check ``email`` with ``email_validator``, deliverability included.

        Returns ``(True, "Valid")``, or ``False`` with the reason; never raises for a
        rejected address.
        """
    @property
    def timeout(self) -> int: ...
    @timeout.setter
    def timeout(self, value: _Timeout) -> None: ...
    @property
    def is_valid(self) -> bool: ...
