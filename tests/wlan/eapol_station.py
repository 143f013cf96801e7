#!/usr/bin/python3
"""A WPA/RSN station's side of the 4-way and group key handshakes, written with
hashlib, hmac and python3-cryptography only (its own PRF, KDF, key wrap and MIC).

Talks line by line on stdin/stdout; every command gets exactly one answer line:
  init AKM VERSION PASSPHRASE SSID AA SPA STA_IE AP_IE [MDE FTIE R0KH]
        AKM is the suite type (1 to 6 of 00-0F-AC; 102 for 00-50-F2:2), the
        rest hex ("-" for none). Answer: "ok PMKHEX".
  eapol FRAME   a frame from the authenticator (from the EAPOL header on).
        Answer: "send FRAME" with the station's response, or "bad REASON".
  request PAIRWISE ERROR   an EAPOL-Key Request under the current KCK.
  replay        "send FRAME" with the last frame sent again.
  again COUNTER the last frame with another replay counter, MIC redone.
  ie ELEMENT    the element that the next message 2/4 carries instead.
  pmk PMK       after init: use this PMK (hex), as an 802.1X AKM takes it from
        the MSK, instead of the one from the passphrase. Answer: "ok PMKID".
        With FT over 802.1X (AKM 3) PMK is the XXKey (the second half of the
        MSK) that PMK-R0 comes from. Answer: "ok PMKR0 PMKR0NAME PMKR1 PMKR1NAME".
  ptk PTK       use this PTK (hex: KCK, KEK, TK), one the station got by an FT
        transition; the Requests count from 1 again. Answer: "ok".
  keys          "keys TK GTK GTK_INDEX GTK_RSC ANONCE PMKID" (hex, "-" for none).
  m3data        "data HEX": the key data of the last message 3/4, decrypted.
"""
import hashlib
import hmac
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from eapol_ref import mic, rc4, unwrap  # noqa: E402
from key_prf import kdf, prf  # noqa: E402

PAIRWISE, INSTALL, ACK, MICBIT, SECURE, ERROR, REQUEST, ENCRYPTED = (
    0x8, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800, 0x1000)


def h(word):
    return b'' if word == '-' else bytes.fromhex(word)


def hx(b):
    return b.hex() if b else '-'


def elements(data):
    """Yields (id, body) of a key data element list; stops at padding."""
    i = 0
    while i + 2 <= len(data):
        if data[i] == 0xdd and data[i + 1] == 0 and all(x == 0 for x in data[i + 2:]):
            return
        yield data[i], data[i + 2:i + 2 + data[i + 1]], data[i:i + 2 + data[i + 1]]
        i += 2 + data[i + 1]


