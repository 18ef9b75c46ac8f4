"""Coverage of the detection review's intervals on simulated reviews.

    ./dev bench review-mode [--reviews 2000]

A simulated analysis has D detected events of which a share P are real, and E empty windows of
which a share Q hold a missed event; its true recall is D P / (D P + E Q). Each simulated review
draws n event windows and m empty windows at random (without replacement) and takes the truth as
the reviewer's verdicts; korvane_tools.review_mode.estimates gives precision and recall with their
95 % intervals. The table gives how often the intervals hold the truth (the mark: at least 95 %).
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

CASES = [  # (detected, precision, empty windows, missed share, event windows, empty windows reviewed)
    (400, 0.9, 4000, 0.01, 30, 30),
    (400, 0.7, 4000, 0.05, 30, 30),
    (2000, 0.95, 20000, 0.002, 50, 100),
    (150, 0.5, 1000, 0.1, 20, 20),
]


def simulate(case, reviews: int, seed: int) -> tuple[float, float, float]:
    import numpy as np

    from korvane_tools.review_mode import estimates

    detected, p, empty, q, n, m = case
    rng = np.random.default_rng(seed)
    real = int(round(detected * p))
    missed = int(round(empty * q))
    truth = real / (real + missed)
    cover_p = cover_r = defined = 0
    for _ in range(reviews):
        hits = int(rng.hypergeometric(real, detected - real, n))
        found = int(rng.hypergeometric(missed, empty - missed, m))
        windows = [{"id": i, "stratum": "event"} for i in range(n)] + \
                  [{"id": n + i, "stratum": "empty"} for i in range(m)]
        verdicts = {i: "hit" if i < hits else "false_alarm" for i in range(n)}
        verdicts.update({n + i: "missed" if i < found else "nothing_missed" for i in range(m)})
        out = estimates(windows, verdicts, detected, float(empty))
        lo, hi = out["precision_ci95"]
        cover_p += lo <= real / detected <= hi
        lo, hi = out["recall_ci95"]
        defined += 1
        cover_r += lo <= truth <= hi
    return cover_p / reviews, cover_r / defined, truth


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="bench review-mode")
    parser.add_argument("--reviews", type=int, default=2000)
    args = parser.parse_args(argv)
    print(f"detection review intervals over {args.reviews} simulated reviews per case; load average "
          f"{os.getloadavg()[0]:.1f}")
    print("| detected | precision | empty windows | missed share | reviewed (event + empty) | true recall "
          "| precision interval holds it | recall interval holds it | mark 95 % met |")
    print("|---|---|---|---|---|---|---|---|---|")
    for k, case in enumerate(CASES):
        cp, cr, truth = simulate(case, args.reviews, seed=k)
        met = "yes" if min(cp, cr) >= 0.95 else "**no**"
        print(f"| {case[0]} | {case[1]:g} | {case[2]} | {case[3]:g} | {case[4]} + {case[5]} | {truth:.3f} | "
              f"{100 * cp:.1f} % | {100 * cr:.1f} % | {met} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
