"""is_valid reads `validate` from whatever class the module global EmailAddress names, by
ordinary attribute access: an inherited validate is found, and a descriptor that binds (a
classmethod, a descriptor of one's own) is bound to that class before it is called."""

from __future__ import annotations

import pytest

from tolvane import email_address as mod
from tolvane.email_address import EmailAddress

calls = []


class Inheriting(EmailAddress):
    __slots__ = ()


class InheritingFurther(Inheriting):
    __slots__ = ()


class ClassmethodValidate(EmailAddress):
    __slots__ = ()

    @classmethod
    def validate(cls, email, timeout):
        calls.append((cls, email, timeout))
        return (True, "from the classmethod")


class InheritingClassmethod(ClassmethodValidate):
    __slots__ = ()


class BindingDescriptor:
    """Binds to the class it is read from, as a classmethod does, by a __get__ of its own."""

    def __get__(self, instance, owner):
        def bound(**kwargs):
            calls.append((owner, kwargs["email"], kwargs["timeout"]))
            return (False, "from the descriptor")

        return bound


class DescriptorValidate(EmailAddress):
    __slots__ = ()
    validate = BindingDescriptor()


class InheritingDescriptor(DescriptorValidate):
    __slots__ = ()


@pytest.fixture
def rebind_class():
    saved = {key: vars(mod)[key] for key in ("EmailAddress", "validate_email")}
    # The dependency accepts every address whose domain is b.example.
    mod.validate_email = lambda email, **kwargs: mod.ValidatedEmail() if email.endswith("@b.example") else None
    calls.clear()

    def rebind(cls):
        mod.EmailAddress = cls

    yield rebind
    vars(mod).update(saved)


@pytest.mark.parametrize("cls", [Inheriting, InheritingFurther])
@pytest.mark.parametrize("email, expected", [("a@b.example", True), ("a@c.example", False)])
def test_inherited_validate(rebind_class, cls, email, expected):
    rebind_class(cls)
    assert EmailAddress(email, 3).is_valid is expected


@pytest.mark.parametrize(
    "cls, status",
    [
        (ClassmethodValidate, True),
        (InheritingClassmethod, True),
        (DescriptorValidate, False),
        (InheritingDescriptor, False),
    ],
)
def test_validate_that_binds_to_the_class(rebind_class, cls, status):
    rebind_class(cls)
    assert EmailAddress("a@b.example", 7).is_valid is status
    assert calls == [(cls, "a@b.example", 7)]
