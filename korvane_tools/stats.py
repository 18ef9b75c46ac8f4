"""Statistics over a study table with the slice as the unit (korvane stats).

Every row of study.csv is one slice in one segment, and each value already sums over the slice's
electrodes and events; electrodes and events are never samples here. The model is a linear mixed
model fitted by REML with statsmodels:

    metric ~ effect   with a random intercept per animal and one per slice within its animal

(``MixedLM`` with the animals as groups and the slices as a variance component). For each level
of the effect it gives the difference from the reference level, its 95 % interval and p-value,
and the same difference relative to the reference level's mean (delta method). Intervals and
p-values take the t distribution with "between-within" degrees of freedom (rows less the rank
of the fixed effects with the innermost unit's indicators), since statsmodels' Wald (normal)
ones are too narrow for studies of a few slices; those are kept beside them. With two
levels, a paired t-test and a Wilcoxon signed-rank test over the slices that have both (SciPy)
stand beside it. Designs the model cannot estimate are refused in words (StatsError).
"""

from __future__ import annotations

import math
import warnings as warnings_module
from dataclasses import dataclass, field

# Negative-control rows (a blocker such as TTX) measure the detector, not the drug, and are left
# out of the model unless asked for.
CONTROL_FLAG = "control"


class StatsError(ValueError):
    """A question the study table cannot answer; str() says why in one line."""


@dataclass
class LevelResult:
    level: str
    estimate: float
    ci_low: float
    ci_high: float
    p: float
    relative: float
    relative_low: float
    relative_high: float
    slices: int
    mean: float = math.nan           # the model's mean of this level, with its 95 % interval
    mean_low: float = math.nan
    mean_high: float = math.nan
    df: int = 0                      # degrees of freedom of the t distribution of p and the intervals
    wald_p: float = math.nan         # statsmodels' Wald (normal) p-value and interval, for comparison
    wald_low: float = math.nan
    wald_high: float = math.nan


@dataclass
class StatsResult:
    metric: str
    effect: str
    reference: str
    reference_mean: float
    reference_ci: tuple[float, float]
    levels: list[LevelResult]
    observations: int
    slices: int
    animals: int
    variance: dict
    paired: dict | None
    left_out: list[str] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)

    def as_dict(self) -> dict:
        from dataclasses import asdict

        return {**asdict(self), "model": "MixedLM (REML): metric ~ effect, random intercepts for animal and for "
                                         "slice within animal; 95 % intervals and p-values from the t distribution "
                                         "with between-within degrees of freedom (wald_*: statsmodels' normal ones)",
                "unit": "slice (electrodes and events are never independent samples)"}


def _design_problems(data, effect: str, reference: str) -> None:
    per_animal = data.groupby("animal")["slice"].nunique()
    if len(per_animal) < 2:
        raise StatsError(f"only one animal ({per_animal.index[0]}): an animal term needs at least two animals")
    if (per_animal == 1).all():
        raise StatsError("every animal has one slice, so the variance between animals cannot be told apart from "
                         "that between slices; add slices, or analyse the slices without an animal term")
    levels_per_slice = data.groupby("slice")[effect].nunique()
    if effect == "segment" and (data.groupby("slice").size() == 1).all():
        raise StatsError("every slice has one value, so segments cannot be compared within slices; a slice "
                         "needs values in at least two segments")
    slices_per_level = data.groupby(effect)["slice"].nunique()
    thin = [str(level) for level, n in slices_per_level.items() if n < 2]
    if thin:
        raise StatsError(f"level {', '.join(thin)} of {effect} has fewer than two slices")
    if effect == "segment" and (levels_per_slice < 2).all():
        raise StatsError("no slice was recorded in two segments, so segments cannot be compared within slices")
    if data["y"].nunique() < 2:
        raise StatsError("the metric has the same value in every row; there is nothing to estimate")


