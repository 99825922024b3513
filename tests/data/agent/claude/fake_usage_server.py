#!/usr/bin/env python3
"""A loopback HTTPS stand-in for the vendor's OAuth usage endpoint.

Serves GET /api/oauth/usage with the status and body of --reply (a JSON file
{"status": n, "body": text}, read at each request), appends one JSON line per request
({"path", "authorization", "userAgent", "accept"}) to --requests and writes its port to
--port-file once it listens.
"""
import argparse
import http.server
import json
import ssl


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--requests", required=True)
    parser.add_argument("--reply", required=True)
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with open(args.requests, "a", encoding="utf-8") as f:
                f.write(json.dumps({"path": self.path,
                                    "authorization": self.headers.get("Authorization", ""),
                                    "userAgent": self.headers.get("User-Agent", ""),
                                    "accept": self.headers.get("Accept", "")}) + "\n")
            with open(args.reply, encoding="utf-8") as f:
                reply = json.load(f)
            body = reply.get("body", "").encode("utf-8")
            self.send_response(int(reply.get("status", 200)))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *unused):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
