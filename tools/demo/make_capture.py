#!/usr/bin/env python3
"""Writes the demo's bundled capture: PostgreSQL sessions on two database endpoints,
one session from an excepted client, and traffic the demo policy does not monitor.

Every frame is Ethernet/IPv4 with correct lengths and checksums, and every TCP
conversation has its handshake, acknowledged data and close, so tcpdump, tshark
and the agent see well-formed sessions. The output is deterministic.

    tools/demo/make_capture.py tools/demo/db_traffic.pcap
"""
import struct
import sys

T0 = 1700000000  # capture start, seconds
MSS = 1460


def csum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ip4(a: str) -> bytes:
    return bytes(int(x) for x in a.split("."))


def mac_of(a: str) -> bytes:
    return bytes([0x02, 0x00]) + ip4(a)


class Pcap:
    def __init__(self):
        self.records = []
        self.usec = 0

    def add(self, frame: bytes, gap_us: int = 250):
        self.usec += gap_us
        sec, usec = T0 + self.usec // 1000000, self.usec % 1000000
        self.records.append(struct.pack("<IIII", sec, usec, len(frame), len(frame)) + frame)

    def ip_frame(self, src, dst, proto, payload, ident):
        hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0x4000, 64,
                          proto, 0, ip4(src), ip4(dst))
        hdr = hdr[:10] + struct.pack("!H", csum(hdr)) + hdr[12:]
        eth = mac_of(dst) + mac_of(src) + b"\x08\x00"
        return eth + hdr + payload

    def write(self, path):
        with open(path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
            for r in self.records:
                f.write(r)


class Tcp:
    """One TCP conversation between a client and a server endpoint."""

    def __init__(self, cap, client, cport, server, sport, isn):
        self.cap, self.ident = cap, isn & 0xFFFF
        self.ends = {"c": (client, cport), "s": (server, sport)}
        self.seq = {"c": isn, "s": (isn * 7919) & 0xFFFFFFFF}

    def seg(self, side, flags, data=b""):
        other = "s" if side == "c" else "c"
        (src, sp), (dst, dp) = self.ends[side], self.ends[other]
        ack = self.seq[other] if flags & 0x10 else 0
        hdr = struct.pack("!HHIIBBHHH", sp, dp, self.seq[side], ack, 5 << 4, flags, 64240, 0, 0)
        pseudo = ip4(src) + ip4(dst) + struct.pack("!BBH", 0, 6, len(hdr) + len(data))
        hdr = hdr[:16] + struct.pack("!H", csum(pseudo + hdr + data)) + hdr[18:]
        self.ident = (self.ident + 1) & 0xFFFF
        self.cap.add(self.cap.ip_frame(src, dst, 6, hdr + data, self.ident))
        self.seq[side] = (self.seq[side] + len(data) + (1 if flags & 0x03 else 0)) & 0xFFFFFFFF

    def open(self):
        self.seg("c", 0x02)  # SYN
        self.seg("s", 0x12)  # SYN+ACK
        self.seg("c", 0x10)

    def send(self, side, data):
        for i in range(0, len(data), MSS):
            self.seg(side, 0x18, data[i:i + MSS])
        self.seg("s" if side == "c" else "c", 0x10)

    def close(self):
        self.seg("c", 0x11)  # FIN+ACK
        self.seg("s", 0x11)
        self.seg("c", 0x10)


def pg_msg(kind: bytes, body: bytes) -> bytes:
    return kind + struct.pack("!I", len(body) + 4) + body


def cstr(s: str) -> bytes:
    return s.encode() + b"\0"


def pg_startup(user, db):
    body = struct.pack("!I", 196608) + cstr("user") + cstr(user) + cstr("database") + cstr(db)
    body += cstr("application_name") + cstr("psql") + b"\0"
    return struct.pack("!I", len(body) + 4) + body


def pg_login_reply():
    out = pg_msg(b"R", struct.pack("!I", 0))
    for k, v in (("server_version", "15.18"), ("client_encoding", "UTF8"),
                 ("DateStyle", "ISO, MDY"), ("TimeZone", "UTC")):
        out += pg_msg(b"S", cstr(k) + cstr(v))
    return out + pg_msg(b"K", struct.pack("!II", 4242, 77)) + pg_msg(b"Z", b"I")


def pg_rows(columns, rows, tag):
    desc = struct.pack("!H", len(columns))
    for name in columns:
        desc += cstr(name) + struct.pack("!IHIhih", 16384, 1, 25, -1, -1, 0)
    out = pg_msg(b"T", desc)
    for row in rows:
        body = struct.pack("!H", len(row))
        for v in row:
            body += struct.pack("!I", len(v)) + v.encode()
        out += pg_msg(b"D", body)
    return out + pg_msg(b"C", cstr(tag)) + pg_msg(b"Z", b"I")


def pg_session(cap, client, cport, server, sport, isn, user, queries):
    t = Tcp(cap, client, cport, server, sport, isn)
    t.open()
    t.send("c", pg_startup(user, "shop"))
    t.send("s", pg_login_reply())
    for sql, columns, rows, tag in queries:
        t.send("c", pg_msg(b"Q", cstr(sql)))
        if columns:
            t.send("s", pg_rows(columns, rows, tag))
        else:
            t.send("s", pg_msg(b"C", cstr(tag)) + pg_msg(b"Z", b"I"))
    t.seg("c", 0x18, pg_msg(b"X", b""))
    t.close()


def main(path):
    cap = Pcap()
    db_a, db_b = "192.0.2.10", "192.0.2.20"
    pg_session(cap, "192.0.2.100", 40001, db_a, 5432, 1000, "alice", [
        ("SELECT id, name FROM accounts WHERE id = 1", ["id", "name"], [["1", "alice"]],
         "SELECT 1"),
    ])
    # A long result set spans several segments.
    orders = [[str(i), "order-%05d" % i, "%d.%02d" % (i * 3, i % 100)] for i in range(120)]
    pg_session(cap, "192.0.2.101", 40002, db_a, 5432, 2000, "bob", [
        ("SELECT id, ref, total FROM orders ORDER BY id", ["id", "ref", "total"], orders,
         "SELECT 120"),
        ("UPDATE orders SET total = total * 1.1 WHERE id = 7", None, None, "UPDATE 1"),
    ])
    pg_session(cap, "192.0.2.100", 40003, db_b, 5433, 3000, "carol", [
        ("INSERT INTO audit_log(msg) VALUES ('demo')", None, None, "INSERT 0 1"),
        ("SELECT count(*) FROM audit_log", ["count"], [["1"]], "SELECT 1"),
    ])
    # The excepted address talks to a monitored endpoint: left out by the policy.
    pg_session(cap, "192.0.2.99", 40004, db_a, 5432, 4000, "backup", [
        ("SELECT pg_start_backup('nightly')", ["pg_start_backup"], [["0/2000028"]], "SELECT 1"),
    ])
    # A database host on a port the policy does not monitor, and a host it does not know.
    web = Tcp(cap, "192.0.2.100", 40005, db_a, 80, 5000)
    web.open()
    web.send("c", b"GET /health HTTP/1.1\r\nHost: db-a\r\n\r\n")
    web.send("s", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    web.close()
    pg_session(cap, "192.0.2.100", 40006, "192.0.2.30", 5432, 6000, "dave", [
        ("SELECT 1", ["?column?"], [["1"]], "SELECT 1"),
    ])
    dns = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04db-a\x04shop\x00\x00\x01\x00\x01"
    udp = struct.pack("!HHHH", 53000, 53, 8 + len(dns), 0) + dns
    cap.add(cap.ip_frame("192.0.2.100", "192.0.2.53", 17, udp, 7000))
    cap.write(path)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "db_traffic.pcap")
