#!/usr/bin/python3
# 802.11 management frames built by scapy, for the low-MAC tests: one
# "name hex" line for each frame of the set named on the command line.
#   lmac_scapy.py builders   the frames the builders are checked against
#   lmac_scapy.py requests   what stations send to the access point
import struct
import sys

from scapy.packet import Raw

from scapy.layers.dot11 import (Dot11, Dot11AssoReq, Dot11AssoResp, Dot11Auth, Dot11Beacon,
                                Dot11Deauth, Dot11Disas, Dot11Elt, Dot11ProbeReq, Dot11ProbeResp,
                                Dot11ReassoReq, Dot11ReassoResp)

BSSID = "02:00:5e:00:00:01"
STA = "02:00:5e:00:00:42"
SSID = b"pvtest"


def down(subtype):
    return Dot11(type=0, subtype=subtype, addr1=STA, addr2=BSSID, addr3=BSSID)


def up(subtype, seq=1, retry=False):
    return Dot11(type=0, subtype=subtype, addr1=BSSID, addr2=STA, addr3=BSSID, SC=seq << 4,
                 FCfield="retry" if retry else 0)


def cap(value):
    """scapy packs the capability field big-endian; the wire is little-endian."""
    return (value & 0xff) << 8 | value >> 8


def elt(ident, body):
    return Dot11Elt(ID=ident, len=len(body), info=body)


def builders():
    ssid = elt(0, SSID)
    rates = elt(1, bytes([0x82, 0x84, 0x8b, 0x96]))
    yield "beacon", Dot11(type=0, subtype=8, addr1="ff:ff:ff:ff:ff:ff", addr2=BSSID, addr3=BSSID) / \
        Dot11Beacon(timestamp=0, beacon_interval=100, cap=cap(0x0411)) / ssid / rates
    yield "probe_resp", down(5) / Dot11ProbeResp(timestamp=0, beacon_interval=100, cap=cap(0x0401)) / ssid / rates
    yield "auth", down(11) / Dot11Auth(algo=0, seqnum=2, status=0)
    yield "auth_14", down(11) / Dot11Auth(algo=0, seqnum=3, status=14)
    yield "auth_from_sta", up(11, 0) / Dot11Auth(algo=0, seqnum=1, status=0)
    yield "assoc_resp_17", down(1) / Dot11AssoResp(cap=cap(0x0401), status=17, AID=0) / rates
    yield "reassoc_resp_rates", down(3) / Dot11ReassoResp(cap=cap(0x0401), status=0, AID=0) / rates
    yield "disassoc", down(10) / Dot11Disas(reason=8)
    yield "deauth_from_sta", up(10 + 2, 0) / Dot11Deauth(reason=3)
    yield "null_from_sta", Dot11(type=2, subtype=4, FCfield="to-DS", addr1=BSSID, addr2=STA, addr3=BSSID, SC=5 << 4)
    yield "null_to_sta", Dot11(type=2, subtype=4, FCfield="from-DS", addr1=STA, addr2=BSSID, addr3=BSSID)


