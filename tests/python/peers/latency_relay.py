"""A TCP relay that delays every byte by a fixed time in each direction, as
a slow network would, for the push tests (run as a subprocess).

    python latency_relay.py TARGET_PORT DELAY_MS

Connections accepted on 127.0.0.1 are forwarded to 127.0.0.1:TARGET_PORT;
what either side sends reaches the other DELAY_MS later, in order, and a
close is passed on after the same delay. The port is printed on stdout once
the relay listens.
"""
import queue
import socket
import sys
import threading
import time


def pump(src, dst, delay):
    """Reads from src as fast as it comes and writes each piece to dst
    `delay` seconds after it arrived. At most so much waits in between: a
    peer that never stops sending is held back as a slow reader would hold
    it, not buffered without end."""
    pending = queue.Queue(maxsize=256)

    def writer():
        while True:
            due, data = pending.get()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if data is None:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                dst.sendall(data)
            except OSError:
                return

    threading.Thread(target=writer, daemon=True).start()
    while True:
        try:
            data = src.recv(65536)
        except OSError:
            data = b""
        pending.put((time.monotonic() + delay, data or None))
        if not data:
            return


def main():
    target = int(sys.argv[1])
    delay = float(sys.argv[2]) / 1000
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    print(server.getsockname()[1], flush=True)
    while True:
        client, _ = server.accept()
        try:
            upstream = socket.create_connection(("127.0.0.1", target))
        except OSError:
            client.close()
            continue
        for s in (client, upstream):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=pump, args=(client, upstream, delay), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, client, delay), daemon=True).start()


if __name__ == "__main__":
    main()
