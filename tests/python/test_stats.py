"""korvane stats: the mixed model against a hand-checked case, its refusals, and planted effects."""

import math

import numpy as np
import pandas as pd
import pytest

from korvane_tools.stats import StatsError, fit

# Three animals x two slices, each slice in control and drug. Balanced, so the REML estimates are
# those of the nested analysis of variance (all three variances come out positive here).
HAND = {("A1", "s1"): (10, 7), ("A1", "s2"): (12, 10), ("A2", "s1"): (20, 16), ("A2", "s2"): (17, 15),
        ("A3", "s1"): (14, 9), ("A3", "s2"): (16, 14)}


def _table(values, metric="m"):
    rows = []
    for (animal, slice_id), (control, drug) in values.items():
        rows.append({"animal": animal, "slice": slice_id, "segment": "control", metric: control})
        rows.append({"animal": animal, "slice": slice_id, "segment": "drug", metric: drug})
    return pd.DataFrame(rows)


def test_mixed_model_matches_the_hand_checked_nested_anova():
    r = fit(_table(HAND), "m")
    # Differences drug - control per slice: -3 -2 -4 -2 -5 -2: mean -3, variance 1.6, so the
    # standard error is sqrt(1.6 / 6) and the residual variance 1.6 / 2 = 0.8.
    # Slice means 8.5 11 18 16 11.5 15 around animal means 9.75 17 13.25: MS(slice) = 2 * 11.25 / 3
    # = 7.5, slice variance (7.5 - 0.8) / 2 = 3.35. Animal means around 13.33: MS(animal) = 4 * 26.29 / 2,
    # animal variance (52.58 - 7.5) / 4 = 11.27.
    slice_means = {k: (c + d) / 2 for k, (c, d) in HAND.items()}
    animal_means = {a: np.mean([v for (b, _), v in slice_means.items() if b == a]) for a in ("A1", "A2", "A3")}
    ms_slice = 2 * sum((v - animal_means[a]) ** 2 for (a, _), v in slice_means.items()) / 3
    ms_animal = 4 * sum((v - np.mean(list(animal_means.values()))) ** 2 for v in animal_means.values()) / 2
    assert ms_slice == pytest.approx(7.5)
    (drug,) = r.levels
    assert drug.level == "drug" and r.reference == "control"
    assert drug.estimate == pytest.approx(-3.0, abs=1e-6)
    se = math.sqrt(1.6 / 6)
    # Intervals and p from t with slices - 1 = 5 degrees of freedom (t(0.975, 5) = 2.5706):
    # in this balanced case exactly the paired t-test over the slices.
    assert drug.df == 5
    assert (drug.ci_high - drug.ci_low) / 2 == pytest.approx(2.570582 * se, rel=1e-3)
    assert drug.p == pytest.approx(r.paired["p_t"], rel=1e-3)
    assert (drug.wald_high - drug.wald_low) / 2 == pytest.approx(1.959964 * se, rel=1e-3)
    assert r.variance["residual"] == pytest.approx(0.8, rel=1e-3)
    assert r.variance["slice"] == pytest.approx((ms_slice - 0.8) / 2, rel=1e-3)
    assert r.variance["animal"] == pytest.approx((ms_animal - ms_slice) / 4, rel=1e-3)
    assert r.reference_mean == pytest.approx(np.mean([c for c, _ in HAND.values()]), abs=1e-6)
    assert drug.relative == pytest.approx(-3.0 / r.reference_mean, rel=1e-6)
    assert drug.mean == pytest.approx(r.reference_mean - 3.0, abs=1e-6)
    assert (r.observations, r.slices, r.animals) == (12, 6, 3)
    assert r.paired["slices"] == 6 and r.paired["mean_difference"] == pytest.approx(-3.0)


def _refusal_cases():
    one_slice = _table({("A1", "s1"): (1, 2), ("A2", "s1"): (3, 5), ("A3", "s1"): (2, 2)})
    one_animal = _table({("A1", "s1"): (1, 2), ("A1", "s2"): (3, 5)})
    unrepeated = pd.DataFrame({"animal": ["A1", "A1", "A2", "A2"], "slice": ["s1", "s2", "s3", "s4"],
                               "segment": ["control", "drug", "control", "drug"], "m": [1, 2, 3, 5]})
    constant = _table({k: (4, 4) for k in HAND})
    thin = pd.concat([_table(HAND), pd.DataFrame([{"animal": "A1", "slice": "s1", "segment": "washout", "m": 3}])])
    return [
        (one_slice, {}, "every animal has one slice, so the variance between animals cannot be told apart"),
        (one_animal, {}, "only one animal (A1): an animal term needs at least two animals"),
        (unrepeated, {}, "every slice has one value, so segments cannot be compared within slices"),
        (constant, {}, "the metric has the same value in every row"),
        (thin, {}, "level washout of segment has fewer than two slices"),
        (_table(HAND), {"reference": "baseline"}, "reference baseline is not a level of segment"),
        (_table(HAND), {"metric": "seizure_rate"}, "the study table has no column seizure_rate"),
        (_table(HAND), {"levels": ["control"]}, "segment has 1 level with values; a comparison needs two"),
    ]


