"""The 802.11 key derivation functions with Python's hmac and hashlib: the
SHA-1 PRF and the SHA-256 KDF (counter, label, context, length in bits)."""
import hashlib
import hmac


def prf(key, label, data, n):
    out, i = b'', 0
    while len(out) < n:
        out += hmac.new(key, label + b'\0' + data + bytes([i]), hashlib.sha1).digest()
        i += 1
    return out[:n]


def kdf(key, label, context, n):
    out, i = b'', 1
    while len(out) < n:
        msg = i.to_bytes(2, 'little') + label + context + (n * 8).to_bytes(2, 'little')
        out += hmac.new(key, msg, hashlib.sha256).digest()
        i += 1
    return out[:n]
