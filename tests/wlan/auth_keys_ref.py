#!/usr/bin/python3
"""Reference 802.11 key derivations with Python's hmac and hashlib.

Reads lines "op arg ..." (numbers in decimal, bytes as hex, "-" for none) from the file
named on the command line and prints one hex result per line."""
import hashlib
import hmac
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from key_prf import kdf, prf  # noqa: E402


def ordered(aa, spa, an, sn):
    return min(aa, spa) + max(aa, spa) + min(an, sn) + max(an, sn)


def run(op, a):
    def h(word):
        return b'' if word == '-' else bytes.fromhex(word)
    if op == 'prf':
        return prf(h(a[0]), h(a[1]), h(a[2]), int(a[3]))
    if op == 'kdf':
        return kdf(h(a[0]), h(a[1]), h(a[2]), int(a[3]))
    if op == 'pmkid':
        return hmac.new(h(a[0]), b'PMK Name' + h(a[1]) + h(a[2]), hashlib.sha1).digest()[:16]
    if op == 'pmkid256':
        return hmac.new(h(a[0]), b'PMK Name' + h(a[1]) + h(a[2]), hashlib.sha256).digest()[:16]
    if op == 'ptk':
        return prf(h(a[0]), b'Pairwise key expansion', ordered(h(a[1]), h(a[2]), h(a[3]), h(a[4])), 64)
    if op == 'ptk256':
        return kdf(h(a[0]), b'Pairwise key expansion', ordered(h(a[1]), h(a[2]), h(a[3]), h(a[4])), int(a[5]))
    if op == 'gtk':
        return prf(h(a[0]), b'Group key expansion', h(a[1]) + h(a[2]), 32)
    if op == 'pmkr0':
        ssid, mdid, r0kh, xxkey, s0kh = h(a[0]), int(a[1]), h(a[2]), h(a[3]), h(a[4])
        salt = bytes([len(ssid)]) + ssid + mdid.to_bytes(2, 'little') + bytes([len(r0kh)]) + r0kh + s0kh
        r0 = kdf(xxkey, b'FT-R0', salt, 48)
        return r0[:32] + hashlib.sha256(b'FT-R0N' + r0[32:]).digest()[:16]
    if op == 'pmkr1':
        return kdf(h(a[0]), b'FT-R1', h(a[1]) + h(a[2]), 32)
    if op == 'pmkr1name':
        return hashlib.sha256(b'FT-R1N' + h(a[0]) + h(a[1]) + h(a[2])).digest()[:16]
    if op == 'ftptk':
        pmkr1, bssid, sta, an, sn, n = h(a[0]), h(a[1]), h(a[2]), h(a[3]), h(a[4]), int(a[5])
        return kdf(pmkr1, b'FT-PTK', sn + an + bssid + sta, n)
    if op == 'psk':
        return hashlib.pbkdf2_hmac('sha1', h(a[0]), h(a[1]), 4096, 32)
    raise ValueError(op)


with open(sys.argv[1]) as f:
    for line in f:
        words = line.split()
        print(run(words[0], words[1:]).hex())
