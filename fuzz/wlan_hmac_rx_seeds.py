#!/usr/bin/python3
# Seeds of the wlan_hmac_rx fuzz target's keyed-station mode (set-up bit 6):
# the station's sealed frames come from the target itself, the adversary's
# from here. Run with the repository as argument (default: this one's);
# the forged exact-next input also goes to the crashers, as the fault it
# once showed.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from seedlib import corpus_dir  # noqa: E402

BSSID = bytes([0x02, 0, 0, 0, 0, 1])
STA = bytes([0x02, 0, 0, 0, 0, 2])


def qos(seq, protected, body, tid=0):
    """A QoS data frame of the station towards the BSS."""
    fc = bytes([0x88, 0x41 if protected else 0x01])
    sc = (seq << 4).to_bytes(2, "little")
    return fc + b"\0\0" + BSSID + STA + BSSID + sc + bytes([tid, 0]) + body


def forged(seq, tid=0):
    """A protected frame with a CCMP header (ExtIV, PN 1000) and no key behind it."""
    return qos(seq, True, bytes([0xe8, 0x03, 0, 0x20, 0, 0, 0, 0]) + b"\x5a" * 48, tid)


def raw(frame):
    return bytes([0]) + len(frame).to_bytes(2, "big") + bytes([0]) + frame


VICTIM = bytes([1])
LLC_IP = bytes([0xaa, 0xaa, 3, 0, 0, 0, 8, 0]) + b"\x45" * 40
LLC_EAPOL = bytes([0xaa, 0xaa, 3, 0, 0, 0, 0x88, 0x8e]) + bytes([2, 3, 0, 0]) + b"E" * 36


def captured(back, seq):
    return bytes([2, back]) + (seq << 4).to_bytes(2, "little") + b"\0\0" + bytes([0x08])


SETUP = bytes([0x40 | 0x20])
seeds = {
    "keyed_forged_chain": SETUP + VICTIM + b"".join(raw(forged(1 + k)) for k in range(8)) + VICTIM * 4,
    "keyed_captured_moved": SETUP + VICTIM * 2 + raw(forged(2)) + VICTIM + captured(0, 2 + 500) +
    captured(0, 2 + 2000) + VICTIM * 3,
    "keyed_unprotected_ahead": SETUP + raw(qos(2000, False, LLC_IP)) + raw(qos(2000, False, LLC_EAPOL)) + VICTIM * 3,
    "keyed_rekey": SETUP + VICTIM * 3 + bytes([3]) + raw(forged(3)) + captured(1, 3) + VICTIM * 3 + bytes([4]) +
    VICTIM,
    "keyed_tids": SETUP + bytes([0x11, 0x21, 0x01]) + raw(forged(1, 1)) + bytes([0x11]) + captured(0, 5) +
    bytes([4, 0x21]),
}
out = corpus_dir(sys.argv, "wlan_hmac_rx")
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
crashers = os.path.join(os.path.dirname(out), "..", "crashers", "wlan_hmac_rx")
os.makedirs(crashers, exist_ok=True)
with open(os.path.join(crashers, "forged_exact_next"), "wb") as f:
    f.write(seeds["keyed_forged_chain"])
