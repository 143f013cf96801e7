#!/usr/bin/python3
"""Beacons of overlapping BSSs built with scapy, printed one per line as
"name hex" (802.11 header first) for the protection state under test."""
from scapy.all import Dot11, Dot11Beacon, Dot11Elt, Dot11ProbeResp, raw

BSS = dict(addr1='ff:ff:ff:ff:ff:ff', addr2='02:00:5e:20:00:01', addr3='02:00:5e:20:00:01')


def beacon(*elements):
    frame = Dot11(type=0, subtype=8, **BSS) / Dot11Beacon(cap=0x0401) / Dot11Elt(ID=0, info=b'obss')
    for e in elements:
        frame = frame / e
    return frame


def ht_operation(obss_non_ht=False, length=22):
    info = bytearray(length)
    info[0] = 6
    if obss_non_ht:
        info[2] |= 0x10
    return Dot11Elt(ID=61, info=bytes(info))


RATES_11B = Dot11Elt(ID=1, info=bytes([0x82, 0x84, 0x8b, 0x96]))
RATES_G = Dot11Elt(ID=1, info=bytes([0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24]))
EXT_RATES_G = Dot11Elt(ID=50, info=bytes([0x30, 0x48, 0x60, 0x6c]))

frames = {
    'b_only': beacon(RATES_11B),
    'non_erp_present': beacon(RATES_G, Dot11Elt(ID=42, info=b'\x01'), ht_operation()),
    'erp_clean_ht': beacon(RATES_G, Dot11Elt(ID=42, info=b'\x00'), EXT_RATES_G, ht_operation()),
    'obss_non_ht': beacon(RATES_G, Dot11Elt(ID=42, info=b'\x00'), ht_operation(obss_non_ht=True)),
    'ofdm_in_ext_rates': beacon(RATES_11B, EXT_RATES_G, ht_operation()),
    'ht_operation_21': beacon(RATES_G, ht_operation(length=21)),
    'erp_of_length_2': beacon(RATES_G, Dot11Elt(ID=42, info=b'\x01\x00'), ht_operation()),
    'no_elements': Dot11(type=0, subtype=8, **BSS) / Dot11Beacon(cap=0x0401),
    'probe_response_11b': Dot11(type=0, subtype=5, **BSS) / Dot11ProbeResp() / RATES_11B,
    'data': Dot11(type=2, subtype=0, **BSS),
}

for name, frame in frames.items():
    print(name, raw(frame).hex())
