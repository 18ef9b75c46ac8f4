"""What this machine lets the tools use, as the engine's probe finds it (one probe for the
native side and the tools): memory from MemAvailable, the memory limits at every level of this
process's cgroup path (v1 and v2) and its address-space limit; CPUs from the affinity mask and
the CPU quotas of the cgroup path."""

from __future__ import annotations

from . import _engine


def available_memory() -> int | None:
    """Bytes of memory this process can still allocate; None when the machine does not say."""
    return _engine.available_memory() or None


def usable_cpus() -> int:
    """CPUs this process may run on, at least 1."""
    return _engine.usable_cpus()
