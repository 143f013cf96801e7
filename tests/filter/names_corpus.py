#!/usr/bin/python3
"""Print a corpus of IP packets that carry host names, one per line as
"KIND HEX", KIND being dns, http or tls:

- DNS queries and responses over UDP and TCP built with scapy: each header
  flag alone, every opcode, several query types and names;
- HTTP requests as Python's http.client writes them, and raw request texts;
- TLS ClientHellos written by Python's ssl module on a memory BIO, and
  ClientHellos built with scapy whose server_name extension comes last.
"""
import http.client
import ssl
import sys

from scapy.all import DNS, DNSQR, IP, IPv6, TCP, UDP, Raw, conf
from scapy.layers.tls.all import (TLS, TLSClientHello, TLS_Ext_ServerName, ServerName, TLS_Ext_SupportedGroups,
                                  TLS_Ext_SignatureAlgorithms)

conf.verb = 0


def emit(kind, packet):
    print(kind, bytes(packet).hex())


def ip(n):
    if n % 3 == 2:
        return IPv6(src='2001:db8::%x' % (n + 1), dst='2001:db8:1::53')
    return IP(src='10.0.%d.%d' % (n // 200, n % 200 + 1), dst='192.0.2.53')


SPORT = [40000]


def dns_over(n, message):
    data = bytes(message)
    # A port of its own for every packet, so that no two look like one stream.
    SPORT[0] += 1
    sport = SPORT[0]
    if n % 2:
        return ip(n) / TCP(sport=sport, dport=53, flags='PA', seq=1000) / Raw(len(data).to_bytes(2, 'big') + data)
    return ip(n) / UDP(sport=sport, dport=53) / Raw(data)


def dns_packets():
    n = 0
    flags = ['qr', 'aa', 'tc', 'rd', 'ra', 'z', 'ad', 'cd']
    names = ['shop.test', 'www.Example.COM', 'a.b.c.d.e.f.test', 'x' * 63 + '.test', '_sip._udp.voice.test']
    qtypes = [1, 28, 5, 15, 16, 33, 255, 65]
    # Each flag alone, then with qr as well: readers show some flags of
    # responses only.
    for flag in flags:
        for transport in range(2):
            for response in range(2):
                fields = {f: 0 for f in flags}
                fields[flag] = 1
                fields['qr'] = fields['qr'] | response
                emit('dns', dns_over(n * 2 + transport, DNS(id=n, qd=DNSQR(qname=names[n % len(names)]), **fields)))
        n += 1
    for opcode in range(16):
        emit('dns', dns_over(opcode, DNS(id=opcode, opcode=opcode, rd=0, qd=DNSQR(qname='op%d.test' % opcode))))
    for i, qtype in enumerate(qtypes):
        for j, name in enumerate(names):
            emit('dns', dns_over(i + j, DNS(id=i, rd=1, qd=DNSQR(qname=name, qtype=qtype))))
    # A response from port 53.
    emit('dns', IP(src='192.0.2.53', dst='10.0.0.1') / UDP(sport=53, dport=40000) /
         DNS(qr=1, aa=1, ra=1, qd=DNSQR(qname='shop.test')))


class Recorder:
    """The socket http.client writes to."""

    def __init__(self):
        self.data = b''

    def sendall(self, data):
        self.data += data

    def close(self):
        pass


def http_packets():
    requests = [
        ('shop.test', 80, 'GET', '/', {}),
        ('Shop.Test', 8080, 'GET', '/index.html', {'Accept': '*/*'}),
        ('www.example.test', 80, 'POST', '/form', {'Content-Type': 'text/plain'}),
        ('[2001:db8::1]', 8443, 'HEAD', '/', {}),
        ('a.very.long.name.of.a.host.test', 80, 'GET', '/q?x=1', {'User-Agent': 'corpus'}),
        ('10.0.0.1', 80, 'PUT', '/put', {}),
    ]
    for i, (host, port, method, path, headers) in enumerate(requests):
        conn = http.client.HTTPConnection(host.strip('[]'), port)
        conn.sock = Recorder()
        body = b'body' if method in ('POST', 'PUT') else None
        conn.request(method, path, body=body, headers=headers)
        emit('http', ip(i) / TCP(sport=41000 + i, dport=80, flags='PA') / Raw(conn.sock.data))
    texts = [
        b'GET / HTTP/1.1\r\nhost: lower.test\r\n\r\n',
        b'GET / HTTP/1.0\r\nHOST:\tTab.Test:81\r\nAccept: */*\r\n\r\n',
        b'GET / HTTP/1.1\r\nUser-Agent: x\r\nHost:   spaces.test\r\n\r\n',
        b'GET / HTTP/1.1\nHost: bare-lf.test\n\n',
        b'OPTIONS * HTTP/1.1\r\nX-Host: decoy.test\r\nHost: real.test\r\n\r\n',
        b'GET /long HTTP/1.1\r\nHost: ' + b'h' * 200 + b'.test\r\n\r\n',
    ]
    for i, text in enumerate(texts):
        emit('http', ip(i) / TCP(sport=42000 + i, dport=80, flags='PA') / Raw(text))


def ssl_hello(name, version=None):
    ctx = ssl.create_default_context()
    if name is None:
        ctx.check_hostname = False
    if version is not None:
        ctx.minimum_version = version
        ctx.maximum_version = version
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    s = ctx.wrap_bio(incoming, outgoing, server_hostname=name)
    try:
        s.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def tls_packets():
    hellos = [
        ssl_hello('shop.test'),
        ssl_hello('www.example.test', ssl.TLSVersion.TLSv1_2),
        ssl_hello('Mixed.Case.Test', ssl.TLSVersion.TLSv1_3),
        ssl_hello('x' * 63 + '.' + 'y' * 63 + '.test'),
        ssl_hello(None),
    ]
    for i, hello in enumerate(hellos):
        emit('tls', ip(i) / TCP(sport=43000 + i, dport=443, flags='PA') / Raw(hello))
    # The server name as the last extension.
    for i, name in enumerate([b'last.test', b'a.b.last.test', b'z' * 200]):
        hello = TLS(msg=[TLSClientHello(ext=[
            TLS_Ext_SupportedGroups(groups=[29, 23]),
            TLS_Ext_SignatureAlgorithms(sig_algs=[0x0403, 0x0804]),
            TLS_Ext_ServerName(servernames=[ServerName(servername=name)]),
        ])])
        emit('tls', ip(i) / TCP(sport=44000 + i, dport=443, flags='PA') / Raw(bytes(hello)))


if __name__ == '__main__':
    kinds = sys.argv[1:] or ['dns', 'http', 'tls']
    if 'dns' in kinds:
        dns_packets()
    if 'http' in kinds:
        http_packets()
    if 'tls' in kinds:
        tls_packets()
