#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

The engine is cut into layers, bottom to top (see docs/architecture.md). A file may include
headers of its own layer and of any layer below it; where a lower layer needs something from
above, it declares an interface or a hook that the upper layer installs at start-up.

    scripts/check_layers.py [ROOT]     check the tree (default: this checkout)
    scripts/check_layers.py --self-test
"""
import os
import re
import sys
import tempfile

# Bottom to top. Each entry: layer name and the path prefixes (relative to the source root) that
# belong to it. The longest matching prefix decides, so a single file can sit in a layer other
# than its folder's (the byte buffer lives in net/ but sits below meta).
LAYERS = [
    ("platform", ["platform/"]),
    ("base", ["app/"]),
    ("bytebuffer", ["net/ByteBuffer."]),
    ("meta", ["meta/"]),
    ("net", ["net/"]),
    ("tracker", ["tracker/"]),
    ("dht", ["dht/"]),
    ("downloads", ["downloads/"]),
    ("peer", ["peer/"]),
    ("remote", ["remote/"]),
    ("shell", ["shell/"]),
    ("ui", ["ui/"]),
    # The program's entry point picks the window front end or the headless shell.
    ("program", ["shell/main.cpp"]),
]

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(path):
    """(rank, name) of the layer a root-relative path belongs to, or None outside every layer."""
    best = None
    for rank, (name, prefixes) in enumerate(LAYERS):
        for prefix in prefixes:
            if path.startswith(prefix) and (best is None or len(prefix) > best[2]):
                best = (rank, name, len(prefix))
    return None if best is None else best[:2]


def check_tree(root):
    """Every upward include under root, as 'file:line: ...' texts."""
    faults = []
    for name, prefixes in LAYERS:
        for prefix in prefixes:
            folder = os.path.join(root, prefix)
            if not prefix.endswith("/") or not os.path.isdir(folder):
                continue
            for directory, _, files in os.walk(folder):
                for file in sorted(files):
                    if not file.endswith(SOURCE_SUFFIXES):
                        continue
                    full = os.path.join(directory, file)
                    relative = os.path.relpath(full, root).replace(os.sep, "/")
                    faults.extend(check_file(root, relative))
    return sorted(set(faults))


def check_file(root, relative):
    own = layer_of(relative)
    if own is None:
        return []
    with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as handle:
        text = handle.read()
    faults = []
    for match in INCLUDE.finditer(text):
        included = match.group(1)
        theirs = layer_of(included)
        if theirs is not None and theirs[0] > own[0]:
            line = text.count("\n", 0, match.start()) + 1
            faults.append(f"{relative}:{line}: {own[1]} includes {included} of the higher layer {theirs[1]}")
    return faults


def self_test():
    """The check on a small made-up tree: it must find exactly the upward includes."""
    files = {
        "platform/Tick.h": '#include "app/MessageLog.h"\n',                      # up: base
        "app/MessageLog.h": '#include "platform/Tick.h"\n',                      # down
        "net/ByteBuffer.h": '#include "platform/Text.h"\n',                      # down
        "meta/Bencode.cpp": '#include "net/ByteBuffer.h"\n#include "net/NetLink.h"\n',  # ok, up: net
        "net/Handshakes.cpp": '#  include "peer/PeerSession.h"\n',               # up: peer
        "downloads/Download.cpp": '#include "downloads/Download.h"\n#include <peer/X.h>\n',  # own; <> ignored
        "dht/Node.cpp": '#include "tracker/TorrentHub.h"\n#include "downloads/Download.h"\n',  # ok, up
        "remote/Rpc.cpp": '#include "shell/BrindleDoc.h"\n',                     # up: shell
        "shell/main.cpp": '#include "ui/RunWindow.h"\n',                         # the entry may
        "shell/Headless.cpp": '#include "ui/RunWindow.h"\n',                     # up: ui
        "tests/AnyTest.cpp": '#include "ui/MainFrame.h"\n',                      # outside the layers
    }
    expected = {
        ("platform/Tick.h", "app/MessageLog.h"),
        ("meta/Bencode.cpp", "net/NetLink.h"),
        ("net/Handshakes.cpp", "peer/PeerSession.h"),
        ("dht/Node.cpp", "downloads/Download.h"),
        ("remote/Rpc.cpp", "shell/BrindleDoc.h"),
        ("shell/Headless.cpp", "ui/RunWindow.h"),
    }
    with tempfile.TemporaryDirectory() as root:
        for relative, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(relative)), exist_ok=True)
            with open(os.path.join(root, relative), "w", encoding="utf-8") as handle:
                handle.write(text)
        found = {(fault.split(":")[0], fault.split(" includes ")[1].split(" ")[0]) for fault in check_tree(root)}
    if found != expected:
        print("check_layers self-test failed", file=sys.stderr)
        print("  missed:   ", sorted(expected - found), file=sys.stderr)
        print("  unexpected:", sorted(found - expected), file=sys.stderr)
        return 1
    print(f"check_layers self-test: {len(expected)} upward includes found, nothing else")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check_tree(root)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} upward include(s): a lower layer may reach a higher one only through an "
              "interface or hook the higher one installs at start-up", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
