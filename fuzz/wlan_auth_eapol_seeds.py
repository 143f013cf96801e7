#!/usr/bin/python3
# Seeds of the wlan_auth_eapol fuzz target: handshakes that the sealed
# frames carry to their end, rekeys, requests, timers, MIC failures and
# departures. Run with the corpus directory as argument.
import os
import sys

out = sys.argv[1]
PAIRWISE, INSTALL, ACK, MIC, SECURE, ERROR, REQUEST = 0x8, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800
RSN_ELEMENTS = {
    0: bytes.fromhex("30140100000fac040100000fac040100000fac020000"),
    1: bytes.fromhex("30140100000fac040100000fac040100000fac060000"),
    2: bytes.fromhex("30140100000fac020100000fac020100000fac020000"),
    3: bytes.fromhex("dd160050f20101000050f20201000050f20201000050f202"),
}


def rec(op, body=b""):
    return bytes([op, len(body)]) + body


def key(info, nonce=b"", data=b"", below=0):
    """A template for a sealed frame: the fields the harness keeps."""
    f = bytearray(99)
    f[0] = below
    f[5:7] = info.to_bytes(2, "big")
    f[17:17 + len(nonce)] = nonce
    return bytes(f) + data


def handshake(profile):
    m2 = key(PAIRWISE | MIC, bytes(range(1, 33)), RSN_ELEMENTS[profile])
    m4 = key(PAIRWISE | MIC | (0 if profile == 3 else SECURE))
    script = rec(1, m2) + rec(1, m4)
    if profile == 3:
        script += rec(1, key(MIC | SECURE))  # group 2/2 right after 4/4
    return script


seeds = {}
for p in range(4):
    seeds["handshake_%d" % p] = bytes([p]) + handshake(p)
    seeds["rekey_%d" % p] = bytes([p]) + handshake(p) + rec(3) + rec(1, key(MIC | SECURE)) + rec(3) + rec(2, bytes(30))
seeds["requests"] = bytes([0]) + handshake(0) + rec(1, key(MIC | SECURE | REQUEST | PAIRWISE)) + \
    rec(1, key(MIC | SECURE | REQUEST)) + rec(1, key(MIC | SECURE | REQUEST | ERROR | PAIRWISE))
seeds["tkip_errors"] = bytes([2]) + handshake(2) + rec(1, key(MIC | SECURE | REQUEST | ERROR | PAIRWISE)) + \
    rec(4) + rec(2, bytes(200)) + rec(4) + rec(2, bytes(255)) * 6
seeds["retries"] = bytes([0]) + rec(2, bytes(25)) * 5 + handshake(0)
seeds["late_m2"] = bytes([0]) + rec(2, bytes(20)) + rec(1, key(PAIRWISE | MIC, bytes(32), RSN_ELEMENTS[0], 1)) + \
    rec(1, key(PAIRWISE | MIC, bytes(32), RSN_ELEMENTS[0], 2)) + rec(1, key(PAIRWISE | MIC | SECURE))
seeds["leave_in_rekey"] = bytes([0]) + handshake(0) + rec(3) + rec(5) + handshake(0) + rec(3) + \
    rec(1, key(MIC | SECURE))
seeds["raw"] = bytes([1]) + rec(0, bytes.fromhex("0203005f02") + bytes(94)) + rec(0, b"\x01\x01\x00\x00")
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
