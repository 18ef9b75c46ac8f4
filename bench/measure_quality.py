"""One measurement of bench/quality_accuracy.py in a fresh process; prints one JSON line.

    python bench/measure_quality.py MODE RECORDING MAX_MEMORY

MODE: "analyze" (the engine's analysis alone), "extras" (the analysis, then the electrode
quality and the spectral features of every event on the same open recording), "hfo" (the
analysis, then the HFO detection of every channel). Times cover the work, not the imports.
"""

import json
import sys
import time

from korvane_tools import hfo, quality, spectral
from korvane_tools.engine import Recording
from korvane_tools.events import events_table


def main() -> None:
    mode, path, budget = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with Recording(path) as rec:
        start = time.perf_counter()
        results = rec.analyze(max_memory=budget)
        analysed = time.perf_counter()
        extra = {}
        if mode == "extras":
            table, _ = quality.assess(rec)
            rows = spectral.event_features(rec, results, events_table(results))
            extra = {"electrodes": len(table), "events": len(rows)}
        elif mode == "hfo":
            extra = {"hfos": len(hfo.detect(rec))}
        done = time.perf_counter()
    print(json.dumps({"analyze_s": analysed - start, "extra_s": done - analysed, "total_s": done - start, **extra}))


if __name__ == "__main__":
    main()
