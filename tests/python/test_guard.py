import sys

import pytest

import kestro


def internal_fault_of(info):
    cls = type(info.value)
    assert cls.__name__ == "InternalFault" and cls.__module__ == "kestro"
    # A BaseException that none of the module's exceptions (nor `except
    # Exception`) catches, and that the module does not export.
    assert issubclass(cls, BaseException) and not issubclass(cls, Exception)
    assert not hasattr(kestro, "InternalFault")
    return info.value


@pytest.mark.parametrize(
    "kind, message, expected",
    [
        ("runtime_error", "a plane of the wrong length", "a plane of the wrong length"),
        ("other", "", "an unknown C++ exception escaped"),
    ],
)
def test_an_escaping_exception_is_the_internal_fault(testing, kind, message, expected):
    with pytest.raises(BaseException) as info:
        testing.throw_exception(kind, message)
    assert str(internal_fault_of(info)) == expected
    # The process goes on, and so does the module.
    assert kestro.list_devices() == []


def test_an_escaping_bad_alloc_is_memory_error(testing):
    with pytest.raises(MemoryError):
        testing.throw_exception("bad_alloc")


def test_a_throwing_deallocation_is_reported_as_unraisable(testing, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    obj = testing.throws_when_freed()
    del obj
    assert len(seen) == 1
    assert type(seen[0].exc_value).__name__ == "InternalFault"
    assert str(seen[0].exc_value) == "thrown while freed"


def test_a_refused_exception_class_is_the_internal_fault(testing):
    # The interpreter refuses a class name without a module part.
    with pytest.raises(BaseException) as info:
        testing.make_exception_class("NoModulePart")
    fault = internal_fault_of(info)
    assert str(fault) == "Failed to initialize new exception type."
    assert isinstance(fault.__cause__, SystemError)
    made = testing.make_exception_class("somewhere.Made")
    assert issubclass(made, Exception) and made.__name__ == "Made"
