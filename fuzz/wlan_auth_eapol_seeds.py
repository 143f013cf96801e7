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
# The BSS of `proto wpa rsn cipher ccmp tkip` (byte 0 bit 2, the station's
# profile in bits 3-4): its stations' elements, and stations that associate
# again mid-handshake with another pairwise suite or the other element
# (op 6: bit 0 of its byte a Reassociation Request, bits 1-2 the profile).
MIXED = {
    0: bytes.fromhex("30140100000fac020100000fac040100000fac020000"),
    1: bytes.fromhex("30140100000fac020100000fac020100000fac020000"),
    2: bytes.fromhex("dd160050f20101000050f20201000050f20401000050f202"),
    3: bytes.fromhex("dd160050f20101000050f20201000050f20201000050f202"),
}


def mixed_handshake(profile):
    m2 = key(PAIRWISE | MIC, bytes(range(1, 33)), MIXED[profile])
    m4 = key(PAIRWISE | MIC | (0 if profile >= 2 else SECURE))
    script = rec(1, m2) + rec(1, m4)
    if profile >= 2:
        script += rec(1, key(MIC | SECURE))
    return script


for p in range(4):
    seeds["mixed_%d" % p] = bytes([4 | p << 3]) + mixed_handshake(p)
for first, then, reassoc in ((0, 1, 0), (0, 2, 1), (1, 0, 0), (2, 0, 1), (3, 1, 0)):
    # After 1/4, after 3/4 and when done, each followed by the new handshake.
    base = bytes([4 | first << 3])
    op6 = rec(6, bytes([then << 1 | reassoc]))
    seeds["recipher_after_1_%d%d" % (first, then)] = base + op6 + mixed_handshake(then)
    seeds["recipher_after_3_%d%d" % (first, then)] = base + rec(1, key(PAIRWISE | MIC, bytes(range(1, 33)),
                                                                        MIXED[first])) + op6 + mixed_handshake(then)
    seeds["recipher_done_%d%d" % (first, then)] = base + mixed_handshake(first) + op6 + mixed_handshake(then)
seeds["recipher_in_rekey"] = bytes([4 | 2 << 3]) + rec(1, key(PAIRWISE | MIC, bytes(range(1, 33)), MIXED[2])) + \
    rec(1, key(PAIRWISE | MIC)) + op6 + mixed_handshake(0) + rec(3) + rec(6, bytes([2])) + mixed_handshake(1)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
