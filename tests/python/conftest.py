"""Fixtures shared by the Python tests."""

import signal

import pytest


def pytest_configure(config):
    # A run started in the background of a shell (`./dev test py &`) inherits SIGINT ignored, and
    # so would every process it starts: an interrupt would do nothing, and the tests of Ctrl-C
    # (the engine's, the viewer's shutdown) would wait for it in vain. They get it as a terminal
    # gives it; the processes they start then have it too.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def scratch_dir(tmp_path):
    """An empty folder for the per-channel files of processAllChannels."""
    folder = tmp_path / "scratch"
    folder.mkdir()
    return folder


@pytest.fixture
def analyse(scratch_dir, capfd):
    """Runs korvane.processAllChannels(path, False, scratch) and returns (results, stdout, stderr).

    A failure is re-raised after the output is read; the output is then in `analyse.out` and
    `analyse.err`.
    """
    import korvane

    class Analyse:
        out = err = ""

        def __call__(self, path, do_analysis=False):
            capfd.readouterr()
            try:
                results = korvane.processAllChannels(str(path), do_analysis, str(scratch_dir))
            finally:
                self.out, self.err = capfd.readouterr()
            return results, self.out, self.err

    return Analyse()