class Station:
    def __init__(self):
        self.last = b''
        self.request_counter = 0
        self.tk = self.gtk = self.anonce = self.pmkid = b''
        self.gtk_index = 0
        self.gtk_rsc = b''
        self.ptk = None
        self.candidate = None
        self.m3_data = b''

    def init(self, a):
        self.akm, self.version = int(a[0]), int(a[1])
        passphrase, self.ssid = h(a[2]), h(a[3])
        self.aa, self.spa = h(a[4]), h(a[5])
        self.sta_ie, self.ap_ie = h(a[6]), h(a[7])
        self.mde, self.ftie, self.r0kh = (h(a[8]), h(a[9]), h(a[10])) if len(a) > 10 else (b'', b'', b'')
        self.plain_sta_ie, self.plain_ap_ie = self.sta_ie, self.ap_ie
        self.rsn = self.sta_ie[0] == 48
        self.desc = 2 if self.rsn else 254
        self.psk = hashlib.pbkdf2_hmac('sha1', passphrase, self.ssid, 4096, 32)
        # The pairwise suite of the station's element: TKIP wants 32 bytes.
        pairwise = self.sta_ie[10:14] if self.rsn else self.sta_ie[14:18]
        self.tk_length = 32 if pairwise[3:4] == b'\x02' else 16
        if self.ft():
            self.ft_derive(self.psk)
        elif self.akm == 6:
            self.pmkid = hmac.new(self.psk, b'PMK Name' + self.aa + self.spa, hashlib.sha256).digest()[:16]
        else:
            self.pmkid = hmac.new(self.psk, b'PMK Name' + self.aa + self.spa, hashlib.sha1).digest()[:16]
        return 'ok ' + self.psk.hex()

    def ft(self):
        return self.akm in (3, 4)

    def ft_derive(self, xxkey):
        """PMK-R0 and PMK-R1 from XXKey (the PSK, or half of the MSK)."""
        mdid = self.mde[2:4]
        salt = bytes([len(self.ssid)]) + self.ssid + mdid + bytes([len(self.r0kh)]) + self.r0kh + self.spa
        r0 = kdf(xxkey, b'FT-R0', salt, 48)
        self.pmkr0, self.pmkr0name = r0[:32], hashlib.sha256(b'FT-R0N' + r0[32:]).digest()[:16]
        self.pmkr1 = kdf(self.pmkr0, b'FT-R1', self.aa + self.spa, 32)
        self.pmkr1name = hashlib.sha256(b'FT-R1N' + self.pmkr0name + self.aa + self.spa).digest()[:16]
        # The element of message 2/4 names the PMK-R1.
        body = bytearray(self.plain_sta_ie[2:])
        body += b'\x01\x00' + self.pmkr1name
        self.sta_ie = bytes([48, len(body)]) + bytes(body)
        # So does the AP's element in message 3/4.
        body = bytearray(self.plain_ap_ie[2:]) + b'\x01\x00' + self.pmkr1name
        self.ap_ie = bytes([48, len(body)]) + bytes(body)

    def set_pmk(self, pmk):
        if self.ft():
            self.ft_derive(pmk)
            return 'ok ' + ' '.join(x.hex() for x in (self.pmkr0, self.pmkr0name, self.pmkr1, self.pmkr1name))
        self.psk = pmk
        digest = hashlib.sha256 if self.akm in (5, 6) else hashlib.sha1
        self.pmkid = hmac.new(self.psk, b'PMK Name' + self.aa + self.spa, digest).digest()[:16]
        return 'ok ' + self.pmkid.hex()

    def derive(self, anonce, snonce):
        n = 32 + self.tk_length
        if self.ft():
            return kdf(self.pmkr1, b'FT-PTK', snonce + anonce + self.aa + self.spa, n)
        data = min(self.aa, self.spa) + max(self.aa, self.spa) + min(anonce, snonce) + max(anonce, snonce)
        if self.akm == 6:
            return kdf(self.psk, b'Pairwise key expansion', data, n)
        return prf(self.psk, b'Pairwise key expansion', data, 64)

    def frame(self, info, counter, nonce=bytes(32), data=b'', key_length=0, ptk=None):
        info |= self.version
        body = (bytes([self.desc]) + info.to_bytes(2, 'big') + key_length.to_bytes(2, 'big') + counter +
                nonce + bytes(16 + 8 + 8 + 16) + len(data).to_bytes(2, 'big') + data)
        f = bytearray(bytes([1, 3]) + len(body).to_bytes(2, 'big') + body)
        self.last_kck = (ptk or self.ptk or bytes(16))[:16]
        if info & MICBIT:
            f[81:97] = mic(self.version, self.last_kck, bytes(f))
        self.last = bytes(f)
        return 'send ' + self.last.hex()

    def decrypt(self, f, ptk):
        n = int.from_bytes(f[97:99], 'big')
        data = f[99:99 + n]
        if not data:
            return data
        if self.version == 1:
            return rc4(f[49:65] + ptk[16:32], data)
        return unwrap(ptk[16:32], data)

    def eapol(self, f):
        if len(f) < 99 or f[1] != 3:
            return 'bad short'
        info = int.from_bytes(f[5:7], 'big')
        if info & 7 != self.version:
            return 'bad version %d' % (info & 7)
        counter, nonce = f[9:17], f[17:49]
        if info & PAIRWISE and info & ACK and not info & MICBIT:
            # Message 1/4: a fresh SNonce, the PTK it gives, message 2/4.
            kde = [b for i, b, _ in elements(f[99:99 + int.from_bytes(f[97:99], 'big')])
                   if i == 0xdd and b[:4] == b'\x00\x0f\xac\x04']
            if self.ft():
                # FT initial mobility domain association: the PMKID KDE
                # names the PMK-R1.
                if not kde or kde[0][4:] != self.pmkr1name:
                    return 'bad pmkr1name'
            elif self.rsn:
                if not kde or kde[0][4:] != self.pmkid:
                    return 'bad pmkid'
            self.anonce = nonce
            self.snonce = os.urandom(32)
            self.candidate = self.derive(nonce, self.snonce)
            data = self.sta_ie
            if self.ft():
                data += self.mde + self.ftie
            return self.frame(PAIRWISE | MICBIT, counter, self.snonce, data, 0, self.candidate)
        if info & PAIRWISE and info & ACK and info & MICBIT:
            # Message 3/4: same ANonce, MIC under the new PTK, the AP's element.
            if nonce != self.anonce or self.candidate is None:
                return 'bad anonce'
            ptk = self.candidate
            if not hmac.compare_digest(mic(self.version, ptk[:16], f), f[81:97]):
                return 'bad mic'
            raw = f[99:99 + int.from_bytes(f[97:99], 'big')]
            data = self.decrypt(f, ptk) if info & ENCRYPTED else raw
            self.m3_data = data
            items = list(elements(data))
            ies = [e for i, b, e in items if i == 48 or (i == 0xdd and b[:4] == b'\x00\x50\xf2\x01')]
            if not ies or ies[0] != self.ap_ie:
                return 'bad ap element'
            if self.rsn:
                kde = [b for i, b, _ in items if i == 0xdd and b[:4] == b'\x00\x0f\xac\x01']
                if not kde:
                    return 'bad no gtk'
                self.gtk_index = kde[0][4] & 3
                self.gtk = kde[0][6:]
                self.gtk_rsc = f[65:73]
            self.ptk = ptk
            self.tk = ptk[32:32 + self.tk_length]
            return self.frame(PAIRWISE | MICBIT | (SECURE if self.rsn else 0), counter)
        if not info & PAIRWISE and info & ACK and info & MICBIT:
            # Group 1/2.
            if self.ptk is None:
                return 'bad no ptk'
            if not hmac.compare_digest(mic(self.version, self.ptk[:16], f), f[81:97]):
                return 'bad mic'
            data = self.decrypt(f, self.ptk)
            key_length = int.from_bytes(f[7:9], 'big')
            if self.rsn:
                kde = [b for i, b, _ in elements(data) if i == 0xdd and b[:4] == b'\x00\x0f\xac\x01']
                if not kde:
                    return 'bad no gtk'
                self.gtk_index, self.gtk = kde[0][4] & 3, kde[0][6:]
            else:
                self.gtk_index, self.gtk = (info >> 4) & 3, data[:key_length]
            self.gtk_rsc = f[65:73]
            return self.frame(MICBIT | SECURE | (info & 0x30 if not self.rsn else 0), counter)
        return 'bad unexpected %04x' % info

    def request(self, pairwise, error):
        self.request_counter += 1
        info = MICBIT | REQUEST | SECURE | (PAIRWISE if pairwise else 0) | (ERROR if error else 0)
        return self.frame(info, self.request_counter.to_bytes(8, 'big'))

    def again(self, counter):
        """The last frame again with another replay counter and its MIC redone."""
        f = bytearray(self.last)
        f[9:17] = counter.to_bytes(8, 'big')
        f[81:97] = bytes(16)
        f[81:97] = mic(self.version, self.last_kck, bytes(f))
        return 'send ' + bytes(f).hex()

    def keys(self):
        return 'keys %s %s %d %s %s %s' % (hx(self.tk), hx(self.gtk), self.gtk_index, hx(self.gtk_rsc),
                                            hx(self.anonce), hx(self.pmkid))


def main():
    st = Station()
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        try:
            if w[0] == 'init':
                out = st.init(w[1:])
            elif w[0] == 'eapol':
                out = st.eapol(h(w[1]))
            elif w[0] == 'request':
                out = st.request(int(w[1]), int(w[2]))
            elif w[0] == 'again':
                out = st.again(int(w[1]))
            elif w[0] == 'replay':
                out = 'send ' + st.last.hex()
            elif w[0] == 'ie':
                st.sta_ie = h(w[1])
                out = 'ok'
            elif w[0] == 'm3data':
                out = 'data ' + hx(st.m3_data)
            elif w[0] == 'ptk':
                # A PTK the station got elsewhere (an FT transition).
                st.ptk = h(w[1])
                st.tk = st.ptk[32:]
                st.request_counter = 0
                out = 'ok'
            elif w[0] == 'pmk':
                out = st.set_pmk(h(w[1]))
            elif w[0] == 'keys':
                out = st.keys()
            else:
                out = 'bad command'
        except Exception as e:  # answer every line, so that the test sees why
            out = 'bad exception %s' % repr(e).replace(' ', '_')
        print(out, flush=True)


if __name__ == '__main__':
    main()
