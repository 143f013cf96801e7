#!/usr/bin/python3
"""A station on the native 802.11/UDP tunnel, for the manage tests.

    manage_station.py LOCAL_IP LOCAL_PORT PEER_IP PEER_PORT BSSID MAC PSEUDONYM
                      SSID PASSPHRASE_HEX MODE [PSK_HEX]

The station is known on the tunnel by PSEUDONYM (the second half of its flow
id), inside the daemon by MAC. It probes, authenticates (Open System) and
associates with an RSN element for PSK and CCMP (MODE "assoc",
"handshake", "keys", "deauth", "disassoc", "rekey", "hold" and "ping"), or a WPA element for WPA PSK and
CCMP (MODE "wpa"), built with scapy, the group suite the AP's; but for "assoc" it then answers the
4-way handshake and group key messages and exchanges CCMP data frames under
the keys. "keys" ends once it has its keys. "deauth" and "disassoc" then
wait for the file named by MANAGE_STATION_GO to appear and leave the BSS
with a Deauthentication or a Disassociation. "rekey" asks for
a new GTK after the 4-way handshake (an EAPOL-Key Request) and answers the
group key handshake before the data; "hold" leaves its first message
unanswered for a while. "ping" then resolves the peer's MAC by ARP and
pings it, both under the keys: the addresses are "OWN_IP PEER_IP" in
MANAGE_STATION_ADDRESSES. "recipher-tkip" and "recipher-wpa" associate
again once message 1/4 is in, with RSN TKIP or the WPA element, answer that
1/4 with a 2/4 carrying the new element, then run the new association's
handshake and end once they have its keys. "replay" holds back its
answer to a Group 1/2 and sends it in a later rekey, then opens a group
frame (see replay_group_answer).
The key side of the handshake is the station of tests/wlan/eapol_station.py
(hashlib, hmac and python3-cryptography only); PSK_HEX, when given, replaces
the PSK that the station derives from the passphrase.

With MANAGE_STATION_UDP set to "OWN_IP PEER_IP PEER_MAC PORT", the data
frame is followed by an IPv4 UDP datagram to PEER_IP:PORT under the TK.

With MANAGE_STATION_PCAP set, every frame sent and received is written to
that pcap file at the end.

Every step prints one line: "probe STATUS RSN_HEX", "auth STATUS",
"assoc STATUS AID", "reassoc STATUS AID", "group COUNT" (group key handshakes), "keys TK GTK
GTK_INDEX", "rsc RSC" (the GTK's receive sequence counter as the handshake
gave it, a decimal number), "rekey GTK GTK_INDEX", "holding", "replayed", "left REASON",
"sent", "arp PEER_MAC", "pong SEQ", "data unicast|group PAYLOAD_HEX" and
"done"; "fail WHY"
ends it.
"""
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers.aead import AESCCM

from scapy.all import (Dot11, Dot11AssoReq, Dot11AssoResp, Dot11Auth, Dot11Deauth, Dot11Disas, Dot11Elt,
                       Dot11ProbeReq, Dot11ProbeResp, raw)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'wlan'))

RATES = bytes([0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24])
# RSN element: version 1, group CCMP, one pairwise CCMP, one AKM PSK, no
# capabilities.
RSN_IE = bytes.fromhex('30140100000fac040100000fac040100000fac020000')
SNAP_EAPOL = bytes.fromhex('aaaa03000000888e')
TUNNEL = None


def mac(text):
    return ':'.join(text[i:i + 2] for i in range(0, 12, 2)) if ':' not in text else text


def out(*words):
    print(' '.join(str(w) for w in words), flush=True)


class Capture:
    """The frames of both directions as the station sees them (its own
    address, not the pseudonym), for a pcap file of IEEE 802.11 link type."""

    def __init__(self, path):
        self.path, self.frames = path, []

    def add(self, frame):
        if self.path:
            self.frames.append((time.time(), bytes(frame)))

    def write(self):
        if not self.path:
            return
        with open(self.path, 'wb') as f:
            f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 105))
            for t, b in self.frames:
                f.write(struct.pack('<IIII', int(t), int((t % 1) * 1e6), len(b), len(b)) + b)


