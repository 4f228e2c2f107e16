"""Local web server for the downloader tests: HTTPS (with the certificate the
test made) and plain HTTP on free loopback ports. Prints one JSON line with
both ports, then serves until its standard input closes.

Usage: https_server.py CERT KEY [--https-port N] [--http-port N] [--root DIR]

With --root, a GET is first looked up in DIR (the end-to-end tests' sensor
list and firmware archives): DIR/_routes.json (read at every request) may map
a path to {"status": N, "stall": seconds, "location": URL, "body": text,
"rate": bytes per second}; else the file DIR/<path> is served; anything else
falls through to the fixed paths below. A route with "rate" serves its body,
or else the file at its path, in pieces ten times a second, and appends
{"path", "event": "start" | "complete" | "aborted", "sent"} lines to
DIR/_events.jsonl, so a test sees a client give up. Fixed ports (0: a free
one) let a program with a built-in address find the server."""
import gzip
import io
import json
import os
import socket
import ssl
import sys
import threading
import time
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MIB = 1024 * 1024
EVENTS_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def send_body(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location, status=302):
        self.send_body(status, b"", [("Location", location)])

    def record(self, **event):
        """One line of DIR/_events.jsonl."""
        with EVENTS_LOCK:
            with open(os.path.join(self.server.root, "_events.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(event) + "\n")

    def send_slowly(self, path, status, body, rate):
        """The body in pieces of rate / 10 bytes, one every 0.1 s."""
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        piece = max(1, int(rate) // 10)
        sent = 0
        self.record(path=path, event="start", sent=0)
        try:
            while sent < len(body):
                self.wfile.write(body[sent:sent + piece])
                self.wfile.flush()
                sent = min(len(body), sent + piece)
                if sent < len(body):
                    time.sleep(0.1)
        except OSError:
            # The client closed the connection (a cancelled download).
            self.close_connection = True
            self.record(path=path, event="aborted", sent=sent)
            return
        self.record(path=path, event="complete", sent=sent)

    def from_root(self):
        """Serves the request from --root; False when the root has nothing for it."""
        root = self.server.root
        if not root:
            return False
        path = self.path.split("?", 1)[0]
        try:
            with open(os.path.join(root, "_routes.json"), encoding="utf-8") as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(path)
        if route is not None:
            if route.get("stall"):
                time.sleep(float(route["stall"]))
            status = int(route.get("status", 200))
            headers = [("Location", route["location"])] if "location" in route else []
            body = route.get("body", "").encode("utf-8")
            if route.get("rate"):
                local = os.path.join(root, path.lstrip("/"))
                if "body" not in route and os.path.isfile(local):
                    with open(local, "rb") as f:
                        body = f.read()
                self.send_slowly(path, status, body, route["rate"])
                return True
            self.send_body(status, body, headers)
            return True
        local = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not local.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(local):
            return False
        with open(local, "rb") as f:
            self.send_body(200, f.read())
        return True

    def do_GET(self):
        if self.from_root():
            return
        path = self.path
        if path == "/ok":
            self.send_body(200, "Sensor list \u00b0C CO\u2082\n".encode("utf-8"))
        elif path == "/empty":
            self.send_body(200, b"")
        elif path == "/notfound":
            self.send_body(404, b"nothing here")
        elif path == "/unavailable":
            self.send_body(503, b"later")
        elif path.startswith("/redirect/"):
            n = int(path.rsplit("/", 1)[1])
            if n > 0:
                self.redirect("/redirect/%d" % (n - 1))
            else:
                self.send_body(200, b"end of chain")
        elif path == "/lost":
            self.redirect("/notfound", 301)
        elif path == "/to-http":
            self.redirect("http://127.0.0.1:%d/ok" % self.server.http_port)
        elif path == "/to-https":
            self.redirect("https://127.0.0.1:%d/ok" % self.server.https_port, 307)
        elif path == "/to-file":
            self.redirect("file:///etc/hostname")
        elif path == "/not-modified":
            self.send_body(300, b"choose")
        elif path == "/moved-nowhere":
            self.send_body(302, b"nowhere")
        elif path == "/use-proxy":
            self.send_body(305, b"proxy", [("Location", "/ok")])
        elif path == "/silent":
            time.sleep(9)
            self.send_body(200, b"too late")
        elif path == "/drip":
            pieces = [b"a" * 10, b"b" * 10, b"c" * 10, b"d" * 10]
            self.send_response(200)
            self.send_header("Content-Length", str(sum(len(p) for p in pieces)))
            self.end_headers()
            for i, p in enumerate(pieces):
                if i:
                    time.sleep(1.8)
                self.wfile.write(p)
                self.wfile.flush()
        elif path == "/big":
            self.send_body(200, b"x" * (16 * MIB + 1))
        elif path == "/big-unannounced":
            # No Content-Length: the body ends when the connection closes.
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"y" * MIB
            try:
                for _ in range(17):
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
        elif path == "/big-notfound":
            self.send_body(404, b"n" * (16 * MIB + 1))
        elif path == "/limit":
            self.send_body(200, b"z" * (16 * MIB))
        elif path == "/gzip":
            self.send_body(200, gzip.compress(b"unpacked " * 100), [("Content-Encoding", "gzip")])
        elif path == "/zip":
            buf = io.BytesIO()
            with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("application.json", '{"version": "0.12"}')
                z.writestr("application.dat", bytes(range(256)) * 16)
            self.send_body(200, buf.getvalue(), [("Content-Type", "application/zip")])
        elif path == "/with%20space/list.json":
            self.send_body(200, b"spaced")
        elif path == "/braces%7B1%7D":
            self.send_body(200, b"braced")
        elif path == "/teapot":
            self.send_response(418, "Short and stout")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/binary":
            self.send_body(200, bytes(range(256)) * 64)
        else:
            self.send_body(404, b"?")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that give up (time-out and size tests) are expected here.
        pass


def hold_connections(listener):
    held = []
    while True:
        held.append(listener.accept())  # kept open, never read or written


def option(name, default):
    args = sys.argv[3:]
    return args[args.index(name) + 1] if name in args else default


def main():
    cert, key = sys.argv[1], sys.argv[2]
    https = Server(("127.0.0.1", int(option("--https-port", 0))), Handler)
    http = Server(("127.0.0.1", int(option("--http-port", 0))), Handler)
    https.root = http.root = option("--root", None)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    # Like most web servers, offer HTTP/2 first. This server speaks only
    # HTTP/1.1, so a client that takes h2 fails every request here.
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    https.socket = ctx.wrap_socket(https.socket, server_side=True, do_handshake_on_connect=False)
    for s in (https, http):
        s.http_port = http.server_address[1]
        s.https_port = https.server_address[1]
        threading.Thread(target=s.serve_forever, daemon=True).start()
    # A port that takes connections and never says a word (not even TLS).
    stall = socket.socket()
    stall.bind(("127.0.0.1", 0))
    stall.listen(8)
    threading.Thread(target=hold_connections, args=(stall,), daemon=True).start()
    print(json.dumps({"https": https.server_address[1], "http": http.server_address[1],
                      "stall": stall.getsockname()[1]}), flush=True)
    # Stop when the test goes away, however it ends.
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
