#!/usr/bin/python3
# Seeds of the wlan_lmac_port fuzz target, from the low-MAC tests' scapy
# frames: run with the corpus directory as argument.
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
out = sys.argv[1]
lines = subprocess.run(["/usr/bin/python3", os.path.join(here, "..", "tests", "wlan", "lmac_scapy.py"), "requests"],
                       capture_output=True, text=True, check=True).stdout.split()
frames = {lines[i]: bytes.fromhex(lines[i + 1]) for i in range(0, len(lines), 2)}


def rec(op, body=b""):
    return bytes([op, len(body)]) + body


def station(name):
    return rec(0, frames[name])


def repeat(times):
    return rec(1 | ((times - 1) << 3))


def wait(ms):
    return rec(2, bytes(ms))


def answers(status, delay=5):
    return rec(3, bytes([status, delay]))


DATA = rec(5, bytes(20))
scripts = {
    "associate_rsn": station("auth_open") + wait(10) + station("assoc_rsn_akm2") + wait(10) + DATA,
    "repeats": station("auth_open") + repeat(8) + wait(20) + station("assoc_rsn_akm2") + repeat(16) + wait(30) +
    repeat(8) + DATA,
    "refused": station("auth_open") + wait(10) + answers(43) + station("assoc_rsn_akm2") + wait(30) + DATA +
    rec(2 | 8, bytes(255)) * 3 + DATA,
    "refused_later": station("auth_open") + wait(10) + station("assoc") + station("assoc_norates") + DATA,
    "deferred": station("auth_ft") + wait(100) + station("assoc_rsn_akm8") + wait(100) + DATA,
    "group_transmitter": rec(0 | 8, frames["data_group_ta"]) + rec(0 | 8, frames["auth_group_ta"]) +
    rec(1 | 8 * 3),
    "manager_ends": station("auth_open") + wait(10) + station("assoc") + wait(10) + rec(4, b"\x03") + DATA +
    station("assoc") + wait(10) + rec(4 | 8, b"\x02") + DATA,
    "reauth_repeats": station("auth_open") + wait(10) + station("assoc") + wait(10) + station("auth_open") +
    wait(10) + station("assoc") + repeat(2) + DATA,
    "reassoc": station("auth_open") + wait(10) + station("reassoc") + repeat(3) + wait(10) + DATA,
    "slow_manager": answers(0, 14) + station("auth_open") + repeat(10) + wait(40) + station("assoc_ht") + repeat(10) +
    wait(40),
}
# Managers that answer late (25, 100 and 500 ms) and never, to a station
# that repeats its Authentication a millisecond apart.
for late, name in ((15, "25ms"), (16, "100ms"), (17, "500ms"), (18, "never")):
    scripts["late_manager_" + name] = answers(0, late) + station("auth_open") + repeat(4) + \
        rec(2 | 8, bytes(6)) + station("assoc_rsn_akm2") + rec(2 | 8, bytes(6)) + DATA
# The same in an open BSS with a manager attached (features bit 3), and a
# manager that leaves and attaches again around a request.
open_scripts = {}
for late, name in ((15, "25ms"), (16, "100ms"), (17, "500ms"), (18, "never")):
    open_scripts["open_late_manager_" + name] = answers(0, late) + station("auth_open") + repeat(4) + \
        rec(2 | 8, bytes(6)) + station("assoc") + rec(2 | 8, bytes(6)) + DATA
open_scripts["open_manager_leaves"] = answers(0, 16) + station("auth_open") + repeat(4) + wait(10) + rec(6) + \
    wait(100) + rec(6, b"\x01") + station("auth_open") + wait(30) + rec(6) + station("assoc") + rec(6, b"\x01") + \
    rec(2 | 8, bytes(6)) + DATA
os.makedirs(out, exist_ok=True)
for i, (name, body) in enumerate(sorted(scripts.items())):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([i & 7]) + body)
for i, (name, body) in enumerate(sorted(open_scripts.items())):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([8 | (i & 7)]) + body)
