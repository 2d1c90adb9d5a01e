#!/usr/bin/env python3
"""Writes the golden configuration files of this directory, byte by byte.

An implementation independent of the service's own code: Blowfish and DES
come from the Python "cryptography" package, CRC-32 from zlib. Every build of
the service must read these files exactly as they are; they are kept in the
tree and only rewritten when a new fixture is added. Run from this directory.
"""
import struct
import warnings
import zlib

warnings.filterwarnings("ignore")
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish, TripleDES
except ImportError:  # older releases
    from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish, TripleDES
from cryptography.hazmat.primitives.ciphers import Cipher, modes


def derive(password):
    """Blowfish key and IV for a password: short ones repeated to 8 or more."""
    key = password
    while len(key) < 8:
        key += password
    if len(password) >= 8:
        key = password
    return key, (password * 8)[:8]


def cbc_encrypt(password, data):
    """Blowfish CBC on blocks read as little-endian 64-bit numbers."""
    key, iv = derive(password)
    ecb = Cipher(Blowfish(key), modes.ECB()).encryptor()
    prev = iv
    out = b""
    for i in range(0, len(data), 8):
        block = bytes(a ^ b for a, b in zip(data[i:i + 8], prev))
        enc = ecb.update(block[::-1])[::-1]
        out += enc
        prev = enc
    return out


def scramble(tick, text):
    key_text = b"Copyright (C) Orvane. All rights reserved." + b"Qv"
    keys = [key_text[p:p + 8] for p in (5, 19, 33)]
    prefix = list("%08x" % tick)
    prefix[0], prefix[6] = prefix[6], prefix[0]
    prefix[1], prefix[7] = prefix[7], prefix[1]
    data = "".join(prefix).encode() + text
    for k in keys:
        enc = Cipher(TripleDES(k), modes.CFB8(b"\0" * 8)).encryptor()
        data = enc.update(data) + enc.finalize()
    return bytes(b ^ 0x11 for b in data)


def header(major, minor, s_type, guid, rb, ek=b"\0" * 32, la_time=0, la_addr=b"\0" * 4):
    h = b"TAVR" + bytes([major, minor, s_type]) + guid + bytes([rb]) + ek
    h += struct.pack("<Q", la_time) + la_addr
    assert len(h) == 68
    return h + b"\0" * 444


def entry(key, password, flags, extensions=(), wrap_mode=1):
    plain = bytearray(2048)
    plain[0] = 1
    plain[1] = flags | (0x01 if extensions else 0)
    plain[2] = wrap_mode
    plain[3] = len(key)
    plain[4:8] = struct.pack("<I", zlib.crc32(key) & 0xFFFFFFFF)
    plain[8:8 + len(key)] = key
    plain[4:244] = cbc_encrypt(password, bytes(plain[4:244]))
    for k, (ext_type, data, protection_key) in enumerate(extensions):
        slot = 256 + 128 * k
        body = bytearray(112)
        body[:len(data)] = data
        if (ext_type >> 4) & 7 in (1, 2):
            body = cbc_encrypt(protection_key, bytes(body))
        plain[slot] = ext_type
        plain[slot + 1] = len(data)
        plain[slot + 2:slot + 114] = body
    return bytes(plain)


FREE = bytes(2048)

# V2.0: one share key for every entry, with a zero byte at offset 40.
KEY20 = bytearray((i * 7 + 3) & 0xFF for i in range(128))
KEY20[40] = 0
KEY20 = bytes(KEY20)
MASTER20 = b"Master-Pw-20"
v20 = header(2, 0, 2, bytes(range(0x10, 0x20)), 1, la_time=0x01D9ABCDEF012345,
             la_addr=bytes([192, 168, 1, 20]))
v20 += entry(KEY20, MASTER20, 0x02, [(0x11, b"Master password", MASTER20)])
v20 += entry(KEY20, b"abc", 0x00, [(0x11, b"Alice's laptop", MASTER20)])
v20 += FREE
v20 += entry(KEY20, b"Longer password 19c", 0x00, [(0x11, b"Bob", MASTER20)])

# V2.1: descriptions under the ExtensionKey, scrambled into EK.
EXTENSION_KEY = b"0123456789ABCDEF01234567"
EK = scramble(0xDEADBEEF, EXTENSION_KEY)
KEY21 = bytearray((i * 13 + 1) & 0xFF for i in range(128))
KEY21[5] = 0
KEY21 = bytes(KEY21)
MASTER21 = b"Master-Pw-21"
odd = bytearray(entry(KEY21, b"user-21", 0x00, []))
odd[2] = 2  # a wrap mode nobody understands
v21 = header(2, 1, 4, bytes(range(0xA0, 0xB0)), 0, ek=EK)
v21 += entry(KEY21, MASTER21, 0x02, [(0x11, b"Master password", EXTENSION_KEY)])
v21 += bytes(odd)
v21 += FREE
v21 += entry(KEY21, b"user-21", 0x00, [(0x01, b"plain note", b""),
                                        (0x11, b"Carol", EXTENSION_KEY)])
v21 += entry(KEY21, b"Second-Master", 0x02, [(0x11, b"Deputy", EXTENSION_KEY)])

FILES = {
    "v20.murk.ini": v20,
    "v21.murk.ini": v21,
    "bad-magic.murk.ini": b"TAVX" + v21[4:],
    "major1.murk.ini": v21[:4] + b"\x01" + v21[5:],
    "minor2.murk.ini": v21[:5] + b"\x02" + v21[6:],
    "short.murk.ini": v21[:300],
}

if __name__ == "__main__":
    for name, data in FILES.items():
        with open(name, "wb") as f:
            f.write(data)
        print(name, len(data))
