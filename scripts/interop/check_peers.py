#!/usr/bin/env python3
"""Checks the other programs without Brindle: transfers through opentracker on loopback
between aria2 and transmission, each byte-compared with the payload.

    check_peers.py [--keep] [PAIR ...]     PAIR: aria2-aria2, aria2-transmission, transmission-aria2

Run it when an interoperability test fails, to see whether the peers themselves work here.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Aria2, Failure, Opentracker, Session, Skip, TransmissionDaemon,  # noqa: E402
                     assert_same_tree, free_port, log, loopback_block, make_payload, make_torrent,
                     require_programs)

PAIRS = ["aria2-aria2", "aria2-transmission", "transmission-aria2"]


def transfer(session, seeder, leecher):
    host = loopback_block()
    data = session.mkdir("payload", mode=0o755)
    payload = make_payload(data, "check")
    torrent = os.path.join(data, "check.torrent")
    tracker_port = free_port(host(1))
    info_hash = make_torrent(payload, torrent, "http://%s:%d/announce" % (host(1), tracker_port))
    tracker = Opentracker(session, host(1), tracker_port, [info_hash])
    seed_addr, leech_addr = host(2), host(3)
    if seeder == "aria2":
        # transmission never dials loopback peers, so the aria2 seed must dial it: it announces
        # every 3 s to learn the leecher's address.
        seed = Aria2(session, "aria2-seed", seed_addr, free_port(seed_addr), torrent, data, seed=True,
                     extra=["--bt-tracker-interval=3"])
    else:
        seed = TransmissionDaemon(session, "transmission-seed", seed_addr, free_port(seed_addr),
                                  free_port(seed_addr), data)
        seed.wait_seeding(seed.add(torrent), 60)
    tracker.wait_for_seeds(info_hash, watch=[seed.proc])
    folder = session.mkdir("downloads")
    began = time.monotonic()
    if leecher == "aria2":
        Aria2(session, "aria2-leech", leech_addr, free_port(leech_addr), torrent, folder, seed=False).wait_done(
            150, watch=[seed.proc])
    else:
        leech = TransmissionDaemon(session, "transmission-leech", leech_addr, free_port(leech_addr),
                                   free_port(leech_addr), folder)
        leech.wait_complete(leech.add(torrent), 150, watch=[seed.proc])
        session.stop(leech.proc)
    seconds = time.monotonic() - began
    assert_same_tree(payload, os.path.join(folder, "check"), leecher, skip_empty=(leecher == "transmission"))
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--keep", action="store_true", help="keep the work folders")
    parser.add_argument("pairs", nargs="*", metavar="PAIR", help=", ".join(PAIRS) + " (default: all)")
    args = parser.parse_args()
    for pair in args.pairs:
        if pair not in PAIRS:
            parser.error("unknown pair %r" % pair)
    failed = 0
    for pair in args.pairs or PAIRS:
        seeder, leecher = pair.split("-")
        try:
            require_programs("opentracker", "aria2c", "transmission-daemon")
            with Session("check-" + pair, keep=args.keep) as session:
                seconds = transfer(session, seeder, leecher)
            print("%-20s ok   %.1f s" % (pair, seconds), flush=True)
        except Skip as e:
            print("%-20s skipped: %s" % (pair, e), flush=True)
        except Failure as e:
            failed += 1
            log(str(e))
            print("%-20s FAILED" % pair, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
