#!/usr/bin/python3
# The frames of the XDP program tests, built with scapy, with what each
# program must answer and, for forwarded frames, the exact frame it must
# leave, built here from the standards rather than from the programs.
#
# Output, one record per case:
#   case NAME PROGRAM VERDICT     PROGRAM 0 radio to UDP/IP, 1 UDP/IP to radio
#   in HEX                        the frame given to the program
#   entry KEYHEX VALUEHEX         an entry of the program's flow map
#   dev KEY                       a device map key that exists
#   out HEX                       the frame that must leave (REDIRECT only)
#   counters PACKETS INPUT OUTPUT the first entry's counters afterwards
#   end
# Verdicts: 1 DROP, 2 PASS, 4 REDIRECT. A passed frame must be unchanged.
import socket
import struct
import sys
import zlib

from scapy.all import (ARP, IP, LLC, SNAP, TCP, UDP, Dot11, Dot11Beacon, Dot11Elt, Dot11QoS, Ether, IPOption_NOP,
                       IPv6, RadioTap, RadioTapExtendedPresenceMask, Raw)

DROP, PASS, REDIRECT = 1, 2, 4

BSSID = b'\x02\x11\x22\x33\x44\x01'
STA = b'\x02\xaa\xbb\xcc\xdd\x02'
DA = b'\x02\x55\x66\x77\x88\x03'
ENTRY_MAC = b'\x02\x99\x00\x00\x12\x34'
SHOST = b'\x02\xee\x00\x00\x00\x01'
DHOST = b'\x02\xee\x00\x00\x00\x02'
FRAG_DHOST = b'\x02\x00\x00\x00\x00\x00'
SADDR4, DADDR4 = '10.1.0.1', '10.2.0.2'
SADDR6, DADDR6 = 'fd00::1', 'fd00::2'
SPORT, DPORT = 5000, 6000
DEVICE = 3


def mac(b):
    return ':'.join('%02x' % x for x in b)


def inet(text):
    family = socket.AF_INET6 if ':' in text else socket.AF_INET
    return socket.inet_pton(family, text)


def entry(etype, options=0, mtu=1500, device=DEVICE, packets=0, inp=0, out=0, mac_=ENTRY_MAC,
          saddr=None, daddr=None, sport=SPORT, dport=DPORT):
    v6 = etype == 0x86DD
    saddr = saddr or (SADDR6 if v6 else SADDR4)
    daddr = daddr or (DADDR6 if v6 else DADDR4)
    value = (mac_ + SHOST + DHOST + bytes([options, 0]) + struct.pack('>HHH', etype, sport, dport) +
             struct.pack('<HHH', mtu, device, 0) + inet(saddr).ljust(16, b'\0') + inet(daddr).ljust(16, b'\0') +
             struct.pack('<III', packets, inp, out))
    assert len(value) == 76
    return value


def payload(n=64):
    return LLC() / SNAP() / IP(src='192.168.1.10', dst='192.168.1.20') / UDP(sport=1234, dport=80) / Raw(b'x' * n)


def uplink(qos=None, fcfield='to-DS', n=64, sc=0x1230, htc=None):
    """An 802.11 data frame from the station, without FCS; htc: the 4 bytes
    of an HT Control field behind the QoS Control field."""
    hdr = Dot11(type=2, subtype=8 if qos is not None else 0, FCfield=fcfield, ID=0x1234, addr1=mac(BSSID),
                addr2=mac(STA), addr3=mac(DA), SC=sc)
    if qos is not None:
        hdr = hdr / Dot11QoS(TID=qos)
    if htc is not None:
        return bytes(hdr) + htc + bytes(payload(n))
    return bytes(hdr / payload(n))


def downlink(fcfield='from-DS', n=64, sc=0x4567, subtype=0, type_=2):
    """An 802.11 data frame for the station as it arrives from the tunnel."""
    hdr = Dot11(type=type_, subtype=subtype, FCfield=fcfield, ID=0x0102, addr1=mac(STA), addr2=mac(BSSID),
                addr3=mac(DA), SC=sc)
    return bytes(hdr / payload(n))


