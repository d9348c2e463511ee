#!/usr/bin/env python3
"""A vendor's model-list endpoint on 127.0.0.1, as the key checks read it.

Prints "ready <port>" once it listens. Every request is appended to the
log file as one line: "<method> <path> <key>" (the key from x-api-key, or
from an Authorization: Bearer header).

--mode picks the answer:
  ok        200 with two models in the vendors' {"data":[{"id":...}]} form
  401, 403, 503 ...
            that status with a short error body
  redirect  302 to --location
  hang      no answer at all
"""
import argparse
import http.server
import json
import sys
import threading


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", default="ok")
    ap.add_argument("--log", required=True)
    ap.add_argument("--location", default="")
    args = ap.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            key = self.headers.get("x-api-key") or ""
            auth = self.headers.get("Authorization") or ""
            if not key and auth.startswith("Bearer "):
                key = auth[len("Bearer "):]
            with open(args.log, "a", encoding="utf-8") as f:
                f.write(f"GET {self.path} {key}\n")
            if args.mode == "hang":
                threading.Event().wait()
            if args.mode == "ok":
                body = json.dumps({"object": "list", "data": [{"id": "model-a"}, {"id": "model-b"}]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
            elif args.mode == "redirect":
                body = b""
                self.send_response(302)
                self.send_header("Location", args.location)
            else:
                body = json.dumps({"error": {"message": "refused"}}).encode()
                self.send_response(int(args.mode))
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"ready {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
