"""Changes EmailAddress over and over in a way that leaves what its fast paths use as it
was (an attribute of its own set), uses an instance after each change, and prints (as a
Python literal), for each change, whether the fast paths came back and whether the
interpreter gave the class a version tag; then which uses take the generic way at the end
and what a construction with the address given as the argument makes then."""

import _testcapi
import sys

from support import generic_ways_taken
from tolvane.email_address import EmailAddress


def versions_per_class():
    """How many version tags the interpreter gives a class that changes after each."""

    class Changing:
        pass

    count = 0
    while _testcapi.type_assign_version(Changing):
        count += 1
        Changing.changes = count
    return count


# More changes than the interpreter gives a class version tags.
CHANGES = versions_per_class() + 100

address = sys.argv[1]
instance = EmailAddress(address, 5)
came_back, tagged = [], []
for change in range(CHANGES):
    EmailAddress.changes = change
    _ = instance.email  # the ordinary use that meets the change
    tagged.append(_testcapi.type_get_version(EmailAddress) != 0)
    came_back.append(generic_ways_taken(instance) == [])
made = EmailAddress(address, 5)
print(
    repr(
        {
            "versions per class": CHANGES - 100,
            "came back after each change": came_back,
            "tagged after each change": tagged,
            "generic ways at the end": generic_ways_taken(instance),
            "made at the end": ("made", type(made).__name__, made.email, made.timeout),
        }
    )
)
