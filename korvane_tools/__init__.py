"""Command-line tool and Python helpers around korvane and tavrel."""

from .provenance import package_version as _package_version

__version__ = _package_version()