def fcs_of(dot11):
    return struct.pack('<I', zlib.crc32(dot11))


def low_mac(dot11):
    """The 802.11 frame as the daemon's low MAC passes it on: without the
    power-management bit and, in a QoS data frame with the Order bit,
    without the HT Control field and the Order bit."""
    frame = bytearray(dot11)
    frame[1] &= ~0x10 & 0xff
    if frame[0] & 0x8c == 0x88 and frame[1] & 0x80:
        frame[1] &= 0x7f
        del frame[26:30]
    return bytes(frame)


def tunnel_out(dot11, value, priority=0, fragment=False):
    """What xdp_radio_to_udpip must send for an 802.11 frame (without FCS)."""
    frame = bytearray(low_mac(dot11))
    frame[2:4] = b'\0\0'
    frame[10:16] = value[0:6]
    etype, = struct.unpack('>H', value[20:22])
    packets, = struct.unpack('<I', value[64:68])
    dst = mac(FRAG_DHOST if fragment else value[12:18])
    eth = Ether(dst=dst, src=mac(value[6:12]), type=etype)
    udp = UDP(sport=SPORT, dport=DPORT, chksum=0)
    if etype == 0x0800:
        ident = (packets ^ (value[4] << 8 | value[5])) & 0xffff
        ip = IP(version=4, ihl=5, tos=priority << 5, id=ident, flags=0, frag=0, ttl=64, proto=17,
                src=SADDR4, dst=DADDR4)
    else:
        ip = IPv6(tc=priority << 5, fl=0, nh=17, hlim=64, src=SADDR6, dst=DADDR6)
    return bytes(eth / ip / udp / Raw(bytes(frame)))


def radio_out(dot11, value, sequence=False):
    """What xdp_udpip_to_radio must send for the 802.11 frame of a tunnel packet."""
    frame = bytearray(dot11)
    frame[4:10] = value[0:6]
    txflags = 0x0010
    if sequence:
        frame[22] &= 0x0f
        frame[23] = 0
        txflags = 0
    rt = bytes(RadioTap(present='TXFlags', TXFlags=txflags))
    assert len(rt) == 10
    return rt + bytes(frame)


def tunnel_in(dot11, v6=False, sport=SPORT, dport=DPORT, saddr=None, daddr=None, **ip_fields):
    eth = Ether(src=mac(DHOST), dst=mac(SHOST))
    if v6:
        ip = IPv6(src=saddr or SADDR6, dst=daddr or DADDR6, **ip_fields)
    else:
        ip = IP(src=saddr or SADDR4, dst=daddr or DADDR4, **ip_fields)
    return bytes(eth / ip / UDP(sport=sport, dport=dport) / Raw(dot11))


out = sys.stdout


def case(name, program, verdict, frame, entries=(), devs=(DEVICE,), expect=None, counters=None):
    out.write('case %s %d %d\n' % (name, program, verdict))
    out.write('in %s\n' % frame.hex())
    for key, value in entries:
        out.write('entry %s %s\n' % (key.hex(), value.hex()))
    for d in devs:
        out.write('dev %d\n' % d)
    if expect is not None:
        out.write('out %s\n' % expect.hex())
    if counters is not None:
        out.write('counters %d %d %d\n' % counters)
    out.write('end\n')


UP_KEY = BSSID + STA
DOWN_KEY = STA + BSSID


def up_case(name, verdict, rt, dot11, value=None, fcs=False, priority=0, fragment=False, devs=(DEVICE,),
            counted=None):
    """An uplink case: radiotap header rt, frame dot11 (FCS appended when fcs)."""
    frame = rt + dot11 + (fcs_of(dot11) if fcs else b'')
    entries = [(UP_KEY, value)] if value is not None else []
    expect = counters = None
    if verdict == REDIRECT:
        expect = tunnel_out(dot11, value, priority, fragment)
        p0, i0, o0 = struct.unpack('<III', value[64:76])
        counters = (p0 + 1, i0 + len(rt) + len(dot11) + 14, o0 + len(expect) - 14)
    elif value is not None:
        counters = struct.unpack('<III', value[64:76])
    case(name, 0, verdict, frame, entries, devs, expect, counters)


