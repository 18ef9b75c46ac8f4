"""One BLAS thread for the korvane command, set before NumPy (or SciPy) is loaded.

OpenBLAS starts a thread per CPU when it is loaded, each with buffers of its own, and retries
for ever when an address-space limit (ulimit -v) refuses one its memory: a command would spin at
full load and print nothing. No command needs BLAS threads (the engine has workers of its own),
so each one runs with a single BLAS thread unless the user has chosen a number.
"""

from __future__ import annotations

import os

THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS")


def limit_blas_threads(environ=os.environ) -> None:
    """Sets every BLAS library's thread count to 1 where the user has not set one."""
    for name in THREAD_VARIABLES:
        environ.setdefault(name, "1")


__all__ = ["THREAD_VARIABLES", "limit_blas_threads"]