@pytest.mark.parametrize("table, options, message", _refusal_cases())
def test_designs_it_cannot_estimate_are_refused_in_words(table, options, message):
    options = dict(options)
    metric = options.pop("metric", "m")
    with pytest.raises(StatsError, match=message.replace("(", r"\(").replace(")", r"\)")):
        fit(table, metric, **options)


def test_a_condition_between_slices_takes_the_slice_as_the_residual():
    # Each animal gives two vehicle and two drug slices, all in one segment: balanced, so the
    # estimate is the difference of the condition means, 14.5 - 11 = 3.5.
    values = {"A1": ([10, 12], [15, 13]), "A2": ([8, 9], [12, 14]), "A3": ([14, 13], [17, 16])}
    rows = [{"animal": a, "slice": f"{a}-{c}{k}", "condition": c, "segment": seg, "m": v + (5 if seg == "drug" else 0)}
            for a, (vehicle, drug) in values.items() for c, vs in (("vehicle", vehicle), ("drug", drug))
            for k, v in enumerate(vs) for seg in ("control", "drug")]
    r = fit(pd.DataFrame(rows), "m", "condition", "vehicle", segment="control")
    (drug,) = r.levels
    assert drug.estimate == pytest.approx(3.5, abs=1e-6)
    assert (r.observations, r.slices, r.animals) == (12, 12, 3)
    assert math.isnan(r.variance["slice"])
    assert drug.df == 12 - 2 - 2   # rows less the intercept, the drug term and two more animals
    assert r.left_out == ["12 rows of other segments"]
    assert "each slice has one value, so the residual is the variance between slices" in r.warnings


def test_control_rows_and_missing_values_are_left_out_and_named():
    table = _table(HAND)
    table["control"] = 0
    ttx = _table({k: (0, 0) for k in HAND}).query("segment == 'drug'").assign(segment="ttx", control=1)
    table = pd.concat([table, ttx], ignore_index=True)
    table.loc[0, "m"] = float("nan")
    r = fit(table, "m")
    assert [level.level for level in r.levels] == ["drug"]
    assert r.left_out == ["6 negative-control rows (ttx)", "1 rows without a value of m"]
    assert r.observations == 11
    assert [level.level for level in fit(table, "m", include_control=True).levels] == ["drug", "ttx"]


def _nested(seed, effect, animals=8, slices=3):
    """Slice values of a nested study: animal and slice intercepts hold 30 % of the variance."""
    rng = np.random.default_rng(seed)
    values = {}
    for a in range(animals):
        animal = rng.normal(0, math.sqrt(0.15))
        for s in range(slices):
            own = rng.normal(0, math.sqrt(0.15))
            values[(f"A{a}", f"s{s}")] = tuple(2.0 * f + animal + own + rng.normal(0, math.sqrt(0.7))
                                               for f in (1.0, 1.0 - effect))
    return _table(values)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_a_planted_reduction_is_recovered_within_its_interval(seed):
    r = fit(_nested(seed, 0.3), "m")
    (drug,) = r.levels
    assert drug.ci_low <= -0.6 <= drug.ci_high
    assert drug.relative_low <= -0.3 <= drug.relative_high
    assert (r.slices, r.animals) == (24, 8)


@pytest.mark.parametrize("seed", [11, 12])
def test_no_effect_gives_an_interval_around_zero(seed):
    (drug,) = fit(_nested(seed, 0.0), "m").levels
    assert drug.ci_low <= 0.0 <= drug.ci_high and drug.p > 0.05


def test_conditions_in_separate_recordings_of_one_slice_are_compared_within_it():
    # The hand-checked case with the two values as two recordings (conditions) of each slice.
    table = _table(HAND).rename(columns={"segment": "condition"}).assign(segment="all")
    (drug,) = fit(table, "m", "condition", "control").levels
    assert (drug.estimate, drug.df) == (pytest.approx(-3.0, abs=1e-6), 5)
