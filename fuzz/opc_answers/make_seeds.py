#!/usr/bin/env python3
"""Writes the seed corpus of opc_answers: OPC's answers to relayed requests laid out field by
field from the message tables (not with opcmsg), and a few hostile ones, each behind the byte
that makes the fuzz target choose its reader. Run from this folder: ./make_seeds.py"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from seedwire import u32, text, ecc  # noqa: E402

PLAIN, WITH_FLAGS, PERSISTENT, PRE_CALL, AGENT_STATS, GROUP_STATS = range(6)

def pre_call(day=151, texts=None, variables=None, block=b"", stated=None):
    texts = texts or ["route", "5551000", "u2u", "8000", "12"]
    variables = variables or ["var%d" % i for i in range(1, 11)]
    body = u32(day, 152, 153, 154, 155)
    for t in texts + variables:
        body += text(t)
    return body + ecc(block, stated)

def counters(first, end, unread):
    """Each counter word holds its own offset; the unread words 0xFFFFFFFF."""
    return u32(*[0xFFFFFFFF if at in unread else at for at in range(first, end, 4)])

def agent_stats(result=0, texts=("4001", "1001", "4001")):
    body = u32(0x02000001, 5000, 9001, result) + counters(16, 360, (184, 356))
    for t in texts:
        body += text(t)
    return body

def group_stats(result=0):
    return u32(0x02000002, 5000, 9101, 0x02000011, result) + counters(20, 608, (272, 440))

SEEDS = [
    ("release_ok", PLAIN, u32(0x01000001, 0, 7) + text("uii-1")),
    ("release_failed", PLAIN, u32(0x01000002, -6, 8) + text("uii-1")),
    ("precall_unknown_code", PLAIN, u32(0x01000003, 3, 9) + text("")),
    ("plain_text_lies", PLAIN, u32(1, 0, 2) + struct.pack("<H", 400) + b"abc"),
    ("plain_short", PLAIN, u32(1, 0)),
    ("calldata_flags", WITH_FLAGS, u32(0x01000004, 0, 1, 10) + text("uii-2")),
    ("appdata_failed", WITH_FLAGS, u32(0x01000005, -1, 0, 11) + text("uii-2")),
    ("flags_no_text", WITH_FLAGS, u32(1, 0, 0, 2)),
    ("persistent", PERSISTENT, u32(7, 4096)),
    ("persistent_short", PERSISTENT, u32(7)[:3]),
    ("precall_event", PRE_CALL, pre_call(block=bytes([1, 2, 3, 4, 5]))),
    ("precall_event_zero_key", PRE_CALL, pre_call(day=0, variables=["x" * 55] * 10)),
    ("precall_event_ecc_lies", PRE_CALL, pre_call(block=b"ab", stated=1000)),
    ("precall_event_ecc_too_big", PRE_CALL, pre_call(block=b"\0" * 2004)),
    ("precall_event_cut", PRE_CALL, pre_call()[:90]),
    ("agent_stats", AGENT_STATS, agent_stats()),
    ("agent_stats_failed", AGENT_STATS, agent_stats(result=-6, texts=["", "", ""])),
    ("agent_stats_text_lies", AGENT_STATS, agent_stats()[:360] + struct.pack("<H", 300) + b"4001"),
    ("agent_stats_short", AGENT_STATS, agent_stats()[:200]),
    ("group_stats", GROUP_STATS, group_stats()),
    ("group_stats_short", GROUP_STATS, group_stats()[:607]),
]

os.makedirs("corpus", exist_ok=True)
for name, reader, body in SEEDS:
    with open(os.path.join("corpus", name), "wb") as f:
        f.write(bytes([reader]) + body)
