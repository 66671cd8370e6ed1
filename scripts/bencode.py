#!/usr/bin/env python3
"""Bencoding for the project's Python tools (torrent maker, fuzz seeds, interop harness).

encode(value, sort_keys=True): ints, str (UTF-8), bytes, lists and dicts. Dictionary keys are
sorted as the format requires; sort_keys=False keeps the given order (seeds that test how the
program reads unsorted dictionaries). bool is refused.
decode(data): one value from bytes; raises ValueError on bad input or trailing bytes.
"""


def encode(value, sort_keys=True):
    if isinstance(value, bool):
        raise TypeError("bool is not bencodable")
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode("utf-8")
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(encode(v, sort_keys) for v in value) + b"e"
    if isinstance(value, dict):
        items = [(k.encode("utf-8") if isinstance(k, str) else k, v) for k, v in value.items()]
        if sort_keys:
            items.sort()
        return b"d" + b"".join(encode(k, sort_keys) + encode(v, sort_keys) for k, v in items) + b"e"
    raise TypeError("cannot bencode %r" % type(value))


def decode(data):
    """Decodes one bencoded value (bytes keys and strings); raises ValueError on bad input."""
    def parse(i):
        c = data[i:i + 1]
        if c == b"i":
            end = data.index(b"e", i)
            return int(data[i + 1:end]), end + 1
        if c == b"l":
            items, i = [], i + 1
            while data[i:i + 1] != b"e":
                value, i = parse(i)
                items.append(value)
            return items, i + 1
        if c == b"d":
            items, i = {}, i + 1
            while data[i:i + 1] != b"e":
                key, i = parse(i)
                items[key], i = parse(i)
            return items, i + 1
        if c.isdigit():
            colon = data.index(b":", i)
            start = colon + 1
            end = start + int(data[i:colon])
            if end > len(data):
                raise ValueError("string runs past the end")
            return data[start:end], end
        raise ValueError("bad bencoding at %d" % i)
    try:
        value, end = parse(0)
    except (IndexError, ValueError) as e:
        raise ValueError("not bencoded: %s" % e)
    if end != len(data):
        raise ValueError("trailing bytes after bencoded value")
    return value
