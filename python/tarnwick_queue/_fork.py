"""Per-process state after os.fork(), reset in one place.

Objects that keep something only their own process may use (a watch
descriptor drained by a waiting thread, a database connection, a thread
renewing leases) register a method here; a forked child calls each one
before it returns from fork(), so nothing else has to compare process ids
on every call. Registration is weak: the registry keeps nothing alive, and
an object that is collected drops out of it.

A reset runs in the child while it has a single thread, before anything
else: it must be cheap, must not block (the parent's threads may have held
any lock at the fork: replace locks, do not take them), and must leave the
parent's resources alone (never close a shared socket's session; closing an
inherited descriptor is fine). It cannot raise into the fork: an exception
from one is dropped and the others still run.
"""

from __future__ import annotations

import itertools
import os
import weakref
from typing import Any, Callable, Dict, Tuple

# Each entry: a weak reference to the object, and the function to call on it.
_resets: Dict[int, Tuple[weakref.ReferenceType[Any], Callable[[Any], None]]] = {}
_keys = itertools.count()


def reset_after_fork(method: Callable[[], None]) -> None:
    """Calls the bound method `method` in every child forked from now on,
    while its object is alive."""
    key = next(_keys)
    # A bound method, which its type does not say.
    owner: Any = getattr(method, "__self__")  # noqa: B009
    function: Callable[[Any], None] = getattr(method, "__func__")  # noqa: B009

    # Not weakref.WeakMethod: at interpreter exit its callback can outlive
    # the WeakMethod it belongs to, and then prints an ignored exception.
    # This one holds the registry itself, which module teardown may unbind.
    def forget(_ref: weakref.ReferenceType[Any], resets: Dict[int, Any] = _resets) -> None:
        resets.pop(key, None)

    _resets[key] = (weakref.ref(owner, forget), function)


def _in_child() -> None:
    for ref, function in list(_resets.values()):
        owner = ref()
        if owner is None:
            continue
        try:
            function(owner)
        except Exception:  # never into the fork; the other resets still run
            pass


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_in_child)
