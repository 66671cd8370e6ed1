#!/usr/bin/env python3
"""Throughput of whole transfers over loopback (or a veth pair), each next to references measured in
the same run.

    transfer_bench.py [--brindle PATH] [--parts tcp,brindle,aria2,seed,tseed,swarm,transmission,disk]
                      [--size-mib 512] [--aria2-size-mib 1024] [--rounds N] [--transmission-size-mib 1024]
                      [--tseed-size-mib 64]
                      [--files N] [--set KEY=VALUE ...] [--work DIR]

Parts:
  tcp      a plain TCP copy of the payload between two processes (sendfile → recv → file):
           the ceiling for any transfer over loopback
  brindle  one Brindle seeds the payload through opentracker, another downloads it
           (printed next to tcp: MiB/s, CPU seconds of each process, peak resident memory)
  aria2    aria2 seeds a larger payload through opentracker; aria2 downloads it, then Brindle
           does (MiB/s of each and Brindle's ratio to aria2)
  seed     the same payload seeded by Brindle and downloaded by aria2, next to aria2 downloading
           it from an aria2 seed (MiB/s of each, the seeds' CPU seconds, and the ratio)
  tseed    transmission-daemon seeds --tseed-size-mib (default 64) through opentracker on
           loopback; aria2 and Brindle download it from that seed, alternately, --rounds of each
           (MiB/s of each and Brindle's ratio to aria2). transmission serves its peers in rounds
           of its bandwidth allocator: a leecher has to keep it supplied with requests
  swarm    one Brindle seed and --leechers Brindle leechers (each its own process on its own
           loopback address) download --swarm-size-mib at once, after one leecher alone did:
           the swarm's time against the lone leecher's, and the seed's upload as a multiple of the
           content (read from the kernel's byte counts of the seed's connections, those it
           accepted and those it dialled, polled every 100 ms, so the last tenth of a second of a
           connection may be missed)

--files N splits each payload into N files of unequal sizes (a multi-file torrent); the plain TCP
copy then sends the same bytes as one file.
  transmission
           aria2 and opentracker in one network namespace, the leechers in another, joined by a
           veth pair (transmission 3.00 never dials peers in 127.0.0.0/8 that a tracker hands
           out): a plain TCP copy across the pair, then aria2, Brindle and transmission-daemon
           download the same payload one after another, each into a fresh folder (MiB/s, CPU
           seconds, peak resident memory, and Brindle's ratio to each, best of --rounds). Needs
           root for the namespaces; without them the part says so and is skipped.
  disk     one Brindle seeds a multi-file payload (--disk-size-mib, default 1024, in files of
           different sizes), another downloads it: the disk space its device root takes once the
           files are extracted (du, allocated blocks), its peak while it ran (polled every
           0.2 s), and both against the content size (goal: at most 1.02 once done)

Every download is compared byte for byte with the payload. The TCP copy is timed from the
accepted connection to the last byte written; a download from the start of the leecher to its
exit (a Brindle with --exit-when-done, an aria2 with --seed-time=0), start-up and tracker
announce included; transmission-daemon's from the RPC call that adds the torrent until the RPC
reports every piece checked (polled every 50 ms), its CPU and memory figures those of the whole
daemon once stopped. A seed's CPU seconds are those it spent while the leecher ran; its peak resident
memory includes its check of the payload before it began to seed. Peak resident memory is the
largest VmHWM seen while the program ran (the script polls every 50 ms).
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "interop"))
import harness  # noqa: E402
from harness import (Aria2, Brindle, Failure, NetnsPair, Opentracker, Session, Skip,  # noqa: E402
                     TransmissionDaemon, assert_same_tree, fill_file, free_port, log, loopback_block,
                     make_torrent)

MIB = 1 << 20
TRANSFER_TIMEOUT = 1800  # seconds; generous, a stall still ends the run
SEED_TIMEOUT = 600       # seconds for a seed to check its payload and reach the tracker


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


def bench_tcp(session, payload, send_addr, receive_addr, port, receive_prefix=()):
    size = os.path.getsize(payload)
    output = session.path("tcp-copy")
    me = [sys.executable, os.path.abspath(__file__)]
    receiver = session.start("tcp-receive", list(receive_prefix) + me + [
        "--tcp-receive", receive_addr, str(port), output, str(size)])
    harness.wait_until("the TCP receiver to listen", lambda: "listening" in open(receiver.out_path).read(), 10,
                       interval=0.05, watch=[receiver])
    sender = session.start("tcp-send", me + ["--tcp-send", receive_addr, str(port), send_addr, payload])
    # Polls both (not one after the other), so that each one's peak memory is seen while it runs.
    harness.wait_until("the TCP copy to end", lambda: not any([receiver.running(), sender.running()]),
                       TRANSFER_TIMEOUT, interval=0.05)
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

def swarm(session, payload, host):
    """The payload's torrent and opentracker at host(1); returns (torrent, info hash, tracker)."""
    torrent = payload + ".torrent"
    port = free_port(host(1))
    piece = 1 * MIB if payload_bytes(payload) > 768 * MIB else 256 * 1024
    info_hash = make_torrent(payload, torrent, "http://%s:%d/announce" % (host(1), port), piece_length=piece)
    return torrent, info_hash, Opentracker(session, host(1), port, [info_hash])


