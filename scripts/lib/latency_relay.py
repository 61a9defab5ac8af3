#!/usr/bin/python3
"""TCP relay on 127.0.0.1 that adds a network round trip to loopback, for the benchmark.

  latency_relay.py --upstream PORT --port-file FILE --log FILE --parent PID [--rtt-ms 10]

Listens on a free port of 127.0.0.1, writes that port to --port-file once it listens, and
forwards every accepted connection to 127.0.0.1:--upstream. Bytes pass through untouched (TLS
included). Timing, with RTT = --rtt-ms:
  - a new connection waits one RTT before anything is forwarded, as a TCP handshake would;
  - every chunk, in either direction, is delivered RTT/2 after it arrived. Each chunk keeps its
    own delivery time, so chunks in flight do not add their delays up, and order is kept.
There is no bandwidth limit and no slow start: only latency. An end of stream or a reset is passed
on the same way, after the chunks before it.

Appends one line "connection <n>" to --log per accepted connection (the benchmark truncates the
file to count the connections of one run). Bounded: at most --max-connections at once (more are
refused and logged as "refused <n>"), reading stops while 4 MiB of a direction wait for
delivery, and the relay ends by itself when the process --parent ends.
"""
import argparse
import asyncio
import collections
import os
import sys

PENDING_LIMIT = 4 * 1024 * 1024


class Side(asyncio.Protocol):
    """One socket of a relayed connection; hands what happens on it to its Connection."""

    def __init__(self, connection):
        self.connection = connection
        self.transport = None
        self.got_eof = False      # the socket's peer has ended its stream
        self.sent_eof = False     # we have passed the other peer's end of stream on to it
        self.closing = False      # we closed it ourselves
        self.broken = False       # reset or failed: nothing more is written to it
        self.sink_paused = False  # its write buffer is full
        self.pending = collections.deque()  # (delivery time, bytes) to write to the other side
        self.pending_bytes = 0
        self.timer = None

    def connection_made(self, transport):
        self.transport = transport
        self.connection.made(self)

    def data_received(self, data):
        self.connection.received(self, data)

    def eof_received(self):
        self.got_eof = True
        self.connection.received(self, b"")
        return True  # keep the socket open for the other direction

    def connection_lost(self, exc):
        self.connection.lost(self)

    def pause_writing(self):
        self.sink_paused = True
        self.connection.throttle()

    def resume_writing(self):
        self.sink_paused = False
        self.connection.throttle()