def requests():
    ssid = elt(0, SSID)
    rates = elt(1, bytes([0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24]))
    rates_11b = elt(1, bytes([0x82, 0x84]))
    xrates = elt(50, bytes([0x30, 0x48, 0x60, 0x6c]))
    # HT Capabilities: info, A-MPDU, MCS set with MCS 0-15, extended, beamforming, ASEL.
    ht = elt(45, bytes([0xef, 0x01, 0x17]) + bytes([0xff, 0xff]) + bytes(14) + bytes(7))
    ht_mcs0_7 = elt(45, bytes([0xef, 0x01, 0x17]) + bytes([0xff]) + bytes(15) + bytes(7))
    # VHT Capabilities: info, receive map MCS 0-9 for 2 streams, transmit the same.
    vht = elt(191, bytes([0x32, 0x00, 0x80, 0x03]) + bytes([0xfa, 0xff, 0, 0, 0xfa, 0xff, 0, 0]))

    def rsn(akm):
        return elt(48, bytes([1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, akm, 0, 0]))

    yield "auth_open", up(11, 1) / Dot11Auth(algo=0, seqnum=1, status=0)
    yield "auth_open_retry", up(11, 1, True) / Dot11Auth(algo=0, seqnum=1, status=0)
    yield "auth_open_seq2", up(11, 2, True) / Dot11Auth(algo=0, seqnum=1, status=0)
    yield "auth_open_t2", up(11, 3) / Dot11Auth(algo=0, seqnum=2, status=0)
    yield "auth_ft", up(11, 4) / Dot11Auth(algo=2, seqnum=1, status=0)
    yield "auth_sae", up(11, 5) / Dot11Auth(algo=3, seqnum=1, status=0)
    info = 0x0431
    yield "assoc", up(0, 10) / Dot11AssoReq(cap=cap(info), listen_interval=10) / ssid / rates / xrates
    yield "assoc_retry", up(0, 11, True) / Dot11AssoReq(cap=cap(info), listen_interval=10) / ssid / rates / xrates
    yield "assoc_norates", up(0, 12) / Dot11AssoReq(cap=cap(info), listen_interval=10) / ssid
    yield "assoc_11b", up(0, 13) / Dot11AssoReq(cap=cap(info), listen_interval=10) / ssid / rates_11b
    yield "assoc_ht", up(0, 14) / Dot11AssoReq(cap=cap(info), listen_interval=10) / ssid / rates / xrates / ht
    yield "assoc_ht_mcs0_7", up(0, 15) / Dot11AssoReq(cap=cap(info), listen_interval=10) / ssid / rates / xrates / ht_mcs0_7
    yield "assoc_vht", up(0, 16) / Dot11AssoReq(cap=cap(info), listen_interval=10) / ssid / rates / xrates / ht / vht
    for akm in (1, 2, 5, 6, 8, 3):
        yield "assoc_rsn_akm%d" % akm, up(0, 20 + akm) / Dot11AssoReq(cap=cap(info | 0x10), listen_interval=10) / ssid / \
            rates / xrates / rsn(akm)
    yield "reassoc", up(2, 30) / Dot11ReassoReq(cap=cap(info), listen_interval=10, current_AP=BSSID) / ssid / rates / xrates
    yield "probe_wildcard", Dot11(type=0, subtype=4, addr1=BSSID, addr2=STA, addr3=BSSID) / Dot11ProbeReq() / \
        elt(0, b"") / rates
    yield "probe_ours", Dot11(type=0, subtype=4, addr1=BSSID, addr2=STA, addr3=BSSID) / Dot11ProbeReq() / ssid / rates
    yield "probe_hidden", Dot11(type=0, subtype=4, addr1=BSSID, addr2=STA, addr3=BSSID) / Dot11ProbeReq() / \
        elt(0, b"hidden") / rates
    yield "probe_other", Dot11(type=0, subtype=4, addr1=BSSID, addr2=STA, addr3=BSSID) / Dot11ProbeReq() / \
        elt(0, b"other") / rates
    yield "probe_nossid", Dot11(type=0, subtype=4, addr1=BSSID, addr2=STA, addr3=BSSID) / Dot11ProbeReq() / rates
    yield "action_ba", up(13, 40) / Raw(bytes([3, 0, 1, 2, 3]))
    yield "action_ft", up(13, 41) / Raw(bytes([6, 1]) + bytes(12))
    yield "action_spectrum", up(13, 42) / Raw(bytes([0, 0]))
    yield "action_noack_short", up(14, 43)
    # HE Capabilities announcing 160 and 80+80 MHz: MAC (6) and PHY (11)
    # capabilities, then the receive and transmit MCS maps for up to 80, for
    # 160 and for 80+80 MHz; only the map named in the frame's name offers
    # anything (0xfffa: MCS 0-11 on one stream), the others none (0xffff).
    def he(rx80, rx160, rx8080):
        maps = struct.pack("<HHHHHH", rx80, 0xfffa, rx160, 0xfffa, rx8080, 0xfffa)
        return elt(255, bytes([35]) + bytes(6) + bytes([0x1c]) + bytes(10) + maps)

    yield "assoc_he_8080", up(0, 17) / Dot11AssoReq(cap=cap(info), listen_interval=10) / ssid / rates / xrates / \
        he(0xffff, 0xffff, 0xfffa)
    yield "assoc_he_160", up(0, 18) / Dot11AssoReq(cap=cap(info), listen_interval=10) / ssid / rates / xrates / \
        he(0xffff, 0xfffa, 0xffff)
    # A group transmitter address: data and an Authentication.
    yield "data_group_ta", Dot11(type=2, subtype=0, FCfield="to-DS", addr1=BSSID, addr2="ff:ff:ff:ff:ff:ff",
                                 addr3=BSSID, SC=46 << 4) / Raw(bytes([0xaa, 0xaa, 3, 0, 0, 0, 8, 0]) + bytes(20))
    yield "auth_group_ta", Dot11(type=0, subtype=11, addr1=BSSID, addr2="01:00:5e:00:00:01", addr3=BSSID,
                                 SC=47 << 4) / Dot11Auth(algo=0, seqnum=1, status=0)
    yield "data", Dot11(type=2, subtype=0, FCfield="to-DS", addr1=BSSID, addr2=STA, addr3=BSSID, SC=48 << 4) / \
        Raw(bytes([0xaa, 0xaa, 3, 0, 0, 0, 8, 0]) + bytes(20))
    yield "disassoc", up(10, 44) / Dot11Disas(reason=8)
    yield "deauth", up(12, 45) / Dot11Deauth(reason=3)


for name, frame in {"builders": builders, "requests": requests}[sys.argv[1]]():
    print(name, bytes(frame).hex())
