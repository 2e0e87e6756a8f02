"""A peer that answers every HTTP request with fixed bytes, run as a
subprocess by the push tests: answers no HTTP server would send, such as one
cut short or a head without end.

    python raw_answer_peer.py ANSWER_HEX [--flood HEX] [--cert C --key K]

After the request it sends ANSWER_HEX, then closes the connection; with
--flood it instead sends the flood bytes again and again, as fast as the
client reads them, until the client closes. With --cert/--key it is served
over TLS. The port is printed on stdout once the server listens on
127.0.0.1.
"""
import argparse
import socket
import ssl
import sys
import threading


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


def serve(conn, answer, flood, context):
    try:
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
        if not read_request(conn):
            return
        conn.sendall(answer)
        if flood:
            block = flood * max(1, 65536 // len(flood))
            while True:
                conn.sendall(block)
        elif context is not None:
            conn.unwrap()  # a TLS close: the answer ends cleanly, not by a torn connection
    except (OSError, ValueError):
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("answer")
    parser.add_argument("--flood")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    answer = bytes.fromhex(args.answer)
    flood = bytes.fromhex(args.flood) if args.flood else b""
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, answer, flood, context), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
