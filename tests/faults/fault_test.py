#!/usr/bin/env python3
"""A leeching `brindle --headless` under faults: killed mid-download, killed while it writes its files
into the download folder, hostile peers, torrents whose paths try to leave the download folder, a
magnet link's peer that hangs up after the metadata.

    fault_test.py --brindle PATH CASE [--keep] [--sanitized]

Everything runs on loopback addresses of one random 127.a.b.0/24 block: a tracker and the peers
are written here (peers.py), Brindle is stopped by its process id, and every wait is bounded.
"""
import argparse
import os
import random
import re
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "interop"))
import harness  # noqa: E402
from harness import Failure, assert_same_tree, log, loopback_block, make_payload, wait_until  # noqa: E402
import peers  # noqa: E402

bencode = harness._make_torrent.bencode
PROGRESS = re.compile(rb"\[progress\] [^\n]*?: ([0-9.]+)%")


def payload_bytes(payload):
    """The torrent's byte stream: the files concatenated in the order make_torrent lists them."""
    if os.path.isfile(payload):
        with open(payload, "rb") as f:
            return f.read()
    return b"".join(open(full, "rb").read() for _, full in harness._make_torrent.list_files(payload))


class Swarm:
    """A tracker at host 1 and honest seed at host 2 for one payload."""

    def __init__(self, session, host, payload, piece_length=32768):
        self.session, self.host = session, host
        self.tracker = peers.StaticTracker(host(1), [])
        session.cleanups.append(self.tracker.stop)
        self.torrent = payload + ".torrent"
        self.info_hash = bytes.fromhex(harness.make_torrent(payload, self.torrent, self.tracker.url, piece_length))
        self.content = payload_bytes(payload)
        self.piece_length = piece_length
        self.seed = self.add(peers.SeedPeer(host(2), self.info_hash, self.content, piece_length))

    def add(self, peer):
        self.session.cleanups.append(peer.stop)
        self.tracker.peers.append((peer.addr, peer.port))
        return peer


def start_brindle(session, exe, name, root, addr, settings=(), torrents=(), exit_when_done=True, env=None):
    argv = [exe, "--headless", "--root", root]
    for setting in ["Torrent.InPort=%d" % harness.free_port(addr), "COption.1=" + addr, "COption.2=" + addr,
                    "COption.3=1", "Connection.DiscLIP=0", "DHT.Enable=0"] + list(settings):
        argv += ["--set", setting]
    if exit_when_done:
        argv.append("--exit-when-done")
    return session.start(name, argv + list(torrents), env=env)


def progress_lines(proc):
    with open(proc.err_path, "rb") as f:
        return [float(m) for m in PROGRESS.findall(f.read())]


def last_progress(proc):
    lines = progress_lines(proc)
    return lines[-1] if lines else None


def wait_finished(proc, timeout, watch=()):
    wait_until("%s to complete and exit" % proc.name, lambda: not proc.running(), timeout, interval=0.25, watch=watch)
    if proc.returncode() != 0:
        raise Failure("%s exited with code %d\n%s" % (proc.name, proc.returncode(), proc.tail()))


# ---------------------------------------------------------------------------------------------
# Killed five times

