# Reads "HASH HEX" lines (the password in hex) and prints one verdict a line:
# 1 accepted, 0 rejected, or "! reason" when the check itself refused.
import sys

import bcrypt

for line in sys.stdin:
    hashed, hexed = line.rstrip("\n").split(" ", 1)
    try:
        ok = bcrypt.checkpw(bytes.fromhex(hexed), hashed.encode("ascii"))
        print("1" if ok else "0")
    except ValueError as e:
        print("! " + str(e).replace("\n", " "))
