#!/usr/bin/env python3
"""Brindle against the BitTorrent programs people use: transmission, aria2 and opentracker.

    interop_test.py --brindle PATH CASE [--keep]

Each case starts opentracker, the seeds and the leecher on loopback addresses of their own,
waits with bounded time-outs, compares the downloaded files byte for byte with the payload and
stops everything by process id. A case whose programs are not installed exits with 77 (skipped)
and says what to install.
"""
import argparse
import os
import shutil
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "interop"))
import harness  # noqa: E402
from harness import (Aria2, Brindle, Failure, NetnsPair, Opentracker, Skip,  # noqa: E402
                     TransmissionDaemon, assert_same_tree, wait_until, free_port, log, loopback_block, make_payload,
                     make_torrent)

NAME = "interop payload"   # a space in the torrent name, as users' torrents have
TRANSFER_TIMEOUT = 150     # seconds for one download of the small payload
SEED_TIMEOUT = 60          # seconds for a seed to check its data and reach the tracker


class Swarm:
    """The payload, its torrent and opentracker, in one session on one address block."""

    def __init__(self, session, host, trackers=None, layout="v1", files=harness.DEFAULT_LAYOUT,
                 piece_length=32768):
        """trackers: a function of the tracker's HTTP and UDP announce URLs that gives the torrent's
        (announce, announce-list); by default its "announce" is the HTTP URL alone. layout "pad":
        the torrent has padding files. files: the payload's (path, size) list."""
        self.session, self.host = session, host
        self.data = session.mkdir("payload", mode=0o755)
        self.payload = make_payload(self.data, NAME, files)
        # The .torrent sits next to the payload folder, where every seeder finds the files.
        self.torrent = os.path.join(self.data, NAME + ".torrent")
        tracker_port = free_port(host(1))
        udp_port = free_udp_port(host(1)) if trackers else None
        http_url = "http://%s:%d/announce" % (host(1), tracker_port)
        udp_url = "udp://%s:%d/announce" % (host(1), udp_port) if udp_port else None
        announce, announce_list = trackers(http_url, udp_url) if trackers else (http_url, None)
        self.info_hash = make_torrent(self.payload, self.torrent, announce, piece_length=piece_length,
                                      announce_list=announce_list, layout=layout)
        self.tracker = Opentracker(session, host(1), tracker_port, [self.info_hash], udp_port=udp_port)
        if layout == "pad":
            # What a user gets: the payload without padding. Seeders that do not know padding
            # files look for them on disk, so the payload folder gets them as zero-filled files.
            self.expected = os.path.join(session.mkdir("expected"), NAME)
            shutil.copytree(self.payload, self.expected)
            with open(self.torrent, "rb") as f:
                entries = harness.bdecode(f.read())[b"info"][b"files"]
            for entry in entries:
                if entry.get(b"attr", b"") == b"p":
                    path = os.path.join(self.payload, *[c.decode() for c in entry[b"path"]])
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "wb") as f:
                        f.write(bytes(entry[b"length"]))
        else:
            self.expected = self.payload

    def peer(self, n):
        addr = self.host(n)
        return addr, free_port(addr)

    def brindle(self, exe, name, n, **kwargs):
        addr, port = self.peer(n)
        return Brindle(self.session, exe, name, addr, port, **kwargs)