def aria2_swarm(session, payload, host):
    """opentracker at host(1) and an aria2 seed at host(2) that the tracker knows; returns
    (torrent, tracker, seed)."""
    torrent, info_hash, tracker = swarm(session, payload, host)
    addr = host(2)
    seed = Aria2(session, "aria2-seed", addr, free_port(addr), torrent, os.path.dirname(payload), seed=True,
                 log_level="warn")
    tracker.wait_for_seeds(info_hash, timeout=SEED_TIMEOUT, watch=[seed.proc])
    return torrent, tracker, seed


def seed_figures(seed_proc, cpu_before):
    """The seed's CPU seconds since cpu_before and its peak resident memory (None once it died)."""
    if not seed_proc.running():
        return None
    return seed_proc.cpu_seconds() - cpu_before, seed_proc.peak_rss_mib()


def brindle_download(session, exe, name, addr, port, torrent, payload, settings, seed_proc, label, netns_prefix=()):
    seed_cpu = seed_proc.cpu_seconds()
    leech = Brindle(session, exe, name, addr, port, torrents=[torrent], exit_when_done=True, settings=settings,
                    netns_prefix=netns_prefix)
    leech.wait_done(TRANSFER_TIMEOUT, watch=[seed_proc])
    seeder = seed_figures(seed_proc, seed_cpu)
    copy = leech.download_path(os.path.basename(payload))
    assert_same_tree(payload, copy, label)
    remove_payload(copy)
    return Row(label, leech.proc.ended - leech.proc.started, payload_bytes(payload), seeder,
               (leech.proc.cpu_seconds(), leech.proc.peak_rss_mib()))


def aria2_download(session, name, addr, port, torrent, payload, seed_proc, label, netns_prefix=()):
    folder = session.mkdir(name + "-downloads")
    seed_cpu = seed_proc.cpu_seconds()
    # falloc: aria2's own advice for ext4 and the like, instead of writing zeros first.
    leech = Aria2(session, name, addr, port, torrent, folder, seed=False, netns_prefix=netns_prefix,
                  extra=["--file-allocation=falloc"], log_level="warn")
    leech.wait_done(TRANSFER_TIMEOUT, watch=[seed_proc])
    seeder = seed_figures(seed_proc, seed_cpu)
    copy = os.path.join(folder, os.path.basename(payload))
    assert_same_tree(payload, copy, label)
    remove_payload(copy)
    return Row(label, leech.proc.ended - leech.proc.started, payload_bytes(payload), seeder,
               (leech.proc.cpu_seconds(), leech.proc.peak_rss_mib()))


