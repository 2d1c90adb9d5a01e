#!/usr/bin/env python3
"""Write seed inputs for the control-request fuzzer: one chunking byte, then
request frames as the service sends them (add, set state, list, deactivate,
remove, version, start filtering)."""
import os
import struct
import sys


def frame(code, data=b"", capacity=0):
    return struct.pack("<III", code, len(data), capacity) + data


def share_record(name, algorithm, key_length=32):
    units = name.encode("utf-16-le") + b"\0\0"
    tail = name.find("\\", name.find(":")) if ":" in name else len(name)
    key = bytes((0x40 + i) & 0xFF for i in range(key_length)).ljust(128, b"\0")
    return (struct.pack("<III", 512, 4096, key_length) + key +
            struct.pack("<iII", algorithm, len(units) // 2, tail) + units + b"\0" * 4)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    name = "\\;X:00000000000003E8\\SRV\\SHARE"
    seeds = {
        "version": frame(0x84010, b"\2\0\1\0", 4) + frame(0x84010, b"", 4),
        "add_list": frame(0x84018, share_record(name, 4)) + frame(0x84020, b"", 4096),
        "lifecycle": (frame(0x84018, share_record(name, 2, 56)) +
                      frame(0x84028, share_record(name, -1)) +
                      frame(0x84028, share_record(name, 2)) +
                      frame(0x8402C, b"\0\0\0\0" + share_record(name, -1), 1) +
                      frame(0x8402C, b"\1\0\0\0" + share_record(name, -1), 1) +
                      frame(0x84020, b"", 100) +
                      frame(0x8401C, name.encode("utf-16-le")) +
                      frame(0x84024)),
        "filtering": (frame(0x84004, "\\Device\\LanmanRedirector\0".encode("utf-16-le")) +
                      frame(0x84008, "\\Device\\LanmanRedirector".encode("utf-16-le"))),
        "prefix": (frame(0x84018, share_record(name + "\\SUB", 3, 16)) +
                   frame(0x84018, share_record(name, 1, 128)) +
                   frame(0x84020, b"", 4096)),
    }
    for chunk, label in ((0xFF, "whole"), (6, "pieces")):
        for key, body in seeds.items():
            with open(os.path.join(out, "%s_%s" % (key, label)), "wb") as f:
                f.write(bytes([chunk]) + body)
    return 0


if __name__ == "__main__":
    sys.exit(main())
