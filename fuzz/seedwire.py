"""The OPC wire pieces the seed writers share: little-endian words, the padded text of the
message tables (16-bit length, then the bytes, padded to a 4-byte boundary) and the ECC block
(its stated length, then the bytes, padded). Written from the message tables, never with
opcmsg."""
import struct

def u32(*vals):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in vals)

def u16(*vals):
    return b"".join(struct.pack("<H", v & 0xFFFF) for v in vals)

def text(s):
    raw = s.encode()
    total = (len(raw) + 6) & ~3
    return struct.pack("<H", len(raw)) + raw + b"\0" * (total - 2 - len(raw))

def ecc(data, stated=None):
    fill = (4 - len(data) % 4) % 4
    return u32(len(data) if stated is None else stated) + data + b"\0" * fill
