#!/usr/bin/env python3
"""Writes the seed corpus of opc_tasks: OPC's task messages and indications laid out field by
field from the message tables (not with opcmsg), and a few hostile ones, each behind the byte
that makes the fuzz target choose its reader. Run from this folder: ./make_seeds.py"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from seedwire import u32, u16, text, ecc  # noqa: E402

(CREATED, DATA_UPDATE, OFFER_OR_START, REASON, END, PRE_ROUTE, PRE_CALL, ABORT, OTS, TIME,
 VALIDATE) = range(11)

VARS = ["var%d" % i for i in range(1, 11)]

def task_strings(variables=VARS, block=b"", stated=None):
    body = text("script") + text("app1") + text("app2")
    for v in variables:
        body += text(v)
    return body + ecc(block, stated)

def created(**kw):
    return u32(5000) + u16(30, 0) + u32(1, 2, 3, 0, 5, 4242, 7, 8, 9, 10, 0) + task_strings(**kw)

def data_update(**kw):
    return u32(5000) + u16(30, 0) + u32(1, 2, 3, 5, 4242) + task_strings(**kw)

def offer(routed=1):
    return u32(5000) + u16(30, 0) + u32(1, 2, 3, 5, 4242, 7, 9) + u16(routed)

def reason(code=12):
    return u32(5000) + u16(30, code) + u32(1, 2, 3, 5, 4242)

def end(wrapup="wrapped", app="data"):
    return u32(5000) + u16(30, 0) + u32(1, 2, 3, 4, 5, 6, 5, 4242) + u16(7, 8) + text(wrapup) + text(app)

def pre_route(count=1, groups=((0, 77, "tg"),), variables=VARS, block=b"", stated=None):
    body = u16(count) + b"\0" * 10 + u32(151, 152, 153)
    for t in ["5551000", "4085550000", "8000", "12", "", ""] + list(variables):
        body += text(t)
    body += ecc(block, stated)
    for unread, number, name in groups:
        body += u32(unread, number) + text(name)
    return body

def pre_call(instrument="4001", mrd=5, services=(1, 2), count=None, block=b""):
    body = u32(5000, 0, 0, 151, 152, 153, 99, 6001, 61, 0, 0, 7001, 0x03000005, 4242, mrd, 321, 12)
    body += u32(len(services) if count is None else count)
    for t in [instrument, "5551000", "4085550000", "12", "unread"] + VARS:
        body += text(t)
    body += ecc(block) + text("guid-1") + text("config")
    return body + b"".join(u32(s) for s in services)

SEEDS = [
    ("created", CREATED, created(block=bytes(range(1, 9)))),
    ("created_long_variable", CREATED, created(variables=["x" * 55] + VARS[1:])),
    ("created_ecc_lies", CREATED, created(block=b"ab", stated=1000)),
    ("created_ecc_negative", CREATED, created(block=b"ab", stated=-2)),
    ("created_cut", CREATED, created()[:60]),
    ("data_update", DATA_UPDATE, data_update()),
    ("data_update_ecc_too_big", DATA_UPDATE, data_update(block=b"\0" * 2004)),
    ("data_update_text_lies", DATA_UPDATE, data_update()[:28] + struct.pack("<H", 500) + b"abc"),
    ("offer", OFFER_OR_START, offer()),
    ("offer_short", OFFER_OR_START, offer()[:37]),
    ("pause", REASON, reason()),
    ("pause_short", REASON, reason()[:20]),
    ("end", END, end()),
    ("end_text_lies", END, end()[:44] + struct.pack("<H", 0xFFFF) + b"w"),
    ("pre_route", PRE_ROUTE, pre_route(block=bytes(range(1, 6)))),
    ("pre_route_no_group", PRE_ROUTE, pre_route(count=0, groups=())),
    ("pre_route_groups_lie", PRE_ROUTE, pre_route(count=30)),
    ("pre_route_negative_count", PRE_ROUTE, pre_route(count=-1, groups=())),
    ("pre_route_ecc_lies", PRE_ROUTE, pre_route(block=b"abc", stated=0xFFFFFFF0)),
    ("pre_call", PRE_CALL, pre_call(block=bytes(range(1, 5)))),
    ("pre_call_services_lie", PRE_CALL, pre_call(count=1000)),
    ("pre_call_services_negative", PRE_CALL, pre_call(count=-1)),
    ("pre_call_many_services", PRE_CALL, pre_call(services=tuple(range(40)))),
    ("abort", ABORT, u32(5000, 151, 152, 153, 5, 99) + text("4001")),
    ("abort_text_lies", ABORT, u32(5000, 151, 152, 153, 5, 99) + struct.pack("<H", 64) + b"40"),
    ("ots", OTS, u32(5000, 99, 1) + text("4001")),
    ("ots_short", OTS, u32(5000, 99)),
    ("time", TIME, u32(1765400000, 1)),
    ("time_short", TIME, u32(1765400000)),
    ("validate", VALIDATE, u32(0x01000001, -4, 5000, 7001, 0, 0xFFFFFFFF, 0, 1) + text("4001") + text("")),
    ("validate_text_lies", VALIDATE, u32(1, 0, 5000, 7001, 0, 0, 0, 1) + struct.pack("<H", 100)),
]

os.makedirs("corpus", exist_ok=True)
for name, reader, body in SEEDS:
    with open(os.path.join("corpus", name), "wb") as f:
        f.write(bytes([reader]) + body)
