"""Test support: a child whose every request names what it does, for the tests of
korvane_tools.isolation. ``serve`` is its body when spawned; ``python -m child_cases`` runs it as a
command child with a pipe.

Requests are (what, argument): ("echo", value) answers with the child's pid and the value,
("raise", message) raises LookupError(message), ("signal", number) sends the child that signal,
("exit", status) ends it without answering, and ("work", (fifo, start_another)) writes the
child's pid (and, with start_another, the pid of a process it started) as a line into the FIFO,
then works until stopped.
"""

import os
import subprocess
import sys
import threading

from korvane_tools import isolation


def handle(request):
    what, argument = request
    if what == "echo":
        return {"pid": os.getpid(), "value": argument}
    if what == "raise":
        raise LookupError(argument)
    if what == "signal":
        os.kill(os.getpid(), argument)
    if what == "exit":
        os._exit(argument)
    if what == "work":
        fifo, start_another = argument
        pids = [os.getpid()]
        if start_another:
            pids.append(subprocess.Popen([sys.executable, "-c", "import threading; threading.Event().wait()"]).pid)
        with open(fifo, "w") as said:
            said.write(" ".join(map(str, pids)) + "\n")
        threading.Event().wait()
    raise ValueError(f"unknown request {what!r}")


def serve(conn):
    isolation.serve(conn, handle)


if __name__ == "__main__":
    isolation.serve(isolation.channel(), handle)
