#!/usr/bin/env python3
"""Runs Brindle next to the BitTorrent programs people use, all on this machine.

Every program gets its own loopback address (127.a.b.2, 127.a.b.3, ...: Linux routes all of
127.0.0.0/8 to the loopback interface), its own port and its own folder, and is stopped by its
process id. Nothing here listens on or dials any address outside 127.0.0.0/8, except inside
network namespaces that a NetnsPair creates and removes itself.

What the Debian 12 programs need to stay on loopback and speak the plain handshake:

  (cd DIR && opentracker -i ADDR -p PORT -d DIR -w whitelist.txt -u nobody)
      Debian's build only serves the info hashes listed (40 hex digits a line) in its whitelist.
      As root it chroots to DIR and drops to "nobody" before reading the whitelist, so DIR must
      be readable by everyone; as another user the chroot fails and it stays in its working
      directory. A whitelist path relative to DIR, with DIR as the working directory, works
      both ways. It takes each peer's address from the announcing connection (&ip= is
      ignored) and binds no UDP port when only -p is given.

  transmission-daemon -f -g CONFIG --log-info    (settings.json written first, see
      TransmissionDaemon.settings): no DHT, LPD, PEX, uTP or port mapping; encryption 0
      (prefers the plain handshake); peer and RPC sockets bound to ADDR. Transmission 3.00 only
      accepts connections from peers in 127.0.0.0/8 and never dials them, so it can download
      from a loopback peer only when that peer dials it; NetnsPair gives both ends addresses it
      does dial.

  aria2c --no-conf=true --interface=ADDR --listen-port=PORT --enable-dht=false
      --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false
      --bt-require-crypto=false --bt-min-crypto-level=plain --disable-ipv6=true
      --stop-with-process=OUR_PID ...
      seeding: --check-integrity=true --bt-hash-check-seed=true --seed-ratio=0.0 (forever)
      leeching: --seed-time=0 (exits with 0 once the download is complete and verified)

  brindle --headless --root ROOT --set Torrent.InPort=PORT --set COption.1=ADDR
      --set COption.2=ADDR --set COption.3=1 --set Connection.DiscLIP=0 ...
      (COption.1 binds outgoing connections and tracker requests, COption.2/3 the listener;
      local peer addresses are kept so that loopback peers are used.)

Python 3 standard library only.
"""
import base64
import contextlib
import hashlib
import http.client
import importlib.util
import json
import os
import random
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

# CTest's SKIP_RETURN_CODE for a test whose programs are not installed.
SKIP_CODE = 77

# Program → Debian package, for the skip message.
PACKAGES = {
    "opentracker": "opentracker",
    "transmission-daemon": "transmission-daemon",
    "aria2c": "aria2",
    "ip": "iproute2",
}


class Skip(Exception):
    """The test cannot run here; the message says why and what to install."""


class Failure(Exception):
    """The test ran and found a fault."""


def log(message):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), message), flush=True)


def require_programs(*names):
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        packages = sorted({PACKAGES.get(n, n) for n in missing})
        raise Skip("needs %s; install with: apt-get install %s (scripts/setup.sh installs them)"
                   % (", ".join(missing), " ".join(packages)))


def require_executable(path):
    if not path or not os.access(path, os.X_OK):
        raise Skip("the brindle executable %r is not built" % path)