class Tunnel:
    def __init__(self, local, peer, bssid, sta, pseudonym):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(local)
        self.sock.settimeout(0.5)
        self.peer, self.bssid, self.sta, self.pseudonym = peer, bssid, sta, pseudonym
        self.seq = 0
        self.capture = Capture(os.environ.get('MANAGE_STATION_PCAP'))

    def send(self, frame):
        """A frame as the station made it, its own address in address 2."""
        b = bytearray(raw(frame) if not isinstance(frame, (bytes, bytearray)) else frame)
        b[22:24] = (self.seq << 4).to_bytes(2, 'little')
        self.seq = (self.seq + 1) & 0xfff
        self.capture.add(b)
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
            self.capture.add(b)
            f = Dot11(bytes(b))
            if want(f, bytes(b)):
                return f, bytes(b)
        return None, None

    def mgmt(self, subtype_layer):
        return Dot11(type=0, subtype=0, addr1=self.bssid, addr2=self.sta, addr3=self.bssid) / subtype_layer


def ccmp_aad(h):
    """Additional authentication data of a data frame header (QoS Control
    cut to its TID)."""
    aad = bytes([h[0] & 0x8f, (h[1] & 0xc7) | 0x40]) + bytes(h[4:22]) + bytes([h[22] & 0x0f, 0])
    return aad + bytes([h[24] & 0x0f, 0]) if h[0] & 0x80 else aad


def ccmp_open(frame, key):
    """The plaintext body of a CCMP data frame, or None."""
    n = 26 if frame[0] & 0x80 else 24
    h, c = frame[:n], frame[n:n + 8]
    pn = bytes([c[7], c[6], c[5], c[4], c[1], c[0]])
    priority = bytes([h[24] & 0x0f]) if n == 26 else b'\0'
    try:
        return AESCCM(key, tag_length=8).decrypt(priority + bytes(h[10:16]) + pn, bytes(frame[n + 8:]), ccmp_aad(h))
    except Exception:
        return None


def ccmp_seal(header, body, key, pn, keyid=0):
    h = bytearray(header)
    h[1] |= 0x40
    p = pn.to_bytes(6, 'big')
    ccmp = bytes([p[5], p[4], 0, 0x20 | keyid << 6, p[3], p[2], p[1], p[0]])
    return bytes(h) + ccmp + AESCCM(key, tag_length=8).encrypt(b'\0' + bytes(h[10:16]) + p, body, ccmp_aad(h))


