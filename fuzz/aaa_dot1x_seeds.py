#!/usr/bin/python3
# Seeds of the aaa_dot1x fuzz target: run with the corpus directory as
# argument.
import os
import struct
import sys

out = sys.argv[1]


def rec(op, body, station=0):
    return bytes([op | station << 2, len(body)]) + body


def eapol(kind, body=b"", pad=0, station=0):
    frame = bytes([2, kind]) + struct.pack(">H", len(body)) + body
    return rec(0, frame + bytes(max(0, pad - len(frame))), station)


def eap(code, ident, kind=None, data=b""):
    body = b"" if kind is None else bytes([kind]) + data
    return bytes([code, ident]) + struct.pack(">H", 4 + len(body)) + body


def attr(kind, value):
    return bytes([kind, len(value) + 2]) + value


def answer(pick, attrs, station=0):
    return rec(1, bytes([pick]) + attrs, station)


def tick(seconds, station=0):
    return rec(2, bytes([seconds]), station)


CHALLENGE, ACCEPT, REJECT, NO_MAC = 0, 1, 2, 3
START, LOGOFF, KEY = 1, 2, 3
# Answers with the identifier of the port's current request (op bit 4).
SEES = 0x10
identity = rec(SEES, bytes([2, 0]) + struct.pack(">H", 10) + eap(2, 0, 1, b"alice") + bytes(32))
md5 = eap(1, 1, 4, bytes([16]) + bytes(range(16)))
scripts = {
    "challenge_accept": eapol(START) + identity + answer(CHALLENGE, attr(79, md5) + attr(24, b"st-1")) +
    eapol(0, eap(2, 1, 4, bytes([16]) + bytes(16))) + answer(ACCEPT, attr(79, eap(3, 1))) + eapol(LOGOFF),
    "reject_held": eapol(START) + identity + answer(REJECT, attr(79, eap(4, 0))) + tick(3) + tick(3),
    "forged": eapol(START) + identity + answer(NO_MAC, attr(79, md5)) + answer(CHALLENGE, attr(79, md5[:3])),
    "retransmit": eapol(START) + tick(1) + tick(1) + tick(1) + tick(1) + tick(1) + tick(1) + tick(7),
    "refused": eapol(START) + rec(0, b"\x02\x00\x00") + rec(0, b"\x02\x00\x00\x20") + eapol(KEY, bytes(95)) +
    eapol(4, b"\x01") + eapol(9) + eapol(0, b"\x02\x00\x00\x04") + eapol(0, eap(2, 9, 1, b"x")),
    # Authorized with Session-Timeout 2 and Termination-Action RADIUS-Request
    # (State to echo), the timeout expires and the station is asked again;
    # a Disconnect-Request during the next exchange, then one for the
    # authorized port.
    "reauth_disconnect": eapol(START) + identity + answer(CHALLENGE, attr(79, md5) + attr(24, b"st-1")) +
    eapol(0, eap(2, 1, 4, bytes([16]) + bytes(16))) +
    answer(ACCEPT, attr(79, eap(3, 1)) + attr(27, struct.pack(">I", 2)) + attr(29, struct.pack(">I", 1)) +
           attr(24, b"again")) +
    rec(3, b"\x02") + identity + rec(3, b"\x01") + identity + answer(ACCEPT, attr(79, eap(3, 0))) +
    rec(3, b"\x01"),
    "two_stations": eapol(START) + eapol(START, station=1) + identity +
    rec(SEES | 1 << 2, bytes([2, 0]) + struct.pack(">H", 205) + eap(2, 0, 1, b"b" * 200)) + rec(3, b"") +
    tick(2, station=1),
    # Authorized with a Session-Timeout; a CoA-Request Authorize-Only asks
    # the station again, which answers and is accepted; a second CoA, and
    # the station answers blindly (identifier 0) and then not at all.
    "coa_reauth": eapol(START) + identity + answer(ACCEPT, attr(79, eap(3, 0)) + attr(27, struct.pack(">I", 30))) +
    rec(3, b"\x03") + identity + answer(ACCEPT, attr(79, eap(3, 0)) + attr(27, struct.pack(">I", 30))) +
    rec(3, b"\x03") + eapol(0, eap(2, 0, 1, b"alice"), pad=46) + tick(7) + tick(7) + tick(7),
}
for name, script in scripts.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(script)
