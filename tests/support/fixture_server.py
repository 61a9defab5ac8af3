#!/usr/bin/python3
"""Programmable HTTP server for tests, on 127.0.0.1 and a port chosen at start.

The first line on standard output is the port. Tests program the answers per path and read the
record of requests through a JSON control API on the same port:

  POST /__fixture/routes   {"path": "/a", "answers": [answer, ...]}  replaces the answers of a path
  GET  /__fixture/requests {"requests": [...], "peak": n}
  POST /__fixture/clear    forgets the recorded requests and the peak
  POST /__fixture/reset    forgets routes, requests and the peak

An answer (every key optional):
  method          "GET", "HEAD", ...; "" (default) answers every method, HEAD without a body
  status          status code, 200
  headers         [[name, value], ...], sent in order
  body_hex        the body, hex-encoded
  body_size       the body is this many bytes of the pattern: byte i is i % 251
  content_length  announced length, or null for the body's real size
  no_length       true: no Content-Length; the body ends when the connection closes
  cut_after       close the connection after this many body bytes
  delay_ms        wait before the status line
  stall_ms        pause after stall_after body bytes
  stall_after     body bytes sent before the pause, 0 by default
  keep_alive_ms   no "Connection: close": the connection stays open for a next request, for
                  this long; otherwise it closes after the answer
  stray_hex       bytes sent after the whole answer, outside it (a body after a HEAD answer, a
                  stray CR LF), hex-encoded; the next request is read after them
  stray_ms        wait this long after the answer before sending the stray bytes
  hang_up         true: close the connection without any answer

Paths match exactly, without the query. For one path and method the answers are used in order
and the last one repeats; answers for the method win over the answers for every method. A path
without answers gets 404. Every other request is recorded with its method, raw path, raw query,
headers, arrival time in ms since the start and the serial number of its connection (from 1),
and counts towards the peak of requests in progress at once; requests still in progress at a
clear or reset no longer count.
"""

