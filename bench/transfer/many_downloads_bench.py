#!/usr/bin/env python3
"""A headless Brindle with a long download list: start-up time, idle CPU and memory.

    many_downloads_bench.py [--brindle PATH] [--count 1000] [--idle-seconds 10] [--work DIR]

Makes COUNT small torrents (nobody serves them; their tracker is an address on loopback where
nothing listens), starts Brindle with all of them, stops it, and starts it again with the list it
saved. For each start it prints the time from the start of the process until its peer port takes a
connection; after the second start it lets the program settle for 5 s and prints its CPU share over
--idle-seconds, its resident and peak resident memory, and how many progress lines it wrote a
second while idle. There is no reference program: the figures stand alone.
"""
import argparse
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "interop"))
import harness  # noqa: E402
from harness import Brindle, Failure, Session, Skip, free_port, loopback_block  # noqa: E402


def tiny_torrent(path, name, announce, index):
    pieces = bytes((index + i) % 251 for i in range(20))
    info = b"d6:lengthi1000e4:name%d:%s12:piece lengthi16384e6:pieces20:%se" % (len(name), name.encode(), pieces)
    data = b"d8:announce%d:%s4:info%se" % (len(announce), announce.encode(), info)
    with open(path, "wb") as f:
        f.write(data)


def time_to_listen(proc, addr, port, timeout=30):
    """Seconds from the process start until its port accepts a connection."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not proc.running():
            raise Failure("brindle ended during start-up\n%s" % proc.tail())
        try:
            with socket.create_connection((addr, port), timeout=0.05):
                return time.monotonic() - proc.started
        except OSError:
            time.sleep(0.005)
    raise Failure("brindle did not listen within %d s" % timeout)


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--brindle", default=os.path.join(harness.REPO, "build", "brindle"))
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--idle-seconds", type=float, default=10.0)
    parser.add_argument("--work", default=None)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    try:
        harness.require_executable(args.brindle)
        with Session("many-downloads-bench", keep=args.keep, parent=args.work) as session:
            host = loopback_block()
            addr = host(2)
            announce = "http://%s:9/announce" % host(1)
            folder = session.mkdir("torrents")
            torrents = []
            for i in range(args.count):
                path = os.path.join(folder, "quiet-%04d.torrent" % i)
                tiny_torrent(path, "quiet-%04d.bin" % i, announce, i)
                torrents.append(path)
            port = free_port(addr)
            first = Brindle(session, args.brindle, "brindle", addr, port, torrents=torrents)
            first_listen = time_to_listen(first.proc, addr, port)
            def added():
                with open(first.proc.err_path) as f:
                    return f.read().count("to download queue") >= args.count
            harness.wait_until("the torrents to be added", added, 120, interval=0.2, watch=[first.proc])
            session.stop(first.proc)

            # Again with the saved list only: the start-up a user sees every day.
            again = Brindle.__new__(Brindle)
            again.name, again.addr, again.port, again.root = "brindle-again", addr, port, first.root
            argv = [args.brindle, "--headless", "--root", first.root]
            for setting in ["Torrent.InPort=%d" % port, "COption.1=" + addr, "COption.2=" + addr, "COption.3=1",
                            "Connection.DiscLIP=0"]:
                argv += ["--set", setting]
            again.proc = session.start("brindle-again", argv)
            listen = time_to_listen(again.proc, addr, port)
            time.sleep(5)
            cpu0, t0 = again.proc.cpu_seconds(), time.monotonic()
            with open(again.proc.err_path) as f:
                lines0 = f.read().count("[progress]")
            time.sleep(args.idle_seconds)
            cpu1, t1 = again.proc.cpu_seconds(), time.monotonic()
            with open(again.proc.err_path) as f:
                lines1 = f.read().count("[progress]")
            rss = rss_mib(again.proc.pid)
            peak = again.proc.peak_rss_mib()
            session.stop(again.proc)
            print("\n%d downloads in the list" % args.count)
            print("start-up to listening, adding them all:  %.3f s" % first_listen)
            print("start-up to listening, saved list:       %.3f s   (goal: under 1 s)" % listen)
            print("idle CPU over %.0f s:                     %.2f%% of one core   (goal: at most 1%%)"
                  % (t1 - t0, 100.0 * (cpu1 - cpu0) / (t1 - t0)))
            print("resident memory: %.1f MiB, peak %.1f MiB   (goal: under 64 MiB)" % (rss, peak))
            print("progress lines a second while idle:      %.1f" % ((lines1 - lines0) / (t1 - t0)))
    except Skip as e:
        print("cannot run: %s" % e)
        return 2
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
