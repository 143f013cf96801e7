#!/usr/bin/python3
# Builds a station's 802.11 frames with scapy as an independent reference
# for the high-MAC receive chain. Usage: hmac_frames.py BSSID STA HOST
# Prints one line per frame: case name, the number of MSDUs the chain is
# to have delivered after this frame, the milliseconds to wait before the
# frame, and the frame in hexadecimal.
import struct
import sys

from scapy.all import Dot11, Dot11QoS, LLC, SNAP, Raw, raw

bssid, sta, host = sys.argv[1], sys.argv[2], sys.argv[3]


def data(seq, frag=0, tid=0, qos=True, retry=False, more=False, amsdu=False, body=b""):
    fc = 0x01 | (0x08 if retry else 0) | (0x04 if more else 0)
    hdr = Dot11(type=2, subtype=8 if qos else 0, FCfield=fc, addr1=bssid, addr2=sta, addr3=host, SC=(seq << 4) | frag)
    if qos:
        hdr = hdr / Dot11QoS(TID=tid, A_MSDU_Present=1 if amsdu else 0)
    return raw(hdr / Raw(body))


def msdu(payload, type=0x88b5):
    return raw(LLC(dsap=0xaa, ssap=0xaa, ctrl=3) / SNAP(OUI=0, code=type) / Raw(payload))


def mac(text):
    return bytes(int(x, 16) for x in text.split(":"))


def subframe(da, sa, body):
    s = mac(da) + mac(sa) + struct.pack(">H", len(body)) + body
    return s + b"\0" * ((4 - len(s) % 4) % 4)


def addba(tid, size):
    params = (size << 6) | (tid << 2) | 1
    hdr = Dot11(type=0, subtype=13, addr1=bssid, addr2=sta, addr3=bssid)
    return raw(hdr / Raw(bytes([3, 0, 1]) + struct.pack("<HHH", params, 0, 0)))


cases = []
# Sequence numbers wrap at 4096.
cases += [("wrap", 1, 0, data(4095, body=msdu(b"a" * 30))), ("wrap", 2, 0, data(0, body=msdu(b"b" * 30)))]
# A hole filled late releases the held frames in order.
cases += [("reorder", 1, 0, data(1, tid=1, body=msdu(b"1" * 20))), ("reorder", 1, 0, data(3, tid=1, body=msdu(b"3" * 20))),
          ("reorder", 3, 0, data(2, tid=1, body=msdu(b"2" * 20)))]
# A hole never filled is given up after 100 ms.
cases += [("give-up", 1, 0, data(1, tid=2, body=msdu(b"x" * 20))), ("give-up", 1, 0, data(3, tid=2, body=msdu(b"y" * 20))),
          ("give-up", 2, 110, None)]
# Retransmissions without QoS Control.
cases += [("retry", 1, 0, data(9, qos=False, body=msdu(b"r" * 20))),
          ("retry", 1, 0, data(9, qos=False, retry=True, body=msdu(b"r" * 20)))]
# Two fragments of one MSDU.
whole = msdu(b"f" * 300)
cases += [("fragments", 0, 0, data(20, 0, tid=3, more=True, body=whole[:150])),
          ("fragments", 1, 0, data(20, 1, tid=3, body=whole[150:]))]
# An A-MSDU of two subframes; one whose first subframe starts as an RFC
# 1042 header (dropped without SPP A-MSDUs).
cases += [("amsdu", 2, 0, data(30, tid=4, amsdu=True, body=subframe(host, sta, msdu(b"s" * 40)) + subframe(host, sta, msdu(b"t" * 41))))]
cases += [("amsdu-rfc1042-first", 0, 0, data(31, tid=4, amsdu=True, body=subframe("aa:aa:03:00:00:00", sta, msdu(b"u" * 40))))]
# An ADDBA Request narrows TID 5's window to 4: the fifth held frame gives up the gap.
cases += [("addba", 0, 0, addba(5, 4)), ("addba", 1, 0, data(1, tid=5, body=msdu(b"0" * 10)))]
for n in range(3, 7):
    cases += [("addba", 1 if n < 7 else 0, 0, data(n, tid=5, body=msdu(bytes([n]) * 10)))]
cases += [("addba", 6, 0, data(7, tid=5, body=msdu(b"7" * 10)))]
# A stray fragment 1.3 stays held while MSDU 1 completes from fragments 0
# and 1; frame 1025.0 shares its reorder slot and is released when the gap
# before it is given up.
whole = msdu(b"m" * 200)
cases += [("stale-fragment", 1, 0, data(0, tid=6, body=msdu(b"0" * 20))),
          ("stale-fragment", 1, 0, data(1, 3, tid=6, body=b"z" * 20)),
          ("stale-fragment", 1, 0, data(1, 0, tid=6, more=True, body=whole[:100])),
          ("stale-fragment", 2, 0, data(1, 1, tid=6, body=whole[100:])),
          ("stale-fragment", 2, 0, data(1025, tid=6, body=msdu(b"k" * 20))),
          ("stale-fragment", 3, 110, None)]

for name, delivered, wait, frame in cases:
    print(name, delivered, wait, frame.hex() if frame else "-")