def ping(t, st, own, peer, pn, count=3):
    """ARP for the peer, then count ICMP echo requests to it, all sealed
    with the TK; the replies opened with the TK (the GTK for group frames).
    ARP requests for the station's own address are answered."""
    from scapy.all import ARP, ICMP, IP
    bssid, sta = t.bssid, t.sta

    def send(dst, ethertype, payload):
        nonlocal pn
        pn += 1
        header = raw(Dot11(type=2, subtype=0, FCfield='to-DS', addr1=bssid, addr2=sta, addr3=dst))
        body = bytes.fromhex('aaaa03000000') + ethertype.to_bytes(2, 'big') + raw(payload)
        t.send(ccmp_seal(header, body, st.tk, pn))

    def receive(want, seconds):
        """The first payload that want(ethertype, payload) accepts."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            f, b = t.recv(lambda f, b: (b[0] & 0x0c) == 0x08 and (b[1] & 0x40) != 0, 0.5)
            if f is None:
                continue
            plain = ccmp_open(b, st.gtk if b[4] & 1 else st.tk)
            if not plain or len(plain) < 8:
                continue
            ethertype, payload = int.from_bytes(plain[6:8], 'big'), plain[8:]
            if ethertype == 0x0806:
                a = ARP(payload)
                if a.op == 1 and a.pdst == own:
                    send(a.hwsrc, 0x0806, ARP(op=2, hwsrc=sta, psrc=own, hwdst=a.hwsrc, pdst=a.psrc))
            if want(ethertype, payload):
                return payload
        return None

    send('ff:ff:ff:ff:ff:ff', 0x0806, ARP(op=1, hwsrc=sta, psrc=own, hwdst='00:00:00:00:00:00', pdst=peer))
    reply = receive(lambda e, p: e == 0x0806 and ARP(p).op == 2 and ARP(p).psrc == peer, 5.0)
    if reply is None:
        out('fail no arp reply')
        return 1
    peer_mac = ARP(reply).hwsrc
    out('arp', peer_mac)
    for seq in range(1, count + 1):
        send(peer_mac, 0x0800, IP(src=own, dst=peer) / ICMP(type=8, id=0x4d47, seq=seq) / (b'manage ping %d' % seq))

        def pong(e, p, seq=seq):
            if e != 0x0800:
                return False
            ip = IP(p)
            return ip.haslayer(ICMP) and ip[ICMP].type == 0 and ip[ICMP].id == 0x4d47 and ip[ICMP].seq == seq

        if receive(pong, 3.0) is not None:
            out('pong', seq)
    out('done')
    return 0


def replay_group_answer(t, st, pn):
    """Two rekeys the station asks for. Its answer to the first Group 1/2 of
    the first is held back (the retransmission's answer completes that
    rekey); the Group 1/2 of the second is dropped and the held answer sent
    in its place. Then the first group frame is opened with the GTK the
    station has."""
    bssid = t.bssid
    header = raw(Dot11(type=2, subtype=0, FCfield='to-DS', addr1=bssid, addr2=t.sta, addr3=bssid))

    def send(answer):
        nonlocal pn
        pn += 1
        t.send(ccmp_seal(header, SNAP_EAPOL + bytes.fromhex(answer[5:]), st.tk, pn))

    def group_message(seconds):
        f, b = t.recv(lambda f, b: (b[0] & 0x0c) == 0x08 and b[1] & 0x40 and not b[4] & 1, seconds)
        body = ccmp_open(b, st.tk) if f is not None else None
        return body[8:] if body and body[:8] == SNAP_EAPOL else None

    time.sleep(0.5)
    send(st.request(0, 0))
    first = group_message(8.0)
    held = st.eapol(first) if first else ''
    again = group_message(3.0)
    answer = st.eapol(again) if again else ''
    if not held.startswith('send ') or not answer.startswith('send '):
        out('fail no group key handshake')
        return 1
    send(answer)
    out('rekey', st.gtk.hex(), st.gtk_index)
    time.sleep(0.2)
    send(st.request(0, 0))
    if group_message(8.0) is None:
        out('fail no second group key handshake')
        return 1
    send(held)
    out('replayed')
    for _ in range(10):
        f, b = t.recv(lambda f, b: (b[0] & 0x0c) == 0x08 and b[1] & 0x40 and b[4] & 1, 1.0)
        if f is None:
            continue
        plain = ccmp_open(b, st.gtk)
        out('data', 'group', plain[8:].hex() if plain else '-')
        break
    out('done')
    return 0


def main():
    a = sys.argv[1:]
    local = (a[0], int(a[1]))
    peer = (a[2], int(a[3]))
    bssid, sta, pseudonym = mac(a[4]), mac(a[5]), mac(a[6])
    ssid = bytes.fromhex(a[7])
    passphrase_hex = a[8]
    mode = a[9]
    psk_hex = a[10] if len(a) > 10 else None
    global TUNNEL
    t = TUNNEL = Tunnel(local, peer, bssid, sta, pseudonym)

    # A directed probe: the tunnel names the flow by addresses 1 and 2.
    t.send(Dot11(type=0, subtype=4, addr1=bssid, addr2=sta, addr3=bssid) /
           Dot11ProbeReq() / Dot11Elt(ID=0, info=ssid) / Dot11Elt(ID=1, info=RATES))
    f, _ = t.recv(lambda f, b: f.type == 0 and f.subtype == 5)
    if f is None:
        out('fail no probe response')
        return 1
    ap_ie = ap_wpa = b''
    elt = f.getlayer(Dot11Elt)
    while elt is not None:
        if elt.ID == 48:
            ap_ie = bytes([48, len(elt.info)]) + bytes(elt.info)
        if elt.ID == 221 and bytes(elt.info[:4]) == bytes.fromhex('0050f201'):
            ap_wpa = bytes([221, len(elt.info)]) + bytes(elt.info)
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

    wpa = mode == 'wpa'
    rekey = mode in ('rekey', 'hold')
    recipher = mode in ('recipher-tkip', 'recipher-wpa')
    # The AP's group suite in the station's RSN element.
    sta_ie = RSN_IE[:4] + (ap_ie[4:8] if len(ap_ie) >= 8 else RSN_IE[4:8]) + RSN_IE[8:]
    if wpa:
        # WPA element with the AP's group suite, WPA CCMP pairwise, WPA PSK.
        group = ap_wpa[8:12] if len(ap_wpa) >= 12 else bytes.fromhex('0050f204')
        sta_ie = bytes.fromhex('dd16' + '0050f2010100') + group + bytes.fromhex('01000050f204' + '01000050f202')
        ap_ie = ap_wpa
    t.send(Dot11(type=0, subtype=0, addr1=bssid, addr2=sta, addr3=bssid) /
           Dot11AssoReq(cap=0x0431, listen_interval=10) / Dot11Elt(ID=0, info=ssid) / Dot11Elt(ID=1, info=RATES) /
           Dot11Elt(ID=sta_ie[0], info=sta_ie[2:]))
    f, _ = t.recv(lambda f, b: f.type == 0 and f.subtype == 1)
    if f is None:
        out('fail no association response')
        return 1
    resp = f[Dot11AssoResp]
    out('assoc', resp.status, resp.AID & 0x3fff)
    if resp.status != 0 or mode == 'assoc':
        out('done')
        return 0

    from eapol_station import Station  # noqa: E402

    def station(akm, version, own_ie, their_ie):
        st = Station()
        st.init([akm, version, passphrase_hex, ssid.hex(), bssid.replace(':', ''), sta.replace(':', ''),
                 own_ie.hex(), their_ie.hex()])
        return st

    st = station('102' if wpa else '2', '2', sta_ie, ap_ie)
    if recipher:
        # Message 1/4 comes; the station associates again with another
        # pairwise suite (RSN TKIP) or the WPA element, and answers that 1/4
        # with a 2/4 that carries the new element under its MIC.
        f, b = t.recv(lambda f, b: (b[0] & 0x0c) == 0x08 and not b[1] & 0x01, 8.0)
        body = b[26 if b[0] & 0x80 else 24:] if f is not None else b''
        if body[:8] != SNAP_EAPOL:
            out('fail no message 1')
            return 1
        if mode == 'recipher-wpa':
            group = ap_wpa[8:12] if len(ap_wpa) >= 12 else bytes.fromhex('0050f204')
            sta_ie = bytes.fromhex('dd16' + '0050f2010100') + group + bytes.fromhex('01000050f204' + '01000050f202')
            ap_ie, version, akm = ap_wpa, '2', '102'
        else:
            sta_ie = sta_ie[:10] + bytes.fromhex('000fac02') + sta_ie[14:]
            version, akm = '1' if sta_ie[4:8] == bytes.fromhex('000fac02') else '2', '2'
        t.send(Dot11(type=0, subtype=0, addr1=bssid, addr2=sta, addr3=bssid) /
               Dot11AssoReq(cap=0x0431, listen_interval=10) / Dot11Elt(ID=0, info=ssid) /
               Dot11Elt(ID=1, info=RATES) / Dot11Elt(ID=sta_ie[0], info=sta_ie[2:]))
        st = station(akm, version, sta_ie, ap_ie)
        # The old 1/4 as if sent under the new descriptor version: the 2/4
        # is the one the AP takes under the new element.
        old = bytearray(body[8:])
        old[6] = (old[6] & 0xf8) | int(version)
        answer = st.eapol(bytes(old))
        if not answer.startswith('send '):
            out('fail', answer.replace(' ', '_'))
            return 1
        header = raw(Dot11(type=2, subtype=0, FCfield='to-DS', addr1=bssid, addr2=sta, addr3=bssid))
        t.send(header + SNAP_EAPOL + bytes.fromhex(answer[5:]))
        f, _ = t.recv(lambda f, b: f.type == 0 and f.subtype == 1)
        if f is None:
            out('fail no second association response')
            return 1
        out('reassoc', f[Dot11AssoResp].status, f[Dot11AssoResp].AID & 0x3fff)
        wpa = sta_ie[0] == 0xdd
    if psk_hex:
        import hashlib
        import hmac
        st.psk = bytes.fromhex(psk_hex)
        st.pmkid = hmac.new(st.psk, b'PMK Name' + st.aa + st.spa, hashlib.sha1).digest()[:16]
    pn = 0
    handshakes = 0
    for _ in range(12):
        f, b = t.recv(lambda f, b: (b[0] & 0x0c) == 0x08 and not b[1] & 0x01, 8.0)
        if f is None:
            out('fail no eapol frame')
            return 1
        n = 26 if b[0] & 0x80 else 24
        body = ccmp_open(b, st.tk) if b[1] & 0x40 and st.tk else b[n:]
        if not body or body[:8] != SNAP_EAPOL:
            continue
        eapol = body[8:]
        pairwise = int.from_bytes(eapol[5:7], 'big') & 0x08
        answer = st.eapol(eapol)
        if not answer.startswith('send '):
            out('fail', answer.replace(' ', '_'))
            return 1
        handshakes += 0 if pairwise else 1
        body = SNAP_EAPOL + bytes.fromhex(answer[5:])
        header = raw(Dot11(type=2, subtype=0, FCfield='to-DS', addr1=bssid, addr2=sta, addr3=bssid))
        # Message 4/4 goes in the clear: the AP installs the PTK on it.
        if not pairwise and st.tk:
            pn += 1
            t.send(ccmp_seal(header, body, st.tk, pn))
        else:
            t.send(header + body)
        if st.tk and st.gtk:
            break
    if handshakes:
        out('group', handshakes)
    out('keys', st.tk.hex(), st.gtk.hex(), st.gtk_index)
    out('rsc', int.from_bytes(st.gtk_rsc, 'little'))
    if mode == 'keys' or recipher:
        out('done')
        return 0
    if mode in ('deauth', 'disassoc'):
        go = os.environ.get('MANAGE_STATION_GO')
        for _ in range(100):
            if not go or os.path.exists(go):
                break
            time.sleep(0.1)
        # Reason 3: leaving the ESS; 8: leaving the BSS.
        if mode == 'deauth':
            t.send(Dot11(type=0, subtype=12, addr1=bssid, addr2=sta, addr3=bssid) / Dot11Deauth(reason=3))
            out('left', 3)
        else:
            t.send(Dot11(type=0, subtype=10, addr1=bssid, addr2=sta, addr3=bssid) / Dot11Disas(reason=8))
            out('left', 8)
        out('done')
        return 0
    if mode == 'ping':
        own, peer_ip = os.environ['MANAGE_STATION_ADDRESSES'].split()
        return ping(t, st, own, peer_ip, pn)

    if mode == 'replay':
        return replay_group_answer(t, st, pn)

    if rekey:
        # Ask for a new GTK; the group key handshake that follows comes
        # under the TK. In "hold" its first message stays unanswered.
        time.sleep(0.5)
        answer = st.request(0, 0)
        header = raw(Dot11(type=2, subtype=0, FCfield='to-DS', addr1=bssid, addr2=sta, addr3=bssid))
        pn += 1
        t.send(ccmp_seal(header, SNAP_EAPOL + bytes.fromhex(answer[5:]), st.tk, pn))
        f, b = t.recv(lambda f, b: (b[0] & 0x0c) == 0x08 and b[1] & 0x40 and not b[1] & 0x01, 8.0)
        body = ccmp_open(b, st.tk) if f is not None else None
        if not body or body[:8] != SNAP_EAPOL:
            out('fail no group key message')
            return 1
        if mode == 'hold':
            out('holding')
            time.sleep(4)
            out('done')
            return 0
        answer = st.eapol(body[8:])
        if not answer.startswith('send '):
            out('fail', answer.replace(' ', '_'))
            return 1
        pn += 1
        t.send(ccmp_seal(header, SNAP_EAPOL + bytes.fromhex(answer[5:]), st.tk, pn))
        out('rekey', st.gtk.hex(), st.gtk_index)

    # Data under the keys: one frame of the station to the host behind the
    # BSS, then whatever the BSS sends, unicast and group, opened here.
    time.sleep(1.0)
    host = bytes.fromhex('020000000003')
    header = raw(Dot11(type=2, subtype=0, FCfield='to-DS', addr1=bssid, addr2=sta, addr3=host.hex(':'), SC=0x100))
    body = bytes.fromhex('aaaa03000000' + '88b5') + b'station under its TK'
    t.send(ccmp_seal(header, body, st.tk, pn + 1))
    udp = os.environ.get('MANAGE_STATION_UDP')
    if udp:
        from scapy.all import IP, UDP
        own, peer_ip, peer_mac, port = udp.split()
        header = raw(Dot11(type=2, subtype=0, FCfield='to-DS', addr1=bssid, addr2=sta, addr3=peer_mac, SC=0x110))
        datagram = raw(IP(src=own, dst=peer_ip) / UDP(sport=40000, dport=int(port)) / b'station UDP')
        t.send(ccmp_seal(header, bytes.fromhex('aaaa03000000' + '0800') + datagram, st.tk, pn + 2))
    out('sent')
    seen = set()
    for _ in range(20):
        f, b = t.recv(lambda f, b: (b[0] & 0x0c) == 0x08 and (b[1] & 0x40) != 0, 1.0)
        if f is None:
            continue
        group = b[4] & 1
        plain = ccmp_open(b, st.gtk if group else st.tk)
        kind = 'group' if group else 'unicast'
        out('data', kind, plain[8:].hex() if plain else '-')
        seen.add(kind)
        if len(seen) == 2:
            break
    out('done')
    return 0


if __name__ == '__main__':
    try:
        status = main()
    finally:
        if TUNNEL:
            TUNNEL.capture.write()
    sys.exit(status)
