#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads a JSON report of fanout-trace with Python's own parser, strictly,
and prints its facts one a line for the C++ tests to compare:

  first PID | tracer PID | complete true|false | problem TEXT_HEX
  limit LIVE FORKS_UNDER_WAY
  process PID PARENT PASS PRINTED ADOPTED EXIT SIGNAL CHILD...   (- for null)
  program PID PROGRAM_HEX
  born PID PARENT                            (only for a child made with CLONE_PARENT)
  made PID CALL FILE_HEX LINE COLUMN FUNCTION_HEX OFFSET RETURN PROGRAM_ADDRESS UNSURE_HEX
                                             (only where made_at is; - for null, and FILE_HEX,
                                              FUNCTION_HEX, UNSURE_HEX - for null too)
  reaped PID BY ADOPTER AT_US EXIT SIGNAL    (only for one that was reaped; BY - for an adopter)
  failed PID PASS ERRNO
  exec PID AT_US ERRNO PATH_HEX              (ERRNO - for one that ran)
  buffered PID BYTES                         (only where its stdout buffer held some at its fork)
  write PID FD RESULT TEXT_HEX BYTES_HEX COPIED
        (BYTES_HEX - where base64 is absent; COPIED: its bytes copied at the fork, 0 for none)
  event KIND AT_US PID OTHER EXIT SIGNAL RESULT BYTES_HEX PASS ERRNO PATH_HEX COPIED BUFFERED
        (OTHER: the child made, the adopter, the reaper; EXIT, SIGNAL: an
         exit's, or what a reap received;
         RESULT, BYTES_HEX, COPIED: a write's; PASS, BUFFERED: a fork's,
         ERRNO: a failed fork's or exec's; PATH_HEX: an exec's; - for none)
  note TEXT_HEX
  expectation ASKED_HEX true|false DETAIL_HEX EXPECTED_TREE ACTUAL_TREE   (trees - for none)

A string that holds a lone surrogate (an escape such as \\ud800 that no
other completes) is refused, as are NaN, Infinity and duplicate members.
"""
import base64
import json
import sys


def strict_object(pairs):
    keys = [key for key, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate member: %r" % keys)
    return dict(pairs)


def refuse_constant(name):
    raise ValueError("not JSON: %s" % name)


def refuse_lone_surrogates(value):
    if isinstance(value, str):
        if any(0xD800 <= ord(c) <= 0xDFFF for c in value):
            raise ValueError("a lone surrogate in %r" % value)
    elif isinstance(value, list):
        for item in value:
            refuse_lone_surrogates(item)
    elif isinstance(value, dict):
        for key, item in value.items():
            refuse_lone_surrogates(key)
            refuse_lone_surrogates(item)


def field(value):
    return "-" if value is None else str(value)


def main(path):
    with open(path, "rb") as report:
        raw = report.read()
    text = raw.decode("utf-8", errors="strict")
    run = json.loads(text, object_pairs_hook=strict_object, parse_constant=refuse_constant)
    refuse_lone_surrogates(run)
    print("first", field(run["first"]))
    print("tracer", run["tracer"])
    print("complete", "true" if run["complete"] else "false")
    print("problem", "-" if run["problem"] is None else run["problem"].encode("utf-8").hex())
    print("limit", field(run["live_at_limit"]), field(run["forks_under_way_at_limit"]))
    for process in run["processes"]:
        print("process", process["pid"], process["parent"], process["pass"],
              field(process["printed_parent_pid"]), field(process["adopted_by"]),
              field(process["exit_code"]), field(process["signal"]),
              *process["children"])
        print("program", process["pid"], process["program"].encode("utf-8").hex())
        if "born_child_of" in process:
            print("born", process["pid"], process["born_child_of"])
        made = process.get("made_at")
        if made is not None:
            def text(name):
                return "-" if made[name] is None else made[name].encode("utf-8").hex()
            print("made", process["pid"], field(made["call"]), text("file"), field(made["line"]), field(made["column"]),
                  text("function"), field(made["function_offset"]), field(made["return_address"]),
                  field(made["program_address"]), text("unsure"))
        if process["reaped_at_us"] is not None:
            print("reaped", process["pid"], field(process["reaped_by"]),
                  "true" if process["reaped_by_adopter"] else "false", process["reaped_at_us"],
                  field(process["reaped_exit_code"]), field(process["reaped_signal"]))
        for failed in process["failed_forks"]:
            print("failed", process["pid"], failed["pass"], failed["errno"])
        for call in process.get("execs", []):
            print("exec", process["pid"], call["at_us"], field(call["errno"]), call["path"].encode("utf-8").hex())
        if "stdout_buffered_at_fork" in process:
            print("buffered", process["pid"], process["stdout_buffered_at_fork"])
        for write in process["writes"]:
            exact = write.get("base64")
            print("write", process["pid"], write["fd"], write["result"], write["text"].encode("utf-8").hex(),
                  "-" if exact is None else base64.b64decode(exact, validate=True).hex(),
                  write.get("copied_at_fork", 0))
    for note in run.get("notes", []):
        print("note", note.encode("utf-8").hex())
    for event in run.get("timeline", []):
        other = event.get("child", event.get("adopted_by", event.get("reaped_by")))
        exact = event.get("base64")
        if event["event"] == "exit":
            ended = (field(event["exit_code"]), field(event["signal"]))
        elif event["event"] == "reap":
            ended = (field(event["reaped_exit_code"]), field(event["reaped_signal"]))
        else:
            ended = ("-", "-")
        print("event", event["event"], event["at_us"], event["pid"], field(other), *ended,
              field(event.get("result")),
              "-" if exact is None else base64.b64decode(exact, validate=True).hex(),
              field(event.get("pass")), field(event.get("errno")),
              "-" if "path" not in event else event["path"].encode("utf-8").hex(),
              event.get("copied_at_fork", 0), event.get("stdout_buffered_at_fork", 0))
    for expectation in run.get("expectations", []):
        print("expectation", expectation["asked"].encode("utf-8").hex(),
              "true" if expectation["met"] else "false", expectation["detail"].encode("utf-8").hex(),
              expectation.get("expected_tree") or "-", expectation.get("actual_tree") or "-")


if __name__ == "__main__":
    main(sys.argv[1])
