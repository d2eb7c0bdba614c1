"""EmailAddress written in Python, in the shape of the native class: the same late-bound
globals, the same guarded block and handler in ``validate``, and ``is_valid`` calling
``validate`` through the class found by the global ``EmailAddress``.  Tests compare the
exception state that the native class leaves behind with what this class leaves."""

from email_validator import EmailNotValidError, ValidatedEmail, validate_email  # noqa: F401 (rebound by tests)


class EmailAddress:
    __slots__ = ("__email", "__timeout")

    def __init__(self, email=None, timeout=15):
        self.email = email
        self.timeout = timeout

    @property
    def email(self):
        return self.__email

    @email.setter
    def email(self, email):
        self.__email = email

    @staticmethod
    def validate(email, timeout=2):
        try:
            res = validate_email(email, check_deliverability=True, timeout=timeout)
            if isinstance(res, ValidatedEmail):
                return True, "Valid"
            raise EmailNotValidError("Email is not valid")
        except Exception as exc:
            return False, format(exc, "").rstrip(".")

    @property
    def timeout(self):
        return self.__timeout

    @timeout.setter
    def timeout(self, value):
        self.__timeout = int(value)

    @property
    def is_valid(self):
        status, message = EmailAddress.validate(email=self.__email, timeout=self.__timeout)
        return status
