#!/usr/bin/env python3
"""Puts several whole runs of scripts/bench side by side: for every row of
the table, the median of the runs' figures, baselines and ratios with their
range over the runs, and in how many runs the goal was met. Reads the
results.json each run leaves; prints Markdown (or writes it with --markdown).

    python3 bench/runs.py build/bench/run-1/results.json build/bench/run-2/results.json ...
"""
import argparse
import json
import statistics
import sys

import report  # beside this script: the one table's Markdown


def load(paths):
    """Every run's rows by benchmark name, and the names in the order they first appear."""
    runs, order = [], []
    for path in paths:
        with open(path) as f:
            rows = json.load(f)["rows"]
        by_name = {}
        for r in rows:
            by_name[r["benchmark"]] = r
            if r["benchmark"] not in order:
                order.append(r["benchmark"])
        runs.append(by_name)
    return runs, order


def number(value):
    """A cell's value as a number, or None: ratios like "+0.43 us" and "21.5 / 66.2" take their first figure."""
    if isinstance(value, bool) or value is None or value == "":
        return None
    if isinstance(value, (int, float)):
        return float(value)
    first = str(value).split()[0].lstrip("+")
    try:
        return float(first)
    except ValueError:
        return None


def summary(values):
    """Median and range of the numbers among values, as one cell; "p50 / p99" cells part by part."""
    values = list(values)
    parts = {len(str(v).split(" / ")) for v in values if isinstance(v, str) and " / " in v}
    if len(parts) == 1 and all(isinstance(v, str) for v in values):
        count = parts.pop()
        split = [v.split(" / ") for v in values]
        return " / ".join(summary(s[i] for s in split) for i in range(count))
    numbers = [v for v in (number(x) for x in values) if v is not None]
    if not numbers:
        return ""
    median = statistics.median(numbers)
    if len(numbers) == 1:
        return f"{median:g}"
    return f"{median:g} ({min(numbers):g}-{max(numbers):g})"


def combine(runs, order):
    table = []
    for name in order:
        present = [run[name] for run in runs if name in run]
        met = sum(1 for r in present if r.get("met") is True)
        table.append({
            "benchmark": name,
            "figure": summary(r.get("figure") for r in present),
            "baseline": summary(r.get("baseline") for r in present),
            "ratio": summary(r.get("ratio") for r in present),
            "goal": present[0].get("goal", ""),
            "met": f"{met} of {len(present)}",
            "unit": present[0].get("unit", ""),
        })
    return table


COLUMNS = ["benchmark", "figure", "baseline", "ratio", "goal", "met", "unit"]


def markdown(table, runs):
    return f"Medians of {runs} runs, range over the runs in brackets.\n\n" + report.markdown(table, COLUMNS)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results", nargs="+", help="results.json of each whole run")
    parser.add_argument("--markdown", help="write the combined table here as well")
    args = parser.parse_args()
    runs, order = load(args.results)
    text = markdown(combine(runs, order), len(runs))
    sys.stdout.write(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
