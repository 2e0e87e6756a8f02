"""A peer that answers one byte at a time, run as a subprocess by the push
tests: whatever a client's time-out per read, it never waits long for the
next byte, yet the answer would take far longer than any time-out.

    python dribbling_peer.py PHASE [--cert C --key K]

PHASE is where the dribble starts:
  handshake  the TLS server's first record announces 16 KiB, then comes a
             byte at a time (plain TCP: the client's TLS handshake waits);
  headers    after "HTTP/1.1 200 OK\\r\\n", a header line that never ends;
  body       after a complete head announcing a body of 100 MB.
With --cert/--key the HTTP phases are served over TLS. A byte goes every
0.2 s; after 60 s the connection is closed, so that a client without a
bound on the whole exchange still returns, late. The port is printed on
stdout once the server listens on 127.0.0.1.
"""
import argparse
import sys
import time

from raw_http import read_request, serve_forever, tls_context

INTERVAL = 0.2
GIVE_UP = 60.0


def dribble(conn, data):
    end = time.monotonic() + GIVE_UP
    for i in range(len(data)):
        if time.monotonic() > end:
            return
        conn.sendall(data[i:i + 1])
        time.sleep(INTERVAL)


def serve(conn, phase, context):
    try:
        if phase == "handshake":
            conn.recv(65536)  # the ClientHello
            dribble(conn, b"\x16\x03\x03\x40\x00" + b"\x00" * 16384)
            return
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
        if not read_request(conn):
            return
        if phase == "headers":
            conn.sendall(b"HTTP/1.1 200 OK\r\n")
            dribble(conn, b"x-slow: " + b"a" * 1_000_000)
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 100000000\r\n\r\n")
            dribble(conn, b"b" * 1_000_000)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("phase", choices=["handshake", "headers", "body"])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = tls_context(args.cert, args.key)
    serve_forever(serve, args.phase, context)


if __name__ == "__main__":
    sys.exit(main())
