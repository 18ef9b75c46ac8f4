"""Fronts of spread fitted to onset latencies on the electrode grid, with their uncertainty.

Two shapes are fitted to the latencies t of a group of electrodes at positions (x, y) (Col and
Row times the electrode pitch, in millimetres):

* **planar**: t = c + gx * x + gy * y, a straight front. A robust linear model (statsmodels RLM,
  Huber's T) gives the coefficients and their covariance; a Wald F-test tells whether the
  gradient (gx, gy) is zero. The speed is 1 / |g| and the direction that of g; their intervals
  come from the coefficients' covariance by the delta method (the interval of |g| turned into
  one of speed, and a symmetric half-width for the direction), with Student's t quantiles.
* **radial**: t = c + |(x, y) - (cx, cy)| / v, a front spreading outward from a point at speed
  v. scipy.optimize.least_squares with a Huber loss fits the centre, the offset and the slope;
  the slope's interval comes from the covariance s^2 (J'J)^-1 at the solution. The F-test is
  the approximate one of nonlinear least squares against a constant latency, with the three
  extra parameters (centre and slope) as its numerator's degrees of freedom. A radial front
  counts only with its centre on the group (inside its bounding box, one pitch around) and the
  latency growing outward.

A front is reported only when its p-value is below ``ALPHA``. Both shapes are tried where there
are electrodes enough, so each p-value is multiplied by two (Bonferroni) before the comparison;
``fit_p`` is that adjusted value. Where both shapes pass, the one leaving the smaller residual
variance is reported. Otherwise the front is ``none``: no consistent front, and no speed or
direction. Direction 0 points toward increasing Col, 90 toward increasing Row.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike

ALPHA = 0.05
CONFIDENCE = 0.95
# Fewest electrodes for each shape: one residual degree of freedom beyond the parameters, and
# a few more so that a robust scale means something.
MIN_PLANAR = 5
MIN_RADIAL = 7
PLANAR, RADIAL, NONE = "planar", "radial", "none"


@dataclass(frozen=True)
class Front:
    """The front of one group of electrodes, NaN wherever there is no such number.

    ``gradient`` (s/mm along Col and Row) belongs to a planar front, ``centre`` (Row, Col, in
    electrodes) to a radial one. ``direction_ci_deg`` is the half-width of the direction's
    interval. ``fit_r2`` and ``fit_rms_s`` describe the fitted shape (for ``none``, the plane).
    """

    front: str
    speed_mm_s: float
    speed_ci_low: float
    speed_ci_high: float
    direction_deg: float
    direction_ci_deg: float
    fit_r2: float
    fit_p: float
    fit_rms_s: float
    fit_electrodes: int
    gradient: tuple[float, float] = (math.nan, math.nan)
    centre: tuple[float, float] = (math.nan, math.nan)
    # The fitted model, for predict(): planar (t0 + c, gx, gy, mean x, mean y) in s, s/mm and
    # mm; radial (t0 + a, cx, cy, b) in s, mm and s/mm.
    model: tuple[float, ...] = ()

    @property
    def accepted(self) -> bool:
        return self.front != NONE

    def predict(self, rows: Sequence[float], cols: Sequence[float], pitch_um: float) -> np.ndarray:
        """The latency the fitted front gives at each electrode (NaN without a front)."""
        y = np.asarray(rows, dtype=np.float64) * (pitch_um / 1000.0)
        x = np.asarray(cols, dtype=np.float64) * (pitch_um / 1000.0)
        if self.front == PLANAR:
            c, gx, gy, xm, ym = self.model
            return c + gx * (x - xm) + gy * (y - ym)
        if self.front == RADIAL:
            a, cx, cy, b = self.model
            return a + b * np.hypot(x - cx, y - cy)
        return np.full(x.shape, np.nan)

    @classmethod
    def undetermined(cls, electrodes: int, p: float = math.nan, r2: float = math.nan,
                     rms: float = math.nan) -> Front:
        nan = math.nan
        return cls(NONE, nan, nan, nan, nan, nan, r2, p, rms, electrodes)

    def describe(self) -> str:
        """One line for a map or a list: the front with its interval and p, or why there is none."""
        if self.front == PLANAR:
            return (f"{self.speed_mm_s:.3g} mm/s [{self.speed_ci_low:.3g}, {self.speed_ci_high:.3g}] toward "
                    f"{self.direction_deg:.0f}\u00b1{self.direction_ci_deg:.0f}\u00b0, p {_p_text(self.fit_p)}")
        if self.front == RADIAL:
            return (f"radial {self.speed_mm_s:.3g} mm/s [{self.speed_ci_low:.3g}, {self.speed_ci_high:.3g}], "
                    f"p {_p_text(self.fit_p)}")
        return "no consistent front" + (f" (p {_p_text(self.fit_p)})" if math.isfinite(self.fit_p) else "")


def _p_text(p: float) -> str:
    return "< 0.001" if p < 0.001 else f"{p:.3f}"


@dataclass(frozen=True)
class _Fit:
    p: float
    residual_variance: float
    r2: float
    rms: float
    front: Front | None


def _speed_interval(slope: float, se: float, q: float) -> tuple[float, float]:
    """Interval of 1 / slope from the interval slope +- q se (an upper end of inf when it reaches 0)."""
    low_slope, high_slope = slope - q * se, slope + q * se
    return 1.0 / high_slope, (1.0 / low_slope if low_slope > 0 else math.inf)


def _plane(x, y, t, adjust: float, t0: float = 0.0) -> _Fit | None:
    from scipy import stats
    import statsmodels.api as sm

    n = t.size
    design = np.column_stack([np.ones(n), x - x.mean(), y - y.mean()])
    if np.linalg.matrix_rank(design) < 3:
        return None
    ss_tot = float(((t - t.mean()) ** 2).sum())
    ols = sm.OLS(t, design).fit()
    exact = float((ols.resid ** 2).sum()) <= 1e-24 * max(ss_tot, 1e-300)
    results = ols
    if not exact:
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                robust = sm.RLM(t, design, M=sm.robust.norms.HuberT()).fit()
            if math.isfinite(robust.scale) and robust.scale > 0 and np.all(np.isfinite(robust.bse)):
                results = robust
        except (ArithmeticError, ValueError, RuntimeWarning, np.linalg.LinAlgError):
            results = ols
    coef = np.asarray(results.params, dtype=float)
    gx, gy = float(coef[1]), float(coef[2])
    residual = t - design @ coef
    ss_res = float(residual @ residual)
    r2 = 1.0 - ss_res / ss_tot
    rms = math.sqrt(ss_res / n)
    slope = math.hypot(gx, gy)
    df = n - 3
    cov: np.ndarray
    if exact:
        p = 0.0 if slope > 0 else 1.0
        cov = np.zeros((2, 2))
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            test = results.f_test(np.array([[0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]))
        p = float(np.squeeze(test.pvalue))
        if not math.isfinite(p):
            p = 1.0
        cov = np.asarray(results.cov_params(), dtype=float)[1:, 1:]
    p = min(1.0, p * adjust)
    variance = ss_res / df
    if slope == 0.0:
        return _Fit(p, variance, r2, rms, None)
    q = float(stats.t.ppf(0.5 + CONFIDENCE / 2, df))
    unit = np.array([gx, gy]) / slope
    se_slope = math.sqrt(max(float(unit @ cov @ unit), 0.0))
    turn = np.array([-gy, gx]) / slope ** 2
    se_angle = math.sqrt(max(float(turn @ cov @ turn), 0.0))
    low, high = _speed_interval(slope, se_slope, q)
    front = Front(PLANAR, 1.0 / slope, low, high, math.degrees(math.atan2(gy, gx)) % 360.0,
                  min(180.0, math.degrees(q * se_angle)), r2, p, rms, n, gradient=(gx, gy),
                  model=(t0 + float(coef[0]), gx, gy, float(x.mean()), float(y.mean())))
    return _Fit(p, variance, r2, rms, front)


def _radial(x, y, t, pitch_mm: float, adjust: float, t0: float = 0.0) -> _Fit | None:
    from scipy import optimize, stats

    n = t.size
    eps2 = (1e-3 * pitch_mm) ** 2
    first = int(np.argmin(t))
    # Start at the earliest electrode, the slope from a straight line of latency on distance.
    d0 = np.sqrt((x - x[first]) ** 2 + (y - y[first]) ** 2)
    b0, a0 = np.polyfit(d0, t, 1) if np.ptp(d0) > 0 else (0.0, float(t.mean()))
    spread = np.abs(t - np.median(t))
    scale = max(1.4826 * float(np.median(spread)), 1e-6 * max(float(np.ptp(t)), 1e-12))

    def residual(params):
        a, cx, cy, b = params
        return a + b * np.sqrt((x - cx) ** 2 + (y - cy) ** 2 + eps2) - t

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        solution = optimize.least_squares(residual, [a0, x[first], y[first], b0], loss="huber", f_scale=scale)
    a, cx, cy, b = (float(v) for v in solution.x)
    res = solution.fun
    ss_res = float(res @ res)
    ss_tot = float(((t - t.mean()) ** 2).sum())
    df = n - 4
    r2 = 1.0 - ss_res / ss_tot
    rms = math.sqrt(ss_res / n)
    variance = ss_res / df
    inside = (x.min() - pitch_mm <= cx <= x.max() + pitch_mm) and (y.min() - pitch_mm <= cy <= y.max() + pitch_mm)
    if not (b > 0 and inside and solution.success):
        return _Fit(1.0, variance, r2, rms, None)
    if ss_res <= 1e-24 * ss_tot:
        p, se_b = 0.0, 0.0
    else:
        f_value = ((ss_tot - ss_res) / 3.0) / variance
        p = float(stats.f.sf(f_value, 3, df)) if f_value > 0 else 1.0
        jac = solution.jac
        try:
            cov = np.linalg.inv(jac.T @ jac) * variance
            se_b = math.sqrt(max(float(cov[3, 3]), 0.0))
        except np.linalg.LinAlgError:
            return _Fit(1.0, variance, r2, rms, None)
    p = min(1.0, p * adjust)
    q = float(stats.t.ppf(0.5 + CONFIDENCE / 2, df))
    low, high = _speed_interval(b, se_b, q)
    front = Front(RADIAL, 1.0 / b, low, high, math.nan, math.nan, r2, p, rms, n,
                  centre=(cy / pitch_mm, cx / pitch_mm), model=(t0 + a, cx, cy, b))
    return _Fit(p, variance, r2, rms, front)


def fit_front(rows: ArrayLike, cols: ArrayLike, latency_s: ArrayLike, pitch_um: float, *,
              alpha: float = ALPHA) -> Front:
    """The front of electrodes at (rows, cols) reached at ``latency_s``: planar, radial or none."""
    if not (math.isfinite(pitch_um) and pitch_um > 0):
        raise ValueError(f"electrode pitch must be a positive number of micrometres, not {pitch_um}")
    t = np.asarray(latency_s, dtype=np.float64)
    n = t.size
    pitch_mm = pitch_um / 1000.0
    x = np.asarray(cols, dtype=np.float64) * pitch_mm
    y = np.asarray(rows, dtype=np.float64) * pitch_mm
    if n < MIN_PLANAR or not np.all(np.isfinite(t)):
        return Front.undetermined(n)
    if np.ptp(t) == 0.0:
        return Front.undetermined(n, p=1.0)
    shapes = 2 if n >= MIN_RADIAL else 1
    # Offsets of a few hundred seconds would cost digits in the fits; only differences matter.
    t0 = float(t.min())
    t = t - t0
    plane = _plane(x, y, t, shapes, t0)
    if plane is None:
        return Front.undetermined(n)
    fits = [plane]
    if shapes == 2:
        radial = _radial(x, y, t, pitch_mm, shapes, t0)
        if radial is not None:
            fits.append(radial)
    passing = [(f.residual_variance, f.front) for f in fits if f.front is not None and f.p < alpha]
    if not passing:
        return Front.undetermined(n, p=min(f.p for f in fits), r2=plane.r2, rms=plane.rms)
    return min(passing, key=lambda fit: fit[0])[1]


__all__ = ["ALPHA", "CONFIDENCE", "Front", "MIN_PLANAR", "MIN_RADIAL", "NONE", "PLANAR", "RADIAL", "fit_front"]
