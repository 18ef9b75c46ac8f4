"""NWB files as recordings: an exported recording analyses to its original's events; other series read as stated."""

import datetime
import os

import h5py
import numpy as np
import pytest

from korvane_tools import _engine, synth
from korvane_tools.commands import main
from korvane_tools.engine import Recording, RecordingError
from korvane_tools.nwb import export_nwb
from korvane_tools.run import analyze_recording
from recordings import assert_bits_equal

pynwb = pytest.importorskip("pynwb", reason="NWB files need pynwb (the nwb extra)")


def _results(results):
    return [(r.row, r.col, r.SzTimes, r.DischargeTimes, r.SETimes, r.SzStats, r.DischargeStats, r.SEStats,
             r.diagnostics) for r in results]


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    folder = tmp_path_factory.mktemp("nwb-in")
    recording = folder / "spread.h5"
    synth.make_recording(recording, 25, 200.0, 330.0, 6, propagation=synth.Spread(0.3, 30.0, 42.0))
    analyze_recording(recording, folder / "analysis", figure=False)
    target = folder / "spread.nwb"
    export_nwb(recording, folder / "analysis", target, traces=True)
    return recording, target, folder


def test_an_exported_recording_analyses_to_the_original_events(exported, tmp_path):
    recording, target, folder = exported
    with Recording(recording) as original, Recording(target) as copy:
        assert (copy.frames, copy.sampling_rate, copy.positions) == (original.frames, original.sampling_rate,
                                                                       original.positions)
        want = original.analyze()
        assert sum(len(r.SzTimes) for r in want) > 0
        # Whole, and in several passes of a small budget.
        whole = copy.plan(max_memory=16 << 30, workers=2)
        budget = whole["peak_bytes"] - 12 * whole["bytes_per_channel"]
        assert copy.plan(max_memory=budget, workers=2)["passes"] > 1
        assert _results(copy.analyze()) == _results(want)
        assert _results(copy.analyze(max_memory=budget, workers=2)) == _results(want)
        assert_bits_equal(copy.read([0, 24], 1000, 5000), original.read([0, 24], 1000, 5000))
    assert main(["analyze", str(target), "--out", str(tmp_path / "out"), "--quiet"]) == 0
    assert (tmp_path / "out" / "events.csv").read_text() == (folder / "analysis" / "events.csv").read_text()


