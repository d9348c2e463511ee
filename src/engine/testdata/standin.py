"""Stand-ins for the vendor CLIs: each prints its vendor's real machine-
readable output. Markers in the prompt choose a behaviour:

  @hang      start a grandchild that calls setsid and sleeps, then hang
  @rate      fail with a rate-limit message (exit 1)
  @badkey    fail as the vendor's API refused the key (codex: exit 1,
             gemini: exit 144, both with warnings on standard error)
  @silent    exit 1 without any output
  @garbage   print text that is no JSON (exit 0)
  @slow      print a progress line, wait a second, then answer

Otherwise the answer names the arguments and the prompt's size, so that a
caller can see what reached the CLI.

Round mode, set through the driver's environment:

  STANDIN_LOG     every prompt received is appended to this file as one
                  JSON line {"vendor": ..., "prompt": ...}
  STANDIN_SCRIPT  rules [{"match": "prompt:TEXT", "answers": [...]}], tried
                  in order; the first whose TEXT the prompt holds answers
                  with its next answer (the last one repeating; the count
                  is kept beside the script, so it survives the process).
                  An answer is {"text", "error", "usage", "delay", "hang"}:
                  the text in the vendor's output format, or the error as
                  the vendor reports a failure (exit 1); "usage" may set
                  inputTokens, outputTokens and amount (claude's cost);
                  "delay" is a duration such as "20ms" or "1.5s".
                  For codex, "reasoning" sets the text of its reasoning
                  item, and "gate" names a FIFO: after the reasoning item
                  the answer waits until a writer has opened and closed it.
                  {"propose": {"content": TEXT}} or {"propose":
                  {"append": TEXT}} answers a writing worker with a file
                  proposal built from the snapshot in its prompt (one
                  change per authorized file with its snapshot hash);
                  {"arbitrate": "select:VENDOR"} or {"arbitrate":
                  "abstain"} answers the lead's arbitration from the input
                  in its prompt, every candidate reviewed.
"""
import fcntl
import json
import os
import re
import sys
import time


def _line(obj):
    """One compact JSON line, as the Node.js and Rust CLIs print them."""
    print(json.dumps(obj, separators=(",", ":")), flush=True)


def _hang():
    if os.fork() == 0:
        os.setsid()
        time.sleep(300)
        os._exit(0)
    sys.stdout.write("working\n")
    sys.stdout.flush()
    time.sleep(300)
    sys.exit(0)


# Unrelated warnings the Node.js and Rust CLIs print on standard error.
_CODEX_WARNINGS = (
    "Reading prompt from stdin...\n"
    "WARNING: proceeding, even though we could not update PATH: Permission denied (os error 13)\n"
)
_GEMINI_WARNINGS = (
    "[WARN] Skipping unreadable directory: /home/user/.gemini/extensions (EACCES)\n"
    "Loaded cached credentials.\n"
)


# What the Gemini API answers, with HTTP 400, to a key it does not know.
_GEMINI_BAD_KEY = {"error": {
    "code": 400,
    "message": "API key not valid. Please pass a valid API key.",
    "status": "INVALID_ARGUMENT",
    "details": [
        {"@type": "type.googleapis.com/google.rpc.ErrorInfo", "reason": "API_KEY_INVALID",
         "domain": "googleapis.com", "metadata": {"service": "generativelanguage.googleapis.com"}},
        {"@type": "type.googleapis.com/google.rpc.LocalizedMessage", "locale": "en-US",
         "message": "API key not valid. Please pass a valid API key."},
    ],
}}


def _gemini_stack():
    """A Node.js stack trace long enough to push what follows it past 2000 bytes."""
    frames = ["Error when talking to Gemini API Full report available at: "
              "/tmp/gemini-client-error-Turn.run-sendMessageStream-2025-10-14T09-12-31-118Z.json",
              "ApiError: got status: UNKNOWN. {}"]
    for i in range(24):
        frames.append("    at step%d (file:///usr/lib/node_modules/@google/gemini-cli/node_modules/"
                      "@google/genai/dist/node/index.mjs:%d:%d)" % (i, 11000 + i * 7, 19 + i))
    return "\n".join(frames) + "\n"


def _answer(vendor, prompt):
    seen = {
        "args": sys.argv[1:],
        "promptBytes": len(prompt.encode("utf-8", "surrogateescape")),
        "home": os.environ.get("CLAUDE_CONFIG_DIR") or os.environ.get("CODEX_HOME") or "",
        "apiKeys": sorted(k for k in os.environ if k.endswith("_API_KEY")),
    }
    return "Stand-in " + vendor + " answer.\n" + json.dumps(seen, sort_keys=True)