def transmission_download(session, name, addr, port, rpc_port, torrent, payload, seed_proc, label, netns_prefix=()):
    folder = session.mkdir(name + "-downloads")
    leech = TransmissionDaemon(session, name, addr, port, rpc_port, folder, netns_prefix=netns_prefix)
    seed_cpu = seed_proc.cpu_seconds()
    began = time.monotonic()
    leech.wait_complete(leech.add(torrent), TRANSFER_TIMEOUT, watch=[seed_proc], interval=0.05)
    seconds = time.monotonic() - began
    seeder = seed_figures(seed_proc, seed_cpu)
    session.stop(leech.proc)  # writes out what it still holds
    copy = os.path.join(folder, os.path.basename(payload))
    assert_same_tree(payload, copy, label)
    remove_payload(copy)
    return Row(label, seconds, payload_bytes(payload), seeder, (leech.proc.cpu_seconds(), leech.proc.peak_rss_mib()))


def bench_brindle(session, exe, payload, settings):
    host = loopback_block()
    torrent, info_hash, tracker = swarm(session, payload, host)
    addr = host(2)
    seed = Brindle(session, exe, "brindle-seed", addr, free_port(addr), seed=torrent, settings=settings)
    tracker.wait_for_seeds(info_hash, timeout=SEED_TIMEOUT, watch=[seed.proc])
    addr = host(3)
    row = brindle_download(session, exe, "brindle-leech", addr, free_port(addr), torrent, payload, settings,
                           seed.proc, "brindle -> brindle")
    session.stop(seed.proc)
    session.stop(tracker.proc)
    return row


def allocated(root):
    """Bytes the files below root take on disk (allocated blocks, as du counts them)."""
    total = 0
    for folder, _, files in os.walk(root):
        for name in files:
            try:
                total += os.lstat(os.path.join(folder, name)).st_blocks * 512
            except OSError:
                pass  # removed while we looked
    return total


