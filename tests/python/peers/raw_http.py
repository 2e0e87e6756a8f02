"""What the peers that answer HTTP by hand share: reading a request, the
optional TLS context, and the accept loop. The peers run as scripts, so
this folder is on their import path."""
import socket
import ssl
import threading


def read_request(conn):
    """Reads one request with its body; False when the client went away."""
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


def tls_context(cert, key):
    """The server's TLS context for --cert/--key, or None for plain TCP."""
    if not cert:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def serve_forever(serve, *args):
    """Prints the port of a new loopback listener, then runs
    serve(conn, *args) on a thread of its own for each connection."""
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, *args), daemon=True).start()
