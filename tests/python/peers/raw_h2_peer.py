"""A peer that answers a gRPC call with hand-made HTTP/2 frames, run as a
subprocess by the push tests: answers no gRPC server sends, such as an OK
status without a message, a message that is no gRPC message, or two
messages to a unary call.

    python raw_h2_peer.py SCRIPT LOG [--cert C --key K]

SCRIPT is a JSON list of frames sent once the client's stream has ended
(its request is complete), in order: {"headers": [[name, value], ...],
"end": bool} or {"data": hex, "end": bool}, on the client's stream;
{"rst": error code} resets that stream, {"goaway": error code} ends the
connection's streams, and {"close": true} closes the connection at once.
Header blocks larger than a frame go on in CONTINUATION frames. The peer
sends its SETTINGS first and acknowledges the client's, then closes the
connection once the client does. A line is appended to LOG for every request. With
--cert/--key it is served over TLS (offering
h2). The port is printed on stdout once the server listens on 127.0.0.1.
"""
import argparse
import json
import struct
import sys

from raw_http import serve_forever, tls_context

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, CONTINUATION = 0, 1, 3, 4, 6, 7, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
MAX_FRAME = 16384


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def length_prefixed(n, prefix_bits, first=0):
    """An HPACK integer with a prefix of `prefix_bits` bits."""
    limit = (1 << prefix_bits) - 1
    if n < limit:
        return bytes([first | n])
    out = [first | limit]
    n -= limit
    while n >= 128:
        out.append(n % 128 + 128)
        n //= 128
    return bytes(out + [n])


def header_block(headers):
    """Every field as a literal without indexing and without Huffman coding."""
    out = b""
    for name, value in headers:
        name, value = name.encode(), value.encode()
        out += b"\x00" + length_prefixed(len(name), 7) + name + length_prefixed(len(value), 7) + value
    return out


def header_frames(stream, block, end):
    pieces = [block[i:i + MAX_FRAME] for i in range(0, len(block), MAX_FRAME)] or [b""]
    out = b""
    for i, piece in enumerate(pieces):
        last = i == len(pieces) - 1
        flags = END_HEADERS if last else 0
        if i == 0:
            out += frame(HEADERS, flags | (END_STREAM if end else 0), stream, piece)
        else:
            out += frame(CONTINUATION, flags, stream, piece)
    return out


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


def serve(conn, script, log, context):
    try:
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
        if read_exactly(conn, len(PREFACE)) != PREFACE:
            return
        conn.sendall(frame(SETTINGS, 0, 0))
        while True:
            head = read_exactly(conn, 9)
            length = int.from_bytes(head[:3], "big")
            kind, flags = head[3], head[4]
            stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
            payload = read_exactly(conn, length)
            if kind == SETTINGS and not flags & ACK:
                conn.sendall(frame(SETTINGS, ACK, 0))
            elif kind == PING and not flags & ACK:
                conn.sendall(frame(PING, ACK, 0, payload))
            elif kind in (HEADERS, DATA) and flags & END_STREAM:
                with open(log, "a") as f:
                    f.write("request\n")
                out = b""
                for step in script:
                    if "headers" in step:
                        out += header_frames(stream, header_block(step["headers"]), step.get("end", False))
                    elif "data" in step:
                        out += frame(DATA, END_STREAM if step.get("end") else 0, stream, bytes.fromhex(step["data"]))
                    elif "rst" in step:
                        out += frame(RST_STREAM, 0, stream, struct.pack(">I", step["rst"]))
                    elif "goaway" in step:
                        out += frame(GOAWAY, 0, 0, struct.pack(">II", stream, step["goaway"]))
                conn.sendall(out)
                if any(step.get("close") for step in script):
                    return
            elif kind == GOAWAY:
                return
    except (OSError, ValueError):
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("script")
    parser.add_argument("log")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = tls_context(args.cert, args.key)
    if context is not None:
        context.set_alpn_protocols(["h2"])
    serve_forever(serve, json.loads(args.script), args.log, context)


if __name__ == "__main__":
    sys.exit(main())
