#!/usr/bin/python3
"""Parse RSN elements (hex, one per line, from the file named on the command
line) with scapy's Dot11EltRSN and print what it reads: version, group
cipher, pairwise ciphers, AKM suites and the capability bits, as
"version oui:type n oui:type... m oui:type... preauth ptksa gtksa spp_cap spp_req
left", where left counts the bytes scapy did not take into the element."""
import sys

from scapy.all import Dot11EltRSN


def suite(s, field):
    return '%06x:%d' % (s.oui, getattr(s, field))


with open(sys.argv[1]) as f:
    for line in f:
        e = Dot11EltRSN(bytes.fromhex(line.strip()))
        words = [str(e.version), suite(e.group_cipher_suite, 'cipher'), str(e.nb_pairwise_cipher_suites)]
        words += [suite(s, 'cipher') for s in e.pairwise_cipher_suites]
        words.append(str(e.nb_akm_suites))
        words += [suite(s, 'suite') for s in e.akm_suites]
        words += [str(int(e.pre_auth)), str(int(e.ptksa_replay_counter)), str(int(e.gtksa_replay_counter)),
                  str(int(e.spp_a_msdu_capable)), str(int(e.spp_a_msdu_required)), str(len(bytes(e.payload)))]
        print(' '.join(words))
