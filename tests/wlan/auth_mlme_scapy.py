#!/usr/bin/python3
"""Management frames of a station for the authenticator tests, built with
scapy: one line per frame, "name hex". The station is 02:00:5e:20:00:01, the
BSS 02:00:5e:10:00:01 with the SSID "pvn"."""
from scapy.all import (AKMSuite, Dot11, Dot11AssoReq, Dot11Auth, Dot11Deauth, Dot11Disas, Dot11Elt, Dot11EltRSN,
                       Dot11EltMicrosoftWPA, Dot11ProbeReq, Dot11ReassoReq, RSNCipherSuite)

BSSID = '02:00:5e:10:00:01'
STA = '02:00:5e:20:00:01'
BCAST = 'ff:ff:ff:ff:ff:ff'


def hdr(subtype, addr1=BSSID, addr3=BSSID, retry=False):
    return Dot11(type=0, subtype=subtype, addr1=addr1, addr2=STA, addr3=addr3, FCfield='retry' if retry else 0)


def rsn(group=4, pairwise=(4,), akm=(2,), version=1, oui=0x000fac):
    return Dot11EltRSN(version=version, group_cipher_suite=RSNCipherSuite(oui=oui, cipher=group),
                       pairwise_cipher_suites=[RSNCipherSuite(oui=oui, cipher=p) for p in pairwise],
                       akm_suites=[AKMSuite(oui=oui, suite=a) for a in akm], mfp_capable=0, mfp_required=0)


def wpa(group=4, pairwise=4, akm=2):
    return Dot11EltMicrosoftWPA(group_cipher_suite=RSNCipherSuite(oui=0x0050f2, cipher=group),
                                pairwise_cipher_suites=[RSNCipherSuite(oui=0x0050f2, cipher=pairwise)],
                                akm_suites=[AKMSuite(oui=0x0050f2, suite=akm)])


RSN_BODY = bytes.fromhex('0100' '000fac04' '0100' '000fac04' '0100' '000fac02')


def ssid(name=b'pvn'):
    return Dot11Elt(ID=0, info=name)


# HT Capabilities of length 26 with the 7935-byte A-MSDU bit (bit 11).
HT = Dot11Elt(ID=45, info=bytes([0x6e, 0x08]) + bytes(24))


def assoc(*elements, retry=False):
    f = hdr(0, retry=retry) / Dot11AssoReq(cap=0x0431, listen_interval=10)
    for e in elements:
        f = f / e
    return f


def reassoc(*elements):
    f = hdr(2) / Dot11ReassoReq(cap=0x0431, listen_interval=10, current_AP=BSSID)
    for e in elements:
        f = f / e
    return f


def auth(algo, seq, retry=False, addr3=BSSID):
    return hdr(11, addr3=addr3, retry=retry) / Dot11Auth(algo=algo, seqnum=seq, status=0)


frames = {
    'auth_open': auth(0, 1),
    'auth_open_retry': auth(0, 1, retry=True),
    'auth_shared': auth(1, 1),
    'auth_ft': auth(2, 1),
    'auth_seq3': auth(0, 3),
    'auth_seq3_retry': auth(0, 3, retry=True),
    'auth_bcast': auth(0, 1, addr3=BCAST),
    'assoc_open': assoc(ssid(), HT),
    'assoc_open_retry': assoc(ssid(), HT, retry=True),
    'assoc_rsn': assoc(ssid(), rsn(), HT),
    'assoc_rsn_retry': assoc(ssid(), rsn(), HT, retry=True),
    'assoc_wrong_ssid': assoc(ssid(b'pvx'), rsn()),
    'assoc_wrong_ssid_retry': assoc(ssid(b'pvx'), rsn(), retry=True),
    'assoc_no_ssid': assoc(rsn()),
    'assoc_no_rsn': assoc(ssid()),
    'assoc_tkip_group': assoc(ssid(), rsn(group=2)),
    'assoc_tkip_pairwise': assoc(ssid(), rsn(pairwise=(2,))),
    'assoc_akm_8021x': assoc(ssid(), rsn(akm=(1,))),
    'assoc_akm_ft_psk': assoc(ssid(), rsn(akm=(4,))),
    'assoc_wpa': assoc(ssid(), wpa()),
    'assoc_wpa_tkip': assoc(ssid(), wpa(group=2, pairwise=2)),
    'assoc_rsn_version2': assoc(ssid(), rsn(version=2)),
    'assoc_rsn_two_pairwise': assoc(ssid(), rsn(pairwise=(4, 2))),
    'assoc_rsn_short': assoc(ssid(), Dot11Elt(ID=48, info=bytes.fromhex('0100000fac04'))),
    'assoc_ccmp_tkip_group': assoc(ssid(), rsn(group=2, pairwise=(4,))),
    # One CCMP pairwise and one PSK AKM suite, then capabilities cut to one
    # byte, a PMKID count cut to one byte, and every capability bit set.
    'assoc_rsn_caps_cut': assoc(ssid(), Dot11Elt(ID=48, info=RSN_BODY + b'\x0c')),
    'assoc_rsn_pmkid_count_cut': assoc(ssid(), Dot11Elt(ID=48, info=RSN_BODY + b'\x0c\x00\x00')),
    'assoc_rsn_caps_all': assoc(ssid(), Dot11Elt(ID=48, info=RSN_BODY + b'\xff\xff')),
    'reassoc_rsn': reassoc(ssid(), rsn()),
    'reassoc_open': reassoc(ssid()),
    'reassoc_wrong_ssid': reassoc(ssid(b'pvx'), rsn()),
    'reassoc_open_wrong_ssid': reassoc(ssid(b'x')),
    'probe_bcast': hdr(4, addr1=BCAST, addr3=BCAST) / Dot11ProbeReq() / ssid(b''),
    'probe_bssid': hdr(4) / Dot11ProbeReq() / ssid(),
    'deauth': hdr(12) / Dot11Deauth(reason=3),
    'disassoc': hdr(10) / Dot11Disas(reason=8),
}

for name, f in frames.items():
    print(name, bytes(f).hex())
