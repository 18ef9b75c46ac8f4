"""Spectral features: band power against the sine's A^2 / 2 and against its sums written out,
the bands above Nyquist left empty, the grouped reads against reads one by one, and the planted
bursts recovered."""

import math

import numpy as np
import pytest

from korvane_tools import quality, spectral, synth
from korvane_tools.engine import Recording
from korvane_tools.events import events_table


@pytest.mark.parametrize("fs", [100.0, 1000.0, 2500.0])
@pytest.mark.parametrize("seconds", [1.5, 4.0, 11.0])
def test_a_sine_of_amplitude_a_gives_band_power_a_squared_over_two(fs, seconds):
    rng = np.random.default_rng(int(fs + seconds))
    t = np.arange(int(seconds * fs)) / fs
    for name, lo, hi in spectral.bands_within(fs):
        if seconds < 8.0 / (hi - lo):
            continue  # too short to resolve the band: the Hann window's lobe leaks past its edges
        f0 = rng.uniform(lo + 0.25 * (hi - lo), hi - 0.25 * (hi - lo))
        amplitude = rng.uniform(0.1, 5.0)
        got = spectral.features(amplitude * np.sin(2 * np.pi * f0 * t + rng.uniform(0, 2 * np.pi)) + 0.7, fs)
        assert got[f"{name}_power"] == pytest.approx(amplitude ** 2 / 2, rel=0.02), name
        assert got[f"{name}_share"] > 0.97
        assert abs(got["peak_frequency_hz"] - f0) <= fs / min(t.size, spectral.WINDOW_SECONDS * fs)


@pytest.mark.parametrize("fs, shape", [(1000.0, (37,)), (1000.0, (2500,)), (1000.0, (60_000,)), (250.0, (3, 1999)),
                                       (2500.0, (12_345,))])
def test_the_window_made_once_gives_the_spectra_of_a_window_made_each_time(fs, shape):
    from scipy import signal

    from korvane_tools import fast_activity

    x = np.random.default_rng(shape[-1]).standard_normal(shape) * 3.0 + 0.5
    nperseg = max(1, min(shape[-1], int(round(spectral.WINDOW_SECONDS * fs))))
    expected = signal.welch(x, fs=fs, window="hann", nperseg=nperseg, noverlap=nperseg // 2, detrend="constant",
                            scaling="density", axis=-1)
    for _ in range(2):  # made, then taken from the cache
        for got, want in zip(spectral.spectrum(x, fs), expected, strict=True):
            assert got.tobytes() == want.tobytes()
    row = x.reshape(-1, shape[-1])[0]
    n = max(8, int(round(fast_activity.WINDOW_S * fs)))
    step = max(1, int(round(fast_activity.STEP_S * fs)))
    if row.size >= n:
        f, t, p = signal.spectrogram(row, fs=fs, window="hann", nperseg=n, noverlap=n - step, detrend="constant",
                                     scaling="density")
        lo, hi = fast_activity.fast_band(fs)
        got = fast_activity._band_series(row, fs)
        want = (t, p[(f >= lo) & (f < hi)].sum(axis=0) * (f[1] - f[0]),
                p[(f >= fast_activity.SLOW_HZ[0]) & (f < fast_activity.SLOW_HZ[1])].sum(axis=0) * (f[1] - f[0]))
        assert [a.tobytes() for a in got] == [b.tobytes() for b in want]
    with pytest.raises(ValueError):
        spectral.hann(nperseg)[0] = 1.0  # shared by every caller: never written


@pytest.mark.parametrize("fs, frames, rows", [(1000.0, 5000, 1), (250.0, 300, 6), (17.5, 40, 3), (2048.0, 40_000, 2)])
def test_band_powers_are_the_sums_and_means_written_out_bit_for_bit(fs, frames, rows):
    from scipy import signal

    rng = np.random.default_rng(frames)
    x = rng.standard_normal((rows, frames)) * rng.uniform(0.1, 1e3, (rows, 1)) + 5.0
    # Electrode quality's: rows of short spectra, each band's mean density, its edges included.
    f, p = signal.welch(x, fs=fs, nperseg=min(256, frames), axis=1)
    bands = quality.bands_for(fs)
    got = spectral.band_powers(f, p, bands, mean=True)
    for k, (lo, hi) in enumerate(bands):
        assert got[:, k].tobytes() == p[:, (f >= lo) & (f <= hi)].mean(axis=1).tobytes()
    # The features': one spectrum's power in each band below Nyquist, lo <= f < hi, times the step.
    f, p = spectral.spectrum(x[0], fs)
    usable = [(lo, hi) for _, lo, hi in spectral.bands_within(fs)]
    running = np.concatenate(([0.0], np.cumsum(p)))
    want = [(running[np.searchsorted(f, hi)] - running[np.searchsorted(f, lo)]) * (f[1] - f[0]) for lo, hi in usable]
    assert spectral.band_powers(f, p, usable).tobytes() == np.array(want).tobytes()
    assert spectral.band_powers(f, p, usable) == pytest.approx([p[(f >= lo) & (f < hi)].sum() * (f[1] - f[0])
                                                                for lo, hi in usable], rel=1e-9)


