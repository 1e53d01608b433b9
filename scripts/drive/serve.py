"""Loopback HTTP server for the window drive: serves the files of one
directory on 127.0.0.1 at a port the system picks, and writes that port to a
file once it listens, so the caller never races for a free port.

    serve.py DIRECTORY PORT_FILE [--pace SECONDS]

With --pace, ZIP archives go out 1024 bytes at a time with that pause after
each piece, so the download takes long enough to be seen. Each request is
logged to the standard error output as "GET /path status".
"""

import argparse
import http.server
import os
import sys
import time

PIECE = 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("directory")
    parser.add_argument("port_file")
    parser.add_argument("--pace", type=float, default=0.0)
    args = parser.parse_args()
    root = os.path.realpath(args.directory)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def do_GET(self):
            name = self.path.split("?", 1)[0].lstrip("/")
            path = os.path.realpath(os.path.join(root, name))
            if os.path.dirname(path) != root or not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, "rb") as source:
                body = source.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            paced = args.pace > 0 and name.endswith(".zip")
            step = PIECE if paced else max(len(body), 1)
            try:
                for start in range(0, len(body), step):
                    self.wfile.write(body[start:start + step])
                    self.wfile.flush()
                    if paced:
                        time.sleep(args.pace)
            except (BrokenPipeError, ConnectionResetError):
                # The client gave up (a cancelled download): nothing to do.
                pass

        def log_request(self, code="-", size="-"):
            sys.stderr.write("%s %s %s\n" % (self.command, self.path, code))
            sys.stderr.flush()

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(args.port_file + ".part", "w") as out:
        out.write("%d\n" % server.server_address[1])
    os.replace(args.port_file + ".part", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
