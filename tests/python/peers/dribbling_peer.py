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
import socket
import ssl
import sys
import threading
import time

INTERVAL = 0.2
GIVE_UP = 60.0


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return False
        body += chunk
    return True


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
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args.phase, context), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
