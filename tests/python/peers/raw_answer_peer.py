"""A peer that answers every HTTP request with fixed bytes, run as a
subprocess by the push tests: answers no HTTP server would send, such as one
cut short or a head without end.

    python raw_answer_peer.py ANSWER_HEX [--flood HEX] [--drip] [--hold] [--log LOG] [--cert C --key K]

After the request it sends ANSWER_HEX, then closes the connection; with
--flood it instead sends the flood bytes again and again, as fast as the
client reads them, until the client closes; with --hold it sends nothing
more and keeps the connection open until the client closes it; with --drip
it sends the answer a byte at a time, 5 ms apart. With --log a line is
appended to LOG for every request read. With --cert/--key it is served
over TLS. The port is printed on stdout once the server listens on
127.0.0.1.
"""
import argparse
import sys
import time

from raw_http import read_request, serve_forever, tls_context


def serve(conn, answer, flood, drip, hold, log, context):
    try:
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
        if not read_request(conn):
            return
        if log:
            with open(log, "a") as f:
                f.write("request\n")
        if drip:
            for i in range(len(answer)):
                conn.sendall(answer[i:i + 1])
                time.sleep(0.005)
        else:
            conn.sendall(answer)
        if flood:
            block = flood * max(1, 65536 // len(flood))
            while True:
                conn.sendall(block)
        elif hold:
            while conn.recv(65536):
                pass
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
    parser.add_argument("--drip", action="store_true")
    parser.add_argument("--hold", action="store_true")
    parser.add_argument("--log")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = tls_context(args.cert, args.key)
    answer = bytes.fromhex(args.answer)
    flood = bytes.fromhex(args.flood) if args.flood else b""
    serve_forever(serve, answer, flood, args.drip, args.hold, args.log, context)


if __name__ == "__main__":
    sys.exit(main())
