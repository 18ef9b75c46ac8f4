"""What the viewer's pages may do in the browser, and how outside strings reach them.

A recording's file name, its attributes, an analysis folder's labels and every error message
come from outside: they are shown as text, never as markup (``as_text``). On top of that, every
HTML page the viewer serves carries a Content-Security-Policy that runs only the server's own
scripts (its static files, and the page's inline scripts by their SHA-256 hash, computed for each
page as it is sent), loads nothing from elsewhere and talks only to this server. A script that
got into the page some other way would not run, and could send nothing away.
"""

from __future__ import annotations

import base64
import hashlib
import html
import re

# The inline scripts of a page: a <script> element without a src attribute.
_INLINE_SCRIPT = re.compile(rb"<script\b(?![^>]*\bsrc\s*=)[^>]*>(.*?)</script\s*>", re.S | re.I)


def as_text(value) -> str:
    """``value`` as HTML text: every character that could open markup is escaped."""
    return html.escape(str(value), quote=True)


def content_security_policy(page: bytes | None, port: int) -> str:
    """The policy of one HTML page: its own inline scripts (by hash) and this server only.

    ``page`` None (a page sent in pieces, whose scripts cannot all be seen) allows no inline
    script at all.
    """
    hashes = [] if page is None else sorted({
        "'sha256-" + base64.b64encode(hashlib.sha256(m.group(1)).digest()).decode() + "'"
        for m in _INLINE_SCRIPT.finditer(page)})
    return "; ".join([
        "default-src 'none'",
        " ".join(["script-src 'self'", *hashes]),
        # BokehJS styles its widgets with <style> elements of its own.
        "style-src 'self' 'unsafe-inline'",
        "img-src 'self' data: blob:",
        "font-src 'self' data:",
        f"connect-src 'self' ws://127.0.0.1:{port} ws://localhost:{port}",
        "base-uri 'none'",
        "form-action 'none'",
        "frame-ancestors 'none'",
        "object-src 'none'",
    ])


def header_transform(port: int):
    """A Tornado output transform adding the policy and its companions to every HTML response."""
    from tornado.web import OutputTransform

    class PagePolicy(OutputTransform):
        def transform_first_chunk(self, status_code, headers, chunk, finishing):
            headers["X-Content-Type-Options"] = "nosniff"
            # The address carries the session id: it is never sent on as a referrer.
            headers["Referrer-Policy"] = "no-referrer"
            if headers.get("Content-Type", "").startswith("text/html"):
                headers["Content-Security-Policy"] = content_security_policy(chunk if finishing else None, port)
            return status_code, headers, chunk

    return PagePolicy


__all__ = ["as_text", "content_security_policy", "header_transform"]
