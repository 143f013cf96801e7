#!/usr/bin/python3
# Frames of a hostile station built by scapy, for the high-MAC tests: one
# "name hex" line each. Usage: hmac_hostile.py BSSID STA HOST
#   group_<n>      To DS data with a group transmitter address (address 2)
#   data           QoS data of the station to HOST (plaintext; the test
#                  protects it with CCMP where it needs to)
#   preauth        its pre-authentication frame (ethertype 0x88c7)
#   victim_<n>     QoS data of the station, sequence numbers 100 + n (the
#                  test protects them with CCMP)
#   ahead_<kind>   frames of anyone in range with the station's address and
#                  sequence number 2100: IPv4, EAPOL, the first fragment of
#                  an MSDU, an A-MSDU; ahead_near IPv4 with sequence number 150
import sys

from scapy.all import LLC, SNAP, Dot11, Dot11QoS, Raw, raw

bssid, sta, host = sys.argv[1], sys.argv[2], sys.argv[3]


def data(transmitter, seq, body, ethertype=0x0800, more=False, amsdu=False):
    hdr = Dot11(type=2, subtype=8, FCfield=0x01 | (0x04 if more else 0), addr1=bssid, addr2=transmitter, addr3=host,
                SC=seq << 4)
    qos = Dot11QoS(TID=0, A_MSDU_Present=1 if amsdu else 0)
    if amsdu:
        return raw(hdr / qos / Raw(body))
    return raw(hdr / qos / LLC(dsap=0xaa, ssap=0xaa, ctrl=3) / SNAP(OUI=0, code=ethertype) / Raw(body))


def subframe(da, sa, body):
    s = bytes(int(x, 16) for x in (da + ":" + sa).split(":")) + len(body).to_bytes(2, "big") + body
    return s + b"\0" * ((4 - len(s) % 4) % 4)


groups = {"broadcast": "ff:ff:ff:ff:ff:ff", "ipv4_multicast": "01:00:5e:00:00:01",
          "ipv6_multicast": "33:33:00:00:00:01", "local_group": "03:00:00:00:00:00"}
for n, (name, address) in enumerate(sorted(groups.items())):
    print("group_" + name, data(address, 10 + n, b"G" * 40).hex())
print("data", data(sta, 20, b"D" * 40).hex())
print("preauth", data(sta, 21, b"P" * 40, 0x88c7).hex())
for n in range(5):
    print("victim_%d" % n, data(sta, 100 + n, bytes([0x30 + n]) * 40).hex())
print("ahead_ipv4", data(sta, 2100, b"A" * 40).hex())
print("ahead_near", data(sta, 150, b"N" * 40).hex())
print("ahead_eapol", data(sta, 2100, bytes([2, 3, 0, 0]) + b"E" * 36, 0x888e).hex())
print("ahead_fragment", data(sta, 2100, b"F" * 40, more=True).hex())
print("ahead_amsdu", data(sta, 2100, subframe(host, sta, bytes([0xaa, 0xaa, 3, 0, 0, 0, 8, 0]) + b"M" * 40),
                          amsdu=True).hex())
