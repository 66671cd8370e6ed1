#!/usr/bin/env python3
"""Builds a .torrent file from a file or a folder (python3 standard library only).

A file gives a single-file torrent; a folder gives a multi-file torrent holding every regular
file below it, in sorted path order. The output is deterministic (no creation date), so a
committed sample can be rebuilt byte for byte.

    make_torrent.py [--piece-length N] [--announce URL] [--name NAME] -o OUT.torrent PATH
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
    """SHA-1 of every piece of the files' concatenated bytes."""
    hashes, piece = [], bytearray()
    for path in paths:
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


def make_torrent(path, piece_length, announce=None, name=None, announce_list=None):
    """The bencoded torrent for a file or folder, and its info hash (hex). announce_list: tiers of
    tracker URLs (lists of strings), written as "announce-list"."""
    path = os.path.abspath(path)
    info = {"name": name or os.path.basename(path.rstrip(os.sep)), "piece length": piece_length}
    if os.path.isdir(path):
        files = list_files(path)
        if not files:
            raise ValueError("%s holds no files" % path)
        info["files"] = [{"length": os.path.getsize(full), "path": parts} for parts, full in files]
        info["pieces"] = piece_hashes([full for _, full in files], piece_length)
    else:
        info["length"] = os.path.getsize(path)
        info["pieces"] = piece_hashes([path], piece_length)
    if not info["pieces"]:
        raise ValueError("%s is empty" % path)
    meta = {"info": info}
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
    args = parser.parse_args()
    if args.piece_length <= 0:
        parser.error("--piece-length must be positive")
    try:
        data, info_hash = make_torrent(args.path, args.piece_length, args.announce, args.name)
    except (OSError, ValueError) as e:
        print("make_torrent.py: %s" % e, file=sys.stderr)
        return 1
    with open(args.output, "wb") as f:
        f.write(data)
    print(info_hash)
    return 0


if __name__ == "__main__":
    sys.exit(main())
