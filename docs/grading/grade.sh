#!/bin/sh
# SPDX-License-Identifier: MIT
# Grades one fork program: compiles it, runs it under fanout-trace with the
# expectations of the assignment, and prints one line with its score, a
# point for each expectation met. Exits 0 for full marks, else 1, as a CI
# job or GitHub Classroom's autograder wants. Where FOLDER is given, the JSON
# report is kept there as report.json, for results.py.
#
# Usage: sh grade.sh STUDENT.c [FOLDER]
set -u
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: sh grade.sh STUDENT.c [FOLDER]" >&2
    exit 2
fi
student=$1
name=$(basename "$student")
# A folder of this run's own, under the user's temporary folder: on a
# shared lab machine a fixed name under /tmp may be someone else's.
work=$(mktemp -d "${TMPDIR:-/tmp}/grade.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
keep=${2:-$work}
rm -f "$keep/report.json"

# The assignment: a start line printed once, two fork passes that every
# process runs (the binomial tree of 4 processes), a line from each process,
# every parent waiting for its children, and every process exiting 0.
points=5
set -- --expect=binomial:2 --expect=start-once --expect=lines=5 --expect=exit=0 --expect=no-orphans

# With -g, so that the verdict names the line of each call that made a
# process it speaks of.
if ! cc -std=c11 -Wall -g -o "$work/a.out" "$student" 2>"$work/compiler"; then
    cat "$work/compiler" >&2
    echo "$name: 0/$points, it does not compile"
    exit 1
fi
# The program writes into a file, not a terminal, so that a line left in
# the buffer at a fork is written again by every child, as it would be in
# a pipe.
fanout-trace --time-limit=2s --max-processes=64 "$@" --format=json -o "$keep/report.json" "$work/a.out" \
    >"$work/output" 2>"$work/verdict"
status=$?
cat "$work/verdict" >&2
case $status in
0)
    echo "$name: $points/$points, every expectation met"
    exit 0
    ;;
1)
    met=$(sed -n 's/^verdict: \([0-9]*\) of .*/\1/p' "$work/verdict")
    echo "$name: $met/$points, $((points - met)) of the expectations not met"
    ;;
124) echo "$name: 0/$points, it did not end within 2 seconds" ;;
125) echo "$name: 0/$points, fanout-trace ended it or could not follow it; its message says why" ;;
*) echo "$name: 0/$points, it could not be run (fanout-trace's status $status)" ;;
esac
exit 1
