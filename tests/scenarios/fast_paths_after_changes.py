"""Changes EmailAddress over and over in a way that leaves what its fast paths use as it
was (an attribute of its own set), uses an instance after each change, and prints (as a
Python literal) after which changes the fast paths came back, which uses take the generic
way at the end and what a construction with the address given as the argument makes then."""

import sys

from support import generic_ways_taken
from tolvane.email_address import EmailAddress

# Far more changes than the class may be recorded again after, and far fewer than the
# interpreter's own 1000 versions of a class, after which it gives the class no version
# tag: only the module's own bound can turn the fast paths off here.
CHANGES = 200

address = sys.argv[1]
instance = EmailAddress(address, 5)
came_back = []
for change in range(CHANGES):
    EmailAddress.changes = change
    _ = instance.email  # the ordinary use that meets the change
    came_back.append(generic_ways_taken(instance) == [])
made = EmailAddress(address, 5)
print(
    repr(
        {
            "came back after each change": came_back,
            "generic ways at the end": generic_ways_taken(instance),
            "made at the end": ("made", type(made).__name__, made.email, made.timeout),
        }
    )
)
