#!/usr/bin/env python3
"""Write seed inputs for the redirector-request fuzzer: request frames as the
client sends them (connect, disconnect, list, query, free space, restore),
and replies as the daemon sends them."""
import os
import struct
import sys

CALLER = 0xFFFFFFFFFFFFFFFF


def request(code, session=CALLER, letter=b"\0", flags=0, remote=b""):
    payload = struct.pack("<Q", session) + letter + bytes([flags]) + struct.pack("<H", len(remote))
    return struct.pack("<II", code, len(payload) + len(remote)) + payload + remote


def string(s):
    return struct.pack("<H", len(s)) + s


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "connect": request(1, letter=b"X", flags=1, remote=b"\\\\SRV\\DATA"),
        "session": request(1, session=1000, letter=b"P", remote=b"\\\\files\\team$") +
                   request(2, session=1000, letter=b"P", flags=1),
        "queries": request(3) + request(4, letter=b"X") + request(5, letter=b"X") +
                   request(6, letter=b"X"),
        "utf8": request(1, letter=b"Y", remote="\\\\s\u00e9rver\\donn\u00e9es".encode()),
        "list_reply": struct.pack("<QI", 1000, 2) +
                      b"X\0\0\0" + string(b"\\\\SRV\\DATA") + b"P\2\1\0" + string(b"\\\\A\\B"),
        "info_reply": struct.pack("<Q", 0) + b"X\1" + string(b"\\\\SRV\\DATA") +
                      string(b"/media/murkvale/root/X"),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
