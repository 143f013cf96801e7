#!/usr/bin/python3
"""The Fast BSS Transition side of an FT-PSK station, with hashlib, hmac and
python3-cryptography only (its own KDF, CMAC and key unwrap).

One command per run, arguments in hex unless noted; one answer line:
  derive PSK SSID MDID(decimal) R0KHID SPA BSSID [ANONCE SNONCE TKLEN(decimal)]
      -> "PMKR0 PMKR0NAME PMKR1 PMKR1NAME PTK" (PTK "-" without nonces)
  mic KCK AP STA SEQ(decimal) FTIE ELEMENT...
      -> the FT MIC over the elements and the FTIE with its MIC zeroed
  unwrap KEK DATA -> the unwrapped key, or "bad"
  seal TK PN(decimal) FRAME -> the non-QoS data frame (header and plain
      body) protected with CCMP under the TK, key ID 0
"""
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM


def kdf(key, label, context, n):
    out, i = b'', 1
    while len(out) < n:
        msg = struct.pack('<H', i) + label + context + struct.pack('<H', n * 8)
        out += hmac.new(key, msg, hashlib.sha256).digest()
        i += 1
    return out[:n]


def derive(psk, ssid, mdid, r0kh, spa, bssid, anonce=None, snonce=None, tklen=16):
    salt = bytes([len(ssid)]) + ssid + struct.pack('<H', mdid) + bytes([len(r0kh)]) + r0kh + spa
    r0 = kdf(psk, b'FT-R0', salt, 48)
    pmkr0, pmkr0name = r0[:32], hashlib.sha256(b'FT-R0N' + r0[32:]).digest()[:16]
    pmkr1 = kdf(pmkr0, b'FT-R1', bssid + spa, 32)
    pmkr1name = hashlib.sha256(b'FT-R1N' + pmkr0name + bssid + spa).digest()[:16]
    ptk = kdf(pmkr1, b'FT-PTK', snonce + anonce + bssid + spa, tklen + 32) if anonce else b''
    return pmkr0, pmkr0name, pmkr1, pmkr1name, ptk


def ft_mic(kck, ap, sta, seq, ftie, elements):
    c = cmac.CMAC(algorithms.AES(kck))
    c.update(sta + ap + bytes([seq]))
    for e in elements:
        c.update(e)
    c.update(ftie[:4] + bytes(16) + ftie[20:])
    return c.finalize()


def unwrap(kek, data):
    n = len(data) // 8 - 1
    a, r = data[:8], [data[8 * (i + 1):8 * (i + 2)] for i in range(n)]
    dec = Cipher(algorithms.AES(kek), modes.ECB()).decryptor()
    for j in range(5, -1, -1):
        for i in range(n, 0, -1):
            t = n * j + i
            b = dec.update(bytes(x ^ y for x, y in zip(a, t.to_bytes(8, 'big'))) + r[i - 1])
            a, r[i - 1] = b[:8], b[8:]
    return b''.join(r) if a == b'\xa6' * 8 else None


def seal(tk, pn, frame):
    """CCMP of a data frame without QoS and fourth address."""
    header, body = bytearray(frame[:24]), frame[24:]
    header[1] |= 0x40
    aad = bytes([header[0] & 0x8f, (header[1] & 0xc7) | 0x40]) + bytes(header[4:22]) + bytes([header[22] & 0x0f, 0])
    pn6 = pn.to_bytes(6, 'big')
    nonce = bytes([0]) + bytes(header[10:16]) + pn6
    ccmp = bytes([pn6[5], pn6[4], 0, 0x20, pn6[3], pn6[2], pn6[1], pn6[0]])
    return bytes(header) + ccmp + AESCCM(tk, tag_length=8).encrypt(nonce, body, aad)


def h(word):
    return bytes.fromhex(word) if word != '-' else b''


def main():
    cmd, a = sys.argv[1], sys.argv[2:]
    if cmd == 'derive':
        nonces = (h(a[6]), h(a[7]), int(a[8])) if len(a) > 6 else (None, None, 16)
        out = derive(h(a[0]), h(a[1]), int(a[2]), h(a[3]), h(a[4]), h(a[5]), *nonces)
        print(' '.join(x.hex() if x else '-' for x in out))
    elif cmd == 'mic':
        print(ft_mic(h(a[0]), h(a[1]), h(a[2]), int(a[3]), h(a[4]), [h(x) for x in a[5:]]).hex())
    elif cmd == 'seal':
        print(seal(h(a[0]), int(a[1]), h(a[2])).hex())
    elif cmd == 'unwrap':
        key = unwrap(h(a[0]), h(a[1]))
        print(key.hex() if key else 'bad')


if __name__ == '__main__':
    main()
