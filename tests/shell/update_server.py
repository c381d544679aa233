#!/usr/bin/python3
# A small HTTPS server for the updater tests: serves the files of a folder, plus
#   /redirect-http/NAME  a redirect to NAME over plain http
#   /chunked/NAME        NAME in chunked transfer encoding, with no length given
# Usage: update_server.py FOLDER CERT KEY; prints the port once it listens.
import http.server
import os
import ssl
import sys

folder, cert, key = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        if path.startswith("/redirect-http/"):
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/%s" % (port, path[len("/redirect-http/"):]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        chunked = path.startswith("/chunked/")
        name = path[len("/chunked/"):] if chunked else path.lstrip("/")
        file = os.path.realpath(os.path.join(folder, name))
        if not file.startswith(os.path.realpath(folder) + os.sep) or not os.path.isfile(file):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(file, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 1000):
                part = data[i:i + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
port = server.server_address[1]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(port, flush=True)
server.serve_forever()