def down_case(name, verdict, packet, value=None, dot11=None, sequence=False, key=DOWN_KEY):
    entries = [(key, value)] if value is not None else []
    expect = counters = None
    if verdict == REDIRECT:
        expect = radio_out(dot11, value, sequence)
        p0, i0, o0 = struct.unpack('<III', value[64:76])
        counters = (p0 + 1, i0 + len(packet) - 14, o0 + len(expect))
    elif value is not None:
        counters = struct.unpack('<III', value[64:76])
    case(name, 1, verdict, packet, entries, (DEVICE,), expect, counters)


def rt_plain():
    return bytes(RadioTap(present='Flags+Rate', Flags=0, Rate=2))


def rt_flags(flags):
    return bytes(RadioTap(present='Flags', Flags=flags))


def main():
    v4 = entry(0x0800, packets=0x5678, inp=100, out=200)
    v6 = entry(0x86DD)
    data = uplink()

    # ---- xdp_radio_to_udpip ----
    up_case('up_ipv4', REDIRECT, rt_plain(), data, v4)
    up_case('up_ipv6', REDIRECT, rt_plain(), data, v6)
    for tid in (0, 5, 7):
        up_case('up_qos_tid%d_ipv4' % tid, REDIRECT, rt_plain(), uplink(qos=tid), v4, priority=tid)
        up_case('up_qos_tid%d_ipv6' % tid, REDIRECT, rt_plain(), uplink(qos=tid), v6, priority=tid)
    up_case('up_fcs', REDIRECT, rt_flags('FCS'), data, v4, fcs=True)
    up_case('up_bad_fcs', DROP, rt_flags('FCS+badFCS'), data, v4, fcs=True)
    # TSFT behind two present words is aligned to 16; behind three it is at 16 already.
    rt2 = bytes(RadioTap(present='TSFT+Flags+Ext', Ext=[RadioTapExtendedPresenceMask(present=0x1, index=0)],
                         mac_timestamp=0x0102030405060708, Flags='FCS'))
    assert len(rt2) == 25 and rt2[24] == 0x10, rt2.hex()
    up_case('up_tsft_two_words_fcs', REDIRECT, rt2, data, v4, fcs=True)
    rt3 = bytes(RadioTap(present='TSFT+Flags+Ext', Ext=[RadioTapExtendedPresenceMask(present=0x80000001, index=0),
                                                        RadioTapExtendedPresenceMask(present=0x1, index=1)],
                         mac_timestamp=5, Flags='FCS'))
    assert len(rt3) == 25 and rt3[24] == 0x10, rt3.hex()
    up_case('up_tsft_three_words_fcs', REDIRECT, rt3, data, v4, fcs=True)
    rt_bad3 = bytes(RadioTap(present='TSFT+Flags+Ext', Ext=[RadioTapExtendedPresenceMask(present=0x1, index=0)],
                             mac_timestamp=5, Flags='FCS+badFCS'))
    up_case('up_tsft_bad_fcs', DROP, rt_bad3, data, v4, fcs=True)
    # Eight present words are allowed, a ninth is not.
    words8 = [0x80000000 | 0x2] + [0x80000000] * 6 + [0]
    rt8 = struct.pack('<BBH', 0, 0, 4 + 32 + 1) + b''.join(struct.pack('<I', w) for w in words8) + b'\x00'
    up_case('up_eight_present_words', REDIRECT, rt8, data, v4)
    words9 = [0x80000000 | 0x2] + [0x80000000] * 7 + [0]
    rt9 = struct.pack('<BBH', 0, 0, 4 + 36 + 1) + b''.join(struct.pack('<I', w) for w in words9) + b'\x00'
    up_case('up_nine_present_words', DROP, rt9, data, v4)
    rt_tx = bytes(RadioTap(present='Flags+TXFlags', Flags=0, TXFlags=0x10))
    up_case('up_tx_flags', DROP, rt_tx, data, v4)
    for fc, name in (('from-DS', 'fromds'), ('to-DS+from-DS', 'wds'), (0, 'nods')):
        up_case('up_' + name, DROP, rt_plain(), uplink(fcfield=fc), v4)
    up_case('up_no_entry', PASS, rt_plain(), data)
    up_case('up_entry_type0', DROP, rt_plain(), data, bytes(76))
    up_case('up_entry_type_arp', DROP, rt_plain(), data, entry(0x0806))
    # The MTU bounds the 802.11 frame without its FCS.
    n = len(data)
    up_case('up_at_mtu', REDIRECT, rt_flags('FCS'), data, entry(0x0800, mtu=n), fcs=True)
    up_case('up_over_mtu', PASS, rt_flags('FCS'), data, entry(0x0800, mtu=n - 1), fcs=True)
    up_case('up_over_mtu_fragment', REDIRECT, rt_flags('FCS'), data,
            entry(0x0800, mtu=n - 1, options=1), fcs=True, fragment=True, devs=(0,))
    up_case('up_at_mtu_fragment_option', REDIRECT, rt_plain(), data, entry(0x0800, mtu=n, options=1))
    # The low MAC's header changes: no power-management bit; a QoS data
    # frame with the Order bit loses its HT Control field and the bit; a
    # non-QoS data frame with the Order bit has no such field and keeps it.
    HTC = b'\x03\x00\x00\x00'
    up_case('up_power_management', REDIRECT, rt_plain(), uplink(fcfield='to-DS+pw-mgt'), v4)
    up_case('up_qos_power_management', REDIRECT, rt_plain(), uplink(qos=2, fcfield='to-DS+pw-mgt'), v4, priority=2)
    for tid in (0, 6):
        up_case('up_qos_htc_tid%d_ipv4' % tid, REDIRECT, rt_plain(), uplink(qos=tid, fcfield='to-DS+order', htc=HTC),
                v4, priority=tid)
        up_case('up_qos_htc_tid%d_ipv6' % tid, REDIRECT, rt_plain(), uplink(qos=tid, fcfield='to-DS+order', htc=HTC),
                v6, priority=tid)
    htc_frame = uplink(qos=5, fcfield='to-DS+order+pw-mgt+retry', htc=HTC)
    up_case('up_qos_htc_pm_retry_fcs', REDIRECT, rt_flags('FCS'), htc_frame, v4, fcs=True, priority=5)
    up_case('up_plain_order', REDIRECT, rt_plain(), uplink(fcfield='to-DS+order'), v4)
    # Every combination of the flag bits that a station may set, on a plain
    # and a QoS data frame (the Order bit with its HT Control field).
    names = (('retry', 0x08), ('pw-mgt', 0x10), ('MD', 0x20), ('protected', 0x40), ('order', 0x80))
    for bits in range(32):
        flags = [n for i, (n, _) in enumerate(names) if bits >> i & 1]
        fcfield = '+'.join(['to-DS'] + flags)
        tag = '_'.join(['up_flags'] + [n.replace('-', '') for n in flags])
        up_case(tag + '_plain', REDIRECT, rt_plain(), uplink(fcfield=fcfield), v4)
        up_case(tag + '_qos', REDIRECT, rt_plain(),
                uplink(qos=4, fcfield=fcfield, htc=HTC if 'order' in flags else None), v4, priority=4)
    up_case('up_more_fragments', REDIRECT, rt_plain(), uplink(fcfield='to-DS+MF'), v4)
    # Too short for the HT Control field it announces: the daemon drops it.
    up_case('up_qos_htc_short', PASS, rt_plain(), htc_frame[:29], v4)
    up_case('up_qos_htc_short_fcs', PASS, rt_flags('FCS'), htc_frame[:29], v4, fcs=True)
    up_case('up_qos_htc_bare', REDIRECT, rt_plain(), htc_frame[:30], v4, priority=5)
    # The MTU bounds the frame without its HT Control field.
    m = len(low_mac(htc_frame))
    up_case('up_qos_htc_at_mtu', REDIRECT, rt_plain(), htc_frame, entry(0x0800, mtu=m), priority=5)
    up_case('up_qos_htc_over_mtu', PASS, rt_plain(), htc_frame, entry(0x0800, mtu=m - 1))
    up_case('up_qos_htc_over_mtu_fragment', REDIRECT, rt_plain(), htc_frame, entry(0x0800, mtu=m - 1, options=1),
            priority=5, fragment=True, devs=(0,))
    # Management and null frames go to the daemon, control frames nowhere.
    beacon = bytes(Dot11(type=0, subtype=8, addr1='ff:ff:ff:ff:ff:ff', addr2=mac(BSSID), addr3=mac(BSSID)) /
                   Dot11Beacon() / Dot11Elt(ID=0, info=b'net'))
    up_case('up_beacon', PASS, rt_plain(), beacon, v4)
    ack = bytes(Dot11(type=1, subtype=13, addr1=mac(STA))) + bytes(18)
    up_case('up_control', DROP, rt_plain(), ack, v4)
    null = bytes(Dot11(type=2, subtype=4, FCfield='to-DS', addr1=mac(BSSID), addr2=mac(STA), addr3=mac(DA)))
    up_case('up_null', PASS, rt_plain(), null, v4)
    qos_null = bytes(Dot11(type=2, subtype=12, FCfield='to-DS', addr1=mac(BSSID), addr2=mac(STA),
                           addr3=mac(DA)) / Dot11QoS(TID=3))
    up_case('up_qos_null', PASS, rt_plain(), qos_null, v4)
    # Frames of type 3 are forwarded like data frames; their subtype's high
    # bit does not make them QoS data, so the priority stays 0.
    ext = bytearray(data)
    ext[0] = 0x8c  # type 3, subtype 8
    ext = bytes(ext)
    assert ext[0] == 0x8c and ext[24] & 7
    up_case('up_type3_high_subtype_ipv4', REDIRECT, rt_plain(), ext, v4)
    up_case('up_type3_high_subtype_ipv6', REDIRECT, rt_plain(), ext, v6)
    up_case('up_type3_short', REDIRECT, rt_plain(), ext[:24], v4)
    bad_proto = bytearray(data)
    bad_proto[0] |= 1
    up_case('up_protocol_version', DROP, rt_plain(), bytes(bad_proto), v4)
    rt_v1 = bytearray(rt_plain())
    rt_v1[0] = 1
    up_case('up_radiotap_version', DROP, bytes(rt_v1), data, v4)
    up_case('up_short_80211', DROP, rt_plain(), data[:23], v4)
    rt_long = bytearray(rt_plain())
    rt_long[2:4] = struct.pack('<H', 200)
    up_case('up_radiotap_length_beyond_frame', DROP, bytes(rt_long), data[:100], v4)

    # ---- xdp_udpip_to_radio ----
    d = downlink()
    down_case('down_ipv4', REDIRECT, tunnel_in(d), v4, d)
    down_case('down_ipv6', REDIRECT, tunnel_in(d, v6=True), v6, d)
    down_case('down_sequence', REDIRECT, tunnel_in(d), entry(0x0800, options=2), d, sequence=True)
    down_case('down_sequence_fragment_number', REDIRECT, tunnel_in(downlink(sc=0x456b)), entry(0x0800, options=2),
              downlink(sc=0x456b), sequence=True)
    # IP options: forwarded without the header checksum being looked at.
    opt = bytearray(tunnel_in(d, options=[IPOption_NOP()] * 4))
    assert opt[14] == 0x46
    opt[24] ^= 0xff
    down_case('down_ipv4_options_bad_checksum', REDIRECT, bytes(opt), v4, d)
    bad = bytearray(tunnel_in(d))
    bad[24] ^= 0xff
    down_case('down_ipv4_bad_checksum', DROP, bytes(bad), v4)
    down_case('down_ipv4_more_fragments', PASS, tunnel_in(d, flags='MF'), v4)
    down_case('down_ipv4_fragment_offset', PASS, tunnel_in(d, frag=100), v4)
    down_case('down_ipv6_no_entry', PASS, tunnel_in(d, v6=True))
    down_case('down_no_entry', PASS, tunnel_in(d))
    down_case('down_entry_type0', DROP, tunnel_in(d), bytes(76))
    down_case('down_type_mismatch', PASS, tunnel_in(d), v6)
    down_case('down_sport_mismatch', PASS, tunnel_in(d, sport=SPORT + 1), v4)
    down_case('down_dport_mismatch', PASS, tunnel_in(d, dport=DPORT + 1), v4)
    down_case('down_saddr_mismatch', PASS, tunnel_in(d, saddr='10.1.0.9'), v4)
    down_case('down_daddr_mismatch', PASS, tunnel_in(d, daddr='10.2.0.9'), v4)
    down_case('down_ipv6_saddr_mismatch', PASS, tunnel_in(d, v6=True, saddr='fd00::9'), v6)
    down_case('down_tods', PASS, tunnel_in(downlink(fcfield='to-DS')), v4)
    down_case('down_null', PASS, tunnel_in(downlink(subtype=4, n=0)[:24]), v4)
    down_case('down_management', PASS, tunnel_in(downlink(type_=0, subtype=8)), v4)
    down_case('down_tcp', PASS, bytes(Ether(src=mac(DHOST), dst=mac(SHOST)) / IP(src=SADDR4, dst=DADDR4) / TCP(sport=SPORT, dport=DPORT) / Raw(d)), v4)
    down_case('down_arp', PASS, bytes(Ether(src=mac(DHOST), dst='ff:ff:ff:ff:ff:ff') / ARP(psrc=SADDR4, pdst=DADDR4)), v4)
    down_case('down_short_80211', PASS, tunnel_in(d[:23]), v4)
    udp_len = bytearray(tunnel_in(d))
    udp_len[14 + 20 + 4:14 + 20 + 6] = struct.pack('>H', len(d) + 7)
    down_case('down_udp_length', DROP, bytes(udp_len), v4)
    trailing = tunnel_in(d) + b'\0\0\0\0'
    down_case('down_trailing_bytes', PASS, trailing, v4)
    short = bytes(Ether(src=mac(DHOST), dst=mac(SHOST), type=0x0800)) + b'\x45\x00'
    down_case('down_short_ipv4', DROP, short, v4)
    ver = bytearray(tunnel_in(d))
    ver[14] = 0x55
    down_case('down_ipv4_version', DROP, bytes(ver), v4)


