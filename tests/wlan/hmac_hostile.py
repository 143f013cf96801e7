#!/usr/bin/python3
# Frames of a hostile station built by scapy, for the high-MAC tests: one
# "name hex" line each. Usage: hmac_hostile.py BSSID STA HOST
#   group_<n>      To DS data with a group transmitter address (address 2)
#   data           QoS data of the station to HOST (plaintext; the test
#                  protects it with CCMP where it needs to)
#   preauth        its pre-authentication frame (ethertype 0x88c7)
import sys

from scapy.all import LLC, SNAP, Dot11, Dot11QoS, Raw, raw

bssid, sta, host = sys.argv[1], sys.argv[2], sys.argv[3]


def data(transmitter, seq, body, ethertype=0x0800):
    hdr = Dot11(type=2, subtype=8, FCfield=0x01, addr1=bssid, addr2=transmitter, addr3=host, SC=seq << 4)
    return raw(hdr / Dot11QoS(TID=0) / LLC(dsap=0xaa, ssap=0xaa, ctrl=3) / SNAP(OUI=0, code=ethertype) / Raw(body))


groups = {"broadcast": "ff:ff:ff:ff:ff:ff", "ipv4_multicast": "01:00:5e:00:00:01",
          "ipv6_multicast": "33:33:00:00:00:01", "local_group": "03:00:00:00:00:00"}
for n, (name, address) in enumerate(sorted(groups.items())):
    print("group_" + name, data(address, 10 + n, b"G" * 40).hex())
print("data", data(sta, 20, b"D" * 40).hex())
print("preauth", data(sta, 21, b"P" * 40, 0x88c7).hex())
