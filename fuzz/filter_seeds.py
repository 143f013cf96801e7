#!/usr/bin/python3
"""Write the seed corpora of the firewall fuzz targets into
fuzz/corpus/filter_<name>/: IPv4 and IPv6 packets of every kind the engine
looks into (built with scapy), the DNS messages, HTTP requests and TLS
ClientHellos of the name corpus of the tests, the requests and segments of
the portal target and the access lists and frames of the MAC firewall
target.

usage: filter_seeds.py [REPO]
"""
import hashlib
import os
import struct
import subprocess
import sys

from scapy.all import (IP, IPv6, TCP, UDP, ICMP, DNS, DNSQR, Raw, IPOption_RR, IPOption_SSRR, IPv6ExtHdrHopByHop,
                       IPv6ExtHdrDestOpt, IPv6ExtHdrRouting, IPv6ExtHdrFragment, ICMPv6DestUnreach, ICMPv6ND_NS,
                       ICMPv6EchoRequest, fragment, fragment6, conf)

conf.verb = 0
repo = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def save(name, data):
    d = os.path.join(repo, 'fuzz', 'corpus', 'filter_' + name)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, hashlib.sha1(data).hexdigest()[:16]), 'wb') as f:
        f.write(data)


C, S = '10.0.0.5', '203.0.113.7'
quote = bytes(IP(src='198.51.100.7', dst=S) / UDP(sport=1024, dport=53) / Raw(b'q' * 12))
v4 = [
    IP(src=C, dst=S) / TCP(sport=40000, dport=80, flags='S', options=[('MSS', 1460), ('NOP', None), ('WScale', 7)]),
    IP(src=C, dst='203.0.113.10') / TCP(sport=40001, dport=80, flags='PA') / Raw(b'GET / HTTP/1.1\r\nHost: a.blocked.test\r\n\r\n'),
    IP(src=C, dst=S) / UDP(sport=5000, dport=53) / DNS(qd=DNSQR(qname='x.blocked.test', qtype=28)),
    IP(src=S, dst='198.51.100.7') / ICMP(type=3, code=3) / Raw(quote),
    IP(src=C, dst=S, options=[IPOption_RR()]) / ICMP(type=8),
    IP(src=C, dst=S, options=[IPOption_SSRR(routers=['1.2.3.4'])]) / TCP(),
    IP(src=C, dst=S, proto=47) / Raw(b'\x00\x00\x65\x58'),
] + fragment(IP(src=C, dst=S, id=9) / UDP(sport=5000, dport=53) / Raw(b'f' * 60), fragsize=24)
v6 = [
    IPv6(src='fd00::5', dst='2001:db8:ff::7') / TCP(sport=40000, dport=443, flags='S'),
    IPv6(src='fd01:203:405:1::1234', dst='2001:db8:ff::7') / IPv6ExtHdrHopByHop() / IPv6ExtHdrDestOpt() / UDP(),
    IPv6(src='2001:db8:ff::7', dst='2001:db8:1:d550::1234') / ICMPv6DestUnreach() /
    IPv6(src='2001:db8:1:d550::1234', dst='2001:db8:ff::7') / UDP(sport=5, dport=6),
    IPv6(src='fe80::1', dst='ff02::1:ff00:1') / ICMPv6ND_NS(tgt='2001:db8::1'),
    IPv6(src='fd00::5', dst='2001:db8:53::1') / IPv6ExtHdrRouting() / UDP(dport=53) / DNS(),
    IPv6(src='fd00::5', dst='2001:db8:ff::7') / ICMPv6EchoRequest(data=b'ping'),
] + fragment6(IPv6(src='fd00::5', dst='2001:db8:ff::7') / IPv6ExtHdrFragment(id=5) / UDP() / Raw(b'g' * 200), 100)
for p in v4:
    save('ip4', bytes(p))
for p in v6:
    save('ip6', bytes(p))

# The payloads of the name corpus.
lines = subprocess.run(['/usr/bin/python3', os.path.join(repo, 'tests', 'filter', 'names_corpus.py')],
                       capture_output=True, text=True, check=True).stdout.split()
