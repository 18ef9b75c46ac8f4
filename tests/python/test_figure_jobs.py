"""Figures drawn in forked processes: the same image, failures raised here, no child left behind."""

import os
import signal

import pytest
from matplotlib.figure import Figure

from korvane_tools.figure_jobs import FigureJobs, render_png


def _figure():
    fig = Figure(figsize=(3, 2))
    ax = fig.add_subplot()
    ax.plot([0, 1, 2], [2, 0, 1])
    ax.set_title("a figure")
    return fig


def test_a_figure_drawn_beside_is_the_one_drawn_in_place(tmp_path):
    with FigureJobs() as jobs:
        jobs.start(tmp_path / "beside.png", _figure)
        jobs.start(tmp_path / "also.png", _figure)
        jobs.wait()
    with FigureJobs(background=False) as jobs:
        jobs.start(tmp_path / "here.png", _figure)
    here = (tmp_path / "here.png").read_bytes()
    assert here == render_png(_figure())
    assert (tmp_path / "beside.png").read_bytes() == here == (tmp_path / "also.png").read_bytes()


class DrawingFailed(Exception):
    pass


def _raises(exc):
    def draw():
        raise exc
    return draw


def _killed():
    os.kill(os.getpid(), signal.SIGKILL)


@pytest.mark.parametrize("draw, kind, message", [
    (_raises(DrawingFailed("no colour map")), DrawingFailed, "no colour map"),
    (_raises(MemoryError("out of memory")), MemoryError, "out of memory"),
    (_killed, RuntimeError, "drawing broken.png failed: its process ended by signal SIGKILL"),
])
def test_a_failure_is_raised_here_and_writes_nothing(tmp_path, draw, kind, message):
    with FigureJobs() as jobs:
        jobs.start(tmp_path / "fine.png", _figure)
        jobs.start(tmp_path / "broken.png", draw)
        with pytest.raises(kind, match=message):
            jobs.wait()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fine.png"]


def test_leaving_early_ends_and_reaps_every_child(tmp_path):
    read_end, write_end = os.pipe()

    def blocked():
        os.read(read_end, 1)  # never written: only the parent's stop ends this child
        return _figure()

    jobs = FigureJobs()
    with pytest.raises(KeyboardInterrupt), jobs:
        jobs.start(tmp_path / "slow.png", blocked)
        pid = jobs._children[0][1]
        raise KeyboardInterrupt
    os.close(read_end)
    os.close(write_end)
    with pytest.raises(ChildProcessError):
        os.waitpid(pid, 0)
    assert not (tmp_path / "slow.png").exists()
