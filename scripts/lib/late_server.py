#!/usr/bin/python3
"""Static file server on 127.0.0.1 whose chosen files answer their GET late, for the benchmark.

  late_server.py --root DIR --late FILE --port-file FILE --log FILE --parent PID [--delay-ms 1000]

Serves the files under --root to GET and HEAD over HTTP/1.1 with kept connections, like a
plain static storage: 200 with Content-Length, or 404; the query of a request is ignored. A GET
of a path listed in --late (one path a line, as requested, e.g. "/set/media/8.mp3") waits
--delay-ms before its status line: a late first byte, as a slow path of the storage gives it.
HEAD answers at once. One thread per connection, and a listening backlog of 512, so that no
connection attempt is dropped and retried by the kernel.

Writes its port to --port-file once it listens, appends "METHOD URI STATUS" per request to
--log (the benchmark truncates it to count the requests of one run), and ends by itself when
the process --parent ends.
"""
import argparse
import http.server
import os
import socketserver
import sys
import threading
import time
import urllib.parse

from latency_relay import alive


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 512


def handler(root, late, delay, log):
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        timeout = 60  # an idle kept connection ends after this

        def answer(self, body):
            path = urllib.parse.unquote(self.path.split("?", 1)[0])
            file = os.path.realpath(os.path.join(root, path.lstrip("/")))
            status = 404
            if file.startswith(root + os.sep) and os.path.isfile(file):
                status = 200
                if body and path in late:
                    time.sleep(delay)
            with log_lock:
                log.write(f"{self.command} {path} {status}\n")
                log.flush()
            data = b"not found\n"
            if status == 200:
                with open(file, "rb") as f:
                    data = f.read()
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if body:
                self.wfile.write(data)

        def do_GET(self):
            self.answer(True)

        def do_HEAD(self):
            self.answer(False)

        def log_message(self, format, *args):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser(description="Static files, some answering late.")
    parser.add_argument("--root", required=True, help="folder served")
    parser.add_argument("--late", required=True, help="paths whose GET answers late")
    parser.add_argument("--port-file", required=True, help="receives the listening port")
    parser.add_argument("--log", required=True, help="one line per request")
    parser.add_argument("--parent", type=int, required=True, help="ends when this process ends")
    parser.add_argument("--delay-ms", type=float, default=1000.0, help="lateness, 1000 ms")
    args = parser.parse_args()
    if args.delay_ms < 0:
        parser.error("--delay-ms must be 0 or more")

    with open(args.late) as f:
        late = {line.strip() for line in f if line.strip()}
    log = open(args.log, "a")
    root = os.path.realpath(args.root)
    server = Server(("127.0.0.1", 0), handler(root, late, args.delay_ms / 1000, log))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(args.port_file + ".tmp", "w") as f:
        f.write(f"{server.server_address[1]}\n")
    os.replace(args.port_file + ".tmp", args.port_file)
    while alive(args.parent):
        time.sleep(0.5)
    server.shutdown()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
