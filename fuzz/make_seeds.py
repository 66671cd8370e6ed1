#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into fuzz/corpus/<target>/seed-*.

The seeds are committed; run this again only to change them. Inputs that once broke a target are
kept beside them as regress-* files, and files the program itself wrote (state files, the upload
queue file) as program-* files; neither is touched here.
"""
import hashlib
import base64
import json
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "samples", "sample.torrent")
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import bencode  # noqa: E402


def benc(value):
    return bencode.encode(value, sort_keys=False)  # keeps the given order on purpose


def pieces(count):
    return b"".join(hashlib.sha1(b"%d" % i).digest() for i in range(count))


def torrent(info, announce="http://127.0.0.1:6969/announce"):
    return benc({"announce": announce, "info": info})


def single(name="demo.bin", length=1000, piece_length=256, count=4, **extra):
    info = {"length": length, "name": name, "piece length": piece_length, "pieces": pieces(count)}
    info.update(extra)
    return info


def multi(files, name="multi", piece_length=256):
    total = sum(size for size, _ in files)
    count = max(1, -(-total // piece_length))
    return {"files": [{"length": size, "path": path} for size, path in files], "name": name,
            "piece length": piece_length, "pieces": pieces(count)}


def bencode_seeds(sample):
    return {
        "integer": b"i42e",
        "negative": b"i-7e",
        "integer-39": b"i" + b"0" * 38 + b"1e",
        "string": b"5:hello",
        "long-prefix": b"0" * 30 + b"5:hello",
        "empty-list": b"le",
        "list": b"l4:spami42eli-1eee",
        "dict-unsorted": b"d3:zzzi1e3:aaa4:spame",
        "dict-duplicate": b"d1:ai1e1:ai2ee",
        "dict-zero-key": b"d3:a\x00bi1ee",
        "nested": b"l" * 20 + b"e" * 20,
        "trailing": b"i1ejunk",
        "no-end": b"i12345",
        "short-string": b"5:abc",
        "sample-torrent": sample,
    }


def torrent_seeds(sample):
    return {
        "sample": sample,
        "single": torrent(single()),
        "single-sha1": torrent(single(sha1=hashlib.sha1(b"x").digest())),
        "multi": torrent(multi([(100, ["a.txt"]), (300, ["dir", "b.bin"]), (0, ["empty"])])),
        "multi-deep": torrent(multi([(5000, ["x"] * 32)])),
        "no-name": torrent(single(name="")),
        "udp-announce": torrent(single(), announce="udp://127.0.0.1:6969"),
        "wrong-piece-count": torrent(single(count=5)),
        "parent-path": torrent(multi([(10, ["..", "escape"])])),
        "drive-name": torrent(single(name="C:")),
        "wd-name": torrent(single(name="movie.WD")),
        "long-name": torrent(single(name="n" * 300 + ".txt")),
        "huge-length": torrent(multi([(4294967396, ["big"])], piece_length=1 << 31)),
        "dot-name": torrent(multi([(10, ["a"])], name=".")),
        "separator-name": torrent(single(name="a/b\\c")),
        "empty-components": torrent(multi([(10, ["a", "", ".", "b"]), (10, ["a", "b"])])),
        "clashing-paths": torrent(multi([(10, ["x"]), (10, ["x", "y"]), (10, ["x"]), (10, ["x.1"])])),
    }


def byte_buffer_seeds():
    text = b"".join(b"row %d of the table\n" % (i % 7) for i in range(400))
    packed = zlib.compress(text)

    def inflate(bound, data):
        return b"\x00" + struct.pack("<I", bound) + data

    def add(data):
        return b"\x00" + bytes([len(data)]) + data

    return {
        "inflate-auto": inflate(0, zlib.compress(b"hello hello")),
        "inflate-exact": inflate(len(text), packed),
        "inflate-short": inflate(len(text) - 1, packed),
        "inflate-truncated": inflate(100000, packed[: len(packed) // 2]),
        "inflate-raw-deflate": inflate(100000, zlib.compress(text)[2:-4]),
        # The operation programs: 0 Add, 1 large Add, 2 Remove, 3 ReadLine, 4 ReadText,
        # 5 AddBuffer, 6 EnsureFree/Extend, 7 Clear, 8 AddBuffer(self), 9 move; bit 4 picks the buffer.
        "lines": b"\x01" + add(b"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody") + b"\x23\x03\x03\x43\x03\x04",
        "lines-cp1252": b"\x01" + add(b"caf\xe9\r\nna\xefve\n\xff\xfe\n") + b"\x03\x43\x03\x24",
        "move-between": b"\x01" + add(b"abc\ndef") + b"\x15\x03" + b"\x13\x08\x19\x03",
        "grow-shrink": b"\x01\x01\xc0\x01\xc0\x22\x1c" + add(b"!") + b"\x06\x10\x26\x10\x05\x15\x40\x07",
    }


def profile_seeds():
    def profile(nickname, root="gProfile", ns="http://brindle.invalid/Profile", decl=True):
        text = ('<?xml version="1.0" encoding="UTF-8"?>\n' if decl else "") + (
            "<!-- written by hand -->\n<!DOCTYPE gProfile>\n"
            '<%s xmlns="%s">\n  <gnutella guid="{00000000-0000-0000-0000-000000000000}"/>\n'
            '  <identity><handle primary="%s"/></identity>\n</%s>\n' % (root, ns, nickname, root))
        return text.encode("utf-8")

    return {
        "valid": profile("Alice"),
        "unicode-nickname": profile("Zo\u00eb &amp; \u4e2d"),
        "lower-case-root": profile("bob", root="gprofile"),
        "wrong-namespace": profile("eve", ns="http://example.invalid/"),
        "no-declaration": profile("mallory", decl=False),
        "utf16le": b"\xff\xfe" + profile("Carol").decode().encode("utf-16-le"),
        "utf16be": b"\xfe\xff" + profile("Dave").decode().encode("utf-16-be"),
        "utf8-bom": b"\xef\xbb\xbf" + profile("Erin"),
        "no-gnutella": b'<?xml version="1.0"?><gProfile xmlns="http://brindle.invalid/Profile"/>',
        "unclosed": profile("x")[:-12],
    }


def registry_seeds():
    header = "Windows Registry Editor Version 5.00\r\n\r\n"
    return {
        "settings": (header + "[HKEY_CURRENT_USER\\Software\\Tessary Software\\Brindle\\Torrent]\r\n"
                     '"MaxPeers"=dword:00000028\r\n"TorrentPath"="C:\\\\Torrents"\r\n'
                     '@="default"\r\n"Quote \\" and \\\\"="line\\nbreak\\rreturn"\r\n').encode(),
        "association": (header + "[HKEY_CLASSES_ROOT\\.torrent]\n@=\"torrentfile\"\n\n"
                        "[HKEY_CLASSES_ROOT\\torrentfile\\\\shell\\Open\\]\n"
                        '"Size"=dword:FFFFFFFF\n"Broken"=dword:123456789\n; comment\n"Unclosed="x\n').encode(),
        "case-and-duplicates": (header + "[hkey_current_user\\A]\n\"v\"=\"1\"\n[HKEY_CURRENT_USER\\a]\n"
                                "\"V\"=dword:2\n[]\n[no end\n").encode(),
    }


def gzip_seeds():
    import gzip
    import io
    text = b"".join(b"d8:intervali1800e5:peers%d:%se" % (6 * i, b"\x7f\x00\x00\x02\x1a\xe1" * i) for i in range(40))

    def member(name=None, level=9, mtime=0):
        out = io.BytesIO()
        with gzip.GzipFile(filename=name or "", mode="wb", compresslevel=level, fileobj=out, mtime=mtime) as f:
            f.write(text)
        return out.getvalue()

    def written(flags, level, field_length, junk, payload):
        return b"\x01" + bytes([flags, level, field_length, junk]) + payload

    return {
        "body": b"\x00" + member(),
        "body-with-name": b"\x00" + member(name="announce.txt"),
        "body-fast": b"\x00" + member(level=1),
        "body-empty": b"\x00" + gzip.compress(b"", mtime=0),
        "body-truncated": b"\x00" + member()[:40],
        "body-deflate-not-gzip": b"\x00" + zlib.compress(text),
        "written-plain": written(0, 6, 0, 0, text),
        "written-all-fields": written(0x1E, 9, 5, 1, text),
        "written-bomb": written(0, 9, 0, 0, b"\x00" * 8000),
    }


def tracker_seeds():
    peer = b"\x7f\x00\x00\x02\x1a\xe1"
    return {
        "compact": benc({"interval": 1800, "peers": peer * 3}),
        "compact-odd-length": benc({"interval": 1800, "peers": peer + b"\x01"}),
        "list": benc({"interval": 900, "peers": [
            {"ip": "127.0.0.2", "port": 6881, "peer id": b"-TR3000-" + b"0" * 12},
            {"ip": "127.0.0.3:7000", "port": 6882},
            {"ip": "tracker.example", "port": 6883},
            {"ip": 5, "port": 1},
            {"port": 2}]}),
        "failure": benc({"failure reason": "torrent not registered \u00e9"}),
        "failure-not-text": benc({"failure reason": 42, "interval": 10}),
        "string-root": benc("go away"),
        "no-interval": benc({"peers": peer}),
        "short-interval": benc({"interval": 1, "peers": ""}),
        "huge-interval": benc({"interval": 2 ** 40, "peers": ""}),
        "negative-interval": benc({"interval": -5, "peers": []}),
        "not-bencoded": b"<html>502 Bad Gateway</html>",
    }


def udp_tracker_seeds():
    def reply(action, transaction, body=b""):
        return struct.pack(">II", action, transaction) + body
    peer = b"\x7f\x00\x00\x02\x1a\xe1"
    return {
        "connect": reply(0, 0x1234, struct.pack(">Q", 0x0102030405060708)),
        "connect-short": reply(0, 0x1234, b"\x01\x02"),
        "announce": reply(1, 7, struct.pack(">iii", 1800, 3, 5) + peer * 3),
        "announce-part-peer": reply(1, 7, struct.pack(">iii", 60, 0, 1) + peer + b"\x01\x02"),
        "announce-negative": reply(1, 7, struct.pack(">iii", -1, -1, -1)),
        "scrape": reply(2, 9, struct.pack(">iii", 4, 10, 2)),
        "error": reply(3, 5, "torrent not registered \u00e9".encode("utf-8")),
        "error-not-utf8": reply(3, 5, b"bad \xff\xfe text"),
        "unknown-action": reply(9, 5, b"x" * 12),
        "url": b"udp://tracker.example:6969/announce?passkey=abc",
        "url-long-path": b"udp://127.0.0.1:80/" + b"p" * 600,
    }


def tracker_list_seeds():
    info = {"length": 1000, "name": "demo.bin", "piece length": 256, "pieces": pieces(4)}
    return {
        "tiers": benc([["udp://tracker.example:80/announce", "http://a.example/announce"],
                       ["https://b.example/announce"], ["udp://c.example:6969"]]),
        "wrong-types": benc([[1, "http://a.example/announce"], "http://b.example/announce", [], [["x"]]]),
        "repeats-and-spaces": benc([["http://a.example/announce", "http://a.example/announce"],
                                    ["http://a.example/ann ounce", "http://c.example/\r\nHost: x", "ftp://d.example/"]]),
        "torrent": benc({"announce": "udp://e.example:1", "announce-list": [["http://f.example/announce"]],
                         "info": info}),
        "torrent-announce-only": benc({"announce": "udp://e.example:1", "info": info}),
        "many-tiers": benc([["http://t%d.example/announce" % i] for i in range(80)]),
    }


def peer_frame_seeds():
    header = b"\x13BitTorrent protocol" + b"\x00" * 8 + bytes(range(20))
    peer_id = b"-BR1200-" + b"x" * 12

    def frame(type_, payload=b""):
        return struct.pack(">I", len(payload) + 1) + bytes([type_]) + payload

    def chunks(data, size):
        return b"".join(bytes([len(data[i:i + size])]) + data[i:i + size] for i in range(0, len(data), size))

    stream = (frame(5, b"\xff\xf0") + frame(2) + frame(1) + frame(4, struct.pack(">I", 7)) +
              frame(6, struct.pack(">III", 1, 0, 16384)) + frame(7, struct.pack(">II", 1, 0) + b"B" * 100) +
              struct.pack(">I", 0) + frame(8, struct.pack(">III", 1, 0, 16384)) +
              frame(128, benc({"m": {}, "v": "Brindle"})))
    return {
        "handshake-and-frames": b"\x01" + chunks(header + peer_id + stream, 7),
        "frames-in-one": b"\x00" + chunks(stream, 255),
        "frames-byte-by-byte": b"\x00" + chunks(stream[:60], 1),
        "oversized": b"\x00" + chunks(struct.pack(">I", 0xFFFFFFFF) + b"\x07", 10),
        "not-our-protocol": b"\x01" + chunks(b"GET / HTTP/1.1\r\n" + b"x" * 40, 20),
        "type-255": b"\x00" + chunks(frame(255, b"ab") + frame(255), 50),
    }


def peer_session_seeds():
    def frame(type_, payload=b""):
        return struct.pack(">I", len(payload) + 1) + bytes([type_]) + payload

    def request(type_, index, begin, length):
        return frame(type_, struct.pack(">III", index, begin, length))

    block = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(16384))  # piece 0 of the target's torrent
    extension = frame(128, benc({"nickname": "fuzz", "source-exchange": 2, "user-agent": "Fuzz 1.0"}))
    return {
        "our-kind-extension-and-sources": b"\x01" + extension + frame(129) +
            frame(130, benc({"peers": [{"ip": "127.0.0.9", "port": 6881}, {"url": "btc://127.0.0.10:6882/"}]})),
        "seed-interested-requests": b"\x00" + frame(5, b"\xfc") + frame(2) + request(6, 0, 0, 16384) +
            request(6, 5, 0, 16384) + request(8, 0, 0, 16384) + frame(3),
        "leech-gets-a-piece": b"\x00" + frame(5, b"\xfc") + frame(1) + frame(7, struct.pack(">II", 0, 0) + block),
        "leech-gets-a-bad-piece": b"\x00" + frame(4, struct.pack(">I", 0)) + frame(1) +
            frame(7, struct.pack(">II", 0, 0) + b"\x00" * 16384),
        "out-of-range": b"\x00" + frame(4, struct.pack(">I", 99)) + request(6, 99, 0, 16384) +
            request(6, 0, 16380, 16384) + frame(5, b"\xff\xff\xff"),
        "short-payloads": b"\x00" + frame(4) + frame(6, b"\x00") + frame(7, b"\x00\x00") + frame(8) + frame(5),
        "unknown-and-keepalive": b"\x01" + struct.pack(">I", 0) + frame(9, b"xyz") + frame(200) + frame(255, b"ab"),
        "oversized": b"\x00" + struct.pack(">I", 0x7FFFFFFF) + b"\x07",
        "broken-extension": b"\x01" + frame(128, b"d8:nicknamei5e") + frame(130, b"l") + frame(129, b"junk"),
    }


def remote_seeds(sample):
    def rpc(body, session=True, extra=""):
        head = "POST /transmission/rpc\nHost: 127.0.0.1:9091\n" + extra
        if session:
            head += "X-Transmission-Session-Id: $SESSION\n"
        return (head + "\n").encode() + body

    def call(method, arguments=None, tag=None):
        request = {"method": method}
        if arguments is not None:
            request["arguments"] = arguments
        if tag is not None:
            request["tag"] = tag
        return rpc(json.dumps(request).encode())

    fields = ["id", "hashString", "name", "status", "percentDone", "files", "fileStats", "peers", "trackerStats",
              "pieces", "eta", "uploadRatio", "magnetLink"]
    return {
        "session-get": call("session-get", {"fields": ["version", "download-dir"]}, 1),
        "session-set": call("session-set", {"speed-limit-down": 100, "speed-limit-down-enabled": True,
                                            "peer-limit-per-torrent": 40, "download-dir": "/tmp"}),
        "session-stats": call("session-stats"),
        "torrent-get": call("torrent-get", {"fields": fields, "ids": [1, "ab" * 20]}, 7),
        "torrent-get-table": call("torrent-get", {"fields": fields, "format": "table", "ids": "recently-active"}),
        "torrent-add": call("torrent-add", {"metainfo": base64.b64encode(sample).decode(), "paused": True}),
        "torrent-add-magnet": call("torrent-add", {"filename": "magnet:?xt=urn:btih:" + "ab" * 20}),
        "torrent-actions": call("torrent-verify", {"ids": [1, 2, 3]}),
        "torrent-remove": call("torrent-remove", {"ids": [1], "delete-local-data": True}),
        "torrent-set": call("torrent-set", {"ids": [1], "files-wanted": [0, 1], "downloadLimited": False}),
        "queue": call("queue-move-top", {"ids": [1]}),
        "free-space": call("free-space", {"path": "/"}),
        "unknown": call("session-close"),
        "no-session": rpc(b'{"method":"session-get"}', session=False),
        "bad-json": rpc(b'{"method":"torrent-get","arguments":{"fields":[1,2'),
        "deep": rpc(b"[" * 200 + b"]" * 200),
        "static": b"GET /\nHost: localhost\n\n",
        "static-js": b"GET /app.js\nHost: [::1]:9091\n\n",
        "climb": b"GET /../Registry.reg\nHost: 127.0.0.1\n\n",
        "rebinding": rpc(b'{"method":"session-get"}', extra="Host: evil.example\n"),
        "stranger": rpc(b'{"method":"session-get"}', extra="Remote-Address: 10.9.8.7\n"),
    }


def rpc_argument_seeds(sample):
    """Bare RPC request bodies: every method with arguments of the right and of the wrong shape."""
    def call(method, arguments=None, tag=None):
        request = {"method": method}
        if arguments is not None:
            request["arguments"] = arguments
        if tag is not None:
            request["tag"] = tag
        return json.dumps(request).encode()

    info = benc({b"length": 1000, b"name": b"demo.bin", b"piece length": 256, b"pieces": pieces(4)})
    small = b"d8:announce30:http://127.0.0.1:6969/announce4:info" + info + b"e"
    return {
        "session-get": call("session-get", {"fields": ["version", "download-dir", "units"]}, 1),
        "session-get-all": call("session-get"),
        "session-set": call("session-set", {"speed-limit-down": 100, "speed-limit-down-enabled": True,
                                            "speed-limit-up": -1, "peer-limit-per-torrent": 40,
                                            "download-queue-size": 0, "start-added-torrents": False,
                                            "dht-enabled": 1, "pex-enabled": False}),
        "session-set-folder": call("session-set", {"download-dir": "/Downloads/new/./sub//"}),
        "session-set-climb": call("session-set", {"download-dir": "/Downloads/../../x"}),
        "session-set-port": call("session-set", {"peer-port": 70000}),
        "session-stats": call("session-stats", None, 9),
        "torrent-get": call("torrent-get", {"fields": ["id", "name", "files", "peers"], "ids": [1, "ab" * 20]}),
        "torrent-get-table": call("torrent-get", {"fields": ["id"], "format": "table", "ids": "recently-active"}),
        "torrent-add-metainfo": call("torrent-add", {"metainfo": base64.b64encode(sample).decode(), "paused": True}),
        "torrent-add-url": call("torrent-add", {"filename": "http://x/" + small.decode("latin-1")}),
        "torrent-add-url-bad": call("torrent-add", {"filename": "https://127.0.0.1:1/x.torrent"}),
        "torrent-add-path": call("torrent-add", {"filename": "/etc/passwd", "download-dir": "/Downloads"}),
        "torrent-add-magnet": call("torrent-add", {"filename": "magnet:?xt=urn:btih:" + "ab" * 20}),
        "torrent-actions": call("torrent-verify", {"ids": [1, 2, 3]}),
        "torrent-start": call("torrent-start-now", {"ids": "recently-active"}),
        "torrent-remove": call("torrent-remove", {"ids": [1], "delete-local-data": True}),
        "torrent-set": call("torrent-set", {"ids": [1], "files-wanted": [0, 1], "files-unwanted": "x",
                                            "downloadLimited": False}),
        "queue": call("queue-move-down", {"ids": [2, 1]}),
        "free-space": call("free-space", {"path": "/"}),
        "free-space-own": call("free-space", {"path": "/Downloads/"}),
        "port-test": call("port-test"),
        "wrong-shapes": call("torrent-get", {"fields": "id", "ids": {"x": 1}}, "tag"),
    }


def extension_message_seeds():
    """Byte 0 picks the kind: 0 extended handshake, 1 metadata message, 2 peer exchange, 3 magnet link."""
    info = benc({b"length": 1000, b"name": b"demo.bin", b"piece length": 256, b"pieces": pieces(4)})
    compact = bytes([127, 0, 0, 2, 0x1A, 0xE1, 127, 0, 0, 3, 0x1A, 0xE2])
    return {
        "handshake": b"\x00" + benc({b"m": {b"ut_metadata": 1, b"ut_pex": 2}, b"metadata_size": len(info),
                                     b"p": 6881, b"reqq": 250, b"v": b"Brindle 1.0", b"yourip": bytes([127, 0, 0, 1])}),
        "handshake-empty-m": b"\x00d1:mdee",
        "metadata-request": b"\x01" + benc({b"msg_type": 0, b"piece": 0}),
        "metadata-data": b"\x01" + benc({b"msg_type": 1, b"piece": 0, b"total_size": len(info)}) + info,
        "metadata-reject": b"\x01" + benc({b"msg_type": 2, b"piece": 3}),
        "pex": b"\x02" + benc({b"added": compact, b"added.f": bytes([0x12, 0]), b"dropped": compact[:6]}),
        "magnet-hex": b"\x03magnet:?xt=urn:btih:C12FE1C06BBA254A9DC9F519B335AA7C1367A88A&dn=a+b&tr=http%3A%2F%2Ft%2Fa&x.pe=127.0.0.1:6881",
        "magnet-base32": b"\x03magnet:?xt=urn:btih:YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK&xt=urn:btih:YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK",
    }


def krpc_seeds():
    """Records for the KRPC target: sender byte, 2-byte length, datagram."""
    def record(last, datagram):
        return bytes([last]) + struct.pack(">H", len(datagram)) + datagram

    def msg(body):
        # KRPC dictionaries need sorted keys; the dict literals below are written in that order.
        return benc(body)

    me = b"\x00" * 19 + b"\x01"
    other = b"\x80" + b"\x00" * 19
    third = b"\x82" + b"\x11" * 19
    info = b"\x81" + b"\x00" * 19
    node_entry = third + bytes([127, 0, 0, 3, 0x1a, 0xe1])
    peer = bytes([127, 0, 0, 9, 0x1a, 0xe2])
    ping = msg({"a": {"id": third}, "q": "ping", "t": "aa", "y": "q"})
    find = msg({"a": {"id": third, "target": me}, "q": "find_node", "t": "ab", "y": "q"})
    get = msg({"a": {"id": third, "info_hash": info}, "q": "get_peers", "t": "ac", "y": "q"})
    announce = msg({"a": {"id": third, "implied_port": 1, "info_hash": info, "port": 6881, "token": "12345678"},
                    "q": "announce_peer", "t": "ad", "y": "q"})
    # Answers to the node's first query (transaction 1): a get_peers to 127.0.0.2.
    nodes_answer = msg({"r": {"id": other, "nodes": node_entry, "token": "tok"}, "t": b"\x00\x01", "y": "r"})
    values_answer = msg({"r": {"id": other, "token": "tok", "values": [peer]}, "t": b"\x00\x01", "y": "r"})
    impostor = msg({"r": {"id": third, "values": [peer]}, "t": b"\x00\x01", "y": "r"})
    error = msg({"e": [201, "A Generic Error Ocurred"], "t": b"\x00\x01", "y": "e"})
    unknown = msg({"a": {"id": third}, "q": "vote", "t": "ae", "y": "q"})
    return {
        "ping": record(3, ping),
        "find_node": record(3, find),
        "get_peers": record(3, get),
        "announce_peer": record(3, announce),
        "nodes_answer": record(2, nodes_answer),
        "values_answer": record(2, values_answer) + record(3, nodes_answer),
        "impostor": record(2, impostor),
        "error": record(2, error),
        "unknown_method": record(3, unknown),
        "get_then_announce": record(3, get) + record(3, announce),
        "nesting": record(4, b"l" * 600),
    }


def http_seeds():
    """Bytes of one connection; the first byte chooses how they are split into reads."""
    host = b"Host: 127.0.0.1\r\n"
    get = b"GET / HTTP/1.1\r\n" + host + b"\r\n"
    rpc = (b"POST /transmission/rpc HTTP/1.1\r\n" + host + b"Content-Length: 27\r\n\r\n"
           b'{"method":"session-get"}\r\n')
    chunked = (b"POST /transmission/rpc HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\n"
               b"5;ext=1\r\n{\"met\r\n13\r\nhod\":\"session-get\"}\r\n0\r\nX-Trailer: 1\r\n\r\n")
    return {
        "get": b"\x00" + get,
        "get-split": b"\x02" + get,
        "head": b"\x07HEAD /index.html HTTP/1.1\r\n" + host + b"\r\n",
        "http10": b"\x00GET /app.js HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n",
        "rpc": b"\x05" + rpc,
        "chunked": b"\x03" + chunked,
        "chunked-over": b"\x00POST / HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\n",
        "continue": (b"\x01POST /transmission/rpc HTTP/1.1\r\n" + host +
                     b"Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}"),
        "pipelined": b"\x10" + get + rpc + chunked + b"GET /style.css HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n",
        "ambiguous": b"\x00POST / HTTP/1.1\r\n" + host + b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
        "misdirected": b"\x00GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n" + get,
        "absolute": b"\x00GET http://127.0.0.1:9091/transmission/web/ HTTP/1.1\r\n" + host + b"\r\n",
        "long-header": b"\x00GET / HTTP/1.1\r\nX: " + b"a" * 600 + b"\r\n\r\n",
    }


def main():
    with open(SAMPLE, "rb") as f:
        sample = f.read()
    targets = {
        "bencode": bencode_seeds(sample),
        "torrent_meta": torrent_seeds(sample),
        "byte_buffer": byte_buffer_seeds(),
        "user_profile": profile_seeds(),
        "registry": registry_seeds(),
        "gzip": gzip_seeds(),
        "tracker_response": tracker_seeds(),
        "peer_frames": peer_frame_seeds(),
        "peer_session": peer_session_seeds(),
        "remote_request": remote_seeds(sample),
        "http_request_reader": http_seeds(),
        "http_connection": http_seeds(),
        "rpc_arguments": rpc_argument_seeds(sample),
        "krpc": krpc_seeds(),
        "udp_tracker": udp_tracker_seeds(),
        "tracker_list": tracker_list_seeds(),
        "extension_messages": extension_message_seeds(),
    }
    for target, seeds in targets.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name in os.listdir(folder):
            if name.startswith("seed-"):
                os.remove(os.path.join(folder, name))
        for name, data in seeds.items():
            with open(os.path.join(folder, "seed-" + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