def _foreign(path, data, *, positions=None, rate=1000.0, conversion=1e-6, offset=0.0, timestamps=False,
             channel_conversion=None, extra_series=False, storage=None):
    nwbfile = pynwb.NWBFile(session_description="another system", identifier="x",
                            session_start_time=datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc))
    device = nwbfile.create_device(name="probe")
    group = nwbfile.create_electrode_group(name="shank", description="grid", location="CA1", device=device)
    channels = data.shape[1]
    positions = positions if positions is not None else {"x": [42.0 * (i % 4) for i in range(channels)],
                                                         "y": [42.0 * (i // 4) for i in range(channels)]}
    for name in positions:
        if name not in ("x", "y"):
            nwbfile.add_electrode_column(name=name, description=name)
    for i in range(channels):
        nwbfile.add_electrode(group=group, location="CA1", **{k: v[i] for k, v in positions.items()})
    region = nwbfile.create_electrode_table_region(list(range(channels)), "all")
    timing = {"timestamps": np.arange(data.shape[0]) / rate} if timestamps else {"rate": rate}
    if storage is not None:
        from hdmf.backends.hdf5 import H5DataIO

        data = H5DataIO(data, **storage)
    nwbfile.add_acquisition(pynwb.ecephys.ElectricalSeries(
        name="raw", data=data, electrodes=region, conversion=conversion, offset=offset,
        channel_conversion=channel_conversion, **timing))
    if extra_series:
        nwbfile.add_acquisition(pynwb.ecephys.ElectricalSeries(name="lfp", data=data, electrodes=region, rate=rate))
    with pynwb.NWBHDF5IO(str(path), "w") as io:
        io.write(nwbfile)
    return path


@pytest.mark.parametrize("storage", [
    None,                                                                  # contiguous: read straight
    {"chunks": (700, 3)},                                                  # chunks, no filter
    {"chunks": (700, 3), "compression": "gzip"},                           # deflated chunks
    {"chunks": (512, 8), "compression": "gzip", "shuffle": True},          # shuffled and deflated
    {"chunks": (700, 3), "shuffle": True, "fletcher32": True},             # a checksum: the library reads
])
def test_a_series_from_elsewhere_reads_as_its_conversion_says(tmp_path, storage):
    rng = np.random.default_rng(3)
    codes = rng.integers(-300, 300, size=(3000, 8)).astype(np.int16)
    # x and y on a grid of the default pitch (42 um), from 84 um: numbered from 1 all the same.
    grid = {"x": [84.0 + 42.0 * (i % 4) for i in range(8)], "y": [42.0 * (i // 4) for i in range(8)]}
    path = _foreign(tmp_path / "other.nwb", codes, positions=grid, conversion=0.195e-6, offset=-2e-5,
                    channel_conversion=np.full(8, 2.0), storage=storage)
    values = (codes.astype(np.float64) * (0.195e-6 * 2.0) + -2e-5) / 1e-3      # millivolts
    means = np.array([sum(values[:, c].tolist()) / 3000 for c in range(8)])
    with Recording(path) as rec:
        assert rec.positions == [(1 + i // 4, 1 + i % 4) for i in range(8)] and rec.sampling_rate == 1000.0
        assert_bits_equal(rec.read(list(range(8))), (values - means).T)
        assert_bits_equal(rec.read([2, 7], 650, 1450, workers=3), (values - means).T[[2, 7], 650:1450])
        assert np.array_equal(rec.codes(1000, 2100), codes[1000:2100])


@pytest.mark.parametrize("build, message", [
    (lambda p, d: _foreign(p, d.astype(np.float32)), "holds float32 values, not 16-bit integer codes"),
    (lambda p, d: _foreign(p, d, timestamps=True), "has timestamps, not a constant rate"),
    (lambda p, d: _foreign(p, d, positions={"imp": [1.0] * d.shape[1]}), "gives no grid position"),
    (lambda p, d: _foreign(p, d, extra_series=True), "several ElectricalSeries"),
    (lambda p, d: _foreign(p, d, channel_conversion=np.arange(1.0, 1.0 + d.shape[1])), "a conversion per channel"),
    (lambda p, d: _foreign(p, d, positions={"x": [5.0 * i for i in range(d.shape[1])], "y": [0.0] * d.shape[1]}),
     "do not lie on a grid of pitch 42"),
])
def test_series_the_tools_cannot_analyse_are_refused_in_words(tmp_path, build, message):
    path = build(tmp_path / "bad.nwb", np.zeros((100, 4), dtype=np.int16))
    with pytest.raises(RecordingError, match=message):
        Recording(path)


def _replaced_by_another(path, tmp_path, storage):
    os.replace(_foreign(tmp_path / "other.nwb", np.full((3000, 8), 5, dtype=np.int16), storage=storage), path)


@pytest.mark.parametrize("storage", [None, {"chunks": (700, 3), "compression": "gzip"}],
                         ids=["contiguous", "deflated-chunks"])
def test_a_series_file_replaced_while_open_is_refused(tmp_path, storage):
    path = _foreign(tmp_path / "series.nwb", np.arange(24000, dtype=np.int16).reshape(3000, 8) % 300,
                    storage=storage)
    with Recording(path) as rec:
        first = rec.codes(0, 10)
        _replaced_by_another(path, tmp_path, storage)
        for read in (lambda: rec.codes(0, 10), lambda: rec.read([1], 10, 20), lambda: rec.means([2])):
            with pytest.raises(RecordingError) as refused:
                read()
            assert str(refused.value) == f"{path}: the file changed on disk since it was opened; open it again"
    with Recording(path) as again:
        assert not np.array_equal(again.codes(0, 10), first)


def _partly_written(path, *, fill_never=False, written=300, **storage):
    """A 1000 x 4 series of codes in chunks of 100 x 2, of which only the first `written` frames
    were ever stored: the chunks past them hold the fill value, if the file gives one."""
    codes = (np.arange(4000, dtype=np.int16).reshape(1000, 4) % 97) - 40
    with h5py.File(path, "w") as h5:
        if fill_never:
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_chunk((100, 2))
            dcpl.set_fill_time(h5py.h5d.FILL_TIME_NEVER)
            dataset = h5py.Dataset(h5py.h5d.create(h5.id, b"series", h5py.h5t.STD_I16LE,
                                                   h5py.h5s.create_simple((1000, 4)), dcpl=dcpl))
        else:
            dataset = h5.create_dataset("series", shape=(1000, 4), dtype="<i2", chunks=(100, 2), **storage)
        dataset[:written] = codes[:written]
    with h5py.File(path, "r") as h5:
        return h5["series"][()]


def _native_series(path):
    return _engine.Recording(os.fsencode(path), "/series", [1, 1, 1, 1], [1, 2, 3, 4], 1000.0, 1.0, 0.0, 1.0)


@pytest.mark.parametrize("storage", [
    {},                                          # the library's own default, 0
    {"fillvalue": 7},                            # read straight from the chunks
    {"fillvalue": -3, "compression": "gzip"},    # inflated by the engine
    {"fillvalue": 7, "fletcher32": True},        # a checksum: the library reads
], ids=["default", "plain", "deflated", "checksum"])
def test_chunks_never_written_hold_the_fill_value_the_file_gives(tmp_path, storage):
    expected = _partly_written(tmp_path / "partly.h5", **storage)
    assert (expected[300:] == storage.get("fillvalue", 0)).all()
    rec = _native_series(tmp_path / "partly.h5")
    try:
        assert np.array_equal(rec.codes(0, 1000), expected)
        assert np.array_equal(rec.codes(250, 420), expected[250:420])
    finally:
        rec.close()


def test_chunks_never_written_without_a_fill_value_are_refused(tmp_path):
    # Fill time "never": the library would leave whatever the reader's memory held.
    _partly_written(tmp_path / "unfilled.h5", fill_never=True)
    with pytest.raises(RecordingError, match="parts of the series were never written, and the file gives no fill "
                                             "value for them"):
        _native_series(tmp_path / "unfilled.h5")
    # Every chunk written: nothing is left to a fill value, and the series reads.
    whole = _partly_written(tmp_path / "whole.h5", fill_never=True, written=1000)
    rec = _native_series(tmp_path / "whole.h5")
    try:
        assert np.array_equal(rec.codes(0, 1000), whole)
    finally:
        rec.close()
