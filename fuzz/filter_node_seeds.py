#!/usr/bin/python3
"""Write the seed corpus of the filter_node fuzz target into
fuzz/corpus/filter_node/: a TCP connection kept by state and its replies,
connections the rules deny from either side, source and destination
translations with their replies and an ICMP error quoting a translated
datagram, IPv6 through the translation, the portal's answers to a client
over IPv4 and IPv6, a MAC firewall that refuses and probes, MAC sets, time
passing, split frames, frames at the reject ports and user rules.

usage: filter_node_seeds.py [REPO]
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from seedlib import corpus_dir, csum  # noqa: E402

out = corpus_dir(sys.argv, 'filter_node')


CLIENT = bytes([2, 0, 0, 0, 0, 7])
GATEWAY = bytes([2, 0, 0, 0, 0, 9])
c4, s4 = bytes([10, 0, 0, 7]), bytes([203, 0, 113, 7])
dnat4, inside4 = bytes([203, 0, 113, 10]), bytes([10, 0, 0, 9])
snat4 = bytes([198, 51, 100, 1])
c6 = bytes.fromhex('fd000000000000000000000000000007')
s6 = bytes.fromhex('20010db8000200000000000000000009')
dns6, inside6 = bytes.fromhex('20010db8005300000000000000000001'), bytes.fromhex('fd000000000000000000000000000053')


def eth(t, p, back=False):
    return (CLIENT + GATEWAY if back else GATEWAY + CLIENT) + struct.pack('!H', t) + p


def pseudo(src, dst, proto, n):
    if len(src) == 4:
        return src + dst + struct.pack('!BBH', 0, proto, n)
    return src + dst + struct.pack('!IxxxB', n, proto)


def ip4(proto, pl, src=c4, dst=s4, frag=0x4000):
    h = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(pl), 1, frag, 64, proto, 0, src, dst)
    return h[:10] + struct.pack('!H', csum(h)) + h[12:] + pl


def ip6(nh, pl, src=c6, dst=s6):
    return struct.pack('!IHBB', 0x60000000, len(pl), nh, 64) + src + dst + pl


def tcp(flags, sport, dport, src, dst, seq=1000, ack=0, data=b'', mss=True):
    opt = struct.pack('!BBH', 2, 4, 1460) if mss and flags & 2 else b''
    t = struct.pack('!HHIIBBHHH', sport, dport, seq, ack, (5 + len(opt) // 4) << 4, flags, 0xffff, 0, 0) + opt + data
    return t[:16] + struct.pack('!H', csum(pseudo(src, dst, 6, len(t)) + t)) + t[18:]


def udp(sport, dport, src, dst, data):
    u = struct.pack('!HHHH', sport, dport, 8 + len(data), 0) + data
    return u[:6] + struct.pack('!H', csum(pseudo(src, dst, 17, len(u)) + u) or 0xffff) + u[8:]


def icmp(t, code, body):
    m = struct.pack('!BBHI', t, code, 0, 0) + body
    return m[:2] + struct.pack('!H', csum(m)) + m[4:]


# Kind byte: record type, flow B (bit 3), port (bits 4-5), split (bits 6-7).
# Repaired frames have their lengths and checksums made right, answers to
# the portal also the acknowledgement of its last SYN-ACK.
def frame(b, flow_b=False, port=0, split=0, repair=False, answer=False):
    return (6 if answer else 1 if repair else 0) | (8 if flow_b else 0) | port << 4 | split << 6, b


def rec(kind, body):
    return bytes([kind]) + struct.pack('!H', len(body)) + body


def records(items):
    return b''.join(rec(k, b) for k, b in items)


def client4(proto, pl, dst=s4):
    return eth(0x0800, ip4(proto, pl, c4, dst))


def server4(proto, pl, src=s4, dst=c4):
    return eth(0x0800, ip4(proto, pl, src, dst), True)


TIME = (2, struct.pack('!H', 1500))
LISTS = (5, bytes([3]))
seeds = {}

seeds['tcp_keep_state'] = bytes([0]) + records([
    frame(client4(6, tcp(0x02, 40000, 443, c4, s4))),
    frame(server4(6, tcp(0x12, 443, 40000, s4, c4, 5000, 1001)), True, 1),
    frame(client4(6, tcp(0x10, 40000, 443, c4, s4, 1001, 5001))),
    frame(client4(6, tcp(0x18, 40000, 443, c4, s4, 1001, 5001, b'hello')), split=1),
    frame(client4(6, tcp(0x18, 40000, 443, c4, s4, 1001, 5001, b'hello, in two buffers')), split=3),
    frame(server4(6, tcp(0x11, 443, 40000, s4, c4, 5001, 1006)), True, 1),
    frame(server4(6, tcp(0x02, 50000, 22, s4, c4)), True, 1),
    frame(client4(6, tcp(0x02, 40001, 25, c4, s4))),
    frame(client4(17, udp(40002, 6002, c4, s4, b'denied'))),
    LISTS,
    TIME,
    frame(server4(6, tcp(0x10, 443, 40000, s4, c4, 5002, 1006)), True, 1),
    (4, struct.pack('!I', 1) + CLIENT + bytes([0])),
])

seeds['nat_both_ways'] = bytes([0]) + records([
    frame(client4(17, udp(40010, 53, c4, s4, b'query'))),
    frame(server4(17, udp(53, 20000, s4, snat4, b'answer')), True, 1),
    frame(server4(1, icmp(3, 3, ip4(17, udp(20000, 53, snat4, s4, b'query'), snat4, s4)), s4, snat4), True, 1),
    frame(client4(6, tcp(0x02, 40011, 80, c4, dnat4), dnat4)),
    frame(server4(6, tcp(0x12, 8080, 40011, inside4, c4, 7000, 1001), inside4), True, 1),
    frame(client4(6, tcp(0x02, 700, 5050, c4, s4))),
    frame(eth(0x86dd, ip6(17, udp(40012, 53, c6, dns6, b'six')))),
    frame(eth(0x86dd, ip6(17, udp(5353, 40012, inside6, c6, b'back'), inside6, c6), True), True, 1),
    frame(client4(17, udp(40013, 9, c4, s4, b'x' * 40)), split=2),
    LISTS,
])

http = b'GET /a?b=c HTTP/1.1\r\nHost: www.example.test\r\nCookie: secret\r\n\r\n'
no_host = b"GET /a HTTP/1.0\r\nAuthorization: Basic c2VjcmV0\r\nCookie: secret\r\n\r\n"
seeds['portal_answers'] = bytes([0x20]) + records([
    frame(client4(6, tcp(0x02, 41000, 80, c4, s4)), True, 0),
    frame(client4(6, tcp(0x18, 41000, 80, c4, s4, 1001, 1, http)), True, 0, answer=True),
    frame(client4(6, tcp(0x18, 41000, 80, c4, s4, 1001, 1, http)), True, 0, repair=True),
    frame(client4(6, tcp(0x18, 41001, 80, c4, s4, 1001, 5, http)), True, 0),
    frame(client4(6, tcp(0x04, 41002, 80, c4, s4)), True, 0),
    frame(eth(0x86dd, ip6(6, tcp(0x02, 41003, 80, c6, s6))), True, 0),
    frame(eth(0x86dd, ip6(6, tcp(0x18, 41003, 80, c6, s6, 1001, 1, http))), True, 0, 2, answer=True),
    frame(eth(0x86dd, ip6(6, tcp(0x18, 41003, 80, c6, s6, 1001, 1, b'GET / HTTP/1.0\r\n\r\n'))), True, 0,
          answer=True),
    frame(eth(0x0800, ip4(6, tcp(0x02, 41004, 80, c4, s4), frag=0x2000)), True, 0),
    frame(client4(6, tcp(0x02, 41005, 443, c4, s4)), True, 0),
    frame(client4(6, tcp(0x02, 41008, 80, c4, s4)), True, 0),
    frame(client4(6, tcp(0x18, 41008, 80, c4, s4, 1001, 1, no_host)), True, 0, answer=True),
    frame(client4(6, tcp(0x02, 41009, 80, c4, s4)), True, 0),
    frame(client4(6, tcp(0x18, 41009, 80, c4, s4, 1001, 1, b'POST\r\nCookie: secret\r\n\r\n')), True, 0, answer=True),
    (3 | 8, b'http://portal.test/other'),
    frame(client4(6, tcp(0x18, 41006, 80, c4, s4, 1001, 1, b'GET')), True, 0, repair=True),
    (3 | 8, b''),
    frame(client4(6, tcp(0x02, 41007, 80, c4, s4)), True, 0),
])

acl = bytearray(80)
acl[0] = 1 << 6 | 0x20            # deny, frames in at port 1
acl[32:36] = c4                   # for the client, whose MAC is learned
acl_set = bytearray(80)
acl_set[0] = 1 << 6               # deny frames from a MAC set
acl_set[36:40] = struct.pack('!I', 3)
arp_reply = struct.pack('!HHBBH', 1, 0x0800, 6, 4, 2) + CLIENT + c4 + GATEWAY + bytes(4)
seeds['mac_firewall'] = bytes([0x08]) + struct.pack('!H', 80) + bytes(acl) + struct.pack('!H', 80) + \
    bytes(acl_set) + records([
        frame(server4(17, udp(53, 40020, s4, c4, b'to the client')), False, 1),
        frame(eth(0x0806, arp_reply), False, 0),
        TIME,
        frame(server4(17, udp(53, 40020, s4, c4, b'again')), False, 1),
        (4, struct.pack('!I', 3) + CLIENT + bytes([1])),
        frame(client4(17, udp(40021, 53, c4, s4, b'from the set'))),
        (4, struct.pack('!I', 3) + CLIENT + bytes([2])),
        frame(client4(17, udp(40021, 53, c4, s4, b'let through'))),
        LISTS,
        frame(eth(0x8100, b'\x00\x05\x08\x00' + ip4(17, udp(1, 2, c4, s4, b'tagged')))),
    ])

deny = bytearray(528)
deny[0], deny[1], deny[160], deny[180] = 0x10, 6, 2, 32
deny[164:168] = s4
seeds['user_rules_and_reject_ports'] = bytes([0x11]) + struct.pack('!H', 528) + bytes(deny) + records([
    frame(client4(6, tcp(0x02, 40030, 8000, c4, s4)), port=2),
    frame(server4(6, tcp(0x02, 8000, 40030, s4, c4)), True, 3),
    frame(server4(6, tcp(0x12, 443, 40031, s4, c4)), True, 1),
    frame(b'\x02\x00\x00\x00\x00\x07\x02'),
    frame(eth(0x0800, b'\x45' * 10)),
    frame(client4(6, tcp(0x02, 40032, 443, c4, s4)), split=3),
])

for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
