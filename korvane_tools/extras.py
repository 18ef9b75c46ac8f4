"""Optional libraries: the one place that says which extra brings which library.

The main job (analyse a recording, make one, look at it) needs only the package's plain
dependencies. Studies, the interactive viewer, NWB export and DataFrames need libraries that a
plain install leaves out; a command that needs one calls `require` first, and a missing library
becomes one line naming it and the install command:

    korvane: error: korvane batch needs distributed, which is not installed: pip install "korvane[batch]"

`MissingExtra` is an ImportError, so library code that calls `require` fails the way a missing
import would, only with the install command in its message; the command line prints it as one
line and exits with status 1.
"""

from __future__ import annotations

import importlib
from types import ModuleType

# Extra name -> the importable modules it brings, in the order they are checked. Keep in step
# with [project.optional-dependencies] in pyproject.toml.
EXTRAS: dict[str, tuple[str, ...]] = {
    "batch": ("dask", "distributed"),
    "view": ("bokeh",),
    "nwb": ("pynwb",),
    "pandas": ("pandas",),
    "stats": ("scipy", "pandas", "statsmodels"),
    "edf": ("mne", "edfio"),
    "mne": ("mne",),
}


class MissingExtra(ImportError):
    """A library of an optional extra is not installed; str() is the one line to show."""

    def __init__(self, extra: str, module: str, needed_by: str):
        super().__init__(f'{needed_by} needs {module}, which is not installed: '
                         f'pip install "korvane[{extra}]"', name=module)
        self.extra = extra
        self.module = module
        self.needed_by = needed_by


def require(extra: str, needed_by: str) -> ModuleType:
    """Import every module of `extra` and return the last; raise MissingExtra when one is absent.

    `needed_by` names what needs it, as the user knows it ("korvane batch", "events_dataframe").
    A module that is installed but fails to import for another reason (a broken install, a
    missing library of its own) also counts as absent: either way the install command is the fix.
    """
    if extra not in EXTRAS:
        raise ValueError(f"unknown extra {extra!r}; known: {', '.join(sorted(EXTRAS))}")
    module = None
    for name in EXTRAS[extra]:
        try:
            module = importlib.import_module(name)
        except ImportError as exc:
            raise MissingExtra(extra, name, needed_by) from exc
    assert module is not None
    return module
