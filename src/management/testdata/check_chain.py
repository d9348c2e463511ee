#!/usr/bin/python3
"""Re-checks an audit event chain as the management server received it.

Reads a file with one event per line, each exactly as it was uploaded, and
checks that the events run from sequence number 1 without gaps, that each
prevHash names the event before it, and that each hash is the SHA-256 of the
event's own text with the hash member left empty. Prints "ok: N events", or
the first fault on standard error with exit status 1.

Uses only the standard library, so it checks the chain independently of the
program that made it.
"""
import hashlib
import json
import sys

MEMBERS = ["seq", "at", "type", "prevHash", "hash", "data"]


def canonical_string(s):
    """A text as the program's JSON writer writes it."""
    out = json.dumps(s, ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        out = out.replace(ch, esc)
    return out


def fail(message):
    sys.stderr.write(message + "\n")
    sys.exit(1)


def check(lines):
    prev_seq, prev_hash = 0, ""
    for line in lines:
        event = json.loads(line)
        if not isinstance(event, dict) or list(event) != MEMBERS:
            fail("line %r: members are not %s" % (line[:60], MEMBERS))
        seq = event["seq"]
        if not isinstance(seq, int) or isinstance(seq, bool):
            fail("line %r: seq is not an integer" % line[:60])
        if seq != prev_seq + 1:
            fail("event %d: sequence number does not follow %d" % (seq, prev_seq))
        if event["prevHash"] != prev_hash:
            fail("event %d: prevHash does not name the event before it" % seq)
        data = event["data"]
        if not isinstance(data, dict) or list(data) != sorted(data):
            fail("event %d: data is not an object with sorted members" % seq)

        # The text is the canonical form: rebuild its head and take the data
        # member's bytes as they stand.
        head = '{"seq":%d,"at":%s,"type":%s,"prevHash":%s,"hash":' % (
            seq, canonical_string(event["at"]), canonical_string(event["type"]),
            canonical_string(event["prevHash"]))
        carried = canonical_string(event["hash"]) + ',"data":'
        if not line.startswith(head + carried) or not line.endswith("}"):
            fail("event %d: not in canonical form" % seq)
        data_text = line[len(head) + len(carried):-1]
        if json.loads(data_text) != data:
            fail("event %d: data member is not the last one" % seq)

        blank = head + '"","data":' + data_text + "}"
        digest = hashlib.sha256(blank.encode("utf-8")).hexdigest()
        if digest != event["hash"]:
            fail("event %d: hash does not match its content" % seq)
        prev_seq, prev_hash = seq, event["hash"]
    return prev_seq


def main():
    if len(sys.argv) != 2:
        fail("usage: check_chain.py EVENTS.jsonl")
    with open(sys.argv[1], "rb") as f:
        lines = [l.decode("utf-8") for l in f.read().split(b"\n") if l]
    if not lines:
        fail("no events")
    print("ok: %d events" % check(lines))


if __name__ == "__main__":
    main()
