"""Helpers shared by the seed-corpus generators of the fuzz targets."""
import os
import struct


def corpus_dir(argv, name):
    """The corpus folder of target name under the repository given as the
    first argument (default: this file's repository), made if missing."""
    repo = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = os.path.join(repo, 'fuzz', 'corpus', name)
    os.makedirs(out, exist_ok=True)
    return out


def csum(b):
    """The Internet checksum of b."""
    if len(b) % 2:
        b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
