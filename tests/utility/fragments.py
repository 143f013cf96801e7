#!/usr/bin/python3
"""Send one set of IPv4 or IPv6 fragments, built with scapy, as Ethernet frames.

usage: fragments.py CASE IFACE SRC_MAC DST_MAC SRC4 DST4 SRC6 DST6 ID

IPv4 cases carry a GRE datagram (protocol 47), IPv6 cases a VXLAN/UDP
datagram to port 4789; every whole datagram is 2400 bytes of IP payload
(the IPv6 "tiny" case 8 more for its Destination Options header). Frames
go out with sendp, so every header field stays as built here.
"""
import sys

from scapy.all import Ether, IP, IPv6, IPv6ExtHdrFragment, Raw, UDP, sendp, conf

conf.verb = 0

SIZE = 2400


def body(n, seed):
    return bytes((seed + i * 7) & 0xff for i in range(n))


def v4_frames(case, src, dst, ident):
    upper = bytes([0, 0, 0x65, 0x58]) + body(SIZE - 4, 1)

    def frag(offset, size, more, length=None):
        ip = IP(src=src, dst=dst, id=ident, proto=47, frag=offset // 8, flags="MF" if more else 0)
        if length is not None:
            ip.len = length
        return ip / Raw(upper[offset:offset + size])

    if case == "good4":
        return [frag(0, 1200, True), frag(1200, 1200, False)]
    if case == "overlap4":
        # The second fragment starts 8 bytes inside the first one.
        return [frag(0, 1200, True), frag(1192, 1208, False)]
    if case == "badlen4":
        # A non-final fragment of 1197 bytes, not a multiple of 8.
        return [frag(0, 1197, True), frag(1200, 1200, False)]
    if case == "truncated4":
        # The total length claims 200 bytes more than the frame holds.
        return [frag(0, 1200, True, length=20 + 1400), frag(1200, 1200, False)]
    if case == "toobig4":
        # The last fragment ends at 65544.
        return [frag(0, 1200, True), IP(src=src, dst=dst, id=ident, proto=47, frag=65528 // 8) / Raw(body(16, 3))]
    if case == "tiny4":
        return [frag(0, 8, True), frag(8, 1192, True), frag(1200, 1200, False)]
    if case == "dup4":
        return [frag(0, 1200, True), frag(0, 1200, True), frag(1200, 1200, False)]
    return None


def v6_frames(case, src, dst, ident):
    udp = bytes(IPv6(src=src, dst=dst) / UDP(sport=4789, dport=4789) / Raw(body(SIZE - 8, 2)))[40:]

    def frag(upper, nh, offset, size, more, plen=None):
        ip = IPv6(src=src, dst=dst)
        if plen is not None:
            ip.plen = plen
        return ip / IPv6ExtHdrFragment(nh=nh, offset=offset // 8, m=1 if more else 0, id=ident) / Raw(
            upper[offset:offset + size])

    if case == "good6":
        return [frag(udp, 17, 0, 1200, True), frag(udp, 17, 1200, 1200, False)]
    if case == "overlap6":
        return [frag(udp, 17, 0, 1200, True), frag(udp, 17, 1192, 1208, False)]
    if case == "badlen6":
        return [frag(udp, 17, 0, 1197, True), frag(udp, 17, 1200, 1200, False)]
    if case == "truncated6":
        # The payload length claims 200 bytes more than the frame holds.
        return [frag(udp, 17, 0, 1200, True, plen=8 + 1400), frag(udp, 17, 1200, 1200, False)]
    if case == "toobig6":
        return [frag(udp, 17, 0, 1200, True),
                IPv6(src=src, dst=dst) / IPv6ExtHdrFragment(nh=17, offset=65528 // 8, m=0, id=ident) / Raw(body(16, 3))]
    if case == "tiny6":
        # The first fragment ends inside the header chain: a Destination
        # Options header whose next header (UDP) is in the second fragment.
        upper = bytes([17, 0, 1, 4, 0, 0, 0, 0]) + udp
        return [frag(upper, 60, 0, 8, True), frag(upper, 60, 8, 1192, True), frag(upper, 60, 1200, 1208, False)]
    if case == "dup6":
        return [frag(udp, 17, 0, 1200, True), frag(udp, 17, 0, 1200, True), frag(udp, 17, 1200, 1200, False)]
    return None


def main():
    case, iface, smac, dmac, src4, dst4, src6, dst6, ident = sys.argv[1:10]
    ident = int(ident)
    frames = v4_frames(case, src4, dst4, ident) if case.endswith("4") else v6_frames(case, src6, dst6, ident)
    if frames is None:
        print("unknown case " + case, file=sys.stderr)
        return 2
    sendp([Ether(src=smac, dst=dmac) / f for f in frames], iface=iface)
    return 0


if __name__ == "__main__":
    sys.exit(main())
