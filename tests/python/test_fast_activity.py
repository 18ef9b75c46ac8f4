"""Onset fast activity: a gamma rise planted before an electrode's start is found leading it by
its lead, an electrode without one is not, and the index ranks the earlier, stronger one first."""

import math
from types import SimpleNamespace

import numpy as np
import pytest

from korvane_tools import fast_activity

FS = 1000.0


class Trace:
    def __init__(self, values):
        self.values = values
        self.sampling_rate = FS
        self.frames = values.shape[1]
        self.positions = [(1, 1), (1, 2), (1, 3)]

    def index_of(self, row, col):
        return self.positions.index((row, col))

    def read(self, channels, start, stop):
        return self.values[channels, start:stop]


@pytest.fixture()
def traces():
    rng = np.random.default_rng(4)
    n = int(200 * FS)
    x = rng.standard_normal((3, n))
    t = np.arange(n) / FS
    start = 150.0
    # Electrode 1: 60-Hz activity from 3 s before its start; 2: from 1 s before, weaker; 3: none.
    for ch, lead, amplitude in ((0, 3.0, 2.0), (1, 1.0, 1.0)):
        on = (t >= start - lead) & (t < start + 5)
        x[ch, on] += amplitude * np.sin(2 * np.pi * 60 * t[on])
    return Trace(x), start


def test_a_planted_lead_is_found_and_ranked(traces):
    rec, start = traces
    results = [SimpleNamespace(Row=1, Col=c, diagnostics={"baseline_start": 15.0}) for c in (1, 2, 3)]
    recruits = [SimpleNamespace(row=1, col=c, start_s=start) for c in (1, 2, 3)]
    episode = SimpleNamespace(episode=1, kind="seizure", onset=((1, 1), (1, 2), (1, 3)), recruitment=recruits)
    onsets = fast_activity.fast_onsets(rec, results, [episode])
    by = {o.col: o for o in onsets}
    assert by[1].lead_s == pytest.approx(3.0, abs=2 * fast_activity.STEP_S)
    assert by[2].lead_s == pytest.approx(1.0, abs=2 * fast_activity.STEP_S)
    assert math.isnan(by[3].lead_s) and math.isnan(by[3].ei)
    assert by[1].ei == 1.0 and 0 < by[2].ei < by[1].ei
    (row,) = fast_activity.summary(onsets, [episode])
    assert row["leading"] == 2 and row["highest_ei"][:2] == ["R1C1", "R1C2"]
    # A masked electrode is left out.
    assert {o.col for o in fast_activity.fast_onsets(rec, results, [episode], masked={(1, 1)})} == {2, 3}


class CountingTrace(Trace):
    """Counts the values it hands out, and keeps every block it returned."""

    def __init__(self, values):
        super().__init__(values)
        self.blocks = []

    def read(self, channels, start, stop):
        block = np.array(super().read(channels, start, stop))
        self.blocks.append(block)
        return block


def test_stretches_are_read_a_batch_at_a_time_with_the_same_onsets(traces, monkeypatch):
    # An hour of a full grid recruits tens of thousands of electrodes: their stretches are read
    # and analysed in batches, each stretch a copy that keeps no whole read window alive; the
    # onsets are those of reading everything at once.
    from korvane_tools import spectral

    rec, start = traces
    results = [SimpleNamespace(Row=1, Col=c, diagnostics={"baseline_start": 15.0}) for c in (1, 2, 3)]
    episodes = [SimpleNamespace(episode=n, kind="seizure", onset=((1, 1),),
                                recruitment=[SimpleNamespace(row=1, col=c, start_s=at) for c in (1, 2, 3)])
                for n, at in ((1, start), (2, start - 40.0), (3, start + 20.0))]
    whole = fast_activity.fast_onsets(rec, results, episodes)
    pair = int(round((fast_activity.PRE_S + fast_activity.POST_S + fast_activity.BASELINE_S) * FS))
    monkeypatch.setattr(spectral, "READ_BUDGET_VALUES", 2 * pair)
    counting = CountingTrace(rec.values)
    batched = fast_activity.fast_onsets(counting, results, episodes)
    # repr: exact for every float, and NaN equals NaN
    assert [repr(vars(o)) for o in batched] == [repr(vars(o)) for o in whole]
    assert max(b.size for b in counting.blocks) <= 2 * pair
    held = spectral.read_stretches(counting, [spectral.Stretch(0, 0, 100), spectral.Stretch(1, 50, 80)])
    assert all(x.base is None for x in held)
