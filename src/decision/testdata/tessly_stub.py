#!/usr/bin/python3
"""A stand-in for the Tessly decision model, for tests.

Called as the model is: SCRIPT --source S --checkpoint C --device D, with the
input document on standard input. What it answers is chosen by the test
through the JSON file named by --source (every member optional):

  "choice":        "first", "last" (the default) or a choice id
  "probabilities": the probabilities to report (default: 0.7 for the choice,
                   the rest shared evenly by the others)
  "backend", "weights_sha256", "wall_seconds", "calibrated", "device",
  "states":        override the answer's members (weights_sha256 defaults to
                   the SHA-256 of the checkpoint file)
  "raw":           print this text as the whole answer instead
  "record":        append the input document (one line) to this file
  "stderr":        write this text to standard error first
  "flood":         write this many bytes to standard output, then stop
  "flood_stderr":  the same on standard error
  "grandchild":    start a grandchild in a session of its own that sleeps,
                   and write its pid to this file
  "sleep":         sleep this many seconds before answering
  "exit":          end with this status instead of answering

Standard library only.
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--checkpoint", required=True)
    parser.add_argument("--device", required=True)
    args = parser.parse_args()

    document = sys.stdin.read()
    with open(args.source, encoding="utf-8") as f:
        scenario = json.load(f)

    if "record" in scenario:
        with open(scenario["record"], "a", encoding="utf-8") as f:
            f.write(document.replace("\n", " ") + "\n")
    if "stderr" in scenario:
        sys.stderr.write(scenario["stderr"])
        sys.stderr.flush()
    if "flood" in scenario:
        sys.stdout.write("x" * scenario["flood"])
        sys.stdout.flush()
        return 0
    if "flood_stderr" in scenario:
        sys.stderr.write("e" * scenario["flood_stderr"])
        sys.stderr.flush()
        return 0
    if "grandchild" in scenario:
        child = subprocess.Popen(["/bin/sleep", "300"], start_new_session=True)
        with open(scenario["grandchild"], "w", encoding="utf-8") as f:
            f.write(str(child.pid))
    if "sleep" in scenario:
        time.sleep(scenario["sleep"])
    if "exit" in scenario:
        return scenario["exit"]
    if "raw" in scenario:
        sys.stdout.write(scenario["raw"])
        return 0

    criteria = json.loads(document)["states"][0]["questions"]["model"]["criteria"]
    ids = sorted(criteria)
    choice = scenario.get("choice", "last")
    if choice == "first":
        choice = ids[0]
    elif choice == "last":
        choice = ids[-1]
    probabilities = scenario.get("probabilities")
    if probabilities is None:
        others = [i for i in ids if i != choice]
        probabilities = {i: 0.3 / len(others) for i in others}
        probabilities[choice] = 0.7
    with open(args.checkpoint, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()

    answer = {
        "backend": scenario.get("backend", "tessly"),
        "weights_sha256": scenario.get("weights_sha256", digest),
        "wall_seconds": scenario.get("wall_seconds", 0.25),
        "calibrated": scenario.get("calibrated", False),
        "execution": {"device": scenario.get("device", args.device)},
        "states": scenario.get("states", [
            {"id": "zek", "answers": {"model": {"choice": choice, "probabilities": probabilities}}}]),
    }
    json.dump(answer, sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
