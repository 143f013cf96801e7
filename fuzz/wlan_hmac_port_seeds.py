#!/usr/bin/python3
# Seeds of the wlan_hmac_port fuzz target, with the stations' frames built by
# scapy: run with the corpus directory as argument.
import os
import sys

from scapy.all import LLC, SNAP, Dot11, Dot11QoS, Raw, raw

BSSID = "02:00:00:00:00:01"
STAS = ["02:00:00:00:00:10", "02:00:00:00:00:11", "02:00:00:00:00:12", "ff:ff:ff:ff:ff:ff"]
HOST = "02:00:00:00:00:03"


def data(k, seq, body=b"x" * 24, ethertype=0x0800, tid=0, frag=0, more=False, subtype=8):
    fc = 0x01 | (0x04 if more else 0)
    hdr = Dot11(type=2, subtype=subtype, FCfield=fc, addr1=BSSID, addr2=STAS[k], addr3=HOST, SC=(seq << 4) | frag)
    if subtype & 8:
        hdr = hdr / Dot11QoS(TID=tid)
    if subtype in (4, 12):
        return raw(hdr)
    return raw(hdr / LLC(dsap=0xaa, ssap=0xaa, ctrl=3) / SNAP(OUI=0, code=ethertype) / Raw(body))


def rec(op, k, body):
    return bytes([op | (k << 3), len(body)]) + body


def request(k, what):
    return rec(3, k, bytes([what]))


ASSOCIATE, DISASSOCIATE, INSTALL, ACTIVATE, REMOVE, GROUP_KEY = range(6)
whole = raw(LLC(dsap=0xaa, ssap=0xaa, ctrl=3) / SNAP(OUI=0, code=0x0800) / Raw(b"f" * 120))
scripts = {
    "parked_then_key": rec(1, 0, data(0, 1)) + rec(1, 0, data(0, 2, ethertype=0x88c7)) + request(0, INSTALL) +
    request(0, ACTIVATE) + rec(4, 0, b"\x20"),
    "parked_then_association": rec(1, 0, data(0, 1)) + request(0, ASSOCIATE) + request(0, INSTALL) +
    request(0, ACTIVATE) + rec(2, 0, data(0, 3)),
    "group_transmitter": rec(1, 3, data(3, 4)) + rec(2 | 0x20, 3, data(3, 5)) + rec(0, 3, data(3, 6)),
    "protected": rec(2, 2, data(2, 7)) + rec(2, 2, data(2, 8, ethertype=0x888e)) + rec(2, 1, data(1, 9)),
    "associated_unauthorised": rec(1, 1, data(1, 10)) + rec(1, 1, data(1, 11, ethertype=0x888e)) +
    request(1, INSTALL) + request(1, ACTIVATE) + rec(2, 1, data(1, 12)),
    "reorder_fragments": rec(2, 2, data(2, 0, tid=6)) + rec(2, 2, data(2, 1, frag=3, tid=6)) +
    rec(2, 2, data(2, 1, frag=0, more=True, tid=6, body=whole[:60])) + rec(2, 2, data(2, 1, frag=1, tid=6, body=whole[60:])) +
    rec(2, 2, data(2, 1025, tid=6)) + rec(4, 0, b"\x10"),
    "null_frames": rec(1, 0, data(0, 0, subtype=4)) + rec(1, 1, data(1, 0, subtype=12)) + rec(1, 3, data(3, 0, subtype=4)),
    "disassociate": rec(2, 2, data(2, 13)) + request(2, DISASSOCIATE) + rec(2, 2, data(2, 14)) + request(2, ASSOCIATE) +
    rec(2, 2, data(2, 15)) + request(2, REMOVE) + request(3, GROUP_KEY),
    # Frames of anyone in range with the keyed station's address and a later
    # sequence number, unprotected and under the group key, on its TID and a
    # fresh one, between its own frames.
    "foreign_ahead": rec(2, 2, data(2, 100)) + rec(1, 2, data(2, 2100)) + rec(2, 2, data(2, 101)) +
    rec(2 | 0x20, 2, data(2, 1500)) + rec(2, 2, data(2, 102)) + rec(2 | 0x20, 2, data(2, 9, tid=5)) +
    rec(1, 2, data(2, 20, tid=5)) + rec(2, 2, data(2, 103)) + rec(4, 0, b"\x20") + rec(2, 2, data(2, 104)),
}
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for i, (name, body) in enumerate(sorted(scripts.items())):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([i & 7 | 1]) + body)
    with open(os.path.join(out, name + "_open"), "wb") as f:
        f.write(bytes([i & 6]) + body)