KILL_RATE = 131072        # bytes/s the leecher may download
KILL_SAVE_MS = 2000       # least time between two saves of the state file
KILL_AT = [10, 25, 45, 65, 85]
# What a kill may cost: what arrived since the last save (at most one save interval at the rate
# limit, plus one second for the limiter's burst and the pump's timing) and the requests in flight
# at the kill (4 outstanding 16 KiB blocks, counted as sent by the seed but never stored).
KILL_LOSS_BOUND = KILL_RATE * (KILL_SAVE_MS // 1000 + 1) + 4 * 16384


def killed_five_times(session, exe):
    host = loopback_block()
    data = session.mkdir("payload")
    payload = make_payload(data, "kill payload")
    swarm = Swarm(session, host, payload)
    size = len(swarm.content)
    root = session.mkdir("leech-root")
    settings = ["Torrent.Downloads=%d" % KILL_RATE, "DOption.16=%d" % KILL_SAVE_MS]
    proc = start_brindle(session, exe, "leech-0", root, host(3), settings, [swarm.torrent])
    for run, percent in enumerate(KILL_AT):
        wait_until("leech-%d to pass %d%%" % (run, percent),
                   lambda: (last_progress(proc) or 0) >= percent, 120, watch=[proc])
        at_kill = last_progress(proc)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(10)
        session.procs.remove(proc)
        log("killed leech-%d at %.1f%%; the seed has sent %d bytes" % (run, at_kill, swarm.seed.sent))
        # No torrent on the command line: the download must come back from its state file.
        proc = start_brindle(session, exe, "leech-%d" % (run + 1), root, host(3), settings)
        wait_until("leech-%d's first progress line" % (run + 1), lambda: progress_lines(proc), 30, watch=[proc])
        resumed = progress_lines(proc)[0]
        lost = (at_kill - resumed) / 100 * size
        log("leech-%d resumed at %.1f%%: lost %d bytes (bound %d)" % (run + 1, resumed, lost, KILL_LOSS_BOUND))
        # 0.1% is the rounding of the two progress lines.
        if lost > KILL_LOSS_BOUND + 0.001 * size:
            raise Failure("after kill %d the leecher went back from %.1f%% to %.1f%%: %d bytes lost, more than "
                          "one save interval's worth (%d)" % (run + 1, at_kill, resumed, lost, KILL_LOSS_BOUND))
    wait_finished(proc, 120, watch=[])
    assert_same_tree(payload, os.path.join(root, "Downloads", "kill payload"), "the killed leecher")
    again = swarm.seed.sent - size
    bound = len(KILL_AT) * KILL_LOSS_BOUND
    log("the seed sent %d bytes for a %d-byte payload: %d downloaded again (bound %d)"
        % (swarm.seed.sent, size, again, bound))
    if again > bound:
        raise Failure("the leecher downloaded %d bytes again over %d kills; at most %d may have arrived "
                      "after the saves before the kills" % (again, len(KILL_AT), bound))


# ---------------------------------------------------------------------------------------------
# Hostile peers

HOSTILE_SIZE = 4 << 20
HOSTILE_RATE = 524288
# Without hostile peers the same leecher peaks near 27 MiB (engine, threads, the 4 MiB payload
# passing through). The bound leaves about 20 MiB above that; buffering what a hostile peer offers
# crosses it: 64 MiB of junk inside one 4 GiB frame, or a million requests (17 MB of messages
# asking for 16 GB of replies).
HOSTILE_RSS_BOUND_MIB = 48
# Set by --sanitized: AddressSanitizer's shadow memory and freed-block quarantine dwarf the bound,
# so a sanitized leecher's resident size says nothing about what it buffers.
SANITIZED = False


def hostile_peers(session, exe):
    host = loopback_block()
    data = session.mkdir("payload")
    payload = make_payload(data, "hostile payload", [("hostile.bin", HOSTILE_SIZE)])
    swarm = Swarm(session, host, os.path.join(payload, "hostile.bin"))
    hostile = {
        "corrupt": swarm.add(peers.SeedPeer(host(3), swarm.info_hash, swarm.content, swarm.piece_length, corrupt=True)),
        "4 GiB frame": swarm.add(peers.BigFramePeer(host(4), swarm.info_hash, len(swarm.content) // swarm.piece_length)),
        "silent": swarm.add(peers.SilentPeer(host(5), swarm.info_hash, len(swarm.content) // swarm.piece_length)),
        "flood": swarm.add(peers.FloodPeer(host(6), swarm.info_hash, len(swarm.content) // swarm.piece_length)),
    }
    root = session.mkdir("leech-root")
    proc = start_brindle(session, exe, "leech", root, host(9), ["Torrent.Downloads=%d" % HOSTILE_RATE], [swarm.torrent])
    peak = [0.0]

    def done():
        if proc.running():
            peak[0] = max(peak[0], proc.peak_rss_mib())
            return False
        return True
    wait_until("the leecher to finish", done, 180, interval=0.25)
    if proc.returncode() != 0:
        raise Failure("the leecher exited with code %d\n%s" % (proc.returncode(), proc.tail()))
    peak[0] = max(peak[0], proc.peak_rss_mib())
    assert_same_tree(os.path.join(payload, "hostile.bin"), os.path.join(root, "Downloads", "hostile.bin"), "the leecher")
    for name, peer in hostile.items():
        log("%s peer: %d connection(s), %d sent" % (name, peer.connections, peer.sent))
        if peer.connections == 0 or (name != "silent" and peer.sent == 0):
            raise Failure("the %s peer was never exercised: the test proves nothing about it" % name)
    log("the leecher's peak resident memory: %.1f MiB (bound %d MiB)" % (peak[0], HOSTILE_RSS_BOUND_MIB))
    if SANITIZED:
        log("sanitized build: the resident memory bound does not apply")
    elif peak[0] > HOSTILE_RSS_BOUND_MIB:
        raise Failure("the leecher's peak resident memory was %.1f MiB, above %d MiB" % (peak[0], HOSTILE_RSS_BOUND_MIB))


# ---------------------------------------------------------------------------------------------
# Paths that try to leave the download folder

def escape_cases(marker):
    """(label, torrent name, file paths as lists of components), each file 3000 bytes."""
    absolute = "/tmp/%s-absolute" % marker
    return [
        ("dot-dot components", "dots", [["..", "..", "..", marker + "-dots"], ["fine.txt"]]),
        ("absolute path", "absolute", [[absolute], ["/", "tmp", marker + "-root"]]),
        ("separators in a name", "slashes", [["a/../../../../" + marker + "-slash"], ["b\\..\\..\\..\\" + marker + "-bslash"]]),
        ("escaping torrent name", "../../" + marker + "-name", [["inner.txt"]]),
        ("dot-dot torrent name", "..", [[marker + "-dotname"]]),
        ("single file named outside", "../../" + marker + "-single", None),
    ]


def escaping_paths(session, exe):
    host = loopback_block()
    marker = "brindle-escape-%d" % os.getpid()
    for number, (label, name, files) in enumerate(escape_cases(marker)):
        log("case: %s" % label)
        jail = session.mkdir("case%d" % number, "jail")
        root = session.mkdir("case%d" % number, "jail", "root")
        sizes = [3000] * (len(files) if files else 1)
        content = b"".join(harness.hashlib.shake_128(b"%d:%d" % (number, i)).digest(s) for i, s in enumerate(sizes))
        piece_length = 4096
        pieces = b"".join(harness.hashlib.sha1(content[i:i + piece_length]).digest()
                          for i in range(0, len(content), piece_length))
        tracker = peers.StaticTracker(host(1), [])
        session.cleanups.append(tracker.stop)
        info = {"name": name, "piece length": piece_length, "pieces": pieces}
        if files:
            info["files"] = [{"length": s, "path": p} for s, p in zip(sizes, files)]
        else:
            info["length"] = sizes[0]
        torrent = session.path("case%d" % number, "escape.torrent")
        with open(torrent, "wb") as f:
            f.write(bencode({"announce": tracker.url, "info": info}))
        info_hash = harness.hashlib.sha1(bencode(info)).digest()
        seed = peers.SeedPeer(host(2), info_hash, content, piece_length)
        session.cleanups.append(seed.stop)
        tracker.peers.append((seed.addr, seed.port))
        proc = start_brindle(session, exe, "leech-%d" % number, root, host(3), [], [torrent])
        refusal = ("brindle: %s:" % torrent).encode()
        wait_until("the leecher to finish or refuse the torrent",
                   lambda: not proc.running() or refusal in open(proc.err_path, "rb").read(), 60, interval=0.25)
        # A refused torrent is all it was given: with --exit-when-done it ends at once, status 1.
        refused = refusal in open(proc.err_path, "rb").read()
        session.stop(proc)
        if refused and proc.returncode() not in (0, 1):
            raise Failure("%s: the leecher that refused the torrent exited with code %d\n%s"
                          % (label, proc.returncode(), proc.tail()))
        if not refused and proc.returncode() != 0:
            raise Failure("%s: the leecher exited with code %d\n%s" % (label, proc.returncode(), proc.tail()))
        outside = [entry for entry in os.listdir(jail) if entry != "root"]
        leaked = [p for p in ("/tmp/%s-absolute" % marker, "/tmp/%s-root" % marker) if os.path.exists(p)]
        leaked += [os.path.join(d, e) for d in ("/tmp", session.folder, os.path.dirname(session.folder))
                   for e in os.listdir(d) if e.startswith(marker)]
        if outside or leaked:
            raise Failure("%s: files appeared outside the device root: %s" % (label, outside + leaked))
        # When the torrent was taken, its bytes must all be somewhere inside the download folder.
        if not refused:
            found = b"".join(sorted(open(os.path.join(d, f), "rb").read()
                                    for d, _, names in os.walk(os.path.join(root, "Downloads")) for f in names))
            expected = b"".join(sorted(content[i * 3000:(i + 1) * 3000] for i in range(len(sizes))))
            if found != expected:
                raise Failure("%s: the download folder does not hold the torrent's files" % label)
        log("%s: %s, nothing outside the root" % (label, "refused" if refused else "downloaded inside"))


# ---------------------------------------------------------------------------------------------
# A magnet link's only peer hangs up right after serving the metadata

# Seconds from the hang-up to the finished download. Dialling the peer again takes a moment and the
# 1 MiB payload another; a peer that failed waits DOption.12 (60 s) before it is dialled again, so a
# leecher that treats this hang-up as a failure cannot finish inside the bound, with room to spare
# for a loaded machine.
MAGNET_REDIAL_BOUND = 20


def magnet_peer_hangs_up_after_metadata(session, exe):
    host = loopback_block()
    data = session.mkdir("payload")
    payload = make_payload(data, "magnet payload", [("magnet.bin", 1 << 20)])
    torrent = os.path.join(data, "magnet.torrent")
    piece_length = 32768
    info_hash = bytes.fromhex(harness.make_torrent(os.path.join(payload, "magnet.bin"), torrent, None, piece_length))
    with open(torrent, "rb") as f:
        info = bencode(harness.bdecode(f.read())[b"info"])
    if harness.hashlib.sha1(info).digest() != info_hash:
        raise Failure("the info dictionary does not encode back to its own bytes")
    content = payload_bytes(os.path.join(payload, "magnet.bin"))
    seed = peers.MetadataSeedPeer(host(2), info_hash, content, piece_length, info, hang_up=True)
    session.cleanups.append(seed.stop)
    link = "magnet:?xt=urn:btih:%s&dn=magnet.bin&x.pe=%s:%d" % (info_hash.hex(), seed.addr, seed.port)
    root = session.mkdir("leech-root")
    proc = start_brindle(session, exe, "leech", root, host(3), [], [link])
    wait_until("the seed to serve the metadata and hang up", lambda: seed.hung_up, 60, watch=[proc])
    log("the seed hung up after sending %d metadata piece(s)" % seed.metadata_sent)
    wait_finished(proc, MAGNET_REDIAL_BOUND)
    assert_same_tree(os.path.join(payload, "magnet.bin"), os.path.join(root, "Downloads", "magnet.bin"), "the leecher")
    log("the leecher dialled the seed %d time(s) in all" % seed.connections)
    if seed.connections < 2:
        raise Failure("the leecher finished without dialling the seed again: the test proves nothing")


# ---------------------------------------------------------------------------------------------
# Killed while its files are written into the download folder

# a.bin is the size of the file found truncated; the others make write-outs beside the transfer.
WRITE_LAYOUT = [("a.bin", 13421773), ("sub/b.bin", 6 * 1048576 + 4321), ("c.bin", 4 * 1048576 + 777)]
WRITE_RATE = 1048576 + 524288     # bytes/s: the download itself lasts about 16 s
WRITE_PAUSE_MS = 150            # after each 2 MiB chunk of a copy: a copy of a.bin lasts about a second
WRITE_ROUNDS = 6
TEMPORARY_SUFFIX = ".brindle-part"


def files_being_written(folder, sizes):
    """Files under folder that are not whole yet: temporary copies, or final names short of their size."""
    found = []
    for path, _, names in os.walk(folder):
        for name in names:
            full = os.path.join(path, name)
            relative = os.path.relpath(full, folder)
            try:
                size = os.path.getsize(full)
            except OSError:
                continue
            if name.endswith(TEMPORARY_SUFFIX) or (relative in sizes and size < sizes[relative]):
                found.append(relative)
    return found


def killed_while_writing(session, exe):
    seed_value = int(os.environ.get("BRINDLE_KILL_SEED", random.randrange(1 << 30)))
    log("kill moments from seed %d (BRINDLE_KILL_SEED=%d repeats them)" % (seed_value, seed_value))
    rng = random.Random(seed_value)
    host = loopback_block()
    data = session.mkdir("payload")
    payload = make_payload(data, "write payload", WRITE_LAYOUT)
    swarm = Swarm(session, host, payload, piece_length=262144)
    root = session.mkdir("leech-root")
    content = os.path.join(root, "Downloads", "write payload")
    sizes = {path.replace("/", os.sep): size for path, size in WRITE_LAYOUT}
    settings = ["Torrent.Downloads=%d" % WRITE_RATE, "DOption.16=1000"]
    env = dict(os.environ, BRINDLE_TEST_COPY_PAUSE_MS=str(WRITE_PAUSE_MS))
    proc = start_brindle(session, exe, "leech-0", root, host(3), settings, [swarm.torrent], env=env)
    kills = {"writing": 0, "copying": 0}
    for run in range(WRITE_ROUNDS):
        # Odd rounds wait for a copy into the download folder and kill in its midst; even ones kill
        # at a random moment of the run, most often while pieces are being written.
        if run % 2:
            seen = []

            def copying():
                seen[:] = files_being_written(content, sizes) if os.path.isdir(content) else []
                return bool(seen) or not proc.running()
            wait_until("leech-%d to copy a file into the download folder" % run, copying, 90, interval=0.005)
            if not proc.running():
                log("leech-%d finished before a copy was seen" % run)
                break
            delay = rng.uniform(0, WRITE_PAUSE_MS / 1000.0)
            what = "copying"
        else:
            delay = rng.uniform(0.3, 2.0)
            seen = None
            what = "writing"
        time.sleep(delay)
        if not proc.running():
            log("leech-%d finished before its kill" % run)
            break
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(10)
        session.procs.remove(proc)
        kills[what] += 1
        log("killed leech-%d %.3f s after %s%s; in the folder: %s"
            % (run, delay, "the start" if seen is None else "seeing " + ", ".join(seen),
               "", ", ".join(harness.tree_files(content)) if os.path.isdir(content) else "nothing"))
        proc = start_brindle(session, exe, "leech-%d" % (run + 1), root, host(3), settings, env=env)
        # What was left may be done before the first progress line: wait_finished judges that.
        wait_until("leech-%d's first progress line" % (run + 1), lambda: progress_lines(proc) or not proc.running(), 30)
    log("killed %d times while writing, %d times while copying" % (kills["writing"], kills["copying"]))
    if kills["copying"] == 0:
        raise Failure("no kill landed in a copy: the test proves nothing about copies")
    wait_finished(proc, 120)
    leftovers = [os.path.join(folder, name) for folder, _, names in os.walk(root) for name in names
                 if name.endswith(TEMPORARY_SUFFIX)]
    if leftovers:
        raise Failure("temporary files are left: %s" % leftovers)
    # Every byte of every file (an extra or short file fails too).
    assert_same_tree(payload, content, "the leecher killed while writing")


CASES = {
    "killed_five_times": killed_five_times,
    "killed_while_writing": killed_while_writing,
    "hostile_peers": hostile_peers,
    "escaping_paths": escaping_paths,
    "magnet_peer_hangs_up_after_metadata": magnet_peer_hangs_up_after_metadata,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--brindle", required=True)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--sanitized", action="store_true", help="the executable is built with sanitizers")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    global SANITIZED
    SANITIZED = args.sanitized
    return harness.run_case("fault-" + args.case, args.brindle, lambda session: CASES[args.case](session, args.brindle),
                            keep=args.keep)


if __name__ == "__main__":
    sys.exit(main())