def _claude(prompt, text=None, failure=None, usage=None, **_):
    usage = usage or {}
    if "@rate" in prompt:
        failure = "API Error: 429 Too Many Requests (rate_limit_error)"
    if failure:
        sys.stderr.write(failure + "\n")
        sys.exit(1)
    _line({
        "type": "result", "subtype": "success", "is_error": False,
        "duration_ms": 2311, "duration_api_ms": 2107, "num_turns": 1,
        "result": _answer("claude", prompt) if text is None else text,
        "session_id": "5c0d4f6a-2b8e-4c1d-9a7f-3e6b1d2c4a5f",
        "total_cost_usd": usage.get("amount", 0.0213),
        "usage": {"input_tokens": usage.get("inputTokens", 812), "cache_creation_input_tokens": 1024,
                  "cache_read_input_tokens": 4096, "output_tokens": usage.get("outputTokens", 97),
                  "server_tool_use": {"web_search_requests": 0}, "service_tier": "standard"},
        "permission_denials": [],
        "uuid": "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a",
    })


def _codex(prompt, text=None, failure=None, usage=None, reasoning=None, gate=None):
    usage = usage or {}
    _line({"type": "thread.started", "thread_id": "0199b3c4-d5e6-7f80-91a2-b3c4d5e6f708"})
    _line({"type": "turn.started"})
    if "@rate" in prompt:
        failure = "exceeded retry limit, last status: 429 Too Many Requests"
    if "@badkey" in prompt:
        failure = ("unexpected status 401 Unauthorized: Incorrect API key provided: sk-proj-****abcd. "
                   "You can find your API key at https://platform.openai.com/account/api-keys.")
    if failure:
        sys.stderr.write(_CODEX_WARNINGS)
        _line({"type": "error", "message": failure})
        _line({"type": "turn.failed", "error": {"message": failure}})
        sys.exit(1)
    _line({"type": "item.completed", "item": {"id": "item_0", "type": "reasoning",
                                              "text": reasoning or "**Planning**"}})
    if gate:
        with open(gate, encoding="utf-8") as f:
            f.read()
    _line({"type": "item.completed", "item": {"id": "item_1", "type": "agent_message",
                                              "text": _answer("codex", prompt) if text is None else text}})
    _line({"type": "turn.completed", "usage": {"input_tokens": usage.get("inputTokens", 15230),
                                               "cached_input_tokens": 12288,
                                               "output_tokens": usage.get("outputTokens", 204)}})


def _gemini(prompt, text=None, failure=None, usage=None, **_):
    usage = usage or {}
    if "@rate" in prompt:
        failure = "[API Error: Quota exceeded; 429 RESOURCE_EXHAUSTED]"
    if failure:
        sys.stderr.write(_GEMINI_WARNINGS)
        print(json.dumps({"error": {"type": "Error", "message": failure, "code": 1}}, indent=2))
        sys.exit(1)
    if "@badkey" in prompt:
        # Nothing on standard output; the error object closes standard error.
        # The API answers a wrong key with HTTP 400 and the reason
        # API_KEY_INVALID; the CLI quotes that body inside its own error
        # text and exits with the status (400, which the system cuts to 144).
        sys.stderr.write(_GEMINI_WARNINGS + _gemini_stack())
        sys.stderr.write(json.dumps({"error": {
            "type": "Error",
            "message": "[API Error: " + json.dumps({"error": {
                "message": json.dumps(_GEMINI_BAD_KEY, indent=2) + "\n",
                "code": 400, "status": "Bad Request"}}, separators=(",", ":")) + "]",
            "code": 400}}, indent=2) + "\n")
        sys.exit(144)
    print(json.dumps({
        "response": _answer("gemini", prompt) if text is None else text,
        "stats": {
            "models": {"gemini-2.5-pro": {
                "api": {"totalRequests": 1, "totalErrors": 0, "totalLatencyMs": 3120},
                "tokens": {"prompt": usage.get("inputTokens", 2210), "candidates": usage.get("outputTokens", 118), "total": 2400, "cached": 512, "thoughts": 72, "tool": 0}}},
            "tools": {"totalCalls": 0, "totalSuccess": 0, "totalFail": 0, "totalDurationMs": 0,
                      "totalDecisions": {"accept": 0, "reject": 0, "modify": 0, "auto_accept": 0}, "byName": {}},
            "files": {"totalLinesAdded": 0, "totalLinesRemoved": 0},
        },
    }, indent=2))


def _duration(text):
    """Seconds of a Go duration such as "20ms", "1.5s" or "1m30s"."""
    units = {"h": 3600, "m": 60, "s": 1, "ms": 0.001, "us": 1e-6, "µs": 1e-6, "ns": 1e-9}
    return sum(float(n) * units[u] for n, u in re.findall(r"([0-9.]+)(h|ms|m|s|us|µs|ns)", text))


