"""A local Dask cluster that belongs to the user who starts it, and to no other account.

* Its scratch space is a folder made fresh for the run (mode 0700, a random name) and removed
  after it. Dask's default, ``$TMPDIR/dask-scratch-space``, is shared by every account of the
  machine, and Dask opens lock files there with truncation, following symlinks: whoever made the
  folder first decides what those opens write to.
* Its HTTP servers answer nothing unless a dashboard is asked for. The scheduler serves logs,
  task names (which hold recording names) and the workers' call stacks over plain HTTP; by
  default those routes are not installed and the scheduler's and workers' HTTP servers stop
  listening once the cluster is up. With a dashboard, it listens on the loopback address and
  answers only a browser that holds this run's token: the printed link carries it once, and a
  cookie holds it from then on.
"""

from __future__ import annotations

import contextlib
import hmac
import secrets
import shutil
import tempfile
from collections.abc import Iterator
from urllib.parse import parse_qs

TOKEN_COOKIE = "korvane-dashboard"


@contextlib.contextmanager
def private_scratch() -> Iterator[str]:
    """A new folder only this user can enter, removed with everything in it afterwards."""
    path = tempfile.mkdtemp(prefix="korvane-dask-")  # mode 0700, an unpredictable name
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def cluster_config(scratch: str, dashboard: bool) -> dict:
    """The Dask settings of a private local cluster (for ``dask.config.set``)."""
    config = {"temporary-directory": scratch,
              "distributed.worker.http.routes": []}
    if not dashboard:
        config["distributed.scheduler.http.routes"] = []
    return config


def _stop_scheduler_http(dask_scheduler) -> None:
    if getattr(dask_scheduler, "http_server", None) is not None:
        dask_scheduler.http_server.stop()


def _stop_worker_http(dask_worker) -> None:
    if getattr(dask_worker, "http_server", None) is not None:
        dask_worker.http_server.stop()


def stop_http_servers(client, scheduler: bool = True) -> None:
    """Stops the HTTP servers of every worker of ``client``'s cluster, and of its scheduler."""
    if scheduler:
        client.run_on_scheduler(_stop_scheduler_http)
    client.run(_stop_worker_http)


def _require_token(dask_scheduler, token: str) -> None:
    """Makes the scheduler's HTTP server answer only requests carrying ``token``."""
    from tornado import web

    app = dask_scheduler.http_application
    find = app.find_handler

    class Refused(web.RequestHandler):
        def prepare(self):
            raise web.HTTPError(403)

    class Admit(web.RequestHandler):
        def get(self):
            self.set_cookie(TOKEN_COOKIE, token, httponly=True, samesite="Strict", path="/")
            self.redirect(self.request.path)

    def guarded(request, **kwargs):
        held = request.cookies.get(TOKEN_COOKIE)
        if held is not None and hmac.compare_digest(held.value, token):
            return find(request, **kwargs)
        given = parse_qs(request.query).get("token")
        if given and hmac.compare_digest(given[0], token):
            return app.get_handler_delegate(request, Admit)
        return app.get_handler_delegate(request, Refused)

    app.find_handler = guarded


def guard_dashboard(client) -> str:
    """Puts the scheduler's dashboard behind a new token; returns the token."""
    token = secrets.token_urlsafe(32)
    client.run_on_scheduler(_require_token, token=token)
    return token


__all__ = ["TOKEN_COOKIE", "cluster_config", "guard_dashboard", "private_scratch", "stop_http_servers"]
