#!/usr/bin/python3
"""Reference EAPOL-Key and FT computations with hashlib, hmac and python3-cryptography.

Reads lines "op arg ..." (bytes as hex, "-" for none) from the file named on the
command line and prints one result per line:
  mic VERSION KCK FRAME              -> the MIC over FRAME with its MIC field zeroed
  encrypt VERSION KEK IV KEYDATA     -> the encrypted key data (IV used by version 1)
  open VERSION KCK KEK FRAME         -> "ok" or "bad-mic", then the key data, decrypted
                                        unless KEK is "-"
  ftmic KCK AP STA SEQ FTIE ELEM...  -> the FT MIC
"""
import hashlib
import hmac
import sys
import warnings

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import keywrap

warnings.filterwarnings('ignore')


def h(word):
    return b'' if word == '-' else bytes.fromhex(word)


def aes_ecb(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def wrap(kek, plain):
    """RFC 3394 wrap written out, so that one 8-byte block works too."""
    n = len(plain) // 8
    a, r = b'\xa6' * 8, [plain[8 * i:8 * i + 8] for i in range(n)]
    for j in range(6):
        for i in range(n):
            b = aes_ecb(kek, a + r[i])
            t = n * j + i + 1
            a = (int.from_bytes(b[:8], 'big') ^ t).to_bytes(8, 'big')
            r[i] = b[8:]
    out = a + b''.join(r)
    if n >= 2:
        assert out == keywrap.aes_key_wrap(kek, plain)
    return out


def unwrap(kek, data):
    if len(data) >= 24:
        return keywrap.aes_key_unwrap(kek, data)
    d = Cipher(algorithms.AES(kek), modes.ECB()).decryptor()
    n = len(data) // 8 - 1
    a, r = data[:8], [data[8 * i + 8:8 * i + 16] for i in range(n)]
    for j in range(5, -1, -1):
        for i in range(n - 1, -1, -1):
            t = n * j + i + 1
            b = d.update((int.from_bytes(a, 'big') ^ t).to_bytes(8, 'big') + r[i])
            a, r[i] = b[:8], b[8:]
    assert a == b'\xa6' * 8
    return b''.join(r)


def rc4(key, data, drop=256):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 255
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for k in range(drop + len(data)):
        i = (i + 1) & 255
        j = (j + s[i]) & 255
        s[i], s[j] = s[j], s[i]
        if k >= drop:
            out.append(data[k - drop] ^ s[(s[i] + s[j]) & 255])
    return bytes(out)


def mic(version, kck, frame):
    n = int.from_bytes(frame[97:99], 'big')
    msg = frame[:81] + bytes(16) + frame[97:99 + n]
    if version == 1:
        return hmac.new(kck, msg, hashlib.md5).digest()
    if version == 2:
        return hmac.new(kck, msg, hashlib.sha1).digest()[:16]
    if version == 3:
        c = cmac.CMAC(algorithms.AES(kck))
        c.update(msg)
        return c.finalize()
    raise ValueError(version)


def encrypt(version, kek, iv, data):
    if version == 1:
        return rc4(iv + kek, data)
    if len(data) % 8:
        data += b'\xdd' + bytes(7 - len(data) % 8)
    return wrap(kek, data)


def open_frame(version, kck, kek, frame):
    good = hmac.compare_digest(mic(version, kck, frame), frame[81:97])
    n = int.from_bytes(frame[97:99], 'big')
    data = frame[99:99 + n]
    if kek and data:
        data = rc4(frame[49:65] + kek, data) if version == 1 else unwrap(kek, data)
    return ('ok' if good else 'bad-mic') + ' ' + (data.hex() or '-')


def ft_mic(kck, ap, sta, seq, ftie, elements):
    c = cmac.CMAC(algorithms.AES(kck))
    c.update(sta + ap + bytes([seq]) + b''.join(elements) + ftie[:4] + bytes(16) + ftie[20:])
    return c.finalize()


def run(op, a):
    if op == 'mic':
        return mic(int(a[0]), h(a[1]), h(a[2])).hex()
    if op == 'encrypt':
        return encrypt(int(a[0]), h(a[1]), h(a[2]), h(a[3])).hex() or '-'
    if op == 'open':
        return open_frame(int(a[0]), h(a[1]), h(a[2]), h(a[3]))
    if op == 'ftmic':
        return ft_mic(h(a[0]), h(a[1]), h(a[2]), int(a[3]), h(a[4]), [h(x) for x in a[5:]]).hex()
    raise ValueError(op)


def main():
    with open(sys.argv[1]) as f:
        for line in f:
            words = line.split()
            if words:
                print(run(words[0], words[1:]))


if __name__ == '__main__':
    main()