def _load_script(name):
    spec = importlib.util.spec_from_file_location(name, os.path.join(REPO, "scripts", name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


bdecode = _load_script("bencode").decode
_make_torrent = _load_script("make_torrent")


# ---------------------------------------------------------------------------------------------
# Waiting

def wait_until(what, predicate, timeout, interval=0.25, watch=()):
    """Polls predicate until it returns a true value, which is returned. Fails after timeout
    seconds, or at once when one of the watched processes has exited."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        for proc in watch:
            if not proc.running():
                raise Failure("%s exited with code %s while waiting for %s\n%s"
                              % (proc.name, proc.returncode(), what, proc.tail()))
        if time.monotonic() >= deadline:
            raise Failure("timed out after %ds waiting for %s" % (timeout, what))
        time.sleep(interval)


def can_connect(addr, port):
    try:
        with socket.create_connection((addr, port), timeout=1):
            return True
    except OSError:
        return False


# ---------------------------------------------------------------------------------------------
# Addresses and ports

def loopback_block():
    """A random 127.a.b.0/24 for one test run, so that tests running side by side do not share
    addresses. Hosts .2 and up are handed to the programs."""
    rng = random.SystemRandom()
    prefix = "127.%d.%d." % (rng.randint(1, 254), rng.randint(0, 255))
    return lambda host: prefix + str(host)


def free_port(addr):
    """A TCP port that is free on addr right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((addr, 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------------------------
# Payloads and torrents

# A multi-file layout: sizes that do not line up with pieces or blocks, a file smaller than a
# block, one that spans many pieces, nested folders and an empty file.
DEFAULT_LAYOUT = [
    ("README.txt", 1000),
    ("empty.dat", 0),
    ("data/a.bin", 100003),
    ("data/deep/b.bin", 1048576 + 77),
    ("data/deep/c.bin", 16383),
    ("z.bin", 2 * 1048576 + 12345),
]


def fill_file(path, size, seed):
    """Writes size deterministic pseudo-random bytes (different for every seed)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    chunk = 1 << 20
    with open(path, "wb") as f:
        for index in range((size + chunk - 1) // chunk):
            block = hashlib.shake_128(b"%s:%d" % (seed.encode(), index)).digest(chunk)
            f.write(block[:min(chunk, size - index * chunk)])


def make_payload(folder, name, layout=DEFAULT_LAYOUT):
    """Creates folder/name holding the layout's files; returns its path."""
    root = os.path.join(folder, name)
    for relative, size in layout:
        fill_file(os.path.join(root, *relative.split("/")), size, name + "/" + relative)
    return root


def make_torrent(payload, output, announce, piece_length=32768, announce_list=None, layout="v1"):
    """Writes the .torrent of a file or folder; returns its info hash (40 upper-case hex digits).
    layout "pad" aligns the files with padding files (see make_torrent.py)."""
    data, info_hash = _make_torrent.make_torrent(payload, piece_length, announce, announce_list=announce_list,
                                                 layout=layout)
    with open(output, "wb") as f:
        f.write(data)
    return info_hash


def tree_files(root):
    """Relative paths of the regular files below root (a file gives [""])."""
    if os.path.isfile(root):
        return [""]
    found = []
    for folder, _, files in os.walk(root):
        for name in files:
            found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def same_bytes(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            ca, cb = fa.read(1 << 20), fb.read(1 << 20)
            if ca != cb:
                return False
            if not ca:
                return True


def compare_trees(expected, actual, skip_empty=False):
    """Differences between two files or folders: missing, extra and differing files. With
    skip_empty, a missing empty file is no difference (transmission 3.00 never creates them)."""
    if not os.path.exists(actual):
        return ["%s does not exist" % actual]
    want, have = tree_files(expected), tree_files(actual)
    if skip_empty:
        want = [p for p in want if p in have or os.path.getsize(os.path.join(expected, p)) > 0]
    problems = ["missing: %s" % p for p in want if p not in have]
    problems += ["extra: %s" % p for p in have if p not in want]
    for p in want:
        if p in have and not same_bytes(os.path.join(expected, p) if p else expected,
                                        os.path.join(actual, p) if p else actual):
            problems.append("differs: %s" % (p or os.path.basename(actual)))
    return problems


def assert_same_tree(expected, actual, who, skip_empty=False):
    problems = compare_trees(expected, actual, skip_empty)
    if problems:
        raise Failure("%s's copy in %s is not the payload:\n  %s" % (who, actual, "\n  ".join(problems)))
    log("%s's copy in %s is byte for byte the payload" % (who, actual))


# ---------------------------------------------------------------------------------------------
# Processes

class Proc:
    """A program we started: output in NAME.out and NAME.err, stopped by its process id. It is
    reaped with wait4, so its CPU times are known once it has ended. Its peak resident memory is
    the largest VmHWM seen while it ran (every running() call looks): wait4's maximum cannot serve,
    since Linux carries this script's own peak into the child's through fork and exec."""

    def __init__(self, name, argv, folder, env=None, cwd=None):
        self.name = name
        self.argv = argv
        self.out_path = os.path.join(folder, name + ".out")
        self.err_path = os.path.join(folder, name + ".err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                          env=env, cwd=cwd)
        self.pid = self.popen.pid
        self.started = time.monotonic()
        self.ended = None
        self.rusage = None
        self.peak_rss_kib = 0
        log("started %s (pid %d): %s" % (name, self.pid, shlex.join(argv)))

    def _reap(self, block):
        if self.rusage is None:
            pid, status, usage = os.wait4(self.pid, 0 if block else os.WNOHANG)
            if pid == self.pid:
                self.ended = time.monotonic()
                self.rusage = usage
                self.popen.returncode = os.waitstatus_to_exitcode(status)
        return self.rusage is not None

    def running(self):
        if self._reap(False):
            return False
        self._sample_peak_rss()
        return True

    def _sample_peak_rss(self):
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        self.peak_rss_kib = max(self.peak_rss_kib, int(line.split()[1]))
        except OSError:  # ended in between
            pass

    def returncode(self):
        self.running()
        return self.popen.returncode

    def wait(self, timeout):
        """The exit code; fails when the program is still running after timeout seconds."""
        wait_until("%s to exit" % self.name, lambda: not self.running(), timeout, interval=0.1)
        return self.popen.returncode

    def stop(self, grace=15):
        """SIGTERM, then SIGKILL after grace seconds; returns the exit code."""
        if self.running():
            os.kill(self.pid, signal.SIGTERM)
            deadline = time.monotonic() + grace
            while self.running() and time.monotonic() < deadline:
                time.sleep(0.05)
            if self.running():
                log("%s (pid %d) ignored SIGTERM for %ds; killing it" % (self.name, self.pid, grace))
                os.kill(self.pid, signal.SIGKILL)
                self._reap(True)
        return self.popen.returncode

    def cpu_seconds(self):
        """User plus system CPU seconds so far (from /proc while running, else from wait4)."""
        if self.running():
            with open("/proc/%d/stat" % self.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return self.rusage.ru_utime + self.rusage.ru_stime

    def peak_rss_mib(self):
        """Peak resident memory in MiB as far as seen: a program that is polled (wait_until) while
        it runs is seen to within one poll interval of its end."""
        self.running()
        return self.peak_rss_kib / 1024

    def stderr_text(self):
        """Everything the program wrote to stderr so far."""
        try:
            with open(self.err_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def tail(self, lines=25):
        text = []
        for path in (self.out_path, self.err_path):
            try:
                with open(path, "rb") as f:
                    content = f.read().decode("utf-8", "replace").splitlines()[-lines:]
            except OSError:
                continue
            if content:
                text.append("--- %s (last %d lines) ---\n%s" % (path, len(content), "\n".join(content)))
        return "\n".join(text)


class Session:
    """One run: a work folder, the programs started in it and what must be undone at the end.

    Leaving the with-block stops every program (last started first) and runs the clean-ups, also
    when the block fails or SIGTERM/SIGINT arrives. The work folder is removed after a success
    and kept (and named) after a failure."""

    def __init__(self, label, keep=False, parent=None):
        self.folder = tempfile.mkdtemp(prefix="brindle-%s-" % label, dir=parent)
        self.keep = keep
        self.procs = []
        self.cleanups = []
        self._old_handlers = {}

    def __enter__(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            self._old_handlers[sig] = signal.signal(sig, self._on_signal)
        return self

    @staticmethod
    def _on_signal(signum, frame):
        raise Failure("interrupted by signal %d" % signum)

    def __exit__(self, kind, value, tb):
        self.close()
        for sig, handler in self._old_handlers.items():
            signal.signal(sig, handler)
        if kind is None and not self.keep:
            shutil.rmtree(self.folder, ignore_errors=True)
        else:
            log("work folder kept: %s" % self.folder)
        return False

    def close(self):
        while self.procs:
            proc = self.procs.pop()
            try:
                proc.stop()
            except Exception as e:  # keep stopping the others
                log("stopping %s failed: %s" % (proc.name, e))
        while self.cleanups:
            try:
                self.cleanups.pop()()
            except Exception as e:
                log("clean-up failed: %s" % e)

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def mkdir(self, *parts, mode=0o700):
        path = self.path(*parts)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        return path

    def start(self, name, argv, **kwargs):
        proc = Proc(name, argv, self.folder, **kwargs)
        self.procs.append(proc)
        return proc

    def stop(self, proc):
        code = proc.stop()
        if proc in self.procs:
            self.procs.remove(proc)
        return code


def run_case(label, brindle, body, keep=False, programs=()):
    """Runs body(session) in a fresh Session once the programs and the brindle executable are
    there, and returns the test's exit status: 0 passed, 1 failed, SKIP_CODE skipped (each said
    on the output)."""
    try:
        require_programs(*programs)
        require_executable(brindle)
        with Session(label, keep=keep) as session:
            body(session)
    except Skip as e:
        print("SKIPPED: %s" % e, flush=True)
        return SKIP_CODE
    except Failure as e:
        print("FAILED: %s" % e, flush=True)
        return 1
    log("passed")
    return 0


# ---------------------------------------------------------------------------------------------
# opentracker

class Opentracker:
    def __init__(self, session, addr, port, info_hashes, netns_prefix=(), udp_port=None):
        """udp_port: also answer UDP announces on that port of addr."""
        self.addr, self.port, self.udp_port = addr, port, udp_port
        # Run as root, opentracker chroots to its folder and drops to "nobody" before it reads
        # the whitelist, so the folder and the file must be readable by everyone.
        folder = session.mkdir("opentracker", mode=0o755)
        whitelist = os.path.join(folder, "whitelist.txt")
        with open(whitelist, "w") as f:
            f.write("".join(h.lower() + "\n" for h in info_hashes))
        os.chmod(whitelist, 0o644)
        self.proc = session.start("opentracker", list(netns_prefix) + [
            "opentracker", "-i", addr, "-p", str(port)] + (["-P", str(udp_port)] if udp_port else []) + [
            "-d", folder, "-w", "whitelist.txt", "-u", "nobody"], cwd=folder)
        wait_until("opentracker to listen on %s:%d" % (addr, port), lambda: can_connect(addr, port), 10,
                   watch=[self.proc])

    @property
    def announce_url(self):
        return "http://%s:%d/announce" % (self.addr, self.port)

    @property
    def udp_url(self):
        return "udp://%s:%d/announce" % (self.addr, self.udp_port)

    def scrape(self, info_hash):
        """(complete, incomplete) for the torrent, as the tracker counts them."""
        raw = bytes.fromhex(info_hash)
        conn = http.client.HTTPConnection(self.addr, self.port, timeout=5)
        try:
            conn.request("GET", "/scrape?info_hash=" + urllib.parse.quote_from_bytes(raw))
            body = conn.getresponse().read()
        finally:
            conn.close()
        files = bdecode(body).get(b"files", {})
        entry = files.get(raw, {})
        return entry.get(b"complete", 0), entry.get(b"incomplete", 0)

    def wait_for_seeds(self, info_hash, count=1, timeout=60, watch=()):
        """Waits until count seeds of the torrent have announced themselves."""
        def seeded():
            try:
                return self.scrape(info_hash)[0] >= count
            except (OSError, ValueError, http.client.HTTPException):
                return False
        wait_until("%d seed(s) of %s at the tracker" % (count, info_hash), seeded, timeout,
                   interval=0.5, watch=[self.proc] + list(watch))


# ---------------------------------------------------------------------------------------------
# transmission-daemon

class TransmissionDaemon:
    """transmission-daemon in the foreground, driven through its RPC interface."""

    @staticmethod
    def settings(addr, peer_port, rpc_port, download_dir):
        return {
            "bind-address-ipv4": addr,
            "bind-address-ipv6": "::1",
            "peer-port": peer_port,
            "peer-port-random-on-start": False,
            "port-forwarding-enabled": False,
            "dht-enabled": False,
            "lpd-enabled": False,
            "pex-enabled": False,
            "utp-enabled": False,
            "encryption": 0,
            "blocklist-enabled": False,
            "rpc-enabled": True,
            "rpc-bind-address": addr,
            "rpc-port": rpc_port,
            "rpc-authentication-required": False,
            "rpc-whitelist-enabled": False,
            "rpc-host-whitelist-enabled": False,
            "download-dir": download_dir,
            "incomplete-dir-enabled": False,
            "watch-dir-enabled": False,
            "rename-partial-files": False,
            "start-added-torrents": True,
            "trash-original-torrent-files": False,
            "ratio-limit-enabled": False,
            "idle-seeding-limit-enabled": False,
            "speed-limit-down-enabled": False,
            "speed-limit-up-enabled": False,
            "alt-speed-enabled": False,
            "alt-speed-time-enabled": False,
            "download-queue-enabled": False,
            "seed-queue-enabled": False,
            "queue-stalled-enabled": False,
            "message-level": 2,
        }

    def __init__(self, session, name, addr, peer_port, rpc_port, download_dir, netns_prefix=()):
        self.name, self.addr, self.rpc_port = name, addr, rpc_port
        self.download_dir = download_dir
        config = session.mkdir(name + "-config")
        with open(os.path.join(config, "settings.json"), "w") as f:
            json.dump(self.settings(addr, peer_port, rpc_port, download_dir), f, indent=1)
        self.proc = session.start(name, list(netns_prefix) + [
            "transmission-daemon", "--foreground", "--config-dir", config, "--log-info"])
        self._session_id = ""
        wait_until("%s's RPC on %s:%d" % (name, addr, rpc_port), self._answers, 20, watch=[self.proc])

    def _answers(self):
        try:
            self.call("session-get")
            return True
        except (OSError, http.client.HTTPException, Failure):
            return False

    def call(self, method, **arguments):
        for _ in range(2):  # the first call learns the session id from the 409 answer
            conn = http.client.HTTPConnection(self.addr, self.rpc_port, timeout=10)
            try:
                conn.request("POST", "/transmission/rpc", json.dumps({"method": method, "arguments": arguments}),
                             {"X-Transmission-Session-Id": self._session_id, "Content-Type": "application/json"})
                response = conn.getresponse()
                body = response.read()
            finally:
                conn.close()
            if response.status == 409:
                self._session_id = response.getheader("X-Transmission-Session-Id", "")
                continue
            if response.status != 200:
                raise Failure("%s RPC %s: HTTP %d" % (self.name, method, response.status))
            answer = json.loads(body)
            if answer.get("result") != "success":
                raise Failure("%s RPC %s: %s" % (self.name, method, answer.get("result")))
            return answer.get("arguments", {})
        raise Failure("%s RPC %s: no session id" % (self.name, method))

    def add(self, torrent_path, download_dir=None):
        """Adds a torrent (data in download_dir, default the daemon's); returns its id."""
        with open(torrent_path, "rb") as f:
            metainfo = base64.b64encode(f.read()).decode()
        answer = self.call("torrent-add", metainfo=metainfo, **{"download-dir": download_dir or self.download_dir})
        added = answer.get("torrent-added") or answer.get("torrent-duplicate")
        return added["id"]

    FIELDS = ["id", "name", "status", "percentDone", "leftUntilDone", "error", "errorString",
              "peersConnected", "rateDownload", "rateUpload", "haveValid", "sizeWhenDone"]

    def torrent(self, torrent_id):
        found = self.call("torrent-get", ids=[torrent_id], fields=self.FIELDS)["torrents"]
        if not found:
            raise Failure("%s lost torrent %s" % (self.name, torrent_id))
        return found[0]

    def _state(self, torrent_id):
        t = self.torrent(torrent_id)
        if t["error"] and t["error"] != 2:  # 2 = tracker warning, which a retry may clear
            raise Failure("%s: torrent error %d: %s" % (self.name, t["error"], t["errorString"]))
        return t

    def wait_complete(self, torrent_id, timeout, watch=(), interval=0.5):
        """Waits until every piece is checked; a benchmark polls more often (each poll is an RPC
        call that costs the daemon some CPU)."""
        last = [0.0]

        def complete():
            t = self._state(torrent_id)
            if time.monotonic() - last[0] >= 5:
                last[0] = time.monotonic()
                log("%s: %.1f%% done, %d peers, %d B/s down" % (self.name, 100 * t["percentDone"],
                                                                 t["peersConnected"], t["rateDownload"]))
            return t["leftUntilDone"] == 0 and t["percentDone"] == 1 and t["status"] not in (1, 2)
        wait_until("%s to complete the download" % self.name, complete, timeout, interval=interval,
                   watch=[self.proc] + list(watch))

    def wait_seeding(self, torrent_id, timeout):
        """Waits until the local data is checked and served (status 6, seeding)."""
        def seeding():
            t = self._state(torrent_id)
            return t["status"] == 6 and t["leftUntilDone"] == 0
        wait_until("%s to check its data and seed" % self.name, seeding, timeout, interval=0.5, watch=[self.proc])


# ---------------------------------------------------------------------------------------------
# aria2

def aria2_argv(addr, port, folder, torrent, seed, log_path, extra=(), log_level="info"):
    argv = [
        "aria2c", "--no-conf=true",
        "--dir=" + folder,
        "--interface=" + addr, "--listen-port=%d" % port,
        "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
        "--enable-peer-exchange=false",
        "--bt-require-crypto=false", "--bt-min-crypto-level=plain",
        "--disable-ipv6=true",
        # aria2 ends by itself when this harness dies without stopping it.
        "--stop-with-process=%d" % os.getpid(),
        "--auto-file-renaming=false", "--allow-overwrite=false",
        "--summary-interval=5", "--console-log-level=notice",
        "--log=" + log_path, "--log-level=" + log_level,
    ]
    if seed:
        argv += ["--check-integrity=true", "--bt-hash-check-seed=true", "--seed-ratio=0.0"]
    else:
        argv += ["--seed-time=0"]
    return argv + list(extra) + [torrent]


class Aria2:
    def __init__(self, session, name, addr, port, torrent, folder, seed, netns_prefix=(), extra=(), log_level="info"):
        self.name, self.addr, self.port, self.folder = name, addr, port, folder
        argv = aria2_argv(addr, port, folder, torrent, seed, session.path(name + ".log"), extra, log_level)
        self.proc = session.start(name, list(netns_prefix) + argv)

    def wait_done(self, timeout, watch=()):
        """Waits for a leeching aria2 to finish; it exits with 0 once every piece is verified."""
        wait_until("%s to finish" % self.name, lambda: not self.proc.running(), timeout, interval=0.05, watch=watch)
        if self.proc.returncode() != 0:
            raise Failure("%s exited with code %d\n%s" % (self.name, self.proc.returncode(), self.proc.tail()))


# ---------------------------------------------------------------------------------------------
# Brindle

class Brindle:
    """brindle --headless in its own device root, on its own address and port."""

    def __init__(self, session, exe, name, addr, port, torrents=(), seed=None, exit_when_done=False,
                 settings=(), netns_prefix=(), root=None):
        self.name, self.addr, self.port = name, addr, port
        self.root = root or session.mkdir(name + "-root")  # an earlier run's root: its state again
        argv = [exe, "--headless", "--root", self.root]
        # The DHT stays off unless the test gives its own (loopback) DHT settings: its default
        # bootstrap names public hosts.
        dht = [] if any(s.startswith("DHT.") for s in settings) else ["DHT.Enable=0"]
        for setting in ["Torrent.InPort=%d" % port, "COption.1=" + addr, "COption.2=" + addr, "COption.3=1",
                        "Connection.DiscLIP=0"] + dht + list(settings):
            argv += ["--set", setting]
        if exit_when_done:
            argv.append("--exit-when-done")
        if seed:
            argv += ["--seed", seed]
        argv += list(torrents)
        self.proc = session.start(name, list(netns_prefix) + argv)

    def download_path(self, name):
        return os.path.join(self.root, "Downloads", name)

    def wait_done(self, timeout, watch=()):
        """Waits for a brindle started with --exit-when-done to end after completing."""
        wait_until("%s to complete and exit" % self.name, lambda: not self.proc.running(), timeout,
                   interval=0.05, watch=watch)
        if self.proc.returncode() != 0:
            raise Failure("%s exited with code %d\n%s" % (self.name, self.proc.returncode(), self.proc.tail()))


# ---------------------------------------------------------------------------------------------
# Network namespaces

NETNS_PREFIX = "brindle-"
NETNS_NAME = re.compile(r"^brindle-(\d+)-\d+[ab]$")


def _ip(*args, check=True):
    result = subprocess.run(["ip"] + list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise Failure("ip %s: %s" % (" ".join(args), result.stderr.strip()))
    return result.stdout


def _netns_names():
    return [line.split()[0] for line in _ip("netns", "list", check=False).splitlines() if line.strip()]


def _remove_netns(name):
    """Kills what still runs in one of our namespaces (by pid) and deletes it."""
    for pid in _ip("netns", "pids", name, check=False).split():
        with contextlib.suppress(ProcessLookupError, ValueError):
            os.kill(int(pid), signal.SIGKILL)
    deadline = time.monotonic() + 5
    while _ip("netns", "pids", name, check=False).split() and time.monotonic() < deadline:
        time.sleep(0.1)
    _ip("netns", "delete", name, check=False)


def remove_stale_netns():
    """Removes namespaces that an earlier run made and could not remove (it was killed): their
    names carry the process id of the run that made them."""
    for name in _netns_names():
        match = NETNS_NAME.match(name)
        if match and not os.path.exists("/proc/" + match.group(1)):
            log("removing namespace %s left by an earlier run" % name)
            _remove_netns(name)


def require_netns():
    require_programs("ip")
    if os.geteuid() != 0:
        raise Skip("needs root to create network namespaces (ip netns)")


class NetnsPair:
    """Two network namespaces joined by a veth pair: a at 198.18.x.1, b at 198.18.x.2 (the range
    set aside for tests of network devices, with a /24 that only exists inside the pair). Each
    namespace also has its own loopback interface up. Nothing reaches the host's own network.
    Removed by remove(), which also kills whatever still runs inside."""

    _count = 0

    def __init__(self):
        require_netns()
        remove_stale_netns()
        NetnsPair._count += 1
        tag = "%d-%d" % (os.getpid(), NetnsPair._count)
        self.a, self.b = NETNS_PREFIX + tag + "a", NETNS_PREFIX + tag + "b"
        subnet = "198.18.%d." % random.SystemRandom().randint(0, 255)
        self.addr_a, self.addr_b = subnet + "1", subnet + "2"
        veth_a, veth_b = "veth-a", "veth-b"  # made inside the fresh namespaces: no name clash
        try:
            _ip("netns", "add", self.a)
            _ip("netns", "add", self.b)
            _ip("link", "add", veth_a, "netns", self.a, "type", "veth", "peer", "name", veth_b, "netns", self.b)
            for ns, veth, addr in ((self.a, veth_a, self.addr_a), (self.b, veth_b, self.addr_b)):
                _ip("-n", ns, "addr", "add", addr + "/24", "dev", veth)
                _ip("-n", ns, "link", "set", veth, "up")
                _ip("-n", ns, "link", "set", "lo", "up")
        except Failure as e:
            with contextlib.suppress(Failure):
                self.remove()
            raise Skip("cannot set up network namespaces here: %s" % e)
        log("namespaces %s (%s) and %s (%s) joined by a veth pair" % (self.a, self.addr_a, self.b, self.addr_b))

    @staticmethod
    def prefix(ns):
        """argv prefix that runs a program inside namespace ns (ip execs it: same pid)."""
        return ["ip", "netns", "exec", ns]

    def run(self, ns, argv, timeout):
        """Runs argv inside namespace ns and returns its exit code. Past the time-out, or when
        this process is interrupted, it gets SIGTERM (so that it stops what it started), then
        SIGKILL 30 s later."""
        proc = subprocess.Popen(self.prefix(ns) + list(argv), stdin=subprocess.DEVNULL)
        try:
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("timed out after %ds inside namespace %s" % (timeout, ns))
        finally:
            if proc.poll() is None:
                log("stopping the run inside %s (pid %d)" % (ns, proc.pid))
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()

    def remove(self):
        for ns in (self.a, self.b):
            if ns in _netns_names():
                _remove_netns(ns)
        left = [ns for ns in (self.a, self.b) if ns in _netns_names()]
        if left:
            raise Failure("could not remove namespaces %s" % ", ".join(left))
        log("namespaces %s and %s removed" % (self.a, self.b))