def prepare(table, metric: str, effect: str = "segment", reference: str | None = None,
            include_control: bool = False, levels: list[str] | None = None, segment: str | None = None):
    """The rows the model takes (a pandas DataFrame with y, effect, slice, animal) and what was
    left out, in words."""
    import pandas as pd

    left_out: list[str] = []
    for column in (metric, effect, "slice", "animal"):
        if column not in table.columns:
            raise StatsError(f"the study table has no column {column}")
    data = table.copy()
    order = list(dict.fromkeys(data[effect].astype(str)))
    if reference is None and "reference" in data.columns and effect == "segment":
        # The study table marks each slice's reference segment.
        flagged = data.loc[pd.to_numeric(data["reference"], errors="coerce") == 1, effect].astype(str)
        if not flagged.empty:
            reference = flagged.mode().iloc[0]
    data["slice"] = data["slice"].astype(str)
    data["animal"] = data["animal"].astype(str)
    # A slice named alike in two animals is still two slices.
    data["slice"] = data["animal"] + "/" + data["slice"]
    data[effect] = data[effect].astype(str)
    if not include_control and CONTROL_FLAG in data.columns:
        flagged = data[CONTROL_FLAG].fillna(0).astype(int) == 1
        if flagged.any():
            left_out.append(f"{int(flagged.sum())} negative-control rows ({', '.join(sorted(set(data.loc[flagged, effect])))})")
            data = data[~flagged]
    if segment is not None:
        if "segment" not in data.columns or segment not in set(data["segment"].astype(str)):
            raise StatsError(f"the study table has no rows of segment {segment}")
        other = data["segment"].astype(str) != segment
        if other.any():
            left_out.append(f"{int(other.sum())} rows of other segments")
            data = data[~other]
    if levels:
        unknown = [level for level in levels if level not in set(data[effect])]
        if unknown:
            raise StatsError(f"no rows with {effect} {', '.join(unknown)}")
        dropped = ~data[effect].isin(levels)
        if dropped.any():
            left_out.append(f"{int(dropped.sum())} rows of other levels ({', '.join(sorted(set(data.loc[dropped, effect])))})")
            data = data[~dropped]
    import numpy as np

    data["y"] = pd.to_numeric(data[metric], errors="coerce").astype(float)
    missing = ~np.isfinite(data["y"].to_numpy())
    if missing.any():
        left_out.append(f"{int(missing.sum())} rows without a value of {metric}")
        data = data[~missing]
    present = [level for level in order if level in set(data[effect])]
    if len(present) < 2:
        raise StatsError(f"{effect} has {len(present)} level{'s' if len(present) != 1 else ''} with values; "
                         "a comparison needs two")
    if reference is None:
        reference = present[0]
    elif reference not in present:
        raise StatsError(f"reference {reference} is not a level of {effect} with values (levels: {', '.join(present)})")
    _design_problems(data, effect, reference)
    return data.reset_index(drop=True), reference, left_out


def _paired(data, effect: str, reference: str, other: str) -> dict:
    from scipy import stats

    wide = data.pivot_table(index="slice", columns=effect, values="y", aggfunc="mean")
    both = wide[[reference, other]].dropna()
    result = {"levels": [reference, other], "slices": int(len(both))}
    if len(both) < 2:
        return {**result, "note": "fewer than two slices with both levels"}
    diff = both[other] - both[reference]
    t = stats.ttest_rel(both[other], both[reference])
    result.update(mean_difference=float(diff.mean()), t=float(t.statistic), p_t=float(t.pvalue))
    if (diff != 0).any():
        w = stats.wilcoxon(both[other], both[reference])
        result.update(wilcoxon=float(w.statistic), p_wilcoxon=float(w.pvalue))
    return result


