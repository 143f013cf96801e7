#!/usr/bin/python3
"""An FT-PSK station on the native 802.11/UDP tunnel that roams between two
BSSs of one mobility domain, for the manage FT tests.

    manage_ft_station.py LOCAL_IP PEER_IP SSID_HEX PASSPHRASE_HEX MAC
                         PORT1 TUNNEL_PORT1 BSSID1 PSEUDONYM1
                         PORT2 TUNNEL_PORT2 BSSID2 PSEUDONYM2 [late]

With each BSS in turn it probes, runs FT Authentication (algorithm 2) and
the FT Reassociation over the air, with PMK-R0, PMK-R1, the PTK, their
names and the MICs all from its own code (ft_station.py); it checks the
MIC of the Reassociation Response and unwraps the GTK. Then it sends one
CCMP data frame to the host behind the BSS and opens the unicast frame that
comes back. After the second BSS it replays the Reassociation Request and
the Authentication with the same nonces, and exchanges data once more
under the same TK. With "late" it lets the reassociation deadline of the
first BSS pass after the Authentication (printing "deauth REASON MS" for a
Deauthentication heard meanwhile, or "nodeauth"), then reassociates there
and stops.

Lines: "probe N MDE_HEX", "auth N STATUS", "reassoc N STATUS", "keys N TK
GTK", "sent N", "data N PN PAYLOAD_HEX", "replayed", "done"; "fail WHY"
ends it. With MANAGE_STATION_PCAP set, every frame is written to that pcap.
"""
import hashlib
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'wlan'))

from scapy.all import Dot11, Dot11Elt, raw  # noqa: E402

import manage_station as ms  # noqa: E402
from ft_station import derive, ft_mic, unwrap  # noqa: E402

AKM_FT_PSK = bytes.fromhex('000fac04')
CCMP = bytes.fromhex('000fac04')
R0KH_ID = b'pvn'
MDID = 1
HOST = '02:00:00:00:00:03'


def rsn_ie(pmkid):
    body = bytes([1, 0]) + CCMP + bytes([1, 0]) + CCMP + bytes([1, 0]) + AKM_FT_PSK + bytes([0, 0, 1, 0]) + pmkid
    return bytes([48, len(body)]) + body


def fte(snonce, anonce=b'', r1kh=b'', count=0):
    body = bytearray(82)
    body[1] = count
    if anonce:
        body[18:50] = anonce
    body[50:82] = snonce
    if r1kh:
        body += bytes([1, 6]) + r1kh
    body += bytes([3, len(R0KH_ID)]) + R0KH_ID
    return bytes([55, len(body)]) + bytes(body)


def elements(frame, offset):
    out = {}
    at = offset
    while at + 2 <= len(frame) and at + 2 + frame[at + 1] <= len(frame):
        out.setdefault(frame[at], frame[at:at + 2 + frame[at + 1]])
        at += 2 + frame[at + 1]
    return out


def subelement(e, want):
    at = 2 + 82
    while at + 2 <= len(e):
        if e[at] == want:
            return e[at + 2:at + 2 + e[at + 1]]
        at += 2 + e[at + 1]
    return None


def ccmp_pn(frame):
    n = 26 if frame[0] & 0x80 else 24
    c = frame[n:n + 8]
    return int.from_bytes(bytes([c[7], c[6], c[5], c[4], c[1], c[0]]), 'big')


class Bss:
    def __init__(self, local, peer, bssid, sta, pseudonym, capture):
        self.bssid = bytes.fromhex(bssid)
        self.t = ms.Tunnel(local, peer, ms.mac(bssid), ms.mac(sta), ms.mac(pseudonym))
        self.t.capture = capture

    def header(self, subtype, sta):
        return raw(Dot11(type=0, subtype=subtype, addr1=self.t.bssid, addr2=sta, addr3=self.t.bssid))


