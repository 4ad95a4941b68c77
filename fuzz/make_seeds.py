#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: well-formed daemon answers
for each call, the shapes the fuzzer then mutates. Run from fuzz/."""
import os
import struct

OPS = 13


def response(mtype, status, payload=b""):
    return struct.pack("<HHHHIIi", mtype, 23 + len(payload), 0, 0, 0, 0, status) + payload + b"\0\0\0"


def chunks(message, cut=200):
    parts = [message[i:i + cut] for i in range(0, len(message), cut)] or [b""]
    return parts


def op(code, arg, messages, cut=200):
    parts = []
    for m in messages:
        parts += chunks(m, cut)
    out = bytes([arg * OPS + code, len(parts)])
    for p in parts:
        out += bytes([len(p)]) + p
    return out


def name(text, size=128):
    return text.encode().ljust(size, b"\0")[:size]


idinfo = response(0, 0, struct.pack("<II", 2, 0) + name("seed daemon", 256))
nodeinfo = response(1, 0, struct.pack("<III", 1, 4, 64) + name("seedcluster"))
nodenames = response(2, 0, b"".join(name("node%d" % i) for i in range(32)))
nodestate = response(3, 0, struct.pack("<II", 0, 1) + bytes([0x0F, 0, 0, 0]))
groupinfo = response(5, 0, struct.pack("<II", 2, 1) + name("fuzzgroup") + bytes([3, 0, 0, 0, 0, 0, 0, 0]))


def groupjoin(mtype, member):
    return response(mtype, 0, struct.pack("<IIII", 0, member, 0x5157, 0) + name("fuzzgroup") + bytes(4) + struct.pack("<II", 0, 0))


exit_ok = response(7, 0)
dereg_ok = response(9, 0)


def memberinfo(mtype, data):
    return response(mtype, 0, struct.pack("<II", 1, 0x5157) + name("") + struct.pack("<I", len(data)) + data)


response_seeds = {
    "handshake": op(0, 0, [idinfo]) + op(1, 0, [nodeinfo]),
    "nodes": op(2, 1, [nodenames]) + op(3, 0, [nodestate], cut=10),
    "group_list": op(4, 0, [groupinfo]) + op(4, 1, [response(5, -1)]),
    "join_exit": op(5, 3, [groupjoin(6, 3), groupinfo]) + op(6, 0, [groupinfo]) + op(10, 2, [memberinfo(10, b"secret")]) + op(7, 0, [exit_ok]),
    "register": op(8, 2, [groupjoin(8, 2)]) + op(9, 0, [dereg_ok]),
    "public_data": op(11, 4, [memberinfo(11, bytes(range(256)) * 31)]),
    "delete_with_members": op(5, 1, [groupjoin(6, 1), groupinfo]) + op(8, 2, [groupjoin(8, 2)]) + op(12, 0, [exit_ok, dereg_ok]),
    "dribble": op(3, 0, [nodestate], cut=1)[:2 + 2 * 35] ,
    "overread": op(4, 0, [groupinfo + exit_ok]),
    "refused_join": op(5, 0, [response(6, -10)]),
}


def event(code, usec=-1, sec=0, bits=3):
    return struct.pack("<IIIIII", code, 0, 1, 0x5157, 0, 1) + bytes([bits, 0, 0, 0, 0, 0, 0, 0]) + struct.pack("<ii", sec, usec)


# Event steps: low 2 bits 0 = a record (next 40 bytes), bits 2-3 its time:
# 0 as given, 1 at once, 2 past, 3 future; 1 = short record; 2 = nothing; 3 = close.
event_seeds = {
    "records": bytes([0 | 1 << 2]) + event(1) + bytes([0 | 2 << 2]) + event(2, 0, 0) + bytes([0 | 1 << 2]) + event(8),
    "held": bytes([0 | 3 << 2]) + event(1, 0) + bytes([2, 2]),
    "short": bytes([1, 12]) + event(1)[:12] + bytes([0 | 1 << 2]) + event(4),
    "pollhup": bytes([0 | 1 << 2]) + event(1) + bytes([3, 2]),
    "wrong_group": bytes([0xF2, 0 | 1 << 2]) + event(1),
    "as_given": bytes([0]) + event(16, 5, 100) + bytes([0]) + event(0, 999999, 0x7FFFFFFF),
}

for target, seeds in (("response_fuzzer", response_seeds), ("event_fuzzer", event_seeds)):
    os.makedirs(os.path.join("corpus", target), exist_ok=True)
    for seed, data in seeds.items():
        with open(os.path.join("corpus", target, seed), "wb") as f:
            f.write(data)


# The daemon's side: each request is a client byte, then the request itself
# from process 4242, thread 1 (the harness's FIFO is /tmp/cmGroupEvent4242_1_abc).
def request(mtype, payload=b"", status=0, extra=0, seq=1, client=0):
    size = 23 + len(payload) + extra
    body = struct.pack("<HHHHIIi", mtype, size, seq, 0, 4242, 1, status) + payload
    return bytes([client]) + body + bytes(size - len(body))


PIPE = b"/tmp/cmGroupEvent4242_1_abc\0"


def join(member, private=b"", public=b"", client=0):
    fixed = struct.pack("<IIII", 0, member, 0, 0) + name("dgroup") + bytes([len(PIPE), 0, 0, 0]) + struct.pack("<II", len(private), len(public))
    return request(6, fixed + PIPE + private + public, extra=23, client=client)


def groupinfo_request(group="dgroup"):
    return request(5, struct.pack("<II", 0, 0) + name(group) + bytes(8))


daemon_seeds = {
    "handshake": request(0) + request(1) + request(2) + request(3),
    "join_and_query": join(1, b"priv", b"pub") + groupinfo_request() + request(11, struct.pack("<II", 1, 0) + name("dgroup") + struct.pack("<I", 0)),
    "register_two_clients": request(8, struct.pack("<IIII", 0, 2, 0, 0) + name("dgroup") + bytes(12), client=1) + request(8, struct.pack("<IIII", 0, 3, 0, 0) + name("dgroup") + bytes(12), client=2),
    "exit_wrong_token": join(4) + request(7, struct.pack("<III", 0, 4, 12345)),
    "private_info": join(5, b"secret") + request(10, struct.pack("<II", 5, 1) + bytes(132), status=5, extra=23),
    "goodbye": join(6) + request(13),
    "malformed": bytes([0]) + struct.pack("<HH", 5, 10) + bytes(6) + request(99) + request(0, extra=-0),
}

os.makedirs(os.path.join("corpus", "daemon_request_fuzzer"), exist_ok=True)
for seed, data in daemon_seeds.items():
    with open(os.path.join("corpus", "daemon_request_fuzzer", seed), "wb") as f:
        f.write(data)