@pytest.mark.parametrize("fs, empty", [(100.0, {"gamma", "ripple", "fast_ripple"}), (250.0, {"ripple", "fast_ripple"}),
                                       (500.0, {"fast_ripple"}), (1000.0, set())])
def test_bands_above_nyquist_are_empty(fs, empty):
    x = np.random.default_rng(1).standard_normal(int(10 * fs))
    got = spectral.features(x, fs)
    assert {n for n in spectral.BAND_NAMES if math.isnan(got[f"{n}_power"])} == empty
    assert not any(math.isnan(got[f"{n}_share"]) for n in spectral.BAND_NAMES if n not in empty)
    # White noise: flat spectrum, entropy near 1; its band powers follow the band widths.
    assert got["spectral_entropy"] > 0.95
    assert got["line_length"] == pytest.approx(np.abs(np.diff(x)).sum())


def test_a_tone_has_low_entropy_and_a_short_stretch_gives_empty_features():
    t = np.arange(4000) / 1000.0
    assert spectral.features(np.sin(2 * np.pi * 50 * t), 1000.0)["spectral_entropy"] < 0.2
    short = spectral.features(np.arange(5.0), 1000.0)
    assert math.isnan(short["gamma_power"]) and short["line_length"] == 4.0


@pytest.fixture(scope="module")
def oscillating(tmp_path_factory):
    path = tmp_path_factory.mktemp("spectral") / "osc.h5"
    summary = synth.make_recording(path, 36, 1000.0, 330.0, 6, oscillations=True)
    return path, summary


def test_grouped_reads_equal_reads_one_by_one(oscillating):
    path, _ = oscillating
    rng = np.random.default_rng(2)
    with Recording(path) as rec:
        stretches = [spectral.Stretch(int(c), int(s), int(s) + int(n)) for c, s, n in
                     zip(rng.integers(0, 36, 40), rng.integers(0, 300_000, 40), rng.integers(0, 5000, 40),
                         strict=True)]
        grouped = spectral.read_stretches(rec, stretches, budget_values=20_000)
        for s, got in zip(stretches, grouped, strict=True):
            np.testing.assert_array_equal(got, rec.read([s.channel], s.start, s.stop)[0])


def test_planted_bursts_raise_their_band_against_the_baseline(oscillating):
    path, summary = oscillating
    bursts = summary["oscillations"]
    assert {b["shape"] for b in bursts} == {"sine", "chirp"} and len({b["band"] for b in bursts}) >= 5
    with Recording(path) as rec:
        results = rec.analyze()
        events = events_table(results)
        rows = spectral.event_features(rec, results, events)
        scale = rec.conversion[0] / rec.conversion[2]
        fs = rec.sampling_rate
        for b in bursts:
            # The burst's own stretch, less the same length of baseline: A^2 / 2 within 2 %.
            first = round(b["start_s"] * fs)
            count = round((b["end_s"] - b["start_s"]) * fs) + 1
            channel = rec.index_of(b["row"], b["col"])
            burst = spectral.features(rec.read([channel], first, first + count)[0], fs)[f"{b['band']}_power"]
            quiet = spectral.features(rec.read([channel], 20_000, 20_000 + count)[0], fs)[f"{b['band']}_power"]
            assert burst - quiet == pytest.approx((b["amplitude_codes"] * scale) ** 2 / 2, rel=0.02)
    assert [(r["row"], r["col"], r["kind"], r["start_s"]) for r in rows] == [
        (e.row, e.col, e.kind, e.start_s) for e in events]
    for b in bursts:
        (row,) = [r for r in rows if (r["row"], r["col"]) == (b["row"], b["col"])
                  and r["start_s"] <= b["start_s"] <= r["end_s"]]
        assert row[f"{b['band']}_vs_baseline"] > 10
        assert row["baseline_start_s"] == pytest.approx(15.0)