def check():
    """Parse forwarded frames (lines "NAME PROGRAM HEX" on standard input)
    with scapy: a valid IPv4 header checksum and consistent lengths for the
    tunnel, a 10-byte radiotap header with TX flags for the radio. Prints
    "ok NAME" or "bad NAME: reason" per frame."""
    for line in sys.stdin:
        name, program, frame = line.split()
        raw = bytes.fromhex(frame)
        problems = []
        if program == '0':
            p = Ether(raw)
            if IP in p:
                ip = p[IP]
                fresh = IP(bytes(ip))
                fresh.chksum = None
                if IP(bytes(fresh))[IP].chksum != ip.chksum:
                    problems.append('IPv4 checksum')
                if ip.len != len(raw) - 14 or ip.ihl != 5 or ip.flags != 0 or ip.frag != 0 or ip.ttl != 64:
                    problems.append('IPv4 header')
                udp = p[UDP]
            elif IPv6 in p:
                if p[IPv6].plen != len(raw) - 54 or p[IPv6].hlim != 64:
                    problems.append('IPv6 header')
                udp = p[UDP]
            else:
                problems.append('no IP')
                udp = None
            if udp is not None:
                if udp.len != len(bytes(udp.payload)) + 8 or udp.chksum != 0:
                    problems.append('UDP length or checksum')
                w = Dot11(bytes(udp.payload))
                if w.FCfield.value & 3 != 1 or w.ID != 0:
                    problems.append('802.11 header')
        else:
            p = RadioTap(raw)
            if p.len != 10 or not p.present.TXFlags or Dot11 not in p or p[Dot11].FCfield.value & 3 != 2:
                problems.append('radiotap or 802.11 header')
        print(('bad %s: %s' % (name, ', '.join(problems))) if problems else 'ok ' + name)


if __name__ == '__main__':
    if sys.argv[1:] == ['check']:
        check()
    else:
        main()
