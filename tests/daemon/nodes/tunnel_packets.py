#!/usr/bin/python3
# Builds Geneve and GRE datagrams, good and bad, with scapy as an
# independent reference for the tunnel nodes' receive checks.
# Usage: tunnel_packets.py geneve|gre SRC DST VNI CLIENT_MAC
# Prints one line per case: name, expected verdict ("pass" or the drop
# reason), and the IPv4 datagram in hexadecimal.
import sys

from scapy.all import Ether, IP, UDP, Raw, raw
from scapy.contrib.geneve import GENEVE, GeneveOptions
from scapy.layers.l2 import GRE

kind, src, dst, vni, client = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]

inner = Ether(src=client, dst="02:00:00:00:bb:01") / IP(src="192.0.2.7", dst="192.0.2.8") / UDP(sport=7, dport=9) / Raw(b"pvtun-inner")
short = Raw(b"\x02\x00\x00\x00\xbb\x01" + b"\x00" * 4)


def outer_udp(payload, **udp):
    return IP(src=src, dst=dst, id=1) / UDP(sport=40000, dport=6081, **udp) / payload


def outer_gre(payload):
    return IP(src=src, dst=dst, id=1, proto=47) / payload


cases = []
if kind == "geneve":
    option = GeneveOptions(classid=0x0102, type=0x03, length=1, data=b"\xa1\xa2\xa3\xa4")
    cases = [
        ("plain", "pass", outer_udp(GENEVE(vni=vni, proto=0x6558) / inner)),
        ("options", "pass", outer_udp(GENEVE(vni=vni, proto=0x6558, optionlen=2, options=[option]) / inner)),
        ("critical-without-options", "pass", outer_udp(GENEVE(vni=vni, proto=0x6558, critical=1) / inner)),
        ("zero-udp-checksum", "pass", outer_udp(GENEVE(vni=vni, proto=0x6558) / inner, chksum=0)),
        ("critical-options", "header", outer_udp(GENEVE(vni=vni, proto=0x6558, critical=1, optionlen=2, options=[option]) / inner)),
        ("oam", "header", outer_udp(GENEVE(vni=vni, proto=0x6558, oam=1) / inner)),
        ("version-1", "header", outer_udp(GENEVE(version=1, vni=vni, proto=0x6558) / inner)),
        ("other-vni", "vni", outer_udp(GENEVE(vni=vni + 1, proto=0x6558) / inner)),
        ("ipv4-payload", "vni", outer_udp(GENEVE(vni=vni, proto=0x0800) / inner[IP])),
        ("short-inner", "short", outer_udp(GENEVE(vni=vni, proto=0x6558) / short)),
        ("bad-udp-checksum", "checksum", None),
    ]
    good = IP(raw(outer_udp(GENEVE(vni=vni, proto=0x6558) / inner)))
    good[UDP].chksum ^= 0x5a5a
    del good[IP].chksum
    cases[-1] = ("bad-udp-checksum", "checksum", good)
elif kind == "gre":
    bad = GRE(raw(GRE(chksum_present=1, proto=0x6558) / inner))
    bad.chksum ^= 0x1111
    cases = [
        ("plain", "pass", outer_gre(GRE(proto=0x6558) / inner)),
        ("checksum", "pass", outer_gre(GRE(chksum_present=1, proto=0x6558) / inner)),
        ("bad-checksum", "checksum", outer_gre(bad)),
        ("key", "header", outer_gre(GRE(key_present=1, key=0x1234, proto=0x6558) / inner)),
        ("sequence", "header", outer_gre(GRE(seqnum_present=1, sequence_number=9, proto=0x6558) / inner)),
        ("checksum-and-key", "header", outer_gre(GRE(chksum_present=1, key_present=1, key=7, proto=0x6558) / inner)),
        ("version-1", "header", outer_gre(GRE(version=1, proto=0x6558) / inner)),
        ("ipv4-payload", "vni", outer_gre(GRE(proto=0x0800) / inner[IP])),
        ("short-inner", "short", outer_gre(GRE(proto=0x6558) / short)),
    ]
else:
    sys.exit("unknown kind " + kind)

for name, verdict, packet in cases:
    print(name, verdict, raw(packet).hex())
