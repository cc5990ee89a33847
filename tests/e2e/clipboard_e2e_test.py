#!/usr/bin/env python3
"""End-to-end tests of clipboard sharing between two hosts with real X11 clipboards.

Builds on the multi-host harness (network namespaces on a bridge, tarvex-peer per host); each
host also gets its own Xvfb, started inside its namespace, so every peer reads and writes a
real X11 clipboard. Needs root, iproute2 and Xvfb.

Usage: clipboard_e2e_test.py --peer /path/to/tarvex-peer [unittest arguments]
"""

import base64
import hashlib
import os
import shutil
import struct
import sys
import time
import unittest
import zlib

import multi_host_test as harness

SYNC_LIMIT = 15
QUIET_WINDOW = 3


def png_image(width, height, seed):
    """A small RGB PNG with varied pixels, made without any imaging library."""
    rows = []
    value = seed
    for _ in range(height):
        row = bytearray([0])
        for _ in range(width * 3):
            value = (value * 1103515245 + 12345) & 0x7fffffff
            row.append(value >> 16 & 0xff)
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))


skip_reason = harness.skip_reason
if skip_reason is None and shutil.which("Xvfb") is None:
    skip_reason = "needs Xvfb"


@unittest.skipIf(skip_reason is not None, "clipboard test skipped: %s" % skip_reason)
class ClipboardSharingTest(harness.PeerHelpers, unittest.TestCase):
    HOSTS = 2

    def setUp(self):
        harness.make_hosts(self)
        self.peers = []
        for index, namespace in enumerate(self.network.hosts):
            display = self.start_display(namespace, index)
            peer = harness.Peer(namespace, os.path.join(self.tmp, "host%d" % index),
                                harness.HOST_NAMES[index],
                                {"DISPLAY": display, "QT_QPA_PLATFORM": "xcb"})
            self.addCleanup(peer.kill)
            ready = peer.start()
            self.assertEqual(ready.get("clipboard"), "system", peer.report("not on the X11 clipboard"))
            peer.command({"cmd": "rename", "name": harness.HOST_NAMES[index]})
            self.peers.append(peer)
        self.pair_a_with_b()

    def start_display(self, namespace, index):
        """An Xvfb of the host's own, in its namespace; returns its display name."""
        xvfb = harness.Daemon("Xvfb of host %d" % index,
                              ["ip", "netns", "exec", namespace, shutil.which("Xvfb"),
                               "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"])
        self.addCleanup(xvfb.stop)
        deadline = time.monotonic() + harness.DAEMON_START_LIMIT
        while time.monotonic() < deadline:
            with xvfb._cond:
                numbers = [line.strip() for line in xvfb.output if line.strip().isdigit()]
            if numbers:
                return ":" + numbers[0]
            time.sleep(0.1)
        raise AssertionError(xvfb.report("printed no display number"))

    # --- helpers ---

    def clipboard(self, peer):
        return peer.request({"cmd": "clip_read"}, "clipboard")

    def history(self, peer):
        return peer.request({"cmd": "history"}, "history")["items"]

    def wait_clipboard(self, peer, key, value, what):
        return peer.poll(lambda: self.clipboard(peer), lambda c: c.get(key) == value,
                         SYNC_LIMIT, what, interval=0.1)

    def wait_history(self, peer, size):
        return peer.poll(lambda: self.history(peer), lambda items: len(items) >= size,
                         SYNC_LIMIT, "%d history items" % size, interval=0.2)

    # --- tests ---

    def test_text_and_image_reach_the_other_host_and_nothing_travels_back(self):
        a, b = self.peers
        a.command({"cmd": "clip_set_text", "text": "Hello from A ✓\n"})
        self.wait_clipboard(b, "text", "Hello from A ✓\n", "A's text on B's clipboard")
        newest = self.wait_history(b, 1)[0]
        self.assertEqual((newest["contentType"], newest["content"], newest["sourceDevice"]),
                         ("text", "Hello from A ✓\n", "Host A"), b.report("B's history"))
        newest = self.wait_history(a, 1)[0]
        self.assertEqual((newest["content"], newest["sourceDevice"]),
                         ("Hello from A ✓\n", None), a.report("A's history"))

        image = png_image(64, 48, 7)
        digest = hashlib.sha256(image).hexdigest()
        a.command({"cmd": "clip_set_image", "png": base64.b64encode(image).decode()})
        self.wait_clipboard(b, "imageSha256", digest, "A's image on B's clipboard")
        newest = self.wait_history(b, 2)[0]
        self.assertEqual((newest["contentType"], newest["imageSha256"], newest["mimeType"],
                          newest["sourceDevice"]), ("image", digest, "image/png", "Host A"),
                         b.report("B's history"))
        newest = self.wait_history(a, 2)[0]
        self.assertEqual((newest["contentType"], newest["imageSha256"], newest["sourceDevice"]),
                         ("image", digest, None), a.report("A's history"))

        time.sleep(QUIET_WINDOW)  # several polls on both sides
        self.assertEqual(len(self.history(a)), 2, a.report("a value came back to A"))
        self.assertEqual(len(self.history(b)), 2, b.report("B recorded a value twice"))

    def test_auto_sync_off_records_only_and_background_values_come_back_on_resume(self):
        a, b = self.peers
        b.command({"cmd": "auto_sync", "on": False})
        a.command({"cmd": "clip_set_text", "text": "recorded only"})
        newest = self.wait_history(b, 1)[0]
        self.assertEqual((newest["content"], newest["sourceDevice"]), ("recorded only", "Host A"),
                         b.report("B's history with auto sync off"))
        self.assertNotEqual(self.clipboard(b).get("text"), "recorded only",
                            b.report("written with auto sync off"))

        b.command({"cmd": "auto_sync", "on": True})
        b.command({"cmd": "lifecycle", "state": "paused"})
        a.command({"cmd": "clip_set_text", "text": "held for B"})
        self.wait_clipboard(b, "text", "held for B", "the value written in the background")
        # The user copies something else in another application meanwhile.
        b.command({"cmd": "clip_set_text", "text": "copied meanwhile"})
        self.wait_clipboard(b, "text", "copied meanwhile", "B's own copy")
        resumed = time.monotonic()
        b.command({"cmd": "lifecycle", "state": "resumed"})
        self.wait_clipboard(b, "text", "held for B", "the held value after resuming")
        # It is written once more 800 ms later, over whatever took the clipboard in between;
        # only observable when this host answered quickly enough to copy before that.
        if time.monotonic() - resumed < 0.6:
            b.command({"cmd": "clip_set_text", "text": "taken back"})
            self.wait_clipboard(b, "text", "held for B", "the second write after resuming")


def main():
    return harness.main()


if __name__ == "__main__":
    sys.exit(main())
