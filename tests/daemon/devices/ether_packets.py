#!/usr/bin/python3
# Builds DHCP replies as a server on the wire sends them, with scapy as an
# independent reference for the Ethernet device's receive checks.
# Usage: ether_packets.py dhcp CLIENT_MAC SERVER_MAC
# Prints one line per case: name, whether the client's flow gets the reply
# ("client" or "none"), and the Ethernet frame in hexadecimal.
import sys

from scapy.all import BOOTP, DHCP, IP, UDP, Ether, IPOption_RR, raw

kind, client, server = sys.argv[1], sys.argv[2], sys.argv[3]
if kind != "dhcp":
    sys.exit("unknown kind " + kind)

chaddr = bytes.fromhex(client.replace(":", "")) + b"\x00" * 10


def reply(**ip):
    return (Ether(src=server, dst="ff:ff:ff:ff:ff:ff") /
            IP(src="10.9.0.1", dst="255.255.255.255", **ip) /
            UDP(sport=67, dport=68) /
            BOOTP(op=2, yiaddr="10.9.0.77", siaddr="10.9.0.1", chaddr=chaddr, xid=0x1234) /
            DHCP(options=[("message-type", "offer"), ("server_id", "10.9.0.1"), "end"]))


plain = raw(reply())
options = raw(reply(options=[IPOption_RR(routers=["0.0.0.0"] * 9)]))
# A reply whose IP options push the client hardware address past the end
# of the frame: the frame is cut behind the BOOTP header's first fields.
cut = raw(reply(options=[IPOption_RR(routers=["0.0.0.0"] * 9)]))[:14 + 60 + 8 + 30]
request = raw(Ether(src=server, dst="ff:ff:ff:ff:ff:ff") /
              IP(src="0.0.0.0", dst="255.255.255.255") / UDP(sport=68, dport=67) /
              BOOTP(op=1, chaddr=chaddr) / DHCP(options=[("message-type", "discover"), "end"]))

for name, verdict, frame in [("plain", "client", plain), ("ip-options", "client", options),
                             ("chaddr-past-frame", "none", cut), ("request", "none", request)]:
    print(name, verdict, frame.hex())
