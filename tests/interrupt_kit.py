"""Interrupts arriving where code must pass them on: a ledger connection that
raises one right after a chosen statement has run (the code around it must
undo it), a number whose conversion to a float raises one, and an attribute
whose one lookup raises one."""

from __future__ import annotations


class InterruptingConn:
    """The ledger's connection, raising `exc` once, right after the first
    statement that starts with `prefix` (any statement by default) has run."""

    def __init__(self, real, prefix: str = "", exc: type = KeyboardInterrupt):
        self._real, self._prefix, self._exc, self.fired = real, prefix, exc, False

    def execute(self, sql, *args):
        cursor = self._real.execute(sql, *args)
        if not self.fired and sql.lstrip().startswith(self._prefix):
            self.fired = True
            raise self._exc()
        return cursor

    def __getattr__(self, name):
        return getattr(self._real, name)


def interrupt_inside(ledger, call, prefix: str = "", exc: type = KeyboardInterrupt):
    """Run `call()` with the ledger's connection raising `exc` after the first
    statement starting with `prefix`; the interrupt must reach the caller as
    itself. The real connection is put back; it is returned."""
    import pytest

    real = ledger._conn
    ledger._conn = conn = InterruptingConn(real, prefix, exc)
    try:
        with pytest.raises(exc):
            call()
        assert conn.fired
    finally:
        ledger._conn = real
    return real


class FloatRaising:
    """A number whose conversion to a float raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc()


def failing_read(base, name: str, exc: type, value=None):
    """A subclass of `base` whose attribute `name` raises `exc` on the first
    read after the class is armed (`cls.armed = True`), as an interrupt lands
    in one lookup; every other read gives the value last written to it, or
    `value`. Only that one lookup fails, so code that takes the failure for a
    missing attribute goes on as if nothing happened."""
    slot = "_failing_read_" + name

    def read(self):
        if cls.armed:
            cls.armed = False
            raise exc()
        return self.__dict__.get(slot, value)

    def write(self, v):
        self.__dict__[slot] = v

    cls = type(base.__name__, (base,), {name: property(read, write), "armed": False})
    return cls


def armed(cls, *args, **kwargs):
    """An instance of a `failing_read` class, armed."""
    obj = cls(*args, **kwargs)
    cls.armed = True
    return obj


FAILURES = [KeyboardInterrupt, SystemExit, RuntimeError]
