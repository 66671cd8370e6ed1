"""Peers and a tracker written in the test: a seed that serves a payload from memory, the hostile
peers that try to hurt a leecher, and a tracker that hands out a fixed list of them.

Every peer listens on its own loopback address (Brindle opens one connection per address), runs
its connections on daemon threads and stops when told or when its deadline passes.
"""
import contextlib
import http.server
import os
import random
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import bencode  # noqa: E402

PROTOCOL = b"\x13BitTorrent protocol"
CHOKE, UNCHOKE, INTERESTED, NOT_INTERESTED, HAVE, BITFIELD, REQUEST, PIECE, CANCEL = range(9)
EXTENDED = 20


def message(kind, payload=b""):
    return struct.pack(">IB", 1 + len(payload), kind) + payload


class Peer:
    """A listening peer; behave(conn) runs once per accepted connection after the handshake."""

    reserved = bytes(8)  # the reserved bytes of our handshake

    def __init__(self, addr, info_hash, pieces, lifetime=300):
        self.addr = addr
        self.info_hash = info_hash
        self.pieces = pieces
        self.peer_id = b"-PY0001-" + os.urandom(12)
        self.stopping = threading.Event()
        self.deadline = time.monotonic() + lifetime
        self.lock = threading.Lock()
        self.connections = 0
        self.sent = 0          # payload bytes sent in piece messages (or junk bytes)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((addr, 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def alive(self):
        return not self.stopping.is_set() and time.monotonic() < self.deadline

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()

    def count(self, sent):
        with self.lock:
            self.sent += sent

    def _accept(self):
        while self.alive():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(0.5)
        try:
            hello = self._read(conn, 68)
            if hello[:20] != PROTOCOL or hello[28:48] != self.info_hash:
                return
            conn.sendall(PROTOCOL + self.reserved + self.info_hash + self.peer_id)
            self.behave(conn)
        except (OSError, ConnectionError):
            pass
        finally:
            conn.close()

    def _read(self, conn, count):
        data = bytearray()
        while len(data) < count:
            if not self.alive():
                raise ConnectionError("stopped")
            try:
                chunk = conn.recv(count - len(data))
            except socket.timeout:
                continue
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return bytes(data)

    def read_message(self, conn):
        length = struct.unpack(">I", self._read(conn, 4))[0]
        if length == 0:
            return None, b""
        if length > 1 << 20:
            raise ConnectionError("frame of %d bytes from the leecher" % length)
        body = self._read(conn, length)
        return body[0], body[1:]

    def bitfield(self):
        bits = bytearray((self.pieces + 7) // 8)
        for i in range(self.pieces):
            bits[i // 8] |= 0x80 >> (i % 8)
        return message(BITFIELD, bytes(bits))

    def behave(self, conn):
        raise NotImplementedError


class SeedPeer(Peer):
    """Serves the payload honestly (or, when corrupt, with every block's bytes inverted)."""

    def __init__(self, addr, info_hash, content, piece_length, corrupt=False, lifetime=300):
        super().__init__(addr, info_hash, (len(content) + piece_length - 1) // piece_length, lifetime)
        self.content, self.piece_length, self.corrupt = content, piece_length, corrupt

    def behave(self, conn):
        conn.sendall(self.bitfield())
        while self.alive():
            kind, payload = self.read_message(conn)
            if not self.handle(conn, kind, payload):
                return

    def handle(self, conn, kind, payload):
        """Answers one message; False ends the connection."""
        if kind == INTERESTED:
            conn.sendall(message(UNCHOKE))
        elif kind == REQUEST and len(payload) == 12:
            index, begin, length = struct.unpack(">III", payload)
            start = index * self.piece_length + begin
            if length > 1 << 17 or start + length > len(self.content):
                return False
            block = self.content[start:start + length]
            if self.corrupt:
                block = bytes(b ^ 0xFF for b in block)
            conn.sendall(message(PIECE, struct.pack(">II", index, begin) + block))
            self.count(length)
        return True


class MetadataSeedPeer(SeedPeer):
    """A seed that also serves the torrent's metadata (the info dictionary's bytes) through the
    extension protocol. With hang_up, its first connection ends as soon as the last metadata piece
    has been sent: the peer shuts its side, reads what is still coming for a moment and closes."""

    reserved = bytes([0, 0, 0, 0, 0, 0x10, 0, 0])
    OUR_METADATA_ID = 3
    METADATA_PIECE = 16384

    def __init__(self, addr, info_hash, content, piece_length, info, hang_up=False, lifetime=300):
        super().__init__(addr, info_hash, content, piece_length, lifetime=lifetime)
        self.info, self.hang_up = info, hang_up
        self.hung_up = 0
        self.metadata_sent = 0

    def behave(self, conn):
        with self.lock:
            first = self.connections == 1
        handshake = {"m": {"ut_metadata": self.OUR_METADATA_ID}, "metadata_size": len(self.info)}
        conn.sendall(message(EXTENDED, b"\0" + bencode.encode(handshake)) + self.bitfield())
        their_id = 0
        pieces = (len(self.info) + self.METADATA_PIECE - 1) // self.METADATA_PIECE
        served = set()
        while self.alive():
            kind, payload = self.read_message(conn)
            if kind == EXTENDED and payload[:1] == b"\0":
                their_id = bencode.decode(payload[1:]).get(b"m", {}).get(b"ut_metadata", 0)
            elif kind == EXTENDED and payload[:1] == bytes([self.OUR_METADATA_ID]) and their_id:
                asked = bencode.decode(payload[1:])
                piece = asked.get(b"piece", -1)
                if asked.get(b"msg_type") != 0 or not 0 <= piece < pieces:
                    continue
                answer = {"msg_type": 1, "piece": piece, "total_size": len(self.info)}
                chunk = self.info[piece * self.METADATA_PIECE:(piece + 1) * self.METADATA_PIECE]
                conn.sendall(message(EXTENDED, bytes([their_id]) + bencode.encode(answer) + chunk))
                with self.lock:
                    self.metadata_sent += 1
                served.add(piece)
                if self.hang_up and first and len(served) == pieces:
                    self._hang_up(conn)
                    return
            elif not self.handle(conn, kind, payload):
                return

    def _hang_up(self, conn):
        # A shutdown, not a bare close: a close with unread bytes would reset the connection and
        # could take the metadata just sent with it.
        conn.shutdown(socket.SHUT_WR)
        deadline = time.monotonic() + 1
        with contextlib.suppress(OSError):
            while time.monotonic() < deadline and conn.recv(65536):
                pass
        with self.lock:
            self.hung_up += 1


class BigFramePeer(Peer):
    """Announces a frame of 4 GiB after the handshake and streams junk into it."""

    JUNK_LIMIT = 64 << 20

    def behave(self, conn):
        conn.sendall(struct.pack(">I", 0xFFFFFFFF) + bytes([PIECE]))
        junk = os.urandom(65536)
        while self.alive() and self.sent < self.JUNK_LIMIT:
            conn.sendall(junk)
            self.count(len(junk))


class SilentPeer(Peer):
    """Sends its bitfield (it has everything), then never another byte; reads what comes."""

    def behave(self, conn):
        conn.sendall(self.bitfield())
        while self.alive():
            self.read_message(conn)


class FloodPeer(Peer):
    """Says it has everything and is interested, then floods requests without waiting."""

    REQUEST_LIMIT = 1_000_000   # 17 MB of requests, each for a 16 KiB block

    def behave(self, conn):
        conn.sendall(self.bitfield() + message(INTERESTED))
        rng = random.Random(7)
        batch = 1000
        sent = 0
        while self.alive() and sent < self.REQUEST_LIMIT:
            conn.sendall(b"".join(message(REQUEST, struct.pack(">III", rng.randrange(self.pieces), 0, 16384))
                                  for _ in range(batch)))
            sent += batch
            self.count(batch)


class StaticTracker:
    """An HTTP tracker that answers every announce with the same peers (minus the asker)."""

    def __init__(self, addr, peers, interval=5):
        self.peers = list(peers)      # (addr, port)
        self.announces = 0
        tracker = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                tracker.announces += 1
                asker = self.client_address[0]
                compact = b"".join(socket.inet_aton(a) + struct.pack(">H", p)
                                   for a, p in tracker.peers if a != asker)
                body = b"d8:intervali%de5:peers%d:%se" % (interval, len(compact), compact)
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((addr, 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://%s:%d/announce" % (addr, self.server.server_address[1])
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)

