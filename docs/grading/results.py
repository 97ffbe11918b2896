#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes Gradescope's results.json from fanout-trace's JSON report: one
test for each expectation given with --expect, worth a point where it was
met, with the verdict's sentence as its output. Where there is no report
(the program did not compile), the score is 0.

Usage: python3 results.py REPORT.json RESULTS.json
"""
import json
import sys


def results_of(report):
    tests = []
    for expectation in report.get("expectations", []):
        met = expectation["met"]
        tests.append({
            "name": expectation["asked"],
            "score": 1 if met else 0,
            "max_score": 1,
            "status": "passed" if met else "failed",
            "output": expectation["detail"],
        })
    output = "" if report["complete"] else "The run did not end by itself: %s" % report["problem"]
    return {"score": sum(test["score"] for test in tests), "output": output, "tests": tests}


def main(report_path, results_path):
    try:
        with open(report_path, encoding="utf-8") as report:
            results = results_of(json.load(report))
    except (OSError, ValueError) as error:
        results = {"score": 0, "output": "fanout-trace left no report: %s" % error, "tests": []}
    with open(results_path, "w", encoding="utf-8") as out:
        json.dump(results, out, indent=2)
        out.write("\n")
    passed = sum(1 for test in results["tests"] if test["status"] == "passed")
    print("results.json: %d of %d points" % (passed, len(results["tests"])))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: python3 results.py REPORT.json RESULTS.json")
    main(sys.argv[1], sys.argv[2])
