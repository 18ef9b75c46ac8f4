"""Command-line tool and Python helpers around korvane and tavrel."""

import pkgutil

# Run from a source checkout, this folder comes first on the path while the built engine
# (_engine) sits only in the installed copy of the package; both are searched for submodules.
__path__ = pkgutil.extend_path(__path__, __name__)
