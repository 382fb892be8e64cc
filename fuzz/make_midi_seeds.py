#!/usr/bin/env python3
"""Writes the MIDI reader's seed corpus: small files, each showing one feature of the format."""
import os
import struct
import sys

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "midi")


def vlq(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, (value & 0x7F) | 0x80)
        value >>= 7
    return bytes(out)


def track(*events):
    body = b"".join(vlq(delta) + bytes(data) for delta, data in events)
    return b"MTrk" + struct.pack(">I", len(body)) + body


def song(fmt, division, *tracks, header_extra=b""):
    header = struct.pack(">HHH", fmt, len(tracks), division) + header_extra
    return b"MThd" + struct.pack(">I", len(header)) + header + b"".join(tracks)


END = (0, [0xFF, 0x2F, 0x00])
TEMPO = (0, [0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20])
seeds = {
    "format0_note": song(0, 96, track(TEMPO, (0, [0x90, 60, 100]), (96, [0x80, 60, 0]), END)),
    "running_status": song(0, 480, track((0, [0xC0, 5]), (0, [0x90, 60, 100]), (10, [64, 90]), (10, [60, 0]),
                                         (10, [64, 0]), (0, [0xD0, 40]), (5, [0xE0, 0, 64]), END)),
    "format1_tempo_map": song(1, 96, track(TEMPO, (192, [0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90]), END),
                              track((0, [0x91, 64, 80]), (384, [0x81, 64, 0]), END)),
    "format2_patterns": song(2, 24, track((0, [0x90, 60, 1]), (24, [0x80, 60, 0]), END),
                             track(TEMPO, (0, [0x92, 67, 1]), (48, [0x82, 67, 0]), END)),
    "smpte_division": song(0, 0xE728, track((0, [0x90, 60, 100]), (100, [0x80, 60, 0]), END)),
    "sysex_and_escape": song(0, 96, track((0, [0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7]),
                                          (0, [0xF7, 0x02, 0xF3, 0x01]), (0, [0xFF, 0x03, 0x04]) , END)),
    "meta_text_and_long_header": song(1, 96, track((0, [0xFF, 0x01, 0x03, 65, 66, 67]), (0, [0xB0, 7, 100]),
                                                   (0, [0xA0, 60, 50]), END), header_extra=b"\x00\x00"),
    "long_delta": song(0, 1, track((0x0FFFFFFF, [0x90, 60, 1]), END)),
}
seeds["unknown_chunk"] = (b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"XFIH" + struct.pack(">I", 3) + b"abc"
                          + track((0, [0x90, 60, 100]), END))

os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name + ".mid"), "wb") as f:
        f.write(data)
sys.stdout.write("wrote %d seeds to %s\n" % (len(seeds), here))
