"""With a logger whose decorators return their argument unchanged, so that the class
namespace holds the method objects themselves: prints (as a Python literal) how the
class and an instance hand out __init__ and validate, and how each method object
pickles and copies.  Pickling goes by the qualified name, which leads through the class
to the object itself for __init__ and validate, but to the property for the accessors."""

import copy
import pickle

from support import method_object
from tolvane.email_address import EmailAddress

KEYS = ["__init__", "validate", "email.fget", "email.fset", "timeout.fget", "timeout.fset", "is_valid.fget"]
functions = {key: method_object(key) for key in KEYS}
instance = EmailAddress("a@b.c", 3)


def pickled(function):
    results = []
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        try:
            results.append(pickle.loads(pickle.dumps(function, protocol)) is function)
        except pickle.PicklingError:
            results.append("PicklingError")
    return results


print(
    repr(
        {
            "namespace": {
                "class gives __init__ itself": EmailAddress.__init__ is functions["__init__"],
                "validate through class": EmailAddress.validate is functions["validate"],
                "validate through instance": instance.validate is functions["validate"],
            },
            "pickling": {
                key: (
                    function.__reduce__(),
                    pickled(function),
                    copy.copy(function) is function,
                    copy.deepcopy(function) is function,
                )
                for key, function in functions.items()
            },
            "protocols": pickle.HIGHEST_PROTOCOL + 1,
        }
    )
)
