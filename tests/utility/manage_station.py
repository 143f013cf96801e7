#!/usr/bin/python3
"""A station on the native 802.11/UDP tunnel, for the manage tests.

    manage_station.py LOCAL_IP LOCAL_PORT PEER_IP PEER_PORT BSSID MAC PSEUDONYM
                      SSID PASSPHRASE_HEX MODE [PSK_HEX]

The station is known on the tunnel by PSEUDONYM (the second half of its flow
id), inside the daemon by MAC. It probes, authenticates (Open System) and
associates with an RSN element for PSK and CCMP, built with scapy; in MODE
"handshake" it then answers the 4-way handshake and group key messages.
The key side of the handshake is the station of tests/wlan/eapol_station.py
(hashlib, hmac and python3-cryptography only); PSK_HEX, when given, replaces
the PSK that the station derives from the passphrase.

Every step prints one line: "probe STATUS RSN_HEX", "auth STATUS",
"assoc STATUS AID", "keys TK GTK GTK_INDEX" and "done"; "fail WHY" ends it.
"""
import os
import socket
import sys

from scapy.all import (Dot11, Dot11AssoReq, Dot11AssoResp, Dot11Auth, Dot11Elt, Dot11ProbeReq, Dot11ProbeResp,
                       raw)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'wlan'))

RATES = bytes([0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24])
# RSN element: version 1, group CCMP, one pairwise CCMP, one AKM PSK, no
# capabilities.
RSN_IE = bytes.fromhex('30140100000fac040100000fac040100000fac020000')
SNAP_EAPOL = bytes.fromhex('aaaa03000000888e')


def mac(text):
    return ':'.join(text[i:i + 2] for i in range(0, 12, 2)) if ':' not in text else text


def out(*words):
    print(' '.join(str(w) for w in words), flush=True)


class Tunnel:
    def __init__(self, local, peer, bssid, sta, pseudonym):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(local)
        self.sock.settimeout(0.5)
        self.peer, self.bssid, self.sta, self.pseudonym = peer, bssid, sta, pseudonym
        self.seq = 0

    def send(self, frame):
        """A frame as the station made it, its own address in address 2."""
        b = bytearray(raw(frame) if not isinstance(frame, (bytes, bytearray)) else frame)
        b[22:24] = (self.seq << 4).to_bytes(2, 'little')
        self.seq = (self.seq + 1) & 0xfff
        if b[10:16] == bytes.fromhex(self.sta.replace(':', '')):
            b[10:16] = bytes.fromhex(self.pseudonym.replace(':', ''))
        self.sock.sendto(bytes(b), self.peer)

    def recv(self, want, seconds=5.0):
        """The next frame that want() accepts, with the station's address put
        back in address 1; None after the time."""
        tries = int(seconds / 0.5)
        for _ in range(tries):
            try:
                data, _ = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            b = bytearray(data)
            if len(b) >= 10 and b[4:10] == bytes.fromhex(self.pseudonym.replace(':', '')):
                b[4:10] = bytes.fromhex(self.sta.replace(':', ''))
            f = Dot11(bytes(b))
            if want(f, bytes(b)):
                return f, bytes(b)
        return None, None

    def mgmt(self, subtype_layer):
        return Dot11(type=0, subtype=0, addr1=self.bssid, addr2=self.sta, addr3=self.bssid) / subtype_layer


def eapol_of(frame_bytes):
    """The EAPOL frame of a data frame from the AP, or None."""
    fc = frame_bytes[0]
    if (fc & 0x0c) != 0x08 or frame_bytes[1] & 0x40:
        return None
    header = 26 if fc & 0x80 else 24
    body = frame_bytes[header:]
    if body[:8] != SNAP_EAPOL:
        return None
    return body[8:]


def main():
    a = sys.argv[1:]
    local = (a[0], int(a[1]))
    peer = (a[2], int(a[3]))
    bssid, sta, pseudonym = mac(a[4]), mac(a[5]), mac(a[6])
    ssid = bytes.fromhex(a[7])
    passphrase_hex = a[8]
    mode = a[9]
    psk_hex = a[10] if len(a) > 10 else None
    t = Tunnel(local, peer, bssid, sta, pseudonym)

    # A directed probe: the tunnel names the flow by addresses 1 and 2.
    t.send(Dot11(type=0, subtype=4, addr1=bssid, addr2=sta, addr3=bssid) /
           Dot11ProbeReq() / Dot11Elt(ID=0, info=ssid) / Dot11Elt(ID=1, info=RATES))
    f, _ = t.recv(lambda f, b: f.type == 0 and f.subtype == 5)
    if f is None:
        out('fail no probe response')
        return 1
    ap_ie = b''
    elt = f.getlayer(Dot11Elt)
    while elt is not None:
        if elt.ID == 48:
            ap_ie = bytes([48, len(elt.info)]) + bytes(elt.info)
        elt = elt.payload.getlayer(Dot11Elt)
    out('probe', 0, ap_ie.hex() or '-')

    t.send(Dot11(type=0, subtype=11, addr1=bssid, addr2=sta, addr3=bssid) /
           Dot11Auth(algo=0, seqnum=1, status=0))
    f, _ = t.recv(lambda f, b: f.type == 0 and f.subtype == 11)
    if f is None:
        out('fail no authentication response')
        return 1
    out('auth', f[Dot11Auth].status)
    if f[Dot11Auth].status != 0:
        return 1

    t.send(Dot11(type=0, subtype=0, addr1=bssid, addr2=sta, addr3=bssid) /
           Dot11AssoReq(cap=0x0431, listen_interval=10) / Dot11Elt(ID=0, info=ssid) / Dot11Elt(ID=1, info=RATES) /
           Dot11Elt(ID=48, info=RSN_IE[2:]))
    f, _ = t.recv(lambda f, b: f.type == 0 and f.subtype == 1)
    if f is None:
        out('fail no association response')
        return 1
    resp = f[Dot11AssoResp]
    out('assoc', resp.status, resp.AID & 0x3fff)
    if resp.status != 0 or mode != 'handshake':
        out('done')
        return 0

    from eapol_station import Station  # noqa: E402
    st = Station()
    st.init(['2', '2', passphrase_hex, ssid.hex(), bssid.replace(':', ''), sta.replace(':', ''), RSN_IE.hex(),
             ap_ie.hex()])
    if psk_hex:
        import hashlib
        import hmac
        st.psk = bytes.fromhex(psk_hex)
        st.pmkid = hmac.new(st.psk, b'PMK Name' + st.aa + st.spa, hashlib.sha1).digest()[:16]
    for _ in range(8):
        f, b = t.recv(lambda f, b: eapol_of(b) is not None, 8.0)
        if f is None:
            out('fail no eapol frame')
            return 1
        answer = st.eapol(eapol_of(b))
        if not answer.startswith('send '):
            out('fail', answer.replace(' ', '_'))
            return 1
        body = SNAP_EAPOL + bytes.fromhex(answer[5:])
        t.send(raw(Dot11(type=2, subtype=0, FCfield='to-DS', addr1=bssid, addr2=sta, addr3=bssid)) + body)
        if st.tk and st.gtk:
            break
    out('keys', st.tk.hex(), st.gtk.hex(), st.gtk_index)
    out('done')
    return 0


if __name__ == '__main__':
    sys.exit(main())