for kind, packet in zip(lines[0::2], lines[1::2]):
    raw = bytes.fromhex(packet)
    p = IP(raw) if raw[0] >> 4 == 4 else IPv6(raw)
    save('ip4' if raw[0] >> 4 == 4 else 'ip6', raw)
    if UDP in p:
        payload = bytes(p[UDP].payload)
    else:
        payload = bytes(p[TCP].payload)
        if kind == 'dns':
            payload = payload[2:]
    save(kind, payload)

# Portal: request texts (even first byte, then the capacity) and segments
# (odd first byte; bit 1 repairs the checksums, bit 2 a portal URL with '?').
for text, cap in [(b'GET /a?b=c HTTP/1.1\r\nHost: h\r\n\r\n', 512), (b'GET /p HTTP/1.0\r\n\r\n', 40),
                  (b'GET http://x.test/y HTTP/1.1\r\n', 64), (b'GET /p HTTP/1.1\r\nHost:\r\n  c.test\r\nCookie: s\r\n', 200),
                  (b'POST / HTTP/1.1\r\n', 64), (b'GET * HTTP/1.5\r\nAuthorization: x\r\n', 100)]:
    save('portal', b'\x00' + struct.pack('!H', cap) + text)
get = b'GET /a?b=c HTTP/1.1\r\nHost: h\r\n\r\n'
for p, flag in [(IP(src=C, dst='198.51.100.7') / TCP(sport=40000, dport=80, flags='S', seq=1) / Raw(get), 0x03),
                (IP(src=C, dst='198.51.100.7') / TCP(sport=40000, dport=80, flags='S', seq=1), 0x07),
                (IP(src=C, dst='198.51.100.7') / TCP(sport=40000, dport=80, flags='FA', seq=1, ack=2), 0x03),
                (IP(src=C, dst='198.51.100.7', flags='MF') / TCP(sport=40000, dport=80, flags='S'), 0x01),
                (IPv6(src='fd00::5', dst='2001:db8::7') / TCP(sport=40000, dport=80, flags='S') /
                 Raw(b'GET /v6 HTTP/1.0\r\n\r\n'), 0x01),
                (IPv6(src='fd00::5', dst='2001:db8::7') / TCP(sport=40000, dport=8080, flags='SA') / Raw(get), 0x05)]:
    save('portal', bytes([flag]) + bytes(p))


# MAC firewall: a byte of default verdict and record count, the 80-byte
# records, then steps (operation, length, bytes).
def acl(head, ethertype=0, src_ip=b'\0' * 4, dst_ip=b'\0' * 4, src_set=0, dst_set=0, tests=(0, 0), ops=0, rewrite=0,
        new_dst=b'\0' * 6):
    r = struct.pack('!BBH', head, rewrite, ethertype) + b'\0' * 24 + src_ip + dst_ip + struct.pack('!II', src_set, dst_set)
    return r + bytes(tests) + struct.pack('!H', ops) + b'\0' * 6 + new_dst + b'\0' * 20


def arp(op, sha, spa, tha, tpa, dst=b'\xff' * 6):
    return dst + sha + b'\x08\x06' + struct.pack('!HHBBH', 1, 0x0800, 6, 4, op) + sha + spa + tha + tpa


def step(op, data):
    return bytes([op, len(data)]) + data


sta, gw = bytes.fromhex('02000000000a'), bytes.fromhex('02000000000b')
frame = gw + sta + b'\x08\x00' + b'\x45' + b'\0' * 45
records = [acl(0x40, dst_ip=bytes([10, 0, 0, 1])), acl(0x20, tests=(0x01, 0), ops=0x0006),
           acl(0x80, rewrite=1, new_dst=sta), acl(0xe0, src_ip=bytes([10, 0, 0, 10]), src_set=3)]
save('macfw', bytes([0x40]) + b''.join(records) + step(0, frame) +
     step(1, arp(2, gw, bytes([10, 0, 0, 1]), sta, bytes([10, 0, 0, 10]), sta)) + step(2, b'\x03' + sta) +
     step(0, frame) + step(0x7c, frame) + step(3, b'\x03' + sta))
save('macfw', bytes([0x11]) + acl(0x40, dst_set=0x7fffffff) + step(0, frame))
save('macfw', bytes([0x21]) + acl(0x00, ethertype=0x0800) + acl(0x40) + step(0, b'\x01' * 13) +
     step(0, arp(1, sta, bytes([10, 0, 0, 10]), b'\0' * 6, bytes([10, 0, 0, 1]))))