class Connection:
    """A client's connection and its upstream one, with the chunks in flight between them."""

    def __init__(self, relay):
        self.relay = relay
        self.loop = asyncio.get_running_loop()
        self.client = Side(self)
        self.upstream = None
        self.done = False

    def other(self, side):
        return self.upstream if side is self.client else self.client

    def made(self, side):
        if side is not self.client:
            return
        if not self.relay.admit(self):
            self.finish(abort=True)
            return
        # The handshake's round trip: nothing is read before the upstream connection is open.
        # (Paused from the next turn of the loop: the transport starts reading only after this
        # callback in some Python versions, and would ignore a pause made before.)
        self.loop.call_soon(self.pause_client)
        self.loop.call_later(self.relay.rtt, self.open_upstream)

    def pause_client(self):
        if self.upstream is None and not self.done and self.client.transport.is_reading():
            self.client.transport.pause_reading()

    def open_upstream(self):
        if self.done:
            return
        self.upstream = Side(self)
        task = self.loop.create_task(self.loop.create_connection(
            lambda: self.upstream, "127.0.0.1", self.relay.upstream))
        task.add_done_callback(self.upstream_opened)

    def upstream_opened(self, task):
        if task.cancelled() or task.exception() is not None:
            self.finish(abort=True)
        elif self.done:
            self.upstream.transport.abort()
        else:
            self.throttle()

    def received(self, side, data):
        if self.done:
            return
        self.queue(side, data)
        side.pending_bytes += len(data)
        self.throttle()

    def queue(self, side, data):
        """Delivers `data` read on `side` (b"" an end of stream, None a reset) in RTT/2."""
        side.pending.append((self.loop.time() + self.relay.rtt / 2, data))
        if side.timer is None:
            side.timer = self.loop.call_at(side.pending[0][0], self.deliver, side)

    def deliver(self, side):
        """Writes the chunks read on `side` whose time has come to the other side."""
        side.timer = None
        if self.done:
            return
        sink = self.other(side)
        now = self.loop.time()
        while side.pending and side.pending[0][0] <= now:
            _, data = side.pending.popleft()
            if data is None:
                self.finish(abort=True)  # `side` broke: break the other side too
                return
            side.pending_bytes -= len(data)
            if sink.broken or sink.transport.is_closing():
                continue  # failed already; its reset is on the way
            if data:
                sink.transport.write(data)
            elif not sink.sent_eof:
                sink.sent_eof = True
                if sink.transport.can_write_eof():
                    sink.transport.write_eof()
        if side.pending:
            side.timer = self.loop.call_at(side.pending[0][0], self.deliver, side)
        self.throttle()
        # Both streams ended and passed on: a clean close.
        if all(s.got_eof and s.sent_eof for s in (self.client, self.upstream)):
            self.finish(abort=False)

    def throttle(self):
        """Reads on each side only while the other side takes its bytes."""
        if self.done or self.upstream is None or self.upstream.transport is None:
            return
        for side in (self.client, self.upstream):
            sink = self.other(side)
            full = side.pending_bytes >= PENDING_LIMIT or sink.sink_paused
            if side.got_eof or side.broken or side.transport.is_closing():
                continue
            if full and side.transport.is_reading():
                side.transport.pause_reading()
            elif not full and not side.transport.is_reading():
                side.transport.resume_reading()

    def lost(self, side):
        """A side we did not close broke: the reset follows the chunks read before it."""
        if side.closing or self.done:
            return
        if self.upstream is None or self.upstream.transport is None:
            self.finish(abort=True)
            return
        side.broken = True
        self.queue(side, None)

    def finish(self, abort):
        if self.done:
            return
        self.done = True
        self.relay.release(self)
        for side in (self.client, self.upstream):
            if side is None:
                continue
            if side.timer is not None:
                side.timer.cancel()
            side.pending.clear()
            if side.transport is not None and not side.closing:
                side.closing = True
                if abort:
                    side.transport.abort()
                else:
                    side.transport.close()


class Relay:
    def __init__(self, args):
        self.upstream = args.upstream
        self.rtt = args.rtt_ms / 1000.0
        self.max_connections = args.max_connections
        self.log = open(args.log, "a", buffering=1)
        self.accepted = 0
        self.refused = 0
        self.live = set()  # also keeps every connection referenced while it lasts

    def protocol(self):
        return Connection(self).client

    def admit(self, connection):
        if len(self.live) >= self.max_connections:
            self.refused += 1
            self.log.write(f"refused {self.refused}\n")
            return False
        self.accepted += 1
        self.log.write(f"connection {self.accepted}\n")
        self.live.add(connection)
        return True

    def release(self, connection):
        self.live.discard(connection)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


async def main():
    parser = argparse.ArgumentParser(description="Loopback relay adding a round trip.")
    parser.add_argument("--upstream", type=int, required=True, help="port on 127.0.0.1")
    parser.add_argument("--port-file", required=True, help="receives the listening port")
    parser.add_argument("--log", required=True, help="one line per accepted connection")
    parser.add_argument("--parent", type=int, required=True, help="ends when this process ends")
    parser.add_argument("--rtt-ms", type=float, default=10.0, help="round trip, 10 ms")
    parser.add_argument("--max-connections", type=int, default=256)
    args = parser.parse_args()
    if args.rtt_ms < 0 or args.max_connections < 1:
        parser.error("--rtt-ms must be 0 or more and --max-connections 1 or more")

    relay = Relay(args)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(relay.protocol, "127.0.0.1", 0, backlog=512)
    port = server.sockets[0].getsockname()[1]
    with open(args.port_file + ".tmp", "w") as f:
        f.write(f"{port}\n")
    os.replace(args.port_file + ".tmp", args.port_file)
    while alive(args.parent):
        await asyncio.sleep(0.5)
    server.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(130)