def main():
    a = sys.argv[1:]
    local_ip, peer_ip = a[0], a[1]
    ssid, passphrase, sta_hex = bytes.fromhex(a[2]), bytes.fromhex(a[3]), a[4]
    sta = bytes.fromhex(sta_hex)
    capture = ms.Capture(os.environ.get('MANAGE_STATION_PCAP'))
    ms.TUNNEL = None
    late = len(a) > 13 and a[13] == 'late'
    bsss = [Bss((local_ip, int(a[5])), (peer_ip, int(a[6])), a[7], sta_hex, a[8], capture),
            Bss((local_ip, int(a[9])), (peer_ip, int(a[10])), a[11], sta_hex, a[12], capture)]
    psk = hashlib.pbkdf2_hmac('sha1', passphrase, ssid, 4096, 32)
    # Rounds: to the first BSS, then to the second (and the replays there,
    # round 3).
    plan = [(bsss[0], 1)] if late else [(bsss[0], 1), (bsss[1], 2)]
    current = None
    pn = 0
    try:
        for b, n in plan:
            t = b.t
            snonce = hashlib.sha256(b'snonce' + bytes([n])).digest()
            smac = ms.mac(sta_hex)
            t.send(Dot11(type=0, subtype=4, addr1=t.bssid, addr2=smac, addr3=t.bssid) / ms.Dot11ProbeReq() /
                   Dot11Elt(ID=0, info=ssid) / Dot11Elt(ID=1, info=ms.RATES))
            f, fb = t.recv(lambda f, b: f.type == 0 and f.subtype == 5)
            if f is None:
                ms.out('fail no probe response', n)
                return 1
            mde = elements(fb, 36).get(54, bytes([54, 3, MDID, 0, 0]))
            ms.out('probe', n, mde.hex())

            _, pmkr0name, _, pmkr1name, _ = derive(psk, ssid, MDID, R0KH_ID, sta, b.bssid)
            auth = b.header(11, smac) + bytes([2, 0, 1, 0, 0, 0]) + rsn_ie(pmkr0name) + mde + fte(snonce)
            t.send(auth)
            f, fb = t.recv(lambda f, b: f.type == 0 and f.subtype == 11)
            if f is None:
                ms.out('fail no authentication response', n)
                return 1
            authenticated = time.monotonic()
            status = int.from_bytes(fb[28:30], 'little')
            ms.out('auth', n, status)
            if status != 0:
                return 1
            resp_fte = elements(fb, 30).get(55)
            anonce = resp_fte[20:52]
            _, _, _, _, ptk = derive(psk, ssid, MDID, R0KH_ID, sta, b.bssid, anonce, snonce, 16)
            kck, kek, tk = ptk[:16], ptk[16:32], ptk[32:48]

            if late:
                f, fb = t.recv(lambda f, b: f.type == 0 and f.subtype == 12, 3.0)
                waited = int((time.monotonic() - authenticated) * 1000)
                if f is not None:
                    ms.out('deauth', int.from_bytes(fb[24:26], 'little'), waited)
                else:
                    ms.out('nodeauth')

            rsn = rsn_ie(pmkr1name)
            req_fte = bytearray(fte(snonce, anonce, b.bssid, 3))
            req_fte[4:20] = ft_mic(kck, b.bssid, sta, 5, bytes(req_fte), [rsn, mde])
            ap = current if current is not None else b.bssid
            body = bytes([0x31, 0x04, 10, 0]) + ap + bytes([0, len(ssid)]) + ssid + bytes([1, 8]) + ms.RATES
            reassoc = b.header(2, smac) + body + rsn + mde + bytes(req_fte)
            t.send(reassoc)
            f, fb = t.recv(lambda f, b: f.type == 0 and f.subtype == 3)
            if f is None:
                ms.out('fail no reassociation response', n)
                return 1
            status = int.from_bytes(fb[26:28], 'little')
            ms.out('reassoc', n, status)
            if late:
                break
            if status != 0:
                return 1
            el = elements(fb, 30)
            r_rsn, r_mde, r_fte = el.get(48), el.get(54), el.get(55)
            if not r_rsn or not r_mde or not r_fte or pmkr1name not in r_rsn:
                ms.out('fail reassociation response elements', n)
                return 1
            if ft_mic(kck, b.bssid, sta, 6, r_fte, [r_rsn, r_mde]) != r_fte[4:20]:
                ms.out('fail reassociation response mic', n)
                return 1
            sub = subelement(r_fte, 2)
            gtk = unwrap(kek, sub[11:]) if sub and len(sub) > 11 else None
            if gtk is None:
                ms.out('fail gtk unwrap', n)
                return 1
            gtk = gtk[:sub[2]]
            ms.out('keys', n, tk.hex(), gtk.hex())
            current = b.bssid

            rounds = [(n, False)] + ([(3, True)] if n == 2 else [])
            for label, replay in rounds:
                if replay:
                    t.send(reassoc)
                    t.recv(lambda f, b: f.type == 0 and f.subtype == 3, 1.0)
                    t.send(auth)
                    t.recv(lambda f, b: f.type == 0 and f.subtype == 11, 1.0)
                    ms.out('replayed')
                header = raw(Dot11(type=2, subtype=0, FCfield='to-DS', addr1=t.bssid, addr2=smac, addr3=HOST,
                                   SC=0x100))
                pn += 1
                payload = ('station to host %d' % label).encode()
                t.send(ms.ccmp_seal(header, bytes.fromhex('aaaa0300000088b5') + payload, tk, pn))
                ms.out('sent', label)
                for _ in range(16):
                    f, fb = t.recv(lambda f, b: (b[0] & 0x0c) == 0x08 and (b[1] & 0x40) != 0 and not b[4] & 1, 1.0)
                    if f is None:
                        continue
                    plain = ms.ccmp_open(fb, tk)
                    ms.out('data', label, ccmp_pn(fb), plain[8:].hex() if plain else '-')
                    break
                else:
                    ms.out('fail no unicast frame', label)
                    return 1
        ms.out('done')
        return 0
    finally:
        capture.write()


if __name__ == '__main__':
    sys.exit(main())