import argparse
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATTERN_PERIOD = 251
PATTERN_BLOCK = bytes(range(PATTERN_PERIOD)) * (65536 // PATTERN_PERIOD + 2)
CHUNK = 65536
START = time.monotonic()


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = {}  # path -> {method: [answers, next index]}
        self.requests = []
        self.in_progress = 0
        self.peak = 0
        self.generation = 0  # requests begun before a clear no longer count as in progress
        self.connections = 0  # connections accepted so far

    def new_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def set_routes(self, path, answers):
        by_method = {}
        for answer in answers:
            by_method.setdefault(answer.get("method", "").upper(), [[], 0])[0].append(answer)
        with self.lock:
            self.routes[path] = by_method

    def next_answer(self, path, method):
        with self.lock:
            by_method = self.routes.get(path, {})
            entry = by_method.get(method) or by_method.get("")
            if not entry:
                return None
            answers, index = entry
            entry[1] = min(index + 1, len(answers) - 1)
            return answers[index]

    def begin(self, record):
        with self.lock:
            self.requests.append(record)
            self.in_progress += 1
            self.peak = max(self.peak, self.in_progress)
            return self.generation

    def end(self, generation):
        with self.lock:
            if generation == self.generation:
                self.in_progress -= 1

    def snapshot(self):
        with self.lock:
            return {"requests": list(self.requests), "peak": self.peak}

    def clear(self, routes_too):
        with self.lock:
            self.requests = []
            self.in_progress = 0
            self.peak = 0
            self.generation += 1
            if routes_too:
                self.routes = {}


STATE = State()


def pattern_chunks(offset, size):
    """Yields `size` bytes of the pattern starting at byte `offset`, in chunks."""
    end = offset + size
    while offset < end:
        start = offset % PATTERN_PERIOD
        n = min(CHUNK, end - offset)
        yield PATTERN_BLOCK[start:start + n]
        offset += n


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def setup(self):
        super().setup()
        self.serial = STATE.new_connection()

    def do_any(self):
        self.close_connection = True
        self.connection.settimeout(None)
        path, _, query = self.path.partition("?")
        if path.startswith("/__fixture/"):
            self.control(path)
            return
        generation = STATE.begin({
            "method": self.command,
            "path": path,
            "query": query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "time_ms": int((time.monotonic() - START) * 1000),
            "connection": self.serial,
        })
        try:
            self.answer(STATE.next_answer(path, self.command))
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            STATE.end(generation)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_any

    def answer(self, a):
        if a is None:
            a = {"status": 404, "body_hex": b"not found".hex()}
        if a.get("hang_up"):
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if a.get("delay_ms"):
            time.sleep(a["delay_ms"] / 1000)
        if "body_size" in a:
            size = int(a["body_size"])
            body = None
        else:
            body = bytes.fromhex(a.get("body_hex", ""))
            size = len(body)
        out = ["HTTP/1.1 %d Fixture" % int(a.get("status", 200))]
        out += ["%s: %s" % (k, v) for k, v in a.get("headers", [])]
        if not a.get("no_length"):
            length = a.get("content_length")
            out.append("Content-Length: %d" % (size if length is None else int(length)))
        if not a.get("keep_alive_ms"):
            out.append("Connection: close")
        self.wfile.write(("\r\n".join(out) + "\r\n\r\n").encode("utf-8"))
        self.wfile.flush()
        if self.command == "HEAD":
            self.send_stray(a)
            self.keep_open(a)
            return
        send = size if a.get("cut_after") is None else min(size, int(a["cut_after"]))
        stall_at = min(int(a.get("stall_after", 0)), send) if a.get("stall_ms") else None
        sent = 0
        for piece in self.pieces(body, send, stall_at):
            if stall_at is not None and sent == stall_at:
                time.sleep(a["stall_ms"] / 1000)
                stall_at = None
            self.wfile.write(piece)
            self.wfile.flush()
            sent += len(piece)
        if stall_at is not None and sent == stall_at:
            time.sleep(a["stall_ms"] / 1000)
        if send < size:
            self.connection.shutdown(socket.SHUT_RDWR)
        else:
            self.send_stray(a)
            self.keep_open(a)

    def send_stray(self, a):
        """After a whole answer of `a`, sends its stray bytes, if any, once their wait is over."""
        stray = bytes.fromhex(a.get("stray_hex", ""))
        if not stray:
            return
        if a.get("stray_ms"):
            time.sleep(a["stray_ms"] / 1000)
        self.wfile.write(stray)
        self.wfile.flush()

    def keep_open(self, a):
        """After a whole answer of `a`, waits for a next request on the connection if asked to."""
        if a.get("keep_alive_ms"):
            self.close_connection = False
            self.connection.settimeout(a["keep_alive_ms"] / 1000)

    @staticmethod
    def pieces(body, send, stall_at):
        """The first `send` body bytes, split at `stall_at`."""
        cuts = [0, send] if stall_at is None or not 0 < stall_at < send else [0, stall_at, send]
        for begin, end in zip(cuts, cuts[1:]):
            if body is not None:
                for i in range(begin, end, CHUNK):
                    yield body[i:min(end, i + CHUNK)]
            else:
                yield from pattern_chunks(begin, end - begin)

    def control(self, path):
        length = int(self.headers.get("Content-Length") or 0)
        data = json.loads(self.rfile.read(length) or b"{}")
        if path == "/__fixture/routes" and self.command == "POST":
            STATE.set_routes(data["path"], data.get("answers", []))
            reply = {}
        elif path == "/__fixture/requests" and self.command == "GET":
            reply = STATE.snapshot()
        elif path in ("/__fixture/clear", "/__fixture/reset") and self.command == "POST":
            STATE.clear(path == "/__fixture/reset")
            reply = {}
        else:
            self.send_error(404)
            return
        payload = json.dumps(reply).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


def watch_parent(parent):
    """Ends this process when the test process that started it is gone."""
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--parent", type=int, default=0)
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    if args.parent:
        threading.Thread(target=watch_parent, args=(args.parent,), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
