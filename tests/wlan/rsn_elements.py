#!/usr/bin/python3
"""RSN, WPA and vendor elements built with scapy, printed one per line as
"name hex" for the element parsers under test."""
from scapy.all import (AKMSuite, Dot11Elt, Dot11EltMicrosoftWPA, Dot11EltRSN, Dot11EltVendorSpecific,
                       RSNCipherSuite, raw)

CCMP, TKIP = RSNCipherSuite(cipher=4), RSNCipherSuite(cipher=2)
PSK, SAE = AKMSuite(suite=2), AKMSuite(suite=8)
WPA_TKIP = RSNCipherSuite(oui=0x0050f2, cipher=2)
WPA_PSK = AKMSuite(oui=0x0050f2, suite=2)


def rsn(**kw):
    kw.setdefault('pairwise_cipher_suites', [CCMP])
    kw.setdefault('akm_suites', [PSK])
    return Dot11EltRSN(**kw)


def wpa(**kw):
    kw.setdefault('group_cipher_suite', WPA_TKIP)
    kw.setdefault('pairwise_cipher_suites', [WPA_TKIP])
    kw.setdefault('akm_suites', [WPA_PSK])
    return Dot11EltMicrosoftWPA(**kw)


def cut(element, length):
    """The element with its body cut to length octets (and its length byte)."""
    b = bytearray(raw(element))
    return bytes([b[0], length]) + bytes(b[2:2 + length])


elements = {
    # Version, group, one pairwise, one AKM and capabilities with both SPP
    # A-MSDU bits (PMKID count and group management suite follow).
    'rsn': rsn(spp_a_msdu_capable=1, spp_a_msdu_required=1, mfp_capable=0, mfp_required=0, pre_auth=1,
               ptksa_replay_counter=2),
    'rsn_two_pairwise': rsn(pairwise_cipher_suites=[CCMP, TKIP]),
    'rsn_two_akm': rsn(akm_suites=[PSK, SAE]),
    'rsn_version_2': rsn(version=2),
    'rsn_no_capabilities': cut(rsn(), 18),
    'rsn_17': cut(rsn(), 17),
    'rsn_cut_in_pairwise': cut(rsn(pairwise_cipher_suites=[CCMP, TKIP]), 13),
    'rsn_akm_count_overlong': rsn(nb_akm_suites=5),
    'rsn_many': rsn(pairwise_cipher_suites=[CCMP, TKIP, CCMP, TKIP, CCMP],
                    akm_suites=[PSK, SAE, PSK, SAE, PSK, SAE, PSK, SAE, PSK]),
    'rsn_empty': Dot11Elt(ID=48, info=b''),
    'wpa': wpa(),
    'wpa_17': cut(wpa(), 21),
    'wpa_version_2': wpa(version=2),
    'wpa_two_pairwise': wpa(pairwise_cipher_suites=[WPA_TKIP, RSNCipherSuite(oui=0x0050f2, cipher=4)]),
    'vendor_other_oui': Dot11EltVendorSpecific(oui=0x001018, info=b'\x01\x00\x00\x00'),
    'vendor_wmm': Dot11EltVendorSpecific(oui=0x0050f2, info=b'\x02\x00\x01\x00'),
    'vendor_3': Dot11Elt(ID=221, info=b'\x00\x50\xf2'),
    'ssid': Dot11Elt(ID=0, info=b'portvane'),
}

for name, e in elements.items():
    print(name, raw(e).hex())
