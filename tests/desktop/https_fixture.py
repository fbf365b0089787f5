"""A throw-away HTTPS server on 127.0.0.1 for the updater tests.

Usage: https_fixture.py ROOT CERT KEY PORTFILE
Serves the files under ROOT; writes the chosen port to PORTFILE once it
listens. A file NAME.status holding a number makes NAME answer that status.
Every answer that is not a success carries an error page of 256 KiB, as a
large site's error page may, so a client that counts it is seen doing so.
Requests for NAME with "?nolength" are sent without Content-Length. A file
NAME.delay holding seconds makes NAME pause that long after every 4 KiB, so a
download takes long enough to be watched. A file NAME.trickle holding a number
of bytes makes NAME come that many bytes a second (a feed that never ends).
Every request's path and User-Agent are appended, one line each, to
PORTFILE.requests.
"""
import http.server
import os
import ssl
import sys
import time

root, cert, key, portfile = sys.argv[1:5]


ERROR_PAGE = (b"<html><body>This is not the file you asked for.</body></html>\n" * 4096)[:256 << 10]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer_error(self, status):
        self.send_response(status)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(ERROR_PAGE)))
        self.end_headers()
        try:
            self.wfile.write(ERROR_PAGE)
        except OSError:
            pass  # the client gave up

    def do_GET(self):
        with open(portfile + ".requests", "a") as f:
            f.write(self.path + " " + self.headers.get("User-Agent", "") + "\n")
        path, _, query = self.path.partition("?")
        local = os.path.join(root, path.lstrip("/"))
        if os.path.exists(local + ".status"):
            with open(local + ".status") as f:
                self.answer_error(int(f.read().strip()))
            return
        if not os.path.isfile(local):
            self.answer_error(404)
            return
        with open(local, "rb") as f:
            body = f.read()
        self.send_response(200)
        if query == "nolength":
            self.send_header("Connection", "close")
            self.end_headers()
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
        delay = 0.0
        if os.path.exists(local + ".delay"):
            with open(local + ".delay") as f:
                delay = float(f.read().strip())
        step = 4096
        if os.path.exists(local + ".trickle"):
            with open(local + ".trickle") as f:
                step, delay = int(f.read().strip()), 1.0
        try:
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                if delay:
                    time.sleep(delay)
        except OSError:
            return  # the client gave up

        if query == "nolength":
            self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
