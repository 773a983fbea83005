#!/usr/bin/env python3
"""Loopback release server for the update tests (127.0.0.1 only, stops by itself).

    release_server.py ROOT PLAN_JSON LOG_FILE [LIFETIME_S]

Serves the files of ROOT by their last path component under any line: the first path
segment names the line ("direct", "m1", "m2"), so a mirror address
/m1/http://127.0.0.1:PORT/direct/.../zentho.exe is answered as line m1. PLAN_JSON maps
"line/file" to a behaviour: {"status": N} answers N with no body, {"stall_after": N} sends
N bytes and then nothing, {"ignore_range": true} answers 200 to Range requests,
{"no_length": true} sends neither Content-Length nor Content-Range, {"body_file": NAME}
serves another file of ROOT, {"chunk_delay_ms": N} pauses N ms after each 64 KiB sent. Each request is appended to LOG_FILE as one JSON line.
Prints the port on standard output once it listens."""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

root, plan, log_file = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
lifetime = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0
stopping = threading.Event()
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = self.path.lstrip("/").split("/")
        line, name = parts[0], parts[-1]
        rule = plan.get(f"{line}/{name}", {})
        rng = self.headers.get("Range")
        with log_lock, open(log_file, "a") as f:
            f.write(json.dumps({"line": line, "file": name, "range": rng}) + "\n")
        if "status" in rule:
            self.send_response(rule["status"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(root, rule.get("body_file", name))
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            data = f.read()
        start = 0
        if rng and rng.startswith("bytes=") and not rule.get("ignore_range"):
            start = int(rng[6:].split("-")[0])
            if start >= len(data):
                self.send_response(416)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            if not rule.get("no_length"):
                self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        else:
            self.send_response(200)
        body = data[start:]
        if rule.get("no_length"):
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        stall = rule.get("stall_after")
        try:
            if stall is not None:
                self.wfile.write(body[:stall])
                self.wfile.flush()
                while not stopping.wait(0.2):
                    pass
                return
            delay = rule.get("chunk_delay_ms", 0) / 1000.0
            for i in range(0, len(body), 65536):
                self.wfile.write(body[i:i + 65536])
                if delay:
                    self.wfile.flush()
                    time.sleep(delay)
        except (BrokenPipeError, ConnectionResetError):
            pass
        if rule.get("no_length"):
            self.close_connection = True


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
threading.Timer(lifetime, lambda: (stopping.set(), server.shutdown())).start()
try:
    server.serve_forever(poll_interval=0.1)
finally:
    stopping.set()
