"""Creates the module through its loader from a module spec whose loader is None (the
extension's path is the argument), then executes it.  Prints (as a Python literal) the
attributes before execution and what execution registered."""

import importlib.machinery
import sys

(path,) = sys.argv[1:]
spec = importlib.machinery.ModuleSpec("tolvane.email_address", None, origin=path)
loader = importlib.machinery.ExtensionFileLoader("tolvane.email_address", path)
module = loader.create_module(spec)
ns = vars(module)
before = dict(loader=ns["__loader__"], file=ns["__file__"], package=ns["__package__"], path="__path__" in ns)
loader.exec_module(module)
print(
    repr(
        dict(
            before=before,
            registered=sys.modules["tolvane.email_address"] is module,
            has_class="EmailAddress" in ns,
        )
    )
)
