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
"""
import json
import os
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


def _claude(prompt):
    if "@rate" in prompt:
        sys.stderr.write("API Error: 429 Too Many Requests (rate_limit_error)\n")
        sys.exit(1)
    _line({
        "type": "result", "subtype": "success", "is_error": False,
        "duration_ms": 2311, "duration_api_ms": 2107, "num_turns": 1,
        "result": _answer("claude", prompt),
        "session_id": "5c0d4f6a-2b8e-4c1d-9a7f-3e6b1d2c4a5f",
        "total_cost_usd": 0.0213,
        "usage": {"input_tokens": 812, "cache_creation_input_tokens": 1024,
                  "cache_read_input_tokens": 4096, "output_tokens": 97,
                  "server_tool_use": {"web_search_requests": 0}, "service_tier": "standard"},
        "permission_denials": [],
        "uuid": "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a",
    })


def _codex(prompt):
    _line({"type": "thread.started", "thread_id": "0199b3c4-d5e6-7f80-91a2-b3c4d5e6f708"})
    _line({"type": "turn.started"})
    failure = None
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
    _line({"type": "item.completed", "item": {"id": "item_0", "type": "reasoning", "text": "**Planning**"}})
    _line({"type": "item.completed", "item": {"id": "item_1", "type": "agent_message", "text": _answer("codex", prompt)}})
    _line({"type": "turn.completed", "usage": {"input_tokens": 15230, "cached_input_tokens": 12288, "output_tokens": 204}})


def _gemini(prompt):
    if "@rate" in prompt:
        sys.stderr.write(_GEMINI_WARNINGS)
        print(json.dumps({"error": {"type": "Error", "message": "[API Error: Quota exceeded; 429 RESOURCE_EXHAUSTED]", "code": 1}}, indent=2))
        sys.exit(1)
    if "@badkey" in prompt:
        # Nothing on standard output; the error object closes standard error.
        sys.stderr.write(_GEMINI_WARNINGS + _gemini_stack())
        sys.stderr.write(json.dumps({"error": {
            "type": "Error",
            "message": "[API Error: API key not valid. Please pass a valid API key.]",
            "code": 401}}, indent=2) + "\n")
        sys.exit(144)
    print(json.dumps({
        "response": _answer("gemini", prompt),
        "stats": {
            "models": {"gemini-2.5-pro": {
                "api": {"totalRequests": 1, "totalErrors": 0, "totalLatencyMs": 3120},
                "tokens": {"prompt": 2210, "candidates": 118, "total": 2400, "cached": 512, "thoughts": 72, "tool": 0}}},
            "tools": {"totalCalls": 0, "totalSuccess": 0, "totalFail": 0, "totalDurationMs": 0,
                      "totalDecisions": {"accept": 0, "reject": 0, "modify": 0, "auto_accept": 0}, "byName": {}},
            "files": {"totalLinesAdded": 0, "totalLinesRemoved": 0},
        },
    }, indent=2))


def main(vendor):
    if vendor == "gemini":
        args = sys.argv[1:]
        prompt = args[args.index("-p") + 1] if "-p" in args else ""
    else:
        prompt = sys.stdin.read()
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
