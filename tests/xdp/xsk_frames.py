#!/usr/bin/python3
# Frames for the xsk_receive table, built with scapy from the standards:
# one line "name hex" each. Argument: the interface's MAC address.
import sys
from scapy.all import Ether, IP, IPv6, UDP, ARP, Raw, IPOption_RR, ICMPv6EchoRequest
from scapy.layers.inet6 import IPv6ExtHdrHopByHop, IPv6ExtHdrFragment

mac = sys.argv[1]
peer = "02:00:00:00:00:02"
v4 = dict(src="10.7.0.2", dst="10.7.0.1")
v6 = dict(src="fd00::2", dst="fd00::1")
pay = Raw(b"x" * 32)

frames = {
    "v4_udp": Ether(dst=mac, src=peer) / IP(**v4) / UDP(sport=1234, dport=4789) / pay,
    "v4_udp_other_port": Ether(dst=mac, src=peer) / IP(**v4) / UDP(sport=1234, dport=4790) / pay,
    "v4_options": Ether(dst=mac, src=peer) / IP(options=[IPOption_RR()], **v4) / UDP(sport=1234, dport=4789) / pay,
    "v4_first_fragment": Ether(dst=mac, src=peer) / IP(flags="MF", frag=0, proto=17, **v4) / Raw(bytes(UDP(sport=1234, dport=4789, len=200)) + b"y" * 40),
    "v4_later_fragment": Ether(dst=mac, src=peer) / IP(frag=6, proto=17, **v4) / Raw(b"z" * 40),
    "v4_gre": Ether(dst=mac, src=peer) / IP(proto=47, **v4) / Raw(b"\x00\x00\x65\x58" + b"g" * 40),
    "v4_cut_header": Ether(dst=mac, src=peer, type=0x0800) / Raw(b"\x45\x00\x00\x30" + b"\x00" * 6),
    "v4_bad_udp_length": Ether(dst=mac, src=peer) / IP(**v4) / UDP(sport=1234, dport=4789, len=4) / pay,
    "v6_udp": Ether(dst=mac, src=peer) / IPv6(**v6) / UDP(sport=1234, dport=4789) / pay,
    "v6_hbh_udp": Ether(dst=mac, src=peer) / IPv6(**v6) / IPv6ExtHdrHopByHop() / UDP(sport=1234, dport=4789) / pay,
    "v6_hbh_fragment_udp": Ether(dst=mac, src=peer) / IPv6(**v6) / IPv6ExtHdrHopByHop() / IPv6ExtHdrFragment(m=1, id=7) / UDP(sport=1234, dport=4789) / pay,
    "v6_cut_hbh": Ether(dst=mac, src=peer) / IPv6(nh=0, plen=8, **v6) / Raw(b"\x06\x01" + b"\x00" * 6),
    "v6_cut_fragment": Ether(dst=mac, src=peer) / IPv6(nh=44, plen=4, **v6) / Raw(b"\x11\x00\x00\x01"),
    "arp_to_us": Ether(dst=mac, src=peer) / ARP(pdst="10.7.0.1"),
    "other_unicast": Ether(dst="02:00:00:00:00:99", src=peer) / IP(**v4) / UDP(sport=1234, dport=4789) / pay,
    "all_nodes": Ether(dst="33:33:00:00:00:01", src=peer) / IPv6(src="fe80::2", dst="ff02::1") / ICMPv6EchoRequest(),
    "other_multicast": Ether(dst="33:33:00:00:00:02", src=peer) / IPv6(src="fe80::2", dst="ff02::2") / ICMPv6EchoRequest(),
    "broadcast": Ether(dst="ff:ff:ff:ff:ff:ff", src=peer) / ARP(pdst="10.7.0.1"),
}
for name, frame in frames.items():
    print(name, bytes(frame).hex())
