"""Sets EmailAddress.__new__ (which no later change of the class takes back: the class
keeps calling __new__ through its own lookup), then constructs EmailAddress by a call of
the class and by the generic type call.  Prints (as a Python literal) what each gave and
the calls of the replacement."""

from constructions import ADDRESS

from tolvane.email_address import EmailAddress

calls = []


def __new__(cls, *args, **kwargs):
    calls.append((cls.__name__, args, kwargs))
    return "not an instance"


EmailAddress.__new__ = __new__
print(repr((EmailAddress(ADDRESS, timeout=5), type.__call__(EmailAddress, ADDRESS, timeout=5), calls)))
