#!/usr/bin/python3
# Seeds of the wlan_lmac_rx fuzz target, from the low-MAC tests' scapy
# frames: run with the corpus directory as argument.
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
out = sys.argv[1]
lines = subprocess.run(["/usr/bin/python3", os.path.join(here, "..", "tests", "wlan", "lmac_scapy.py"), "requests"],
                       capture_output=True, text=True, check=True).stdout.split()
frames = {lines[i]: bytes.fromhex(lines[i + 1]) for i in range(0, len(lines), 2)}


def rec(op, body):
    return bytes([op, len(body)]) + body


AUTH_RESP = bytes.fromhex("b000000002005e00004202005e00000102005e0000010000000002000000")
ASSOC_RESP = bytes.fromhex("1000000002005e00004202005e00000102005e000001000000000000000006707674657374")
scripts = {
    "auth_assoc": rec(0, frames["auth_open"]) + rec(1, AUTH_RESP) + rec(0, frames["assoc"]) + rec(1, ASSOC_RESP),
    "timers": rec(0, frames["auth_open"]) + rec(2, b"") + bytes([2, 3]) + rec(0, frames["assoc_ht"]) +
    bytes([2, 90]) + bytes([3, 1, 5]) + bytes([2, 255]) * 4,
    "deferred": rec(0, frames["auth_ft"]) + bytes([2, 100]) + rec(0, frames["assoc_rsn_akm8"]) + bytes([2, 100]),
    "retry": rec(0, frames["auth_open"]) + rec(1, AUTH_RESP) + rec(0, frames["auth_open_retry"]) +
    rec(0, frames["auth_open_seq2"]),
    "probe": rec(0, frames["probe_wildcard"]) + rec(0, frames["probe_other"]) + rec(0, frames["action_noack_short"]),
}
for name, frame in frames.items():
    scripts["one_" + name] = rec(0, frame)
os.makedirs(out, exist_ok=True)
for i, (name, body) in enumerate(sorted(scripts.items())):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([i & 0x3f]) + body)
