#!/usr/bin/env python3
"""Throughput of whole transfers over loopback, each next to a reference measured in the same run.

    transfer_bench.py [--brindle PATH] [--parts tcp,brindle,aria2] [--size-mib 512]
                      [--aria2-size-mib 1024] [--rounds N] [--set KEY=VALUE ...] [--work DIR]

Parts:
  tcp      a plain TCP copy of the payload between two processes (sendfile → recv → file):
           the ceiling for any transfer over loopback
  brindle  one Brindle seeds the payload through opentracker, another downloads it
           (printed next to tcp: MiB/s, CPU seconds of each process, peak resident memory)
  aria2    aria2 seeds a larger payload through opentracker; aria2 downloads it, then Brindle
           does (MiB/s of each and Brindle's ratio to aria2)

Every download is compared byte for byte with the payload. The TCP copy is timed from the
accepted connection to the last byte written; a download from the start of the leecher to its
exit (a Brindle with --exit-when-done, an aria2 with --seed-time=0), start-up and tracker
announce included. A seed's CPU seconds are those it spent while the leecher ran; its peak resident
memory includes its check of the payload before it began to seed.
"""
import argparse
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "interop"))
import harness  # noqa: E402
from harness import (Aria2, Brindle, Failure, Opentracker, Session, Skip, assert_same_tree, fill_file,  # noqa: E402
                     free_port, log, loopback_block, make_torrent)

MIB = 1 << 20
TRANSFER_TIMEOUT = 1800  # seconds; generous, a stall still ends the run


class Row:
    def __init__(self, label, seconds, size, sender=None, receiver=None):
        self.label, self.seconds, self.size = label, seconds, size
        self.sender, self.receiver = sender, receiver   # (cpu seconds, peak rss MiB)

    @property
    def mib_s(self):
        return self.size / MIB / self.seconds

    def show(self):
        def pair(figures):
            return "%8.2f %9.1f" % figures if figures else "%8s %9s" % ("-", "-")
        print("%-30s %8.1f %9.2f %s %s" % (self.label, self.mib_s, self.seconds, pair(self.sender),
                                           pair(self.receiver)), flush=True)


def header(title):
    print("\n%s" % title)
    print("%-30s %8s %9s %8s %9s %8s %9s" % ("", "MiB/s", "seconds", "send CPU", "send RSS", "recv CPU",
                                             "recv RSS"))


# ---------------------------------------------------------------------------------------------
# Plain TCP copy (the script runs itself as sender and receiver)

def tcp_receive(addr, port, output, size):
    with socket.create_server((addr, port)) as server:
        print("listening", flush=True)
        conn, _ = server.accept()
        began = time.perf_counter()
        buffer = bytearray(MIB)
        view = memoryview(buffer)
        received = 0
        with conn, open(output, "wb") as f:
            while received < size:
                n = conn.recv_into(buffer)
                if n == 0:
                    break
                f.write(view[:n])
                received += n
        print("copied in %.6f" % (time.perf_counter() - began), flush=True)
    return 0 if received == size else 1


def tcp_send(addr, port, source_addr, payload):
    with socket.create_connection((addr, port), source_address=(source_addr, 0)) as conn, open(payload, "rb") as f:
        conn.sendfile(f)
    return 0


def bench_tcp(session, payload):
    host = loopback_block()
    size = os.path.getsize(payload)
    output = session.path("tcp-copy")
    port = free_port(host(3))
    me = [sys.executable, os.path.abspath(__file__)]
    receiver = session.start("tcp-receive", me + ["--tcp-receive", host(3), str(port), output, str(size)])
    harness.wait_until("the TCP receiver to listen", lambda: "listening" in open(receiver.out_path).read(), 10,
                       interval=0.05, watch=[receiver])
    sender = session.start("tcp-send", me + ["--tcp-send", host(3), str(port), host(2), payload])
    receiver.wait(TRANSFER_TIMEOUT)
    sender.wait(60)
    if receiver.returncode() != 0 or sender.returncode() != 0:
        raise Failure("the TCP copy failed\n%s\n%s" % (sender.tail(), receiver.tail()))
    assert_same_tree(payload, output, "the TCP copy")
    os.remove(output)
    with open(receiver.out_path) as f:
        seconds = float(f.read().split("copied in ")[1])
    return Row("plain TCP copy", seconds, size,
               (sender.cpu_seconds(), sender.peak_rss_mib()), (receiver.cpu_seconds(), receiver.peak_rss_mib()))


# ---------------------------------------------------------------------------------------------
# Swarms through opentracker

def swarm(session, payload):
    host = loopback_block()
    torrent = payload + ".torrent"
    port = free_port(host(1))
    piece = 1 * MIB if os.path.getsize(payload) > 768 * MIB else 256 * 1024
    info_hash = make_torrent(payload, torrent, "http://%s:%d/announce" % (host(1), port), piece_length=piece)
    return host, torrent, info_hash, Opentracker(session, host(1), port, [info_hash])


def brindle_download(session, exe, host, n, torrent, payload, settings, seed_proc, label):
    addr = host(n)
    size = os.path.getsize(payload)
    seed_cpu = seed_proc.cpu_seconds()
    leech = Brindle(session, exe, "brindle-leech-%d" % n, addr, free_port(addr), torrents=[torrent],
                    exit_when_done=True, settings=settings)
    leech.wait_done(TRANSFER_TIMEOUT, watch=[seed_proc])
    seeder = None
    if seed_proc.running():
        seeder = (seed_proc.cpu_seconds() - seed_cpu, seed_proc.peak_rss_mib())
    copy = leech.download_path(os.path.basename(payload))
    assert_same_tree(payload, copy, label)
    os.remove(copy)
    return Row(label, leech.proc.ended - leech.proc.started, size, seeder,
               (leech.proc.cpu_seconds(), leech.proc.peak_rss_mib()))


