#!/usr/bin/python3
"""An independent peer of the control socket, written from the framing alone.

Usage: peer.py SOCKET MODE

MODE is "test" for the test server (which answers its own test requests and
notifies on request) or "daemon" for the daemon binary (IPC operations only).
Every reply is checked byte for byte; the exit status is 0 when all checks
pass, 1 otherwise (the failed check is printed).
"""

import array
import os
import select
import socket
import struct
import sys

REQ, ACK, NAK, MORE = 0x01, 0x02, 0x04, 0x08
REQUEST, JOIN, LEAVE, LOCK, UNLOCK, SYNC, GET_LOG, SET_LOG = range(8)
FILTER = bytes([0, 4, 0, 0, 0, 0, 0])


def header(mtype, flags, seq):
    # Host byte order: type, flags, 16-bit sequence.
    return struct.pack("=BBH", mtype, flags, seq)


def pattern(seed, n):
    return bytes((seed + i * 7 + (i >> 12)) & 0xFF for i in range(n))


class Peer:
    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0pv-ipc-python-%d" % os.getpid())
        self.seq = 0
        self.creds = struct.pack("=iII", os.getpid(), os.getuid(), os.getgid())

    def send(self, mtype, flags, payload=b"", fds=(), creds=True):
        self.seq = (self.seq + 1) & 0xFFFF
        ancillary = []
        if creds:
            ancillary.append((socket.SOL_SOCKET, socket.SCM_CREDENTIALS, self.creds))
        if fds:
            ancillary.append((socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds).tobytes()))
        self.sock.sendmsg([header(mtype, flags, self.seq) + payload], ancillary, 0, self.path)
        return self.seq

    def recv(self, timeout=3.0):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return None
        return self.sock.recv(65536)

    def exchange(self, mtype, payload=b"", fds=(), creds=True):
        seq = self.send(mtype, REQ, payload, fds, creds)
        return seq, self.recv()


failures = []


def check(what, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (what, got, want))


def run(path, mode):
    p = Peer(path)

    # Lock, unlock, a second unlock at count 0, sync.
    for mtype in (LOCK, UNLOCK, UNLOCK, SYNC):
        seq, reply = p.exchange(mtype)
        check("type %d reply" % mtype, reply, header(mtype, ACK, seq))

    # Sync is refused while locked.
    p.exchange(LOCK)
    seq, reply = p.exchange(SYNC)
    check("sync while locked", reply, header(SYNC, NAK, seq))
    seq, reply = p.exchange(UNLOCK)
    check("unlock", reply, header(UNLOCK, ACK, seq))

    # Log settings: 12 bytes out, exactly 12 bytes in.
    seq, reply = p.exchange(GET_LOG)
    check("get log header", reply[:4] if reply else None, header(GET_LOG, ACK, seq))
    check("get log size", len(reply) if reply else None, 16)
    original = reply[4:16]
    level, options, mac, modules = struct.unpack("=bB6sI", original)
    changed = struct.pack("=bB6sI", 4, options, b"\x02\x00\x00\x00\x00\x01", modules)
    for size in (11, 13):
        seq, reply = p.exchange(SET_LOG, changed[:size] if size < 12 else changed + b"\0")
        check("set log of %d bytes" % size, reply, header(SET_LOG, NAK, seq))
    seq, reply = p.exchange(SET_LOG, changed)
    check("set log", reply, header(SET_LOG, ACK, seq))
    seq, reply = p.exchange(GET_LOG)
    check("log after set", reply, header(GET_LOG, ACK, seq) + changed)
    seq, reply = p.exchange(SET_LOG, original)
    check("log restored", reply, header(SET_LOG, ACK, seq))

    # Without credentials of its own the kernel still vouches for the peer.
    seq, reply = p.exchange(LOCK, creds=False)
    check("lock without own credentials", reply, header(LOCK, ACK, seq))
    p.exchange(UNLOCK)

    # Joins: a descriptor is required; the same filter twice, then leave.
    seq, reply = p.exchange(JOIN, FILTER)
    check("join without descriptor", reply, header(JOIN, NAK, seq))
    mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    for _ in range(2):
        seq, reply = p.exchange(JOIN, FILTER, fds=[theirs.fileno(), theirs.fileno()])
        check("join", reply, header(JOIN, ACK, seq))

    # Unknown type: no answer at all.
    p.send(9, REQ)
    check("reply to type 9", p.recv(0.5), None)

    if mode == "test":
        # Replies of 0, 4092, 4093 and 5000 bytes, cut at 4092.
        for size in (0, 4092, 4093, 5000):
            seq = p.send(REQUEST, REQ, b"S" + struct.pack("=IB", size, 0x31))
            want = pattern(0x31, size)
            pieces = [want[i:i + 4092] for i in range(0, size, 4092)] or [b""]
            for i, piece in enumerate(pieces):
                flags = ACK | (MORE if i + 1 < len(pieces) else 0)
                check("reply of %d bytes, datagram %d" % (size, i), p.recv(), header(REQUEST, flags, seq) + piece)
        # Echo of a full-size request.
        body = b"E" + pattern(5, 4091)
        seq, reply = p.exchange(REQUEST, body)
        check("echo", reply, header(REQUEST, ACK, seq) + body)
        # A request of 4093 bytes is too long and is dropped unanswered.
        p.send(REQUEST, REQ, b"E" * 4093)
        check("oversized request", p.recv(0.5), None)
        # The privileged flag as the request handler sees it.
        seq, reply = p.exchange(REQUEST, b"P")
        check("privileged", reply, header(REQUEST, ACK, seq) + b"\x01")
        # Notifications arrive on the passed descriptor: one membership.
        seq, reply = p.exchange(REQUEST, b"N" + struct.pack("=IB", 4100, 0x44))
        check("notify counts", reply, header(REQUEST, ACK, seq) + struct.pack("=II", 1, 0))
        want = pattern(0x44, 4100)
        check("notification 1", mine.recv(65536), header(REQUEST, MORE, 0) + want[:4092])
        check("notification 2", mine.recv(65536), header(REQUEST, 0, 0) + want[4092:])

    seq, reply = p.exchange(LEAVE, FILTER)
    check("leave", reply, header(LEAVE, ACK, seq))
    if mode == "test":
        seq, reply = p.exchange(REQUEST, b"C")
        check("members after leave", reply, header(REQUEST, ACK, seq) + struct.pack("=I", 0))


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("test", "daemon"):
        print(__doc__)
        return 2
    run(sys.argv[1], sys.argv[2])
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
