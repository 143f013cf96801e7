#!/usr/bin/python3
# Seeds of the wlan_cache_dot1x fuzz target: run with the corpus directory
# as argument.
import os
import struct
import sys

out = sys.argv[1]


def rec(op, body, station=0):
    return bytes([op | station << 3, len(body)]) + body


def attr(kind, value):
    return bytes([kind, len(value) + 2]) + value


def eap(code, ident):
    return bytes([code, ident]) + struct.pack(">H", 4)


def associate(station=0, pmkid_of=None):
    return rec(0, b"" if pmkid_of is None else bytes([1, pmkid_of]), station)


def identity(name=b"alice@pvn.test", station=0):
    return rec(2, name, station)


# pick 3: an Access-Accept with the station's MS-MPPE keys.
def accept(extra=b"", ident=1, station=0):
    return rec(3, bytes([3]) + attr(79, eap(3, ident)) + extra, station)


def reject(ident=1, station=0):
    return rec(3, bytes([2]) + attr(79, eap(4, ident)), station)


def challenge(station=0):
    return rec(3, bytes([0]) + attr(79, bytes([1, 2, 0, 6, 4, 0])) + attr(24, b"st-1"), station)


seeds = {
    "accepted": associate() + identity() + accept(),
    "refused_filter": associate() + identity() + accept(attr(11, b"no-such-filter")),
    "refused_reauth": associate() + identity() + accept(attr(29, struct.pack(">I", 1))),
    "challenge_reject": associate() + identity() + challenge() + reject(),
    "other_pmkid": associate() + identity() + accept() + associate(1, 0) + identity(b"bob", 1) + accept(station=1),
    "return": associate() + identity() + accept() + rec(5, b"") + associate(0, 0),
    # Revoked by a Disconnect-Request, then back with the PMKID of the key.
    "disconnect": associate() + identity() + accept() + rec(5, b"\x01") + rec(5, b"") + associate(0, 0),
    "time": associate() + identity() + rec(4, bytes([50])) + rec(4, bytes([255])) + identity(),
}
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