def _scripted(prompt):
    """The next answer of the first STANDIN_SCRIPT rule the prompt matches."""
    path = os.environ.get("STANDIN_SCRIPT")
    if not path:
        return None
    with open(path, encoding="utf-8") as f:
        rules = json.load(f)
    with open(path + ".state", "a+", encoding="utf-8") as state:
        fcntl.flock(state, fcntl.LOCK_EX)
        state.seek(0)
        used = json.loads(state.read() or "{}")
        for i, rule in enumerate(rules):
            match = rule.get("match", "")
            answers = rule.get("answers") or []
            if not match.startswith("prompt:") or match[7:] not in prompt or not answers:
                continue
            n = used.get(str(i), 0)
            used[str(i)] = n + 1
            state.seek(0)
            state.truncate()
            state.write(json.dumps(used))
            return answers[min(n, len(answers) - 1)]
    return None


_SNAPSHOT_MARKER = "\nAuthorized file snapshot (data):\n"


def _proposal(prompt, spec):
    """A file proposal over the authorized-file snapshot of the prompt."""
    at = prompt.rfind(_SNAPSHOT_MARKER)
    if at < 0:
        return "no authorized file snapshot in the prompt"
    snap, _ = json.JSONDecoder().raw_decode(prompt[at + len(_SNAPSHOT_MARKER):])
    files = snap["files"] if "files" in snap else [snap]
    changes = [{"path": f["path"], "before_sha256": f["before_sha256"],
                "content": spec["content"] if "content" in spec else f["content"] + spec.get("append", "")}
               for f in files]
    return json.dumps({"conclusion": "stand-in proposal", "evidence": [], "changes": changes},
                      ensure_ascii=False, separators=(",", ":"))


def _arbitration(prompt, how):
    """The lead's arbitration over the input in the prompt: select the
    candidate of a vendor in every group, or abstain."""
    at = prompt.find('{"goal":')
    if at < 0:
        return "no arbitration input in the prompt"
    data, _ = json.JSONDecoder().raw_decode(prompt[at:])
    abstain = how == "abstain"
    vendor = "" if abstain else how[len("select:"):]
    groups = []
    for g in data.get("groups") or []:
        cands = g.get("candidates") or []
        chosen = next((c for c in cands if not abstain and c["binding"]["vendor"] == vendor), None)
        groups.append({
            "groupId": g["id"],
            "decision": "abstain" if abstain else "select",
            "selectedId": chosen["id"] if chosen else "",
            "selectedHash": chosen["hash"] if chosen else "",
            "reason": "the candidates disagree and the evidence does not settle it" if abstain
            else "the %s candidate is the better supported one" % vendor,
            "differences": "compared %d candidates" % len(cands),
            "evidenceIds": [c["id"] for c in cands],
        })
    return json.dumps({"groups": groups}, ensure_ascii=False, separators=(",", ":"))


def _log(vendor, prompt):
    path = os.environ.get("STANDIN_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            f.write(json.dumps({"vendor": vendor, "prompt": prompt}, ensure_ascii=False) + "\n")


def main(vendor):
    prompt = sys.stdin.read()
    if vendor == "gemini":
        # Like the real CLI: the text after -p follows what came on
        # standard input, after a blank line.
        args = sys.argv[1:]
        flag = args[args.index("-p") + 1] if "-p" in args else ""
        prompt = prompt + "\n\n" + flag if prompt else flag
    _log(vendor, prompt)
    answer = _scripted(prompt)
    if answer is not None:
        if answer.get("delay"):
            time.sleep(_duration(answer["delay"]))
        if answer.get("hang"):
            _hang()
        text = answer.get("text", "")
        if "propose" in answer:
            text = _proposal(prompt, answer["propose"])
        elif "arbitrate" in answer:
            text = _arbitration(prompt, answer["arbitrate"])
        emit = {"claude": _claude, "codex": _codex, "gemini": _gemini}[vendor]
        emit("", text=text, failure=answer.get("error") or None, usage=answer.get("usage"),
             reasoning=answer.get("reasoning"), gate=answer.get("gate"))
        return
    if "@hang" in prompt:
        _hang()
    if "@silent" in prompt:
        sys.exit(1)
    if "@garbage" in prompt:
        print("this is not JSON")
        return
    if "@slow" in prompt:
        sys.stdout.write("thinking\n")
        sys.stdout.flush()
        time.sleep(1)
    {"claude": _claude, "codex": _codex, "gemini": _gemini}[vendor](prompt)
