"""Command-line tool and Python helpers around korvane and tavrel."""

import pkgutil

from .provenance import package_version as _package_version

# Run from a source checkout, this folder comes first on the path while the built engine
# (_engine) sits only in the installed copy of the package; both are searched for submodules.
__path__ = pkgutil.extend_path(__path__, __name__)

__version__ = _package_version()