def bench_disk(session, exe, size_mib, settings):
    """Disk space of a finished multi-file download against its content size."""
    data = session.mkdir("payload-disk", mode=0o755)
    payload = os.path.join(data, "bench-disk")
    # Uneven sizes: files end inside pieces, as they do in real torrents.
    weights = [37, 23, 13, 11, 7, 5, 3, 1]
    total = size_mib * MIB
    sizes = [total * w // sum(weights) for w in weights]
    sizes[0] += total - sum(sizes)
    for i, size in enumerate(sizes):
        fill_file(os.path.join(payload, "part-%d.bin" % i), size, "disk-%d" % i)
    host = loopback_block()
    torrent, info_hash, tracker = swarm(session, payload, host)
    addr = host(2)
    seed = Brindle(session, exe, "brindle-seed", addr, free_port(addr), seed=torrent, settings=settings)
    tracker.wait_for_seeds(info_hash, timeout=SEED_TIMEOUT, watch=[seed.proc])
    addr = host(3)
    leech = Brindle(session, exe, "brindle-leech", addr, free_port(addr), torrents=[torrent], exit_when_done=True,
                    settings=settings)
    peak = 0
    deadline = time.monotonic() + TRANSFER_TIMEOUT
    while leech.proc.running() and time.monotonic() < deadline:
        peak = max(peak, allocated(leech.root))
        time.sleep(0.2)
    leech.wait_done(10, watch=[seed.proc])
    assert_same_tree(payload, leech.download_path("bench-disk"), "brindle")
    done = allocated(leech.root)
    peak = max(peak, done)
    session.stop(seed.proc)
    session.stop(tracker.proc)
    header("disk space of a %d MiB multi-file download (%d files)" % (size_mib, len(sizes)))
    print("content %d bytes; device root after extraction %d bytes (ratio %.4f, goal <= 1.02); "
          "peak while running %d bytes (ratio %.4f; largest file %.4f of the content)"
          % (total, done, done / total, peak, peak / total, max(sizes) / total))


def bench_aria2(session, exe, payload, settings, rounds):
    host = loopback_block()
    torrent, tracker, seed = aria2_swarm(session, payload, host)
    rows = []
    n = 3
    for _ in range(rounds):
        addr = host(n)
        rows.append(aria2_download(session, "aria2-leech-%d" % n, addr, free_port(addr), torrent, payload, seed.proc,
                                   "aria2 (seed aria2)"))
        n += 1
        addr = host(n)
        rows.append(brindle_download(session, exe, "brindle-leech-%d" % n, addr, free_port(addr), torrent, payload,
                                     settings, seed.proc, "brindle (seed aria2)"))
        n += 1
    session.stop(seed.proc)
    session.stop(tracker.proc)
    return rows


def bench_seed(session, exe, payload, settings, rounds):
    """aria2 downloads the payload from an aria2 seed, then from a Brindle seed (each seed alone
    with a tracker of its own)."""
    rows = []
    host = loopback_block()
    torrent, tracker, seed = aria2_swarm(session, payload, host)
    for n in range(rounds):
        addr = host(3 + n)
        rows.append(aria2_download(session, "aria2-leech-a%d" % n, addr, free_port(addr), torrent, payload, seed.proc,
                                   "aria2 <- aria2 seed"))
    session.stop(seed.proc)
    session.stop(tracker.proc)
    host = loopback_block()
    torrent, info_hash, tracker = swarm(session, payload, host)
    addr = host(2)
    seed = Brindle(session, exe, "brindle-seed-for-aria2", addr, free_port(addr), seed=torrent, settings=settings)
    tracker.wait_for_seeds(info_hash, timeout=SEED_TIMEOUT, watch=[seed.proc])
    for n in range(rounds):
        addr = host(3 + n)
        rows.append(aria2_download(session, "aria2-leech-b%d" % n, addr, free_port(addr), torrent, payload, seed.proc,
                                   "aria2 <- brindle seed"))
    session.stop(seed.proc)
    session.stop(tracker.proc)
    return rows


def bench_transmission_seed(session, exe, payload, settings, rounds):
    """transmission-daemon seeds the payload through opentracker on loopback; aria2 and Brindle
    download it from that seed, alternately, each into a fresh folder. transmission takes
    connections from loopback peers (it only never dials them), and both leechers dial it."""
    host = loopback_block()
    torrent, info_hash, tracker = swarm(session, payload, host)
    addr = host(2)
    seed = TransmissionDaemon(session, "transmission-seed", addr, free_port(addr), free_port(addr),
                              os.path.dirname(payload))
    seed.wait_seeding(seed.add(torrent), SEED_TIMEOUT)
    tracker.wait_for_seeds(info_hash, timeout=SEED_TIMEOUT, watch=[seed.proc])
    rows = []
    n = 3
    for _ in range(rounds):
        addr = host(n)
        rows.append(aria2_download(session, "aria2-leech-%d" % n, addr, free_port(addr), torrent, payload, seed.proc,
                                   "aria2 (seed transmission)"))
        n += 1
        addr = host(n)
        rows.append(brindle_download(session, exe, "brindle-leech-%d" % n, addr, free_port(addr), torrent, payload,
                                     settings, seed.proc, "brindle (seed transmission)"))
        n += 1
    session.stop(seed.proc)
    session.stop(tracker.proc)
    return rows


SS_CONNECTION = re.compile(r"^\S+\s+\S+\s+(\S+)\s+(\S+)\s*$")
SS_ACKED = re.compile(r"bytes_acked:(\d+)")


def seed_upload_sampler(addr):
    """A function that samples the bytes acknowledged on the seed's connections (by its local
    address: those it accepted and those it dialled) and returns the total so far, keeping each
    connection's largest count."""
    flows = acked_sampler(addr)
    return lambda: sum(flows().values())


SS_RECEIVED = re.compile(r"bytes_received:(\d+)")


def flow_sampler(prefix):
    """A function that samples every established connection of the 127.a.b.0/24 block and returns
    {(local address, peer address): bytes the local end sent and had acknowledged}, each
    connection's largest count so far (connections that closed keep their last count)."""
    return acked_sampler(prefix + "0/24")


def acked_sampler(src):
    """A function that samples the established connections whose local address is in src and
    returns {(local address, peer address): the largest count of bytes sent and acknowledged}."""
    seen = {}

    def sample():
        out = subprocess.run(["ss", "-tinH", "state", "established", "src", src],
                             capture_output=True, text=True).stdout
        key = None
        for line in out.splitlines():
            m = SS_CONNECTION.match(line)
            if m:
                key = (m.group(1), m.group(2))
                continue
            a = SS_ACKED.search(line)
            if key and a:
                seen[key] = max(seen.get(key, 0), int(a.group(1)))
                key = None
        return seen
    return sample


def swarm_timeline_summary(samples, addresses, seed_addr, size, path):
    """Writes the samples (JSON lines) to path and prints, for each leecher, when its first byte
    and half its bytes came, when it finished, how much came from the seed, how many peers sent
    it at least 1 MiB, and its longest stretch without a byte before it finished."""
    import json
    with open(path, "w") as f:
        for t, flows, running in samples:
            f.write(json.dumps({"t": round(t, 3), "running": running,
                                "flows": [[l, p, n] for (l, p), n in flows.items()]}) + "\n")
    host = lambda endpoint: endpoint.rsplit(":", 1)[0]
    print("%-18s %7s %7s %7s %7s %9s %7s %7s" % ("leecher", "first", "half", "done", "exit", "from seed",
                                                  "senders", "gap"))
    for name, addr in addresses:
        first = half = done = exit_ = None
        gap, last_t, last_n = 0.0, 0.0, 0
        for t, flows, running in samples:
            got = sum(n for (l, p), n in flows.items() if host(p) == addr)
            if got > 0 and first is None:
                first = t
            if got >= size // 2 and half is None:
                half = t
            if got > last_n:
                if done is None and last_n > 0:
                    gap = max(gap, t - last_t)
                last_t, last_n = t, got
            if got >= size and done is None:
                done = t
            if name not in running and exit_ is None:
                exit_ = t
        final = samples[-1][1] if samples else {}
        from_seed = sum(n for (l, p), n in final.items() if host(p) == addr and host(l) == seed_addr)
        senders = sum(1 for (l, p), n in final.items() if host(p) == addr and n >= MIB)
        fmt = lambda v: "%7.2f" % v if v is not None else "%7s" % "-"
        print("%-18s %s %s %s %s %8.2fx %7d %7.2f" % (name, fmt(first), fmt(half), fmt(done), fmt(exit_),
                                                       from_seed / size, senders, gap), flush=True)


def bench_swarm(session, exe, payload, settings, leechers, timeline=None):
    host = loopback_block()
    torrent, info_hash, tracker = swarm(session, payload, host)
    addr = host(2)
    port = free_port(addr)
    seed = Brindle(session, exe, "swarm-seed", addr, port, seed=torrent, settings=settings)
    tracker.wait_for_seeds(info_hash, timeout=SEED_TIMEOUT, watch=[seed.proc])
    size = payload_bytes(payload)

    def run(names):
        sample = seed_upload_sampler(addr)
        flows = flow_sampler(host(0)[:-1]) if timeline else None
        samples = []
        began = time.monotonic()
        procs = []
        for i, name in enumerate(names):
            a = host(3 + len(procs) + (0 if len(names) > 1 else 200))
            procs.append(Brindle(session, exe, name, a, free_port(a), torrents=[torrent], exit_when_done=True,
                                 settings=settings))

        def poll():
            sample()
            running = [p.name for p in procs if p.proc.running()]
            if flows:
                samples.append((time.monotonic() - began, dict(flows()), running))
            return not running
        harness.wait_until("the leechers to finish", poll, TRANSFER_TIMEOUT, interval=0.1, watch=[seed.proc])
        seconds = time.monotonic() - began
        if timeline:
            print("\ntimeline of %d leecher(s), seconds from the start (%s):" % (len(names), timeline + names[0]))
            swarm_timeline_summary(samples, [(p.name, p.addr) for p in procs], addr, size, timeline + names[0])
        uploaded = sample()
        for p in procs:
            if p.proc.returncode() != 0:
                raise Failure("%s exited with code %d\n%s" % (p.name, p.proc.returncode(), p.proc.tail()))
            copy = p.download_path(os.path.basename(payload))
            assert_same_tree(payload, copy, p.name)
            remove_payload(copy)
        return seconds, uploaded, procs

    alone, alone_up, _ = run(["swarm-alone"])
    together, up, procs = run(["swarm-leech-%02d" % i for i in range(leechers)])
    session.stop(seed.proc)
    session.stop(tracker.proc)
    print("\nswarm: one Brindle seed, %d MiB" % (size // MIB))
    print("one leecher alone:        %.2f s (seed uploaded %.2f x the content)" % (alone, alone_up / size))
    print("%d leechers at once:      %.2f s = %.2f x the lone leecher (goal: at most 2)" % (leechers, together,
                                                                                         together / alone))
    print("seed upload ratio:        %.2f x the content (goal: at most 2.5)" % (up / size))
    print("leecher CPU s: %s" % " ".join("%.2f" % p.proc.cpu_seconds() for p in procs), flush=True)


def bench_transmission(session, exe, args):
    """Makes the namespaces and runs the part inside the seed's one (see bench_netns_inside)."""
    try:
        pair = NetnsPair()
    except Skip as e:
        print("\ntransmission part skipped: transmission never dials peers in 127.0.0.0/8 that a tracker "
              "hands out, so this part needs network namespaces: %s" % e, flush=True)
        return
    session.cleanups.append(pair.remove)
    argv = [sys.executable, os.path.abspath(__file__), "--brindle", exe, "--parts", "transmission",
            "--transmission-size-mib", str(args.transmission_size_mib), "--rounds", str(args.rounds),
            "--work", session.folder,
            "--inside", pair.b, pair.addr_a, pair.addr_b]
    for setting in args.set:
        argv += ["--set", setting]
    if args.keep:
        argv.append("--keep")
    code = pair.run(pair.a, argv, timeout=3 * TRANSFER_TIMEOUT + 2 * SEED_TIMEOUT)
    if code != 0:
        raise Failure("the run inside namespace %s failed with code %d" % (pair.a, code))


def bench_netns_inside(session, exe, leech_ns, addr_a, addr_b, size_mib, settings, rounds):
    """Runs inside namespace a (addr_a): opentracker and the aria2 seed here; the TCP receiver and
    the leechers in leech_ns (addr_b), where nothing else runs, so fixed ports are free."""
    prefix = NetnsPair.prefix(leech_ns)
    payload = bench_payload(session, "payload-netns", size_mib, "bench-netns")
    rows = [bench_tcp(session, payload, addr_a, addr_b, 5001, prefix)]
    # aria2 seeds: it unchokes a peer as soon as it says it is interested and takes both the plain
    # and the obfuscated handshake, so it serves the three leechers alike.
    torrent, tracker, seed = aria2_swarm(session, payload, lambda n: addr_a)
    for n in range(rounds):
        rows.append(aria2_download(session, "aria2-leech-%d" % n, addr_b, 6881 + 2 * n, torrent, payload, seed.proc,
                                   "aria2", prefix))
        rows.append(brindle_download(session, exe, "brindle-leech-%d" % n, addr_b, 6882 + 2 * n, torrent, payload,
                                     settings, seed.proc, "brindle", prefix))
        rows.append(transmission_download(session, "transmission-leech-%d" % n, addr_b, 51413 + n, 9091 + n, torrent,
                                          payload, seed.proc, "transmission", prefix))
    session.stop(seed.proc)
    session.stop(tracker.proc)
    header("%d MiB seeded by aria2 across a veth pair (leechers in their own network namespace)" % size_mib)
    for row in rows:
        row.show()
    brindle = best(rows, "brindle")
    for label in ("plain TCP copy", "aria2", "transmission"):
        print("ratio brindle / %s%s: %.3f" % (label, " (best of each)" if rounds > 1 else "",
                                              brindle.mib_s / best(rows, label).mib_s))


def bench_payload(session, folder, size_mib, seed, files=1):
    """A file of size_mib MiB, or a folder of `files` files of unequal sizes that add up to it."""
    data = session.mkdir(folder, mode=0o755)
    log("making a %d MiB payload" % size_mib)
    if files <= 1:
        payload = os.path.join(data, "bench-%dMiB.bin" % size_mib)
        fill_file(payload, size_mib * MIB, seed)
        return payload
    payload = os.path.join(data, "bench-%dMiB" % size_mib)
    total, weights = size_mib * MIB, [i + 1 for i in range(files)]
    left = total
    for i, w in enumerate(weights):
        size = left if i == files - 1 else total * w // sum(weights) + 12345  # never piece-aligned
        fill_file(os.path.join(payload, "part-%02d.bin" % i), size, "%s-%d" % (seed, i))
        left -= size
    return payload


def payload_bytes(payload):
    """Total size of a payload file or folder."""
    if os.path.isfile(payload):
        return os.path.getsize(payload)
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, names in os.walk(payload) for f in names)


def as_one_file(session, payload):
    """The payload's bytes as one file (itself when it is one), for the plain TCP copy."""
    if os.path.isfile(payload):
        return payload
    joined = session.path("tcp-payload.bin")
    with open(joined, "wb") as out:
        for name in sorted(os.listdir(payload)):
            with open(os.path.join(payload, name), "rb") as f:
                while True:
                    chunk = f.read(MIB)
                    if not chunk:
                        break
                    out.write(chunk)
    return joined


def remove_payload(payload):
    if os.path.isfile(payload):
        os.remove(payload)
    else:
        shutil.rmtree(payload)


def best(rows, label):
    found = [r for r in rows if r.label == label]
    return max(found, key=lambda r: r.mib_s) if found else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--brindle", default=os.path.join(harness.REPO, "build", "brindle"),
                        help="the brindle executable (default build/brindle)")
    parser.add_argument("--parts", default="tcp,brindle,aria2",
                        help="comma-separated: tcp, brindle, aria2, seed, tseed, swarm, transmission, disk "
                             "(default tcp,brindle,aria2)")
    parser.add_argument("--size-mib", type=int, default=512, help="payload of tcp and brindle (default 512)")
    parser.add_argument("--aria2-size-mib", type=int, default=1024, help="payload of the aria2 part (default 1024)")
    parser.add_argument("--disk-size-mib", type=int, default=1024, help="payload of the disk part (default 1024)")
    parser.add_argument("--rounds", type=int, default=1,
                        help="downloads of each kind in the aria2 and transmission parts (default 1)")
    parser.add_argument("--transmission-size-mib", type=int, default=1024,
                        help="payload of the transmission part (default 1024)")
    parser.add_argument("--tseed-size-mib", type=int, default=64,
                        help="payload of the tseed part (default 64)")
    parser.add_argument("--leechers", type=int, default=16, help="leechers of the swarm part (default 16)")
    parser.add_argument("--swarm-size-mib", type=int, default=256, help="payload of the swarm part (default 256)")
    parser.add_argument("--timeline", default=None, metavar="PREFIX",
                        help="swarm part: sample every connection's bytes every 0.1 s, write them to "
                             "PREFIX<first leecher's name> (JSON lines) and print each leecher's timeline")
    parser.add_argument("--files", type=int, default=1,
                        help="files in each payload (default 1; more make a multi-file torrent)")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="a Brindle setting for every Brindle (repeatable)")
    parser.add_argument("--work", default=None, help="folder for payloads and downloads (default: /tmp)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--tcp-receive", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--tcp-send", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--inside", nargs=3, metavar=("LEECH_NS", "ADDR_A", "ADDR_B"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.tcp_receive:
        addr, port, output, size = args.tcp_receive
        return tcp_receive(addr, int(port), output, int(size))
    if args.tcp_send:
        addr, port, source, payload = args.tcp_send
        return tcp_send(addr, int(port), source, payload)

    parts = set(args.parts.split(","))
    if parts - {"tcp", "brindle", "aria2", "seed", "tseed", "swarm", "transmission", "disk"}:
        parser.error("unknown part in --parts %s" % args.parts)
    exe = args.brindle if parts - {"tcp"} else None
    try:
        harness.require_programs("opentracker",
                                 *(["aria2c"] if parts & {"aria2", "seed", "tseed", "transmission"} else []),
                                 *(["transmission-daemon"] if parts & {"tseed", "transmission"} else []))
        if exe:
            harness.require_executable(exe)
        if args.inside:
            with Session("transfer-bench-inside", keep=args.keep, parent=args.work) as session:
                bench_netns_inside(session, exe, *args.inside, args.transmission_size_mib, args.set, args.rounds)
            return 0
        with Session("transfer-bench", keep=args.keep, parent=args.work) as session:
            rows = []
            if parts & {"tcp", "brindle"}:
                payload = bench_payload(session, "payload", args.size_mib, "bench", args.files)
                if "tcp" in parts:
                    host = loopback_block()
                    joined = as_one_file(session, payload)
                    rows.append(bench_tcp(session, joined, host(2), host(3), free_port(host(3))))
                    if joined != payload:
                        os.remove(joined)
                if "brindle" in parts:
                    rows.append(bench_brindle(session, exe, payload, args.set))
                header("%d MiB over loopback" % args.size_mib)
                for row in rows:
                    row.show()
                tcp, brindle = best(rows, "plain TCP copy"), best(rows, "brindle -> brindle")
                if tcp and brindle:
                    print("ratio brindle / plain TCP: %.3f" % (brindle.mib_s / tcp.mib_s))
                    print("brindle CPU seconds per GiB: seed %.2f, leecher %.2f; leecher peak RSS %.1f MiB"
                          % (brindle.sender[0] * 1024 / args.size_mib, brindle.receiver[0] * 1024 / args.size_mib,
                             brindle.receiver[1]))
                remove_payload(payload)
            if "disk" in parts:
                bench_disk(session, exe, args.disk_size_mib, args.set)
            if "aria2" in parts or "seed" in parts:
                payload = bench_payload(session, "payload-aria2", args.aria2_size_mib, "bench-aria2", args.files)
            if "seed" in parts:
                rows = bench_seed(session, exe, payload, args.set, args.rounds)
                header("%d MiB downloaded by aria2" % args.aria2_size_mib)
                for row in rows:
                    row.show()
                ref, ours = best(rows, "aria2 <- aria2 seed"), best(rows, "aria2 <- brindle seed")
                print("ratio aria2 from a brindle seed / from an aria2 seed (best of each): %.3f"
                      % (ours.mib_s / ref.mib_s), flush=True)
            if "aria2" in parts:
                rows = bench_aria2(session, exe, payload, args.set, args.rounds)
                header("%d MiB seeded by aria2 through opentracker" % args.aria2_size_mib)
                for row in rows:
                    row.show()
                aria2, brindle = best(rows, "aria2 (seed aria2)"), best(rows, "brindle (seed aria2)")
                print("ratio brindle / aria2 (best of each): %.3f   (goal: at least 1.5)"
                      % (brindle.mib_s / aria2.mib_s), flush=True)
            if "aria2" in parts or "seed" in parts:
                remove_payload(payload)
            if "tseed" in parts:
                payload = bench_payload(session, "payload-tseed", args.tseed_size_mib, "bench-tseed", args.files)
                rows = bench_transmission_seed(session, exe, payload, args.set, args.rounds)
                header("%d MiB seeded by transmission-daemon through opentracker" % args.tseed_size_mib)
                for row in rows:
                    row.show()
                aria2, brindle = best(rows, "aria2 (seed transmission)"), best(rows, "brindle (seed transmission)")
                print("brindle %.2f MiB/s, aria2 %.2f MiB/s: ratio brindle / aria2 (best of each) %.3f"
                      % (brindle.mib_s, aria2.mib_s, brindle.mib_s / aria2.mib_s), flush=True)
                remove_payload(payload)
            if "swarm" in parts:
                payload = bench_payload(session, "payload-swarm", args.swarm_size_mib, "bench-swarm", args.files)
                bench_swarm(session, exe, payload, args.set, args.leechers, args.timeline)
                remove_payload(payload)
            if "transmission" in parts:
                bench_transmission(session, exe, args)
    except Skip as e:
        print("cannot run: %s" % e)
        return 2
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
