#!/usr/bin/python3
"""Write the seed corpus of the policy_nodes fuzz target into
fuzz/corpus/policy_nodes/: frames for the PMTU node (too big with and
without DF, SYN segments with MSS options, IPv6, a short header, a deficit
report and time passing, a group client) and for the Breakout node (ARP,
a connection and its answers from both sides, resets, UDP, IPv6, split
frames, user rules that deny and translate).

usage: policy_nodes_seeds.py [REPO]
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from seedlib import corpus_dir, csum  # noqa: E402

out = corpus_dir(sys.argv, 'policy_nodes')


C = bytes([2, 0, 0, 0, 0, 7])
G = bytes([2, 0, 0, 0, 0xb, 1])
c4, s4 = bytes([10, 1, 0, 7]), bytes([192, 0, 2, 9])
c6 = bytes.fromhex('20010db8000100000000000000000007')
s6 = bytes.fromhex('20010db8000200000000000000000009')


def eth(t, p, back=False):
    return (C + G if back else G + C) + struct.pack('!H', t) + p


def ip4(proto, pl, df=True, src=c4, dst=s4):
    h = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(pl), 1, 0x4000 if df else 0, 64, proto, 0, src, dst)
    return h[:10] + struct.pack('!H', csum(h)) + h[12:] + pl


def ip6(nh, pl, src=c6, dst=s6):
    return struct.pack('!IHBB', 0x60000000, len(pl), nh, 64) + src + dst + pl


def tcp(flags, sport=40000, dport=80, mss=1460, src=c4, dst=s4):
    opt = struct.pack('!BBH', 2, 4, mss) + b'\x01\x01\x01\x00' if mss else b''
    t = struct.pack('!HHIIBBHHH', sport, dport, 1, 0, (5 + len(opt) // 4) << 4, flags, 0xffff, 0, 0) + opt
    if len(src) == 4:
        ph = src + dst + struct.pack('!BBH', 0, 6, len(t))
    else:
        ph = src + dst + struct.pack('!IxxxB', len(t), 6)
    return t[:16] + struct.pack('!H', csum(ph + t)) + t[18:]


def rec(kind, body):
    return bytes([kind]) + struct.pack('!H', len(body)) + body


def back(flags, sport, dport):
    return eth(0x0800, ip4(6, tcp(flags, sport, dport, 0, s4, c4), src=s4, dst=c4), True)


seeds = {}
seeds['pmtu_mtu_syn_deficit'] = bytes([0]) + b''.join([
    rec(2, struct.pack('!HHH', 1500, 1400, 1500)),
    rec(0, eth(0x0800, ip4(17, b'\xa5' * 1466))),
    rec(0x10, eth(0x0800, ip4(17, b'\xa5' * 1466, df=False))),
    rec(0x10, eth(0x0800, ip4(6, tcp(2)))),
    rec(0x50, eth(0x0800, ip4(6, tcp(0x12)))),
    rec(0, eth(0x86dd, ip6(17, b'\xa5' * 1446))),
    rec(0x10, eth(0x86dd, ip6(6, tcp(2, src=c6, dst=s6)))),
    rec(0, eth(0x0800, b'\x45' * 10)),
    rec(3, struct.pack('!II', 60, 2)),
    rec(0x10, eth(0x0800, ip4(17, b'\xa5' * 1400))),
    rec(4, struct.pack('!H', 3000)),
    rec(0x10, eth(0x0806, b'\x01' * 28)),
])
seeds['pmtu_group_client'] = bytes([4]) + rec(2, struct.pack('!HHH', 1500, 1300, 1500)) + \
    rec(0, eth(0x0800, ip4(17, b'\xa5' * 1466)))
seeds['breakout_sides'] = bytes([0]) + b''.join([
    rec(1, eth(0x0806, b'\x01' * 28)),
    rec(0x21, eth(0x0806, b'\x02' * 28, True)),
    rec(1, eth(0x0800, ip4(6, tcp(2, mss=0)))),
    rec(0x11, back(0x12, 80, 40000)),
    rec(1, eth(0x0800, ip4(6, tcp(0x10, mss=0)))),
    rec(0x21, back(0x14, 80, 40000)),
    rec(1, eth(0x0800, ip4(6, tcp(0x10, 40001, 81, 0)))),
    rec(0x21, back(0x14, 81, 40001)),
    rec(0x11, back(0x14, 81, 40001)),
    rec(1, eth(0x0800, ip4(17, struct.pack('!HHHH', 5353, 53, 16, 0) + b'payload!'))),
    rec(0x41, eth(0x86dd, ip6(6, tcp(2, src=c6, dst=s6)))),
    rec(0x31, eth(0x0800, ip4(6, tcp(2)))),
    rec(4, struct.pack('!H', 2000)),
])
deny = bytearray(528)
deny[0], deny[1], deny[160], deny[180] = 0x10, 6, 2, 32
deny[164:168] = s4
snat = bytearray(528)
snat[0], snat[1], snat[312], snat[332], snat[333] = 0x50, 6, 2, 32, 1
snat[316:320] = bytes([198, 51, 100, 1])
snat[334:338] = struct.pack('!HH', 600, 700)
seeds['breakout_user_rules'] = bytes([2]) + struct.pack('!H', 528) + bytes(deny) + struct.pack('!H', 528) + \
    bytes(snat) + b''.join([
        rec(1, eth(0x0800, ip4(6, tcp(2, sport=40, mss=0)))),
        rec(1, eth(0x0800, ip4(6, tcp(2, sport=5000, dport=443, mss=0)))),
        rec(0x21, back(0x12, 80, 40)),
        rec(1, eth(0x0800, ip4(6, tcp(0x10, sport=40, mss=0)))),
    ])
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