def fit(table, metric: str, effect: str = "segment", reference: str | None = None, *,
        include_control: bool = False, levels: list[str] | None = None, segment: str | None = None) -> StatsResult:
    """The mixed model of ``metric`` against ``effect`` over the slices of a study table."""
    import numpy as np
    import pandas as pd
    import statsmodels.formula.api as smf
    from scipy.stats import t as student_t
    from statsmodels.tools.sm_exceptions import ConvergenceWarning

    data, reference, left_out = prepare(table, metric, effect, reference, include_control, levels, segment)
    notes: list[str] = []
    if effect != "segment" and "segment" in data.columns and data["segment"].nunique() > 1:
        notes.append(f"rows of {data['segment'].nunique()} segments are pooled; name one with --segment to compare "
                     f"{effect} within it")
    data = data.rename(columns={effect: "level"})
    # With one value per slice (a condition compared between slices, within one segment) the
    # slice is the residual unit, and only the animal needs a term of its own.
    repeated = bool((data.groupby("slice").size() > 1).any())
    if not repeated:
        notes.append("each slice has one value, so the residual is the variance between slices")
    model = smf.mixedlm(f"y ~ C(level, Treatment(reference={reference!r}))", data, groups=data["animal"],
                        re_formula="1", vc_formula={"slice": "0 + C(slice)"} if repeated else None)
    with warnings_module.catch_warnings(record=True) as caught:
        warnings_module.simplefilter("always")
        try:
            result = model.fit(reml=True, method=["lbfgs", "powell"])
        except (np.linalg.LinAlgError, ValueError) as exc:
            raise StatsError(f"the mixed model cannot be fitted to these rows: {exc}") from None
    for w in caught:
        if issubclass(w.category, (ConvergenceWarning, RuntimeWarning, UserWarning)):
            text = str(w.message).splitlines()[0]
            if text not in notes:
                notes.append(text)
    params, cov = result.fe_params, result.cov_params()
    names = list(params.index)
    intercept = names[0]
    # The reference distribution: t with the "between-within" degrees of freedom, the rows
    # less the rank of the fixed effects together with the innermost unit's indicators (the
    # slices when they repeat, else the animals). For two segments of every slice that is the
    # paired t-test's slices - 1. statsmodels' own Wald z intervals are kept beside them: with
    # few slices they are too narrow (10.8 % false positives at alpha 0.05 with 8 slices).
    unit = pd.get_dummies(data["slice" if repeated else "animal"]).to_numpy(dtype=float)
    df = max(1, int(len(data) - np.linalg.matrix_rank(np.hstack([model.exog, unit]))))
    quantile = float(student_t.ppf(0.975, df))
    a, var_a = float(params[intercept]), float(cov.loc[intercept, intercept])
    per_level = data.groupby("level")["slice"].nunique()
    levels_out = []
    for name in names[1:]:
        level = name.split("[T.", 1)[1].rstrip("]")
        b, var_b, cov_ab = float(params[name]), float(cov.loc[name, name]), float(cov.loc[intercept, name])
        se = math.sqrt(max(var_b, 0.0))
        if a != 0:
            rel = b / a
            var_rel = var_b / a**2 + b**2 * var_a / a**4 - 2 * b * cov_ab / a**3
            half = quantile * math.sqrt(max(var_rel, 0.0))
        else:
            rel, half = math.nan, math.nan
        mean_half = quantile * math.sqrt(max(var_a + var_b + 2 * cov_ab, 0.0))
        p_value = float(2 * student_t.sf(abs(b / se), df)) if se > 0 else math.nan
        levels_out.append(LevelResult(level, b, b - quantile * se, b + quantile * se, p_value,
                                      rel, rel - half, rel + half, int(per_level.get(level, 0)),
                                      a + b, a + b - mean_half, a + b + mean_half, df,
                                      float(result.pvalues[name]), float(result.conf_int(0.05).loc[name, 0]),
                                      float(result.conf_int(0.05).loc[name, 1])))
    reference_half = quantile * math.sqrt(max(var_a, 0.0))
    animal_var = float(np.asarray(result.cov_re).ravel()[0]) if result.cov_re.size else 0.0
    slice_var = float(result.vcomp[0]) if repeated and len(result.vcomp) else math.nan
    residual = float(result.scale)
    total = animal_var + (slice_var if repeated else 0.0) + residual
    variance = {"animal": animal_var, "slice": slice_var, "residual": residual,
                "icc": (animal_var + (slice_var if repeated else 0.0)) / total if total > 0 else math.nan}
    if not result.converged:
        notes.append("the mixed model did not converge; treat its figures with caution")
    paired = _paired(data.rename(columns={"level": effect}), effect, reference, levels_out[0].level) \
        if len(levels_out) == 1 else None
    return StatsResult(metric, effect, reference, a, (a - reference_half, a + reference_half),
                       levels_out, int(len(data)), int(data["slice"].nunique()), int(data["animal"].nunique()),
                       variance, paired, left_out, notes)


def report_lines(r: StatsResult) -> list[str]:
    lines = [f"model       {r.metric} ~ {r.effect}; random intercepts for animal and slice within animal (MixedLM, REML)",
             f"data        {r.observations} values from {r.slices} slices of {r.animals} animals (the slice is the unit)",
             f"reference   {r.reference}: {r.reference_mean:.4g} (95 % {r.reference_ci[0]:.4g} to {r.reference_ci[1]:.4g})"]
    for level in r.levels:
        lines.append(f"{level.level:<11} {level.estimate:+.4g} vs {r.reference} (95 % {level.ci_low:+.4g} to "
                     f"{level.ci_high:+.4g}), p = {level.p:.3g} (t, {level.df} df); {100 * level.relative:+.1f} % "
                     f"(95 % {100 * level.relative_low:+.1f} to {100 * level.relative_high:+.1f} %), {level.slices} slices")
    v = r.variance
    slice_text = "in the residual" if math.isnan(v["slice"]) else f"{v['slice']:.3g}"
    lines.append(f"variance    animal {v['animal']:.3g}, slice {slice_text}, residual {v['residual']:.3g} "
                 f"(intra-class correlation {v['icc']:.2f})")
    if r.paired:
        p = r.paired
        if "p_t" in p:
            text = (f"paired      {p['levels'][1]} - {p['levels'][0]} over {p['slices']} slices: mean {p['mean_difference']:+.4g}, "
                    f"t-test p = {p['p_t']:.3g}")
            if "p_wilcoxon" in p:
                text += f", Wilcoxon p = {p['p_wilcoxon']:.3g}"
            lines.append(text)
        else:
            lines.append(f"paired      {p['note']}")
    for item in r.left_out:
        lines.append(f"left out    {item}")
    return lines


