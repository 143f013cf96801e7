#!/usr/bin/python3
# Seeds of the wlan_auth_mlme fuzz target, from the authenticator tests'
# scapy frames: run with the corpus directory as argument.
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
out = sys.argv[1]
lines = subprocess.run(["/usr/bin/python3", os.path.join(here, "..", "tests", "wlan", "auth_mlme_scapy.py")],
                       capture_output=True, text=True, check=True).stdout.split()
frames = {lines[i]: bytes.fromhex(lines[i + 1]) for i in range(0, len(lines), 2)}


def rec(op, body):
    return bytes([op, len(body)]) + body


def frame(name, station=0, keep=True):
    return rec((4 if keep else 0) | station << 3, frames[name])


OPEN, PSK, TKIP, WPA, FT, STRICT, CM = 0, 1, 3, 5, 9, 17, 35
scripts = {
    "open_path": bytes([OPEN]) + frame("auth_open") + frame("assoc_open") + rec(3, b"") + frame("deauth"),
    "open_reauth": bytes([OPEN]) + frame("auth_open") + frame("assoc_open") + frame("auth_open") +
    frame("auth_seq3") + frame("reassoc_open_wrong_ssid"),
    "rsn_path": bytes([PSK]) + frame("auth_open") + frame("assoc_rsn") + frame("assoc_rsn_retry") +
    frame("reassoc_wrong_ssid") + rec(1, b"\xff"),
    "rsn_refusals": bytes([PSK]) + frame("auth_open") + frame("assoc_tkip_group") + frame("assoc_akm_8021x") +
    frame("assoc_rsn_version2") + frame("assoc_rsn_short") + frame("assoc_wpa"),
    "tkip_cm": bytes([TKIP | 32]) + frame("auth_open") + frame("assoc_ccmp_tkip_group") + frame("assoc_rsn"),
    "wpa": bytes([WPA]) + frame("auth_open") + frame("assoc_wpa") + rec(2, b"\x00\x03"),
    "ft": bytes([FT]) + frame("auth_ft") + frame("assoc_akm_ft_psk") + frame("reassoc_rsn"),
    "strict_two": bytes([STRICT]) + frame("auth_open") + frame("auth_open", 1) + frame("assoc_rsn") +
    frame("assoc_rsn", 1) + rec(2, b"\x02") + frame("disassoc", 1),
    "timers": bytes([OPEN]) + frame("auth_open") + bytes([1, 120]) + frame("auth_open") +
    frame("assoc_open") + bytes([1, 250]),
    "probe": bytes([PSK]) + frame("probe_bcast") + frame("probe_bssid") + frame("auth_bcast"),
}
# Every pairwise suite of both elements (byte 0 bit 7), with EAPOL-Key
# frames sealed in between (op bit 4; bit 5 puts the station's element in
# a 2/4): a station associates again mid-handshake.
MIXED = PSK | 128


def sealed(info, element=False, station=0):
    f = bytearray(99)
    f[5:7] = info.to_bytes(2, "big")
    f[17:49] = bytes(range(1, 33))
    return rec(16 | (32 if element else 0) | station << 3, bytes(f))


M2, M4 = 0x8 | 0x100, 0x8 | 0x100 | 0x200
scripts["mixed_recipher"] = bytes([MIXED]) + frame("auth_open") + frame("assoc_rsn") + frame("assoc_wpa") + \
    sealed(M2, True) + sealed(M4) + frame("assoc_rsn") + sealed(M2, True) + sealed(M4)
scripts["mixed_two"] = bytes([MIXED]) + frame("auth_open") + frame("auth_open", 1) + frame("assoc_wpa") + \
    frame("assoc_rsn", 1) + sealed(M2, True) + sealed(M2, True, 1) + frame("reassoc_rsn") + sealed(M4, False, 1) + \
    rec(2, b"\x03")
os.makedirs(out, exist_ok=True)
for name, data in scripts.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
