import pytest

import kestro


@pytest.fixture
def testing():
    """The test build's emulated units; detached again after each test."""
    from kestro import _testing

    _testing.detach_all()
    yield _testing
    _testing.detach_all()


@pytest.fixture(scope="session")
def module():
    return kestro
