#!/usr/bin/python3
"""A RADIUS server that forges: it answers the NAS's first Access-Request
with replies built with scapy that must be dropped (no or a wrong
Message-Authenticator, a wrong Response Authenticator, a wrong identifier,
another source), then with the valid Access-Accept and its duplicates. The
accounting requests get valid answers and a duplicate; the second station's
Access-Request gets no answer until the NAS has given up, then a late one.

Prints its port first, then one line per finding; exits after at most 20 s.
"""
import hashlib
import hmac
import socket
import struct
import sys
import time

from scapy.layers.radius import Radius, RadiusAttribute

SECRET = b"xyzzy5461"


def attr(t, value):
    return RadiusAttribute(type=t, value=value)


def u32(v):
    return struct.pack("!I", v)


def reply(code, ident, request_auth, attrs, mac="valid", auth="valid"):
    """Reply bytes whose authenticators are right unless told otherwise."""
    attrs = list(attrs)
    if mac != "none":
        attrs.append(attr(80, bytes(16)))
    pkt = bytearray(bytes(Radius(code=code, id=ident, authenticator=request_auth, attributes=attrs)))
    if mac != "none":
        value = hmac.new(SECRET, bytes(pkt), hashlib.md5).digest()
        if mac == "wrong":
            value = bytes([value[0] ^ 1]) + value[1:]
        pkt[-16:] = value
    digest = hashlib.md5(bytes(pkt[:4]) + request_auth + bytes(pkt[20:]) + SECRET).digest()
    if auth == "wrong":
        digest = bytes(16 - len(b"forged")) + b"forged"
    pkt[4:20] = digest
    return bytes(pkt)


def station(request):
    for a in request.attributes:
        if a.type == 31:
            return a.value.decode()
    return ""


def check_request(request, data):
    """An Access-Request must carry a valid Message-Authenticator."""
    raw = bytearray(data)
    i = 20
    while i + 2 <= len(raw):
        t, length = raw[i], raw[i + 1]
        if t == 80 and length == 18:
            value = bytes(raw[i + 2:i + 18])
            raw[i + 2:i + 18] = bytes(16)
            return hmac.compare_digest(value, hmac.new(SECRET, bytes(raw), hashlib.md5).digest())
        i += length
    return False


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    sock.settimeout(0.1)
    deadline = time.time() + 20
    first = {}
    second = []
    late_sent = False
    acct_duplicate_sent = False
    while time.time() < deadline:
        try:
            data, peer = sock.recvfrom(4096)
        except socket.timeout:
            if len(second) >= 3 and not late_sent and time.time() - second[-1][2] > 1.5:
                # The NAS has given up on this one by now.
                request, data0, _ = second[0]
                sock.sendto(reply(2, request.id, request.authenticator, []), peer_of_second)
                print("late reply sent", flush=True)
                late_sent = True
                time.sleep(0.3)
                return
            continue
        request = Radius(data)
        if request.code == 4:
            answer = reply(5, request.id, request.authenticator, [], mac="none")
            sock.sendto(answer, peer)
            if not acct_duplicate_sent:
                sock.sendto(answer, peer)
                acct_duplicate_sent = True
                print("accounting duplicate sent", flush=True)
            continue
        if request.code != 1:
            continue
        print("access-request %s message-authenticator %s" %
              (station(request), "valid" if check_request(request, data) else "invalid"), flush=True)
        if station(request).endswith("02"):
            second.append((request, data, time.time()))
            peer_of_second = peer
            if len(second) > 1:
                same = all(r.id == second[0][0].id and d == second[0][1] for r, d, _ in second)
                print("retransmission %d same identifier and authenticator %s" % (len(second) - 1, same),
                      flush=True)
            continue
        if first:
            same = request.id == first["id"] and data == first["data"]
            print("retransmission same identifier and authenticator %s" % same, flush=True)
            continue
        first = {"id": request.id, "data": data}
        ident, auth = request.id, request.authenticator
        accept = [attr(27, u32(600)), attr(92, b"permit in 6 from any to any 80"),
                  attr(92, b"deny in ip from any to any")]
        forged = [
            ("no message-authenticator", reply(2, ident, auth, accept, mac="none")),
            ("wrong message-authenticator", reply(2, ident, auth, accept, mac="wrong")),
            ("wrong response authenticator", reply(2, ident, auth, accept, auth="wrong")),
            ("wrong identifier", reply(2, (ident + 1) & 0xff, auth, accept)),
        ]
        for what, packet in forged:
            sock.sendto(packet, peer)
            print("forged sent: " + what, flush=True)
        other.sendto(reply(2, ident, auth, accept), peer)
        print("forged sent: another source", flush=True)
        time.sleep(0.5)
        valid = reply(2, ident, auth, accept)
        sock.sendto(valid, peer)
        print("valid sent", flush=True)
        for _ in range(2):
            time.sleep(0.05)
            sock.sendto(valid, peer)
            print("duplicate sent", flush=True)
    print("timed out", flush=True)


if __name__ == "__main__":
    main()
