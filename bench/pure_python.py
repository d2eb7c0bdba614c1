"""The hand-written Python class that the native EmailAddress replaces.

It has the same behaviour as the native class: slots, properties, a static ``validate``
decorated through ``logger.logging``, the same type rules and messages, and late-bound
module globals, so the benchmark can rebind ``validate_email`` here as in the native
module.
"""

from email_validator import EmailNotValidError, ValidatedEmail, validate_email

from logger import logging

_STRICT_TYPE_NOTE = (
    "EmailAddress checks argument types more strictly than PEP 484: instances of subclasses "
    "of built-in types such as str are rejected. Pass an exact str, for example str(value)."
)


def _type_error(name, expected, value):
    error = TypeError(
        f"Argument '{name}' has incorrect type (expected {expected.__name__}, got {type(value).__name__})"
    )
    if isinstance(value, expected):
        error.add_note(_STRICT_TYPE_NOTE)
    return error


def _as_int(value, name):
    """The int rule for anything that is not an exact int."""
    cls = type(value)
    if hasattr(cls, "__index__") or hasattr(cls, "__int__") or hasattr(cls, "__float__") or isinstance(value, complex):
        return int(value)
    raise _type_error(name, int, value)


class EmailAddress:
    __slots__ = ("__email", "__timeout")

    @logging(prefix=__name__)
    def __init__(self, email: str = None, timeout: int = 15):
        if type(timeout) is not int:
            timeout = _as_int(timeout, "timeout")
        if email is not None and type(email) is not str:
            raise _type_error("email", str, email)
        self.email = email
        self.timeout = timeout

    @property
    def email(self) -> str:
        value = self.__email
        if value is not None and type(value) is not str:
            raise TypeError(f"Expected str, got {type(value).__name__}")
        return value

    @email.setter
    def email(self, email: str):
        if type(email) is not str:
            raise _type_error("email", str, email)
        self.__email = email

    @logging(prefix=__name__)
    @staticmethod
    def validate(email: str, timeout: int = 2) -> tuple[bool, str]:
        """
        Validates the email address in sync / async mode.

        :param email: 'jane.doe@example.com'
        :param timeout: 0..X sec
        :return:
        """
        if type(timeout) is not int:
            timeout = _as_int(timeout, "timeout")
        if type(email) is not str:
            raise _type_error("email", str, email)
        try:
            res = validate_email(email, check_deliverability=True, timeout=timeout)
            if isinstance(res, ValidatedEmail):
                status, message = True, "Valid"
            else:
                raise EmailNotValidError("Email is not valid")
        except Exception as exc:
            status, message = False, f"{exc}".rstrip(".")
        return status, message

    @property
    def timeout(self):
        return self.__timeout

    @timeout.setter
    def timeout(self, value: int):
        if type(value) is not int:
            value = _as_int(value, "value")
        self.__timeout = value

    @property
    def is_valid(self) -> bool:
        status, message = EmailAddress.validate(email=self.__email, timeout=self.__timeout)
        return status