def bench_brindle(session, exe, payload, settings):
    host, torrent, info_hash, tracker = swarm(session, payload)
    addr = host(2)
    seed = Brindle(session, exe, "brindle-seed", addr, free_port(addr), seed=torrent, settings=settings)
    tracker.wait_for_seeds(info_hash, timeout=600, watch=[seed.proc])
    row = brindle_download(session, exe, host, 3, torrent, payload, settings, seed.proc, "brindle -> brindle")
    session.stop(seed.proc)
    session.stop(tracker.proc)
    return row


def bench_aria2(session, exe, payload, settings, rounds):
    host, torrent, info_hash, tracker = swarm(session, payload)
    addr = host(2)
    seed = Aria2(session, "aria2-seed", addr, free_port(addr), torrent, os.path.dirname(payload), seed=True,
                 log_level="warn")
    tracker.wait_for_seeds(info_hash, timeout=600, watch=[seed.proc])
    size = os.path.getsize(payload)
    rows = []
    n = 3
    for _ in range(rounds):
        folder = session.mkdir("aria2-downloads-%d" % n)
        seed_cpu = seed.proc.cpu_seconds()
        # falloc: aria2's own advice for ext4 and the like, instead of writing zeros first.
        leech = Aria2(session, "aria2-leech-%d" % n, host(n), free_port(host(n)), torrent, folder, seed=False,
                      extra=["--file-allocation=falloc"], log_level="warn")
        leech.wait_done(TRANSFER_TIMEOUT, watch=[seed.proc])
        copy = os.path.join(folder, os.path.basename(payload))
        assert_same_tree(payload, copy, "aria2")
        os.remove(copy)
        rows.append(Row("aria2 (seed aria2)", leech.proc.ended - leech.proc.started, size,
                        (seed.proc.cpu_seconds() - seed_cpu, seed.proc.peak_rss_mib()),
                        (leech.proc.cpu_seconds(), leech.proc.peak_rss_mib())))
        n += 1
        if exe:
            rows.append(brindle_download(session, exe, host, n, torrent, payload, settings, seed.proc,
                                         "brindle (seed aria2)"))
            n += 1
    session.stop(seed.proc)
    session.stop(tracker.proc)
    return rows


def best(rows, label):
    found = [r for r in rows if r.label == label]
    return max(found, key=lambda r: r.mib_s) if found else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--brindle", default=os.path.join(harness.REPO, "build", "brindle"),
                        help="the brindle executable (default build/brindle)")
    parser.add_argument("--parts", default="tcp,brindle,aria2", help="comma-separated: tcp, brindle, aria2")
    parser.add_argument("--size-mib", type=int, default=512, help="payload of tcp and brindle (default 512)")
    parser.add_argument("--aria2-size-mib", type=int, default=1024, help="payload of the aria2 part (default 1024)")
    parser.add_argument("--rounds", type=int, default=1, help="downloads of each kind in the aria2 part (default 1)")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="a Brindle setting for both Brindles (repeatable)")
    parser.add_argument("--work", default=None, help="folder for payloads and downloads (default: /tmp)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--tcp-receive", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--tcp-send", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.tcp_receive:
        addr, port, output, size = args.tcp_receive
        return tcp_receive(addr, int(port), output, int(size))
    if args.tcp_send:
        addr, port, source, payload = args.tcp_send
        return tcp_send(addr, int(port), source, payload)

    parts = set(args.parts.split(","))
    if parts - {"tcp", "brindle", "aria2"}:
        parser.error("unknown part in --parts %s" % args.parts)
    exe = args.brindle if "brindle" in parts else None
    try:
        harness.require_programs("opentracker", *(["aria2c"] if "aria2" in parts else []))
        if exe:
            harness.require_executable(exe)
        with Session("transfer-bench", keep=args.keep, parent=args.work) as session:
            rows = []
            if parts & {"tcp", "brindle"}:
                data = session.mkdir("payload", mode=0o755)
                payload = os.path.join(data, "bench-%dMiB.bin" % args.size_mib)
                log("making a %d MiB payload" % args.size_mib)
                fill_file(payload, args.size_mib * MIB, "bench")
                if "tcp" in parts:
                    rows.append(bench_tcp(session, payload))
                if exe:
                    rows.append(bench_brindle(session, exe, payload, args.set))
                header("%d MiB over loopback" % args.size_mib)
                for row in rows:
                    row.show()
                tcp, brindle = best(rows, "plain TCP copy"), best(rows, "brindle -> brindle")
                if tcp and brindle:
                    print("ratio brindle / plain TCP: %.3f" % (brindle.mib_s / tcp.mib_s))
                os.remove(payload)
            if "aria2" in parts:
                data = session.mkdir("payload-aria2", mode=0o755)
                payload = os.path.join(data, "bench-%dMiB.bin" % args.aria2_size_mib)
                log("making a %d MiB payload" % args.aria2_size_mib)
                fill_file(payload, args.aria2_size_mib * MIB, "bench-aria2")
                rows = bench_aria2(session, exe, payload, args.set, args.rounds)
                header("%d MiB seeded by aria2 through opentracker" % args.aria2_size_mib)
                for row in rows:
                    row.show()
                aria2, brindle = best(rows, "aria2 (seed aria2)"), best(rows, "brindle (seed aria2)")
                if aria2 and brindle:
                    print("ratio brindle / aria2 (best of each): %.3f   (goal: at least 1.5)"
                          % (brindle.mib_s / aria2.mib_s))
    except Skip as e:
        print("cannot run: %s" % e)
        return 2
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
