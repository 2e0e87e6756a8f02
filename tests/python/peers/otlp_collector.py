"""A small OTLP/HTTP collector for the push tests, run as a subprocess (the
module holds the interpreter lock for a whole push, so a server thread in
the test process could never answer).

    python otlp_collector.py LOG SCRIPT [--cert C --key K [--client-ca CA] [--tls12]]

SCRIPT is a JSON list of answers, used in turn (the last one repeats): each
{"status": int, "body": str, "headers": {...}, "delay": seconds,
"raw_body_hex": hex, "body_size": n}. Every request is appended to LOG as a
JSON line (method, path, headers, body in hex). The port is printed on
stdout once the server listens on 127.0.0.1. With --tls12 the server speaks
TLS 1.2 at most.
"""
import argparse
import json
import ssl
import sys
import time
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("script")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    parser.add_argument("--tls12", action="store_true")
    args = parser.parse_args()
    answers = json.loads(args.script)
    seen = [0]
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def handle_any(self):
            length = int(self.headers.get("content-length") or 0)
            body = self.rfile.read(length) if length else b""
            with lock:
                with open(args.log, "a") as f:
                    f.write(json.dumps({"method": self.command, "path": self.path,
                                        "headers": [[k.lower(), v] for k, v in self.headers.items()],
                                        "body": body.hex()}) + "\n")
                answer = answers[min(seen[0], len(answers) - 1)]
                seen[0] += 1
            time.sleep(answer.get("delay", 0))
            if "raw_body_hex" in answer:
                payload = bytes.fromhex(answer["raw_body_hex"])
            elif "body_size" in answer:
                payload = b"x" * answer["body_size"]
            else:
                payload = answer.get("body", "").encode()
            self.send_response(answer.get("status", 200))
            for k, v in answer.get("headers", {}).items():
                self.send_header(k, v)
            self.send_header("content-length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        do_POST = do_GET = do_PUT = do_PATCH = handle_any

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.tls12:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
        if args.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(args.client_ca)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
