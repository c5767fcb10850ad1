# Asks a web server on 127.0.0.1 at the port given for a page behind HTTP
# basic authentication. Reads "USER HEX" lines (the password in hex) and
# prints one verdict a line: 1 for 200, 0 for 401, "! reason" otherwise.
import base64
import http.client
import sys

port = int(sys.argv[1])
for line in sys.stdin:
    user, hexed = line.rstrip("\n").split(" ", 1)
    token = base64.b64encode(user.encode("ascii") + b":" + bytes.fromhex(hexed)).decode("ascii")
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", "/index.html", headers={"Authorization": "Basic " + token})
        status = connection.getresponse().status
    finally:
        connection.close()
    print({200: "1", 401: "0"}.get(status, "! status %d" % status), flush=True)
