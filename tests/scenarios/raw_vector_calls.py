"""Constructs EmailAddress by each raw vector call of constructions.RAW_CALLS and by the
interpreter's generic call with the matching keyword dict.  Prints (as a Python literal)
what each way made, by case."""

from constructions import RAW_CALLS, made

from doubles import call_slot, vectorcall
from tolvane.email_address import EmailAddress


def both_ways(values, names, kwargs):
    return (
        made(lambda: vectorcall(EmailAddress, values, names)),
        made(lambda: call_slot(EmailAddress, (), kwargs)),
    )


print(repr({case: both_ways(*call) for case, call in RAW_CALLS.items()}))