def free_udp_port(addr):
    """A UDP port that is free on addr right now (nobody answers there)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((addr, 0))
        return s.getsockname()[1]


def seed_with_transmission(swarm, n):
    addr, port = swarm.peer(n)
    seed = TransmissionDaemon(swarm.session, "transmission-seed", addr, port, free_port(addr), swarm.data)
    seed.wait_seeding(seed.add(swarm.torrent), SEED_TIMEOUT)
    swarm.tracker.wait_for_seeds(swarm.info_hash, watch=[seed.proc])
    return seed


def seed_with_aria2(swarm, n):
    addr, port = swarm.peer(n)
    seed = Aria2(swarm.session, "aria2-seed", addr, port, swarm.torrent, swarm.data, seed=True)
    swarm.tracker.wait_for_seeds(swarm.info_hash, timeout=SEED_TIMEOUT, watch=[seed.proc])
    return seed


def seed_with_brindle(swarm, exe, n):
    seed = swarm.brindle(exe, "brindle-seed", n, seed=swarm.torrent)
    swarm.tracker.wait_for_seeds(swarm.info_hash, timeout=SEED_TIMEOUT, watch=[seed.proc])
    # It serves the payload's files where they are: no copy of them in its temporary folder.
    temp = os.path.join(seed.root, "Temp")
    copies = [n for n in os.listdir(temp) if not n.endswith((".wd", ".wd.sav"))] if os.path.isdir(temp) else []
    if copies:
        raise Failure("the seed copied its files into %s: %s" % (temp, copies))
    return seed


def brindle_leeches(swarm, exe, n, seeds):
    leech = swarm.brindle(exe, "brindle-leech", n, torrents=[swarm.torrent], exit_when_done=True)
    leech.wait_done(TRANSFER_TIMEOUT, watch=[s.proc for s in seeds])
    # For a padded torrent the comparison also finds any padding file written out.
    assert_same_tree(swarm.expected, leech.download_path(NAME), "brindle")


# ---------------------------------------------------------------------------------------------
# Cases

def brindle_from_transmission(session, exe):
    swarm = Swarm(session, loopback_block())
    seed = seed_with_transmission(swarm, 2)
    brindle_leeches(swarm, exe, 3, [seed])


def brindle_from_transmission_in_rounds(session, exe):
    """32 MiB in 256 KiB pieces from a transmission seed, which serves its peers in rounds (every
    500 ms it sends what each peer has asked for): a leecher that keeps only a few requests at it
    gets a few blocks a round. At 4 blocks a round the download takes over four minutes and fails
    the wait; a pipeline that grows with the rounds takes seconds."""
    swarm = Swarm(session, loopback_block(), files=[("big.bin", (32 << 20) - 4321), ("tail.txt", 4321)],
                  piece_length=262144)
    seed = seed_with_transmission(swarm, 2)
    brindle_leeches(swarm, exe, 3, [seed])


def brindle_from_aria2(session, exe):
    swarm = Swarm(session, loopback_block())
    seed = seed_with_aria2(swarm, 2)
    brindle_leeches(swarm, exe, 3, [seed])


def brindle_padded_from_aria2(session, exe):
    """A torrent with padding files (as hybrid torrents have): no padding reaches the disk."""
    swarm = Swarm(session, loopback_block(), layout="pad")
    seed = seed_with_aria2(swarm, 2)
    brindle_leeches(swarm, exe, 3, [seed])


def brindle_selective_from_aria2(session, exe):
    """--files: only the chosen files reach the download folder, and the pieces that hold only
    skipped bytes take no room in the data file."""
    swarm = Swarm(session, loopback_block())
    seed = seed_with_aria2(swarm, 2)
    with open(swarm.torrent, "rb") as f:
        entries = harness.bdecode(f.read())[b"info"][b"files"]
    paths = [os.path.join(*[c.decode() for c in e[b"path"]]) for e in entries]
    skipped = max(range(len(entries)), key=lambda i: entries[i][b"length"])  # the largest file
    chosen = [i for i in range(len(entries)) if i != skipped]
    leech = swarm.brindle(exe, "brindle-leech", 3, torrents=["--files", ",".join(map(str, chosen)), swarm.torrent],
                          exit_when_done=True)
    leech.wait_done(TRANSFER_TIMEOUT, watch=[seed.proc])
    folder = leech.download_path(NAME)
    for i, path in enumerate(paths):
        there = os.path.exists(os.path.join(folder, path))
        if there != (i != skipped):
            raise Failure("%s is %s the download folder" % (path, "in" if there else "missing from"))
        if there and not harness.same_bytes(os.path.join(swarm.payload, path), os.path.join(folder, path)):
            raise Failure("%s differs from the payload" % path)
    temp = os.path.join(leech.root, "Temp")
    used = sum(os.lstat(os.path.join(temp, n)).st_blocks * 512 for n in os.listdir(temp))
    total = sum(e[b"length"] for e in entries)
    if used > total - entries[skipped][b"length"] + (1 << 20):
        raise Failure("the temporary folder takes %d bytes; the skipped file is %d of %d"
                      % (used, entries[skipped][b"length"], total))
    log("skipped %s (%d bytes): the temporary folder holds %d bytes" % (paths[skipped], entries[skipped][b"length"], used))


def brindle_from_both(session, exe):
    """transmission and aria2 seed together: blocks from two different programs, one torrent."""
    swarm = Swarm(session, loopback_block())
    seeds = [seed_with_transmission(swarm, 2), seed_with_aria2(swarm, 3)]
    swarm.tracker.wait_for_seeds(swarm.info_hash, count=2, watch=[s.proc for s in seeds])
    brindle_leeches(swarm, exe, 4, seeds)


def brindle_from_brindle(session, exe):
    swarm = Swarm(session, loopback_block())
    seed = seed_with_brindle(swarm, exe, 2)
    brindle_leeches(swarm, exe, 3, [seed])


def brindle_from_restarted_brindle(session, exe):
    """A Brindle seed is stopped and started again on its root: it seeds from its state file,
    without checking its data again, and a leecher gets the whole payload from it."""
    swarm = Swarm(session, loopback_block())
    first = seed_with_brindle(swarm, exe, 2)
    session.stop(first.proc)
    addr, port = first.addr, first.port
    again = Brindle(session, exe, "brindle-seed-again", addr, port, root=first.root)
    wait_until("the restarted seed to take up its seed", lambda: "no check needed" in again.proc.stderr_text(),
               SEED_TIMEOUT, watch=[again.proc])
    if "[seeding]" in again.proc.stderr_text():
        raise Failure("the restarted seed checked its data again:\n" + again.proc.tail())
    swarm.tracker.wait_for_seeds(swarm.info_hash, timeout=SEED_TIMEOUT, watch=[again.proc])
    brindle_leeches(swarm, exe, 3, [again])


def aria2_from_extracted_brindle(session, exe):
    """A Brindle that downloaded a multi-file torrent serves it from the extracted files alone
    (its data file is gone): aria2 gets the payload from it after the first seed has stopped."""
    swarm = Swarm(session, loopback_block())
    first = seed_with_brindle(swarm, exe, 2)
    leech = swarm.brindle(exe, "brindle-leech", 3, torrents=[swarm.torrent])
    wait_until("the Brindle leech to complete and extract", lambda: "Download moved from" in leech.proc.stderr_text(),
               TRANSFER_TIMEOUT, watch=[first.proc, leech.proc])
    assert_same_tree(swarm.payload, leech.download_path(NAME), "brindle")
    temp = os.path.join(leech.root, "Temp")
    data_files = [n for n in os.listdir(temp) if not n.endswith((".wd", ".wd.sav"))] if os.path.isdir(temp) else []
    if data_files:
        raise Failure("the finished download still keeps a data file: %s" % data_files)
    session.stop(first.proc)
    addr, port = swarm.peer(4)
    folder = session.mkdir("aria2-downloads")
    aria2 = Aria2(session, "aria2-leech", addr, port, swarm.torrent, folder, seed=False)
    aria2.wait_done(TRANSFER_TIMEOUT, watch=[leech.proc])
    assert_same_tree(swarm.payload, os.path.join(folder, NAME), "aria2")


def aria2_from_brindle(session, exe):
    # aria2 dials with the obfuscated handshake first and repeats the call with the plain one
    # when the peer hangs up; no aria2 option turns that first attempt off.
    swarm = Swarm(session, loopback_block())
    seed = seed_with_brindle(swarm, exe, 2)
    addr, port = swarm.peer(3)
    folder = session.mkdir("aria2-downloads")
    leech = Aria2(session, "aria2-leech", addr, port, swarm.torrent, folder, seed=False)
    leech.wait_done(TRANSFER_TIMEOUT, watch=[seed.proc])
    assert_same_tree(swarm.payload, os.path.join(folder, NAME), "aria2")


def brindle_from_transmission_over_udp(session, exe):
    """The torrent names one tracker, at a udp:// address; transmission seeds and Brindle leeches
    through it (aria2 speaks to UDP trackers only with its DHT on)."""
    swarm = Swarm(session, loopback_block(), trackers=lambda http, udp: (udp, None))
    seed = seed_with_transmission(swarm, 2)
    brindle_leeches(swarm, exe, 3, [seed])


def brindle_moves_on_to_the_second_tier(session, exe):
    """The first tier is a UDP tracker where nobody answers, the second the HTTP tracker: the
    download finds its seed through the second well within a minute."""
    dead = None

    def trackers(http, udp):
        nonlocal dead
        dead = "udp://%s:%d/announce" % (swarm_host(1), free_udp_port(swarm_host(1)))
        return dead, [[dead], [http]]

    swarm_host = loopback_block()
    swarm = Swarm(session, swarm_host, trackers=trackers)
    seed = seed_with_transmission(swarm, 2)
    leech = swarm.brindle(exe, "brindle-leech", 3, torrents=[swarm.torrent], exit_when_done=True)
    leech.wait_done(50, watch=[seed.proc])
    assert_same_tree(swarm.payload, leech.download_path(NAME), "brindle")


def transmission_from_dialing_brindle(session, exe):
    """transmission on loopback never dials the 127.0.0.0/8 peers a tracker names; the Brindle
    seed, started after it, learns its address from the tracker and dials it."""
    swarm = Swarm(session, loopback_block())
    addr, port = swarm.peer(3)
    folder = session.mkdir("transmission-downloads", mode=0o755)
    leech = TransmissionDaemon(session, "transmission-leech", addr, port, free_port(addr), folder)
    torrent_id = leech.add(swarm.torrent)
    harness.wait_until("transmission to announce itself", lambda: swarm.tracker.scrape(swarm.info_hash)[1] >= 1,
                       SEED_TIMEOUT, interval=0.5, watch=[leech.proc, swarm.tracker.proc])
    seed = seed_with_brindle(swarm, exe, 2)
    leech.wait_complete(torrent_id, TRANSFER_TIMEOUT, watch=[seed.proc])
    session.stop(leech.proc)  # writes out what it still holds
    assert_same_tree(swarm.payload, os.path.join(folder, NAME), "transmission", skip_empty=True)


def transmission_from_brindle(session, exe):
    """transmission 3.00 never dials a peer in 127.0.0.0/8 that a tracker hands out, and a
    Brindle seed does not dial, so the two meet in network namespaces of their own: Brindle and
    opentracker in one, transmission in the other, joined by a veth pair."""
    try:
        pair = NetnsPair()
    except Skip as e:
        raise Skip("transmission downloading from a Brindle seed needs network namespaces (transmission "
                   "never dials loopback peers that a tracker hands out): %s" % e)
    session.cleanups.append(pair.remove)
    code = pair.run(pair.a, [sys.executable, os.path.abspath(__file__), "--brindle", exe,
                             "--inside", pair.b, pair.addr_a, pair.addr_b, "transmission_from_brindle"],
                    timeout=SEED_TIMEOUT + TRANSFER_TIMEOUT + 60)
    if code != 0:
        raise Failure("the run inside namespace %s failed with code %d" % (pair.a, code))


def transmission_from_brindle_inside(session, exe, leech_ns, addr_a, addr_b):
    """Runs inside namespace a: opentracker and the Brindle seed here, transmission in leech_ns."""
    # The namespace has one address of its own besides loopback; its programs differ by port.
    swarm = Swarm(session, lambda n: addr_a)
    seed = seed_with_brindle(swarm, exe, 2)
    folder = session.mkdir("transmission-downloads", mode=0o755)
    leech = TransmissionDaemon(session, "transmission-leech", addr_b, 51413, 9091, folder,
                               netns_prefix=NetnsPair.prefix(leech_ns))
    leech.wait_complete(leech.add(swarm.torrent), TRANSFER_TIMEOUT, watch=[seed.proc])
    session.stop(leech.proc)  # writes out what it still holds
    assert_same_tree(swarm.payload, os.path.join(folder, NAME), "transmission", skip_empty=True)


def magnet(info_hash, name=None, trackers=(), peers=()):
    from urllib.parse import quote
    text = "magnet:?xt=urn:btih:" + info_hash
    if name:
        text += "&dn=" + quote(name)
    for tracker in trackers:
        text += "&tr=" + quote(tracker, safe="")
    for peer in peers:
        text += "&x.pe=%s:%d" % peer
    return text


def wait_listening(who, addr, port, proc):
    harness.wait_until("%s to listen" % who, lambda: harness.can_connect(addr, port), SEED_TIMEOUT, watch=[proc])


def magnet_from_aria2(session, exe):
    """A magnet link whose only peer (x.pe) is an aria2 seed, and no tracker: the metadata comes
    from aria2, then the data."""
    host = loopback_block()
    data = session.mkdir("payload", mode=0o755)
    payload = make_payload(data, NAME)
    torrent = os.path.join(data, NAME + ".torrent")
    # A tracker that is not there: aria2 seeds regardless, and the link does not name it.
    info_hash = make_torrent(payload, torrent, "http://%s:1/announce" % host(1))
    seed_port = free_port(host(2))
    seed = Aria2(session, "aria2-seed", host(2), seed_port, torrent, data, seed=True)
    wait_listening("aria2-seed", host(2), seed_port, seed.proc)
    leech = Brindle(session, exe, "brindle-leech", host(3), free_port(host(3)),
                    torrents=[magnet(info_hash, NAME, peers=[(host(2), seed_port)])], exit_when_done=True)
    leech.wait_done(TRANSFER_TIMEOUT, watch=[seed.proc])
    assert_same_tree(payload, leech.download_path(NAME), "brindle")
    copy = os.path.join(leech.root, "Torrents", NAME + ".torrent")
    if not os.path.isfile(copy):
        raise Failure("the fetched torrent was not saved as %s" % copy)


def magnet_through_tracker(session, exe):
    """A magnet link that names only a tracker: its peers (an aria2 seed) come from the tracker,
    the metadata and the data from them, and the torrent copy keeps the tracker."""
    swarm = Swarm(session, loopback_block())
    seed = seed_with_aria2(swarm, 2)
    leech = swarm.brindle(exe, "brindle-leech", 3, torrents=[magnet(swarm.info_hash, trackers=[swarm.tracker.announce_url])],
                          exit_when_done=True)
    leech.wait_done(TRANSFER_TIMEOUT, watch=[seed.proc])
    assert_same_tree(swarm.payload, leech.download_path(NAME), "brindle")
    copy = os.path.join(leech.root, "Torrents", NAME + ".torrent")
    if swarm.tracker.announce_url.encode() not in open(copy, "rb").read():
        raise Failure("the saved torrent does not name the link's tracker")


def aria2_magnet_from_brindle(session, exe):
    """aria2 opens a magnet link whose only peer is a Brindle seed: Brindle serves the metadata."""
    swarm = Swarm(session, loopback_block())
    seed = seed_with_brindle(swarm, exe, 2)
    addr, port = swarm.peer(3)
    folder = session.mkdir("aria2-downloads")
    link = magnet(swarm.info_hash, NAME, trackers=[swarm.tracker.announce_url])
    leech = Aria2(session, "aria2-leech", addr, port, link, folder, seed=False)
    leech.wait_done(TRANSFER_TIMEOUT, watch=[seed.proc])
    assert_same_tree(swarm.payload, os.path.join(folder, NAME), "aria2")


def magnet_pex_second_seed(session, exe):
    """A Brindle leecher given one peer learns a second seed only through peer exchange: its only
    peer is a slow aria2 leecher that is connected to a Brindle seed and names it. (Between two
    Brindles our own source exchange would name it as well, so the middle peer is aria2.)"""
    swarm = Swarm(session, loopback_block())
    seed = seed_with_brindle(swarm, exe, 2)
    addr, port = swarm.peer(3)
    folder = session.mkdir("aria2-downloads")
    middle = Aria2(session, "aria2-middle", addr, port, swarm.torrent, folder, seed=False,
                   extra=["--enable-peer-exchange=true", "--max-download-limit=20K"])
    swarm.tracker.wait_for_seeds(swarm.info_hash, timeout=SEED_TIMEOUT, watch=[seed.proc, middle.proc])
    wait_listening("aria2-middle", addr, port, middle.proc)
    # aria2 names the peers it has in its first peer exchange message: it must know the seed first.
    harness.wait_until("aria2-middle to connect to the seed",
                       lambda: "Connection with %s established" % addr in open(seed.proc.err_path).read(),
                       SEED_TIMEOUT, watch=[seed.proc, middle.proc])
    leech = swarm.brindle(exe, "brindle-leech", 4, torrents=[magnet(swarm.info_hash, peers=[(addr, port)])],
                          exit_when_done=True)
    leech.wait_done(TRANSFER_TIMEOUT, watch=[seed.proc, middle.proc])
    assert_same_tree(swarm.payload, leech.download_path(NAME), "brindle")
    err = open(leech.proc.err_path).read()
    if "Connection with %s established" % seed.addr not in err:
        raise Failure("the leecher never connected to the seed it could only learn by peer exchange")


def brindle_from_aria2_through_dht(session, exe):
    """No tracker answers: a Brindle leecher finds an aria2 seed through the DHT alone. The seed's
    DHT enters through the leecher's node; the two exchange DHT traffic both ways on loopback."""
    host = loopback_block()
    data = session.mkdir("payload", mode=0o755)
    payload = make_payload(data, NAME)
    torrent = os.path.join(data, NAME + ".torrent")
    # Nobody listens at the torrent's tracker.
    make_torrent(payload, torrent, "http://%s:%d/announce" % (host(1), free_port(host(1))))
    leech_addr, leech_port = host(3), free_port(host(3))
    leech = Brindle(session, exe, "brindle-leech", leech_addr, leech_port, torrents=[torrent], exit_when_done=True,
                    settings=["DHT.Enable=1", "DHT.Bootstrap="])
    seed_addr = host(2)
    dht = ["--enable-dht=true", "--dht-listen-port=%d" % free_port(seed_addr),
           "--dht-entry-point=%s:%d" % (leech_addr, leech_port), "--dht-file-path=" + session.path("aria2-dht.dat")]
    seed = Aria2(session, "aria2-seed", seed_addr, free_port(seed_addr), torrent, data, seed=True, extra=dht)
    leech.wait_done(TRANSFER_TIMEOUT, watch=[seed.proc])
    assert_same_tree(payload, leech.download_path(NAME), "brindle")
    with open(session.path("aria2-seed.log"), errors="replace") as f:
        aria2_log = f.read()
    remote = "Remote:%s(%d)" % (leech_addr, leech_port)
    for kind in ("dht query get_peers", "dht response announce_peer", "dht response find_node"):
        if not any(kind in line and remote in line and "Message received" in line for line in aria2_log.splitlines()):
            raise Failure("aria2 never received a %s from Brindle's node" % kind)
    # Both set the DHT bit in the handshake, so Brindle tells aria2 its DHT port on the peer wire.
    lines = aria2_log.splitlines()
    port_message = "From: %s:" % leech_addr
    if not any(port_message in line and "port port=%d" % leech_port in line for line in lines):
        raise Failure("aria2 never received Brindle's DHT port message")
    # ...and takes aria2's: it pings the DHT port aria2 gave it.
    told = [i for i, line in enumerate(lines) if "To: %s:" % leech_addr in line and " port port=" in line]
    if not told:
        raise Failure("aria2 never sent its DHT port message to Brindle")
    if not any("Message received: dht query ping" in line and remote in line for line in lines[told[0]:]):
        raise Failure("Brindle did not ping the DHT port aria2 gave it")


