#!/usr/bin/env python3
"""Writes generated seeds of the fuzz targets: a few small valid frames of
every kind for the bulk and media frame targets, written field by field here
rather than by the encoder under test, and for every target a few large
inputs, so that fuzzing starts from the sizes where length handling matters
(libFuzzer grows inputs only slowly beyond its seeds). Run from anywhere; it
rewrites the files it owns and leaves the hand-written seeds alone."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(body: bytes) -> bytes:
    return struct.pack("<I", len(body)) + body


def field(data: bytes) -> bytes:
    return struct.pack("<I", len(data)) + data


BULK = {
    "file_data": frame(b"\x11" + struct.pack("<QQ", 7, 1) + field(b"recv_0123abcd")
                       + struct.pack("<I", 0) + field(b"hello chunk")),
    "file_data_empty": frame(b"\x11" + struct.pack("<QQ", 1, 2) + field(b"")
                             + struct.pack("<I", 9) + field(b"")),
    "file_ack": frame(b"\x12" + struct.pack("<Q", 7)
                      + field(b'{"type":"FILE_CHUNK_ACK","taskId":"send_1","chunkIndex":0}')),
    "clipboard": frame(b"\x33" + struct.pack("<Q", 3) + field(b"\x33\x01text")),
    "clipboard_outbound": frame(b"\x34" + struct.pack("<QQ", 3, 2**64 - 1) + field(b"pkt")),
    "thumbnail_image": frame(b"\x35" + struct.pack("<QIIB", 42, 69733378, 0, 0)
                             + field(b"\xff\xd8\xff\xe0jpeg\xff\xd9")),
    "thumbnail_failure": frame(b"\x35" + struct.pack("<QIIB", 42, 1, 2, 1)
                               + field("thumbnail.empty".encode())),
}

MEDIA = {
    "video_key": frame(b"\x01" + struct.pack("<QQQQB", 1, 2, 3, 0, 1)
                       + field(b"\x00\x00\x00\x01\x67\x42\x00\x00\x00\x01\x65\x88")),
    "video_delta": frame(b"\x01" + struct.pack("<QQQQB", 1, 2, 3, 1, 0)
                         + field(b"\x00\x00\x00\x01\x41\x9a")),
    "audio": frame(b"\x02" + struct.pack("<QQQQI", 1, 2, 2, 5, 5) + field(b"opus-packet")),
    "playback": frame(b"\x42" + struct.pack("<QI", 4, 17) + field(b"opus-packet")),
    "playback_empty": frame(b"\x42" + struct.pack("<QI", 4, 0) + field(b"")),
    "short": frame(b"\x7f" + struct.pack("<QI", 1, 2)),
}

BIG = 24 * 1024
STAMP = {"agent_generation": 1, "capture_epoch": 2}


def document(value) -> bytes:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


BULK["file_data_large"] = frame(b"\x11" + struct.pack("<QQ", 7, 1) + field(b"recv_0123abcd")
                                + struct.pack("<I", 3) + field(bytes(range(256)) * (BIG // 256)))
MEDIA["video_key_large"] = frame(b"\x01" + struct.pack("<QQQQB", 1, 2, 3, 0, 1)
                                 + field(b"\x00\x00\x00\x01\x65" + b"\x88" * BIG))

SERVICE_ENVELOPE = {
    # A command name far longer than any the agent knows.
    "large_type.json": document({"request_id": 1, "stamp": STAMP,
                                 "message": {"type": "q" * BIG}}),
    "large_clipboard.json": document({
        "stamp": STAMP,
        "message": {"type": "clipboard_command", "route_id": 1,
                    "command": {"type": "send", "payload": "\u00e9" * (BIG // 2)}}}),
}

AGENT_ENVELOPE = {
    "large_clipboard_event.json": document({
        "stamp": STAMP,
        "message": {"type": "clipboard_event", "route_id": 9, "event_type": "packets",
                    "payload": {"inner": [list(range(256)) * (BIG // 1024)], "sent": True}}}),
}

# The link's message: one byte for the number of descriptors, the body's
# length, message id and reply-to, then the entries: "kind" 3 and a large
# "payload".
def link_entry(key: bytes, kind: int, value: bytes) -> bytes:
    return struct.pack("<H", len(key)) + key + bytes([kind]) + value


LINK_ENTRIES = (link_entry(b"kind", 1, struct.pack("<Q", 3))
                + link_entry(b"payload", 2, struct.pack("<I", BIG) + b"x" * BIG))
LINK_BODY = struct.pack("<QQI", 2, 0, 2) + LINK_ENTRIES
SERVICE_LINK_MESSAGE = {
    "large_payload": b"\x00" + struct.pack("<I", len(LINK_BODY)) + LINK_BODY,
}

for name, corpus in (("bulk_frame", BULK), ("media_frame", MEDIA),
                     ("service_envelope", SERVICE_ENVELOPE), ("agent_envelope", AGENT_ENVELOPE),
                     ("service_link_message", SERVICE_LINK_MESSAGE)):
    folder = os.path.join(HERE, "corpus", name)
    os.makedirs(folder, exist_ok=True)
    for entry, data in corpus.items():
        with open(os.path.join(folder, entry), "wb") as out:
            out.write(data)