def plot_paired(table, r: StatsResult, *, include_control: bool = False, segment: str | None = None):
    """Paired lines per slice across the levels (coloured by animal) and the model's mean of each
    level with its 95 % interval. A matplotlib Figure outside pyplot."""
    from matplotlib.figure import Figure

    data, _, _ = prepare(table, r.metric, r.effect, r.reference, include_control,
                         [r.reference] + [level.level for level in r.levels], segment)
    order = [r.reference] + [level.level for level in r.levels]
    x_of = {level: i for i, level in enumerate(order)}
    fig = Figure(figsize=(max(4.5, 1.6 * len(order) + 2.5), 4.2), layout="constrained")
    ax = fig.add_subplot()
    animals = sorted(set(data["animal"]))
    palette = ["#4c72b0", "#dd8452", "#55a868", "#c44e52", "#8172b3", "#937860", "#da8bc3", "#8c8c8c", "#ccb974",
               "#64b5cd"]
    for _, rows in data.groupby("slice"):
        rows = rows.assign(x=rows[r.effect].map(x_of)).sort_values("x")
        colour = palette[animals.index(rows["animal"].iloc[0]) % len(palette)]
        ax.plot(rows["x"], rows["y"], "-o", color=colour, alpha=0.55, lw=1, ms=3)
    means = [r.reference_mean] + [level.mean for level in r.levels]
    lows = [r.reference_ci[0]] + [level.mean_low for level in r.levels]
    highs = [r.reference_ci[1]] + [level.mean_high for level in r.levels]
    xs = [i + 0.18 for i in range(len(order))]
    ax.errorbar(xs, means, yerr=[[m - lo for m, lo in zip(means, lows, strict=True)],
                                 [hi - m for m, hi in zip(means, highs, strict=True)]],
                fmt="s", color="black", capsize=4, label="model mean of each level, 95 % interval")
    ax.set_xticks(range(len(order)), order)
    ax.set_xlim(-0.4, len(order) - 0.4)
    ax.set_ylabel(r.metric)
    ax.set_title(f"{r.metric} by {r.effect}: {r.slices} slices, {r.animals} animals", fontsize=10)
    ax.legend(loc="best", fontsize=8, frameon=False)
    return fig


def stats_files(study_csv, metric: str, effect: str = "segment", reference: str | None = None, *,
                levels: list[str] | None = None, include_control: bool = False, out_dir=None,
                figure: bool = True, segment: str | None = None) -> tuple[StatsResult, list]:
    """korvane stats: the model of one metric over study.csv, written as
    stats-METRIC-by-EFFECT.json (and .png) beside the table or into out_dir."""
    import io
    from pathlib import Path

    from .extras import require
    from .files import atomic_write, write_json

    require("stats", "korvane stats")
    import pandas as pd

    study_csv = Path(study_csv)
    try:
        table = pd.read_csv(study_csv)
    except (OSError, ValueError) as exc:
        raise StatsError(f"{study_csv}: cannot read the study table: {exc}") from None
    result = fit(table, metric, effect, reference, include_control=include_control, levels=levels, segment=segment)
    out = Path(out_dir) if out_dir else study_csv.parent
    out.mkdir(parents=True, exist_ok=True)
    stem = f"stats-{metric}-by-{effect}" + (f"-in-{segment}" if segment else "")
    written = [out / f"{stem}.json"]
    write_json(written[0], {"study": str(study_csv), **result.as_dict()})
    if figure:
        fig = plot_paired(table, result, include_control=include_control, segment=segment)
        buffer = io.BytesIO()
        fig.savefig(buffer, format="png", dpi=110)
        image = buffer.getvalue()
        atomic_write(out / f"{stem}.png", lambda h: h.write(image))
        written.append(out / f"{stem}.png")
    return result, written