CASES = {
    "magnet_from_aria2": (magnet_from_aria2, ["aria2c"]),
    "aria2_magnet_from_brindle": (aria2_magnet_from_brindle, ["opentracker", "aria2c"]),
    "magnet_through_tracker": (magnet_through_tracker, ["opentracker", "aria2c"]),
    "magnet_pex_second_seed": (magnet_pex_second_seed, ["opentracker"]),
    "brindle_from_transmission": (brindle_from_transmission, ["opentracker", "transmission-daemon"]),
    "brindle_from_transmission_in_rounds": (brindle_from_transmission_in_rounds,
                                            ["opentracker", "transmission-daemon"]),
    "brindle_from_aria2": (brindle_from_aria2, ["opentracker", "aria2c"]),
    "brindle_padded_from_aria2": (brindle_padded_from_aria2, ["opentracker", "aria2c"]),
    "brindle_selective_from_aria2": (brindle_selective_from_aria2, ["opentracker", "aria2c"]),
    "brindle_from_both": (brindle_from_both, ["opentracker", "transmission-daemon", "aria2c"]),
    "brindle_from_brindle": (brindle_from_brindle, ["opentracker"]),
    "brindle_from_restarted_brindle": (brindle_from_restarted_brindle, ["opentracker"]),
    "aria2_from_extracted_brindle": (aria2_from_extracted_brindle, ["opentracker", "aria2c"]),
    "aria2_from_brindle": (aria2_from_brindle, ["opentracker", "aria2c"]),
    "transmission_from_brindle": (transmission_from_brindle, ["opentracker", "transmission-daemon"]),
    "brindle_from_aria2_through_dht": (brindle_from_aria2_through_dht, ["aria2c"]),
    "brindle_from_transmission_over_udp": (brindle_from_transmission_over_udp,
                                           ["opentracker", "transmission-daemon"]),
    "brindle_moves_on_to_the_second_tier": (brindle_moves_on_to_the_second_tier,
                                            ["opentracker", "transmission-daemon"]),
    "transmission_from_dialing_brindle": (transmission_from_dialing_brindle, ["opentracker", "transmission-daemon"]),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--brindle", required=True, help="the brindle executable")
    parser.add_argument("--keep", action="store_true", help="keep the work folder after a success")
    parser.add_argument("--inside", nargs=3, metavar=("LEECH_NS", "ADDR_A", "ADDR_B"), help=argparse.SUPPRESS)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    run, programs = CASES[args.case]

    def body(session):
        if args.inside:
            transmission_from_brindle_inside(session, args.brindle, *args.inside)
        else:
            run(session, args.brindle)

    return harness.run_case(args.case + ("-inside" if args.inside else ""), args.brindle, body, keep=args.keep,
                            programs=programs)


if __name__ == "__main__":
    sys.exit(main())
