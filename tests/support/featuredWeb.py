#!/usr/bin/python3
"""The product web site for the GUI's checks, on loopback.

Usage: featuredWeb.py ROOT LOG
Serves files of ROOT: "/info?id=N" is the file "info-N", any other path the file of its
last path part. Beside a served file NAME, "NAME.status" holds a status to answer
instead (404 ...), "NAME.cut" makes the reply announce more bytes than it sends and close,
"NAME.chunked" sends the body in chunked coding. Every request line is appended to LOG.
The chosen port is printed as one line on standard output once the server listens.
"""
import http.server
import os
import sys
import urllib.parse

ROOT, LOG = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        with open(LOG, "a") as log:
            log.write(self.path + "\n")
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/info":
            name = "info-" + urllib.parse.parse_qs(url.query).get("id", [""])[0]
        else:
            name = os.path.basename(url.path)
        path = os.path.join(ROOT, name)
        status = path + ".status"
        if os.path.exists(status):
            code = int(open(status).read().strip())
            self.send_response(code)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        if not name or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        body = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Connection", "close")
        if os.path.exists(path + ".chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            step = max(1, len(body) // 3)
            for i in range(0, len(body), step):
                piece = body[i:i + step]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
            return
        if os.path.exists(path + ".cut"):
            self.send_header("Content-Length", str(len(body) + 1000))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
