#!/usr/bin/python3
# TKIP by scapy's independent code (the payload builder, key mixing, RC4
# and Michael of its KRACK module, CRC-32 from zlib), for the TKIP tests.
#
# One JSON case a line in, one line of words out for each:
#   tkip_scapy.py check   {"tk", "mic_key", "mpdus": [hex]} gives "ok", the
#       MSDU body without its MIC in hex and each MPDU's TSC, or "error" and
#       what failed
#   tkip_scapy.py build   {"tk", "mic_key", "header" (hex, fragment number 0),
#       "msdu" (hex), "tsc", "sizes" (bytes of MSDU + MIC per MPDU)} gives the
#       MPDUs in hex
#   tkip_scapy.py open    {"tk", "mpdu"} gives "ok" and the MPDU's body with
#       its ICV checked, or "error" and what failed
import json
import struct
import sys
import zlib

from scapy.layers.dot11 import Dot11, Dot11TKIP
from scapy.modules.krack.crypto import (ARC4_decrypt, build_TKIP_payload, gen_TKIP_RC4_key, michael,
                                        parse_TKIP_hdr)


def header_info(frame):
    """Header length, TID, DA and SA of a three-address data frame."""
    fc0, fc1 = frame[0], frame[1]
    qos = (fc0 & 0x8c) == 0x88
    hdrlen = 26 if qos else 24
    tid = frame[24] & 0x0f if qos else 0
    a1, a2, a3 = frame[4:10], frame[10:16], frame[16:22]
    if fc1 & 0x02:
        da, sa = a1, a3
    elif fc1 & 0x01:
        da, sa = a3, a2
    else:
        da, sa = a1, a2
    return hdrlen, tid, da, sa


def mic_of(mic_key, frame, msdu):
    _, tid, da, sa = header_info(frame)
    return michael(mic_key, da + sa + bytes([tid, 0, 0, 0]) + msdu)


def check(case):
    tk, mic_key = bytes.fromhex(case["tk"]), bytes.fromhex(case["mic_key"])
    body, tscs, first = b"", [], None
    for text in case["mpdus"]:
        frame = bytes.fromhex(text)
        hdrlen, _, _, _ = header_info(frame)
        pkt = Dot11(frame)
        if Dot11TKIP not in pkt:
            return "error not-tkip"
        tsc, ta, payload = parse_TKIP_hdr(pkt)
        plain = ARC4_decrypt(bytes(gen_TKIP_RC4_key(tsc, ta, list(tk))), payload)
        data, icv = plain[:-4], plain[-4:]
        if struct.pack("<I", zlib.crc32(data) & 0xffffffff) != icv:
            return "error ICV"
        tscs.append(sum(b << (8 * i) for i, b in enumerate(tsc)))
        body += data
        if first is None:
            first = frame[:hdrlen]
    msdu, mic = body[:-8], body[-8:]
    if mic_of(mic_key, first, msdu) != mic:
        return "error MIC"
    return " ".join(["ok", msdu.hex() or "-"] + [str(t) for t in tscs])


def build(case):
    tk, mic_key = bytes.fromhex(case["tk"]), bytes.fromhex(case["mic_key"])
    header, msdu = bytearray.fromhex(case["header"]), bytes.fromhex(case["msdu"])
    ta = ":".join("%02x" % b for b in header[10:16])
    data = msdu + mic_of(mic_key, bytes(header), msdu)
    mpdus, at, tsc = [], 0, case["tsc"]
    sizes = case["sizes"]
    for n, size in enumerate(sizes):
        chunk = data[at:at + size]
        at += size
        h = bytearray(header)
        h[1] = (h[1] & ~0x04) | (0x04 if n + 1 < len(sizes) else 0)  # More Fragments
        h[22] = (h[22] & 0xf0) | n  # fragment number
        icv = struct.pack("<I", zlib.crc32(chunk) & 0xffffffff)
        mpdus.append((bytes(h) + build_TKIP_payload(chunk + icv, tsc, ta, tk)).hex())
        tsc += 1
    return " ".join(mpdus)


def open_mpdu(case):
    """One MPDU decrypted with the temporal key: "ok" and its body with the ICV checked."""
    tk, frame = bytes.fromhex(case["tk"]), bytes.fromhex(case["mpdu"])
    pkt = Dot11(frame)
    if Dot11TKIP not in pkt:
        return "error not-tkip"
    tsc, ta, payload = parse_TKIP_hdr(pkt)
    plain = ARC4_decrypt(bytes(gen_TKIP_RC4_key(tsc, ta, list(tk))), payload)
    data, icv = plain[:-4], plain[-4:]
    if struct.pack("<I", zlib.crc32(data) & 0xffffffff) != icv:
        return "error ICV"
    return "ok " + data.hex()


def main():
    mode = sys.argv[1]
    modes = {"check": check, "build": build, "open": open_mpdu}
    for line in sys.stdin:
        if line.strip():
            print(modes[mode](json.loads(line)), flush=True)


if __name__ == "__main__":
    main()
