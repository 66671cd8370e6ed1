#!/usr/bin/env python3
"""Builds a .torrent file from a file or a folder (python3 standard library only).

A file gives a single-file torrent; a folder gives a multi-file torrent holding every regular
file below it, in sorted path order. The output is deterministic (no creation date), so a
committed sample can be rebuilt byte for byte.

    make_torrent.py [--piece-length N] [--announce URL] [--name NAME] [--pad | --hybrid | --v2-only]
                    -o OUT.torrent PATH

--pad aligns every file of a folder but the last to a piece boundary with a padding file (attr
"p", path ".pad/N"); --hybrid adds the per-file SHA-256 trees of the newer format beside that
padded file list; --v2-only writes those trees alone (no "pieces").
"""
import argparse
import hashlib
import os
import sys


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bencode import encode as bencode  # noqa: E402


def list_files(root):
    """Regular files below root as (relative path components, absolute path), sorted."""
    found = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in files:
            full = os.path.join(folder, name)
            if os.path.isfile(full) and not os.path.islink(full):
                found.append((os.path.relpath(full, root).split(os.sep), full))
    found.sort()
    return found


def piece_hashes(paths, piece_length):
    """SHA-1 of every piece of the files' concatenated bytes; an int in paths stands for that
    many zero bytes (padding)."""
    hashes, piece = [], bytearray()
    for path in paths:
        if isinstance(path, int):
            for i in range(path):
                piece.append(0)
                if len(piece) == piece_length:
                    hashes.append(hashlib.sha1(piece).digest())
                    piece.clear()
            continue
        with open(path, "rb") as f:
            while True:
                chunk = f.read(piece_length - len(piece))
                if not chunk:
                    break
                piece += chunk
                if len(piece) == piece_length:
                    hashes.append(hashlib.sha1(piece).digest())
                    piece.clear()
    if piece:
        hashes.append(hashlib.sha1(piece).digest())
    return b"".join(hashes)


def merkle_root(leaves, count):
    """Root of a SHA-256 tree over leaves, padded with zero hashes to count leaves."""
    layer = leaves + [bytes(32)] * (count - len(leaves))
    while len(layer) > 1:
        layer = [hashlib.sha256(layer[i] + layer[i + 1]).digest() for i in range(0, len(layer), 2)]
    return layer[0]


def file_tree_entry(path, piece_length):
    """A file's entry of the newer format's "file tree", and its piece layer (b"" when none)."""
    size = os.path.getsize(path)
    if size == 0:
        return {b"": {"length": 0}}, b""
    blocks = []
    with open(path, "rb") as f:
        while True:
            block = f.read(16384)
            if not block:
                break
            blocks.append(hashlib.sha256(block).digest())
    per_piece = piece_length // 16384
    if len(blocks) <= per_piece:
        count = 1
        while count < len(blocks):
            count *= 2
        return {b"": {"length": size, "pieces root": merkle_root(blocks, count)}}, b""
    pieces = [merkle_root(blocks[i:i + per_piece], per_piece) for i in range(0, len(blocks), per_piece)]
    count = 1
    while count < len(pieces):
        count *= 2
    pad = merkle_root([], per_piece)
    root = merkle_root(pieces + [pad] * (count - len(pieces)), count)
    return {b"": {"length": size, "pieces root": root}}, b"".join(pieces)


def make_torrent(path, piece_length, announce=None, name=None, announce_list=None, layout="v1"):
    """The bencoded torrent for a file or folder, and its info hash (hex). announce_list: tiers of
    tracker URLs (lists of strings), written as "announce-list". layout: "v1", "pad" (v1 with
    padding files), "hybrid" or "v2"."""
    path = os.path.abspath(path)
    info = {"name": name or os.path.basename(path.rstrip(os.sep)), "piece length": piece_length}
    layers = {}
    if layout in ("hybrid", "v2"):
        if piece_length < 16384 or piece_length & (piece_length - 1):
            raise ValueError("the newer format needs a power of two piece length of 16384 or more")
        tree = {}
        entries = list_files(path) if os.path.isdir(path) else [([os.path.basename(path)], path)]
        for parts, full in entries:
            node = tree
            for part in parts[:-1]:
                node = node.setdefault(part, {})
            node[parts[-1]], layer = file_tree_entry(full, piece_length)
            if layer:
                layers[node[parts[-1]][b""]["pieces root"]] = layer
        info["file tree"] = tree if os.path.isdir(path) else {info["name"]: tree[os.path.basename(path)]}
        info["meta version"] = 2
    if layout == "v2":
        pass
    elif os.path.isdir(path):
        files = list_files(path)
        if not files:
            raise ValueError("%s holds no files" % path)
        info["files"], contents = [], []
        for i, (parts, full) in enumerate(files):
            size = os.path.getsize(full)
            info["files"].append({"length": size, "path": parts})
            contents.append(full)
            tail = size % piece_length
            if layout != "v1" and tail and i + 1 < len(files):
                info["files"].append({"attr": "p", "length": piece_length - tail, "path": [".pad", str(piece_length - tail)]})
                contents.append(piece_length - tail)
        info["pieces"] = piece_hashes(contents, piece_length)
    else:
        info["length"] = os.path.getsize(path)
        info["pieces"] = piece_hashes([path], piece_length)
    if layout != "v2" and not info["pieces"]:
        raise ValueError("%s is empty" % path)
    meta = {"info": info}
    if layers:
        meta["piece layers"] = layers
    if announce:
        meta["announce"] = announce
    if announce_list:
        meta["announce-list"] = announce_list
    return bencode(meta), hashlib.sha1(bencode(info)).hexdigest().upper()


def main():
    parser = argparse.ArgumentParser(description="Build a .torrent file from a file or folder.")
    parser.add_argument("path", help="file (single-file torrent) or folder (multi-file torrent)")
    parser.add_argument("-o", "--output", required=True, help="the .torrent file to write")
    parser.add_argument("--piece-length", type=int, default=16384, help="bytes per piece (default 16384)")
    parser.add_argument("--announce", help="tracker announce URL")
    parser.add_argument("--name", help="torrent name (default: the file or folder name)")
    parser.add_argument("--pad", dest="layout", action="store_const", const="pad", default="v1",
                        help="align files to pieces with padding files")
    parser.add_argument("--hybrid", dest="layout", action="store_const", const="hybrid",
                        help="padded file list plus the newer format's file tree")
    parser.add_argument("--v2-only", dest="layout", action="store_const", const="v2",
                        help="the newer format's file tree alone")
    args = parser.parse_args()
    if args.piece_length <= 0:
        parser.error("--piece-length must be positive")
    try:
        data, info_hash = make_torrent(args.path, args.piece_length, args.announce, args.name, layout=args.layout)
    except (OSError, ValueError) as e:
        print("make_torrent.py: %s" % e, file=sys.stderr)
        return 1
    with open(args.output, "wb") as f:
        f.write(data)
    print(info_hash)
    return 0


if __name__ == "__main__":
    sys.exit(main())
