#!/usr/bin/env python3
"""The parts of the interop harness that a wrong test result would hide: the byte-for-byte
comparison, the tracker answer decoder and the stopping of programs that will not stop."""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "interop"))
import harness  # noqa: E402


def read(path):
    with open(path) as f:
        return f.read()


class CompareTreesTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="brindle-harness-test-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.expected = harness.make_payload(os.path.join(self.folder, "a"), "p")

    def copy(self):
        actual = os.path.join(self.folder, "b", "p")
        shutil.copytree(self.expected, actual)
        return actual

    def test_cases(self):
        def flip_last_byte(path):
            with open(path, "r+b") as f:
                f.seek(-1, os.SEEK_END)
                last = f.read(1)
                f.seek(-1, os.SEEK_END)
                f.write(bytes([last[0] ^ 1]))

        def append_byte(path):
            with open(path, "ab") as f:
                f.write(b"x")

        cases = [
            # (what is done to the copy, skip_empty, expected differences)
            ("nothing", lambda a: None, False, []),
            ("last byte of a large file flipped", lambda a: flip_last_byte(os.path.join(a, "z.bin")), False,
             ["differs: z.bin"]),
            ("one byte more", lambda a: append_byte(os.path.join(a, "data", "deep", "c.bin")), False,
             ["differs: data/deep/c.bin"]),
            ("file missing", lambda a: os.remove(os.path.join(a, "data", "a.bin")), False, ["missing: data/a.bin"]),
            ("extra file", lambda a: open(os.path.join(a, "data", "x.part"), "wb").close(), False,
             ["extra: data/x.part"]),
            ("empty file missing", lambda a: os.remove(os.path.join(a, "empty.dat")), False, ["missing: empty.dat"]),
            ("empty file missing, allowed", lambda a: os.remove(os.path.join(a, "empty.dat")), True, []),
            ("file emptied, allowed only when missing", lambda a: open(os.path.join(a, "README.txt"), "wb").close(),
             True, ["differs: README.txt"]),
        ]
        for what, change, skip_empty, want in cases:
            with self.subTest(what):
                actual = self.copy()
                change(actual)
                self.assertEqual(harness.compare_trees(self.expected, actual, skip_empty), want)
                shutil.rmtree(os.path.join(self.folder, "b"), ignore_errors=True)

    def test_missing_copy(self):
        actual = os.path.join(self.folder, "nowhere")
        self.assertEqual(harness.compare_trees(self.expected, actual), ["%s does not exist" % actual])

    def test_single_files(self):
        one = os.path.join(self.expected, "z.bin")
        other = os.path.join(self.folder, "z.bin")
        shutil.copyfile(one, other)
        self.assertEqual(harness.compare_trees(one, other), [])
        with open(other, "r+b") as f:
            f.seek(1048576)
            f.write(b"\0")
        self.assertEqual(harness.compare_trees(one, other), ["differs: z.bin"])

    def test_payload_files_differ_from_each_other(self):
        # Files of equal content would let a download that mixes them up pass.
        with open(os.path.join(self.expected, "data", "deep", "c.bin"), "rb") as f:
            a = f.read()
        with open(os.path.join(self.expected, "z.bin"), "rb") as f:
            b = f.read(len(a))
        self.assertNotEqual(a, b)


class BdecodeTest(unittest.TestCase):
    def test_scrape_answer(self):
        body = b"d5:filesd20:" + b"\x01" * 20 + b"d8:completei2e10:downloadedi0e10:incompletei1eeee"
        self.assertEqual(harness.bdecode(body),
                         {b"files": {b"\x01" * 20: {b"complete": 2, b"downloaded": 0, b"incomplete": 1}}})

    def test_bad_input(self):
        for body in [b"", b"d", b"5:abc", b"i1", b"l", b"d1:ai1e", b"x", b"i1ei2e"]:
            with self.subTest(body=body):
                with self.assertRaises(ValueError):
                    harness.bdecode(body)


class ProcTest(unittest.TestCase):
    def test_stop_kills_a_program_that_ignores_sigterm(self):
        folder = tempfile.mkdtemp(prefix="brindle-harness-test-")
        self.addCleanup(shutil.rmtree, folder)
        stubborn = "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); print('ready', flush=True); " \
                   "time.sleep(60)"
        proc = harness.Proc("stubborn", [sys.executable, "-c", stubborn], folder)
        harness.wait_until("the program to start", lambda: "ready" in read(proc.out_path), 10)
        began = time.monotonic()
        proc.stop(grace=1)
        self.assertLess(time.monotonic() - began, 10)
        self.assertFalse(proc.running())
        self.assertFalse(os.path.exists("/proc/%d" % proc.pid))  # killed and reaped
        self.assertIsNotNone(proc.rusage)

    def test_wait_fails_fast_when_a_watched_program_exits(self):
        folder = tempfile.mkdtemp(prefix="brindle-harness-test-")
        self.addCleanup(shutil.rmtree, folder)
        proc = harness.Proc("quitter", ["sh", "-c", "echo bye >&2; exit 3"], folder)
        began = time.monotonic()
        with self.assertRaises(harness.Failure) as caught:
            harness.wait_until("something that never comes", lambda: False, 60, watch=[proc])
        self.assertLess(time.monotonic() - began, 10)
        self.assertIn("exited with code 3", str(caught.exception))
        self.assertIn("bye", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
