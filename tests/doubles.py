"""Test doubles shared by the tests: argument values and keyword names of the kinds the
module's parameter rules and binder tell apart, and the raw ways of calling a method
object that Python syntax cannot express.

Scenario scripts run in a child interpreter import this module too (tests/ is on their
path), so a double is defined once for both.
"""

from __future__ import annotations

import ctypes


class StrSubclass(str):
    """A str subclass with str's own equality and hash: the exact-str rule refuses it."""


class OwnHash(str):
    """Equal to the str it was made from, with a hash of its own: a dict keeps it apart."""

    def __hash__(self):
        return hash(("OwnHash", str(self)))


class CompareError(LookupError):
    pass


class RaisingEq(str):
    """A keyword name whose equality raises CompareError."""

    def __eq__(self, other):
        raise CompareError(f"cannot compare {str(self)!r}")

    def __hash__(self):
        return hash(("RaisingEq", str(self)))


class IntSub(int):
    pass


class IndexOnly:
    """Converts to int only through ``__index__``."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntOnly:
    """Converts to int only through ``__int__``, to the int it was made with: one made
    afresh for each object shows whether the conversion's result is released."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class FloatOnly:
    """Converts to float but not to int."""

    def __float__(self):
        return 2.5


class IntRaises:
    def __int__(self):
        raise ArithmeticError("no int")


# Prototypes of our own: the function objects of ctypes.pythonapi are shared process-wide,
# so changing their argument types would change them for every other user.
_vectorcall = ctypes.PYFUNCTYPE(
    ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.c_void_p
)(("PyObject_Vectorcall", ctypes.pythonapi))
_get_slot = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_int)(("PyType_GetSlot", ctypes.pythonapi))
_ternary_function = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_void_p)
_descr_get_function = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p)
PY_TP_CALL = 50  # typeslots.h
PY_TP_DESCR_GET = 54


def vectorcall(function, args, names=None):
    """``PyObject_Vectorcall(function, args, ..., names)`` with a names tuple of any content:
    the last ``len(names)`` of ``args`` are the keyword values.  ``names=None`` passes NULL,
    so ``()`` is an empty names tuple, which a call from Python never passes."""
    argv = (ctypes.py_object * max(len(args), 1))(*args)
    positional = len(args) - len(names or ())
    return _vectorcall(function, argv, positional, None if names is None else id(names))


def call_slot(function, args, kwargs=None):
    """The generic call slot of ``type(function)`` itself, with a keyword dict of any content;
    ``kwargs=None`` passes NULL."""
    tp_call = _ternary_function(_get_slot(type(function), PY_TP_CALL))
    return tp_call(function, tuple(args), None if kwargs is None else id(kwargs))


def descriptor_get_slot(descriptor, instance, owner):
    """The descriptor get slot of ``type(descriptor)`` itself with ``instance`` as given, also
    None (which ``__get__`` passes on as NULL)."""
    descr_get = _descr_get_function(_get_slot(type(descriptor), PY_TP_DESCR_GET))
    return descr_get(descriptor, id(instance), id(owner))
