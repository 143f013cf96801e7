#!/usr/bin/python3
"""Radiotap headers built with scapy, in front of a data frame: written to
the pcap file named by the first argument (link type 127), and printed one
header per line in hex for the iterator under test."""
import struct
import sys

from scapy.all import Dot11, RadioTap, RadioTapExtendedPresenceMask, wrpcap

NS, VENDOR, EXT = 1 << 29, 1 << 30, 1 << 31

headers = [
    RadioTap(present='TSFT+Flags+Channel', mac_timestamp=0x1122334455667788, Flags=0x10,
             ChannelFrequency=2437, ChannelFlags=0xa0),
    RadioTap(present='Flags+Rate+Channel+dBm_AntSignal+MCS+A_MPDU+VHT+timestamp', Flags=0, Rate=2,
             ChannelFrequency=5180, ChannelFlags=0x140, dBm_AntSignal=-40, knownMCS=7, MCS_index=7,
             A_MPDU_ref=5, KnownVHT=1, VHT_bandwidth=1, timestamp=5),
    RadioTap(present='dBm_AntNoise+Antenna+RXFlags+TXFlags', dBm_AntNoise=-90, Antenna=1, RXFlags=0, TXFlags=1),
    RadioTap(present='Flags+A_MPDU', Flags=0, A_MPDU_ref=0x01020304),
    RadioTap(present='Rate+TSFT', Rate=22, mac_timestamp=1),
    # Three present words, each in the Radiotap namespace again.
    RadioTap(present=(1 << 0) | (1 << 1) | NS | EXT,
             Ext=[RadioTapExtendedPresenceMask(present=(1 << 1) | (1 << 3) | NS | EXT),
                  RadioTapExtendedPresenceMask(present=(1 << 5))],
             mac_timestamp=7, Flags=0x02,
             notdecoded=bytes([0x10]) + struct.pack('<HH', 2412, 0xa0) + bytes([0xd0])),
    # A second word whose fields need alignment after the first word's.
    RadioTap(present=(1 << 1) | NS | EXT, Ext=[RadioTapExtendedPresenceMask(present=(1 << 0) | (1 << 19))],
             Flags=0x00, notdecoded=bytes(3) + struct.pack('<Q', 9) + bytes([0x07, 0x00, 0x05])),
    # The vendor namespace after the standard fields of the first word.
    RadioTap(present=(1 << 1) | (1 << 2) | VENDOR | EXT, Ext=[RadioTapExtendedPresenceMask(present=0)],
             Flags=0, Rate=12,
             notdecoded=bytes([0x00, 0x11, 0x22, 0x01]) + struct.pack('<H', 4) + b'\xaa\xbb\xcc\xdd'),
]

frames = [h / Dot11(type=2, addr1='02:00:00:00:00:01', addr2='02:00:00:00:00:02', addr3='02:00:00:00:00:03')
          for h in headers]
wrpcap(sys.argv[1], frames)
for f in frames:
    raw = bytes(f)
    print(raw[:raw[2] | raw[3] << 8].hex())
