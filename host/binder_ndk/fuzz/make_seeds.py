#!/usr/bin/env python3
"""Writes the transport fuzzer's seed corpus (corpus/): well-formed frames of
each kind and calls of each operation, alone and back to back. The first byte
of a seed picks the root object: 0 the service, 1 the event callback."""
import os
import struct

MAGIC, VERSION = 0x31464256, 1
TRANSACTION, REPLY, RELEASE = 1, 2, 3
ROOT, FIRST_CALL, ONEWAY = 1, 1, 1
LARGE_ARRAYS = 1 << 16
PING = 0x5F504E47
FLAT_BINDER = 0x62696E64
SENDER_OBJECT = 1
SERVICE = "android.vesk.IVESKService"
CALLBACK = "android.vesk.IEventCallback"


def frame(kind, target, call_id, code, data=b"", objects=(), flags=0):
    header = struct.pack("<IHHIIQQIIQ", MAGIC, VERSION, kind, len(data), len(objects), target,
                         call_id, code, flags, 0)
    return header + b"".join(struct.pack("<IIQ", *o) for o in objects) + data


def pad(data):
    return data + b"\0" * (-len(data) % 4)


def string(text):
    raw = text.encode()
    return struct.pack("<i", len(raw)) + pad(raw + b"\0")


def ints(*values):
    return b"".join(struct.pack("<i", v) for v in values)


def call(call_id, index, descriptor, args=b"", objects=(), oneway=False):
    data = string(descriptor) + args
    return frame(TRANSACTION, ROOT, 0 if oneway else call_id, FIRST_CALL + index, data, objects,
                 ONEWAY if oneway else 0)


def cut_call(call_id, index, descriptor, before, length):
    """A call whose byte array of `length` bytes follows through the ring:
    the data without its bytes, then the table (offset, size) and its count."""
    data = string(descriptor) + before + ints(length)
    data += struct.pack("<III", len(data), length, 1)
    return frame(TRANSACTION, ROOT, call_id, FIRST_CALL + index, data, flags=LARGE_ARRAYS)


def event():
    body = ints(0xFFF1) + struct.pack("<qff", 123456789, 0.25, -1.0) + ints(3) + \
        struct.pack("<fff", 0.5, 1.5, 2.5)
    return ints(1) + struct.pack("<i", 4 + len(body)) + body


def with_binder(descriptor, index, before, object_id):
    offset = len(string(descriptor)) + len(before)
    args = before + struct.pack("<II", FLAT_BINDER, 0)
    return call(9, index, descriptor, args, [(offset, SENDER_OBJECT, object_id)])


SEEDS = {
    "ping": b"\0" + frame(TRANSACTION, ROOT, 1, PING),
    "open": b"\0" + call(1, 0, SERVICE, ints(3)),
    "close": b"\0" + call(2, 1, SERVICE, ints(7)),
    "enable": b"\0" + call(3, 2, SERVICE, ints(7, 100)),
    "disable": b"\0" + call(4, 3, SERVICE, ints(7)),
    "set_callback": b"\0" + with_binder(SERVICE, 4, ints(7), 5),
    "low_power": b"\0" + call(5, 5, SERVICE, ints(7, 1)),
    "poll_once": b"\0" + call(6, 6, SERVICE, ints(5)),
    "flicker": b"\0" + call(7, 7, SERVICE, ints(1, 64, 64)),
    "configure": b"\0" + call(8, 8, SERVICE, ints(2, 3, 10, 20, 30)),
    "torch": b"\0" + call(9, 9, SERVICE, ints(1)),
    "pipelined": b"\0" + call(1, 0, SERVICE, ints(3)) + call(2, 6, SERVICE, ints(3)) +
                 frame(TRANSACTION, ROOT, 3, PING) + call(4, 1, SERVICE, ints(3)),
    "callback_then_release": b"\0" + with_binder(SERVICE, 4, ints(7), 5) +
                             frame(RELEASE, 5, 0, 1) + frame(REPLY, 0, 42, 0),
    "on_event": b"\1" + call(0, 0, CALLBACK, event(), oneway=True),
    "events": b"\1" + b"".join(call(0, 0, CALLBACK, event(), oneway=True) for _ in range(4)),
    "truncated": b"\0" + call(1, 0, SERVICE, ints(3))[:60],
    "large_request": b"\0" + cut_call(10, 7, SERVICE, ints(1), 1 << 18),
}

if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
