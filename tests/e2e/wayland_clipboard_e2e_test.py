#!/usr/bin/env python3
"""End-to-end test of the clipboard on a real Wayland compositor, seen without window focus.

A headless sway runs as an unprivileged user (sway refuses root) with a window of another
program focused. Host A's tarvex-peer uses the compositor's clipboard (it must choose the
data-control path); host B's keeps a clipboard in memory and stands for the phone. Copies made
in the background with wl-copy must reach B, B's texts must be what wl-paste reads, and copies
made after that must still be seen. Prints the delay from wl-copy to B and A's idle CPU.

Needs root, iproute2, sway, swaymsg, wl-copy and wl-paste; exits 77 (skipped) without them.

Usage: wayland_clipboard_e2e_test.py --peer PATH --focus-window PATH [unittest arguments]
"""

import argparse
import base64
import glob
import hashlib
import json
import os
import pwd
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

import clipboard_e2e_test as x11
import multi_host_test as harness

TEST_USER = "tarvex-wayland-test"
SYNC_LIMIT = 10
COPIES = 12
IDLE_SECONDS = 10
FOCUS_WINDOW = None
SWAY_TOOLS = ("sway", "swaymsg", "wl-copy", "wl-paste", "useradd", "userdel")

skip_reason = harness.skip_reason
if skip_reason is None:
    missing = [tool for tool in SWAY_TOOLS if shutil.which(tool) is None]
    if missing:
        skip_reason = "needs %s" % ", ".join(missing)


class HeadlessSway:
    """sway on the headless back end, as TEST_USER, in a runtime folder of its own."""

    def __init__(self):
        self.created_user = False
        try:
            self.user = pwd.getpwnam(TEST_USER)
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                            TEST_USER], check=True)
            self.created_user = True
            self.user = pwd.getpwnam(TEST_USER)
        self.runtime = tempfile.mkdtemp(prefix="tarvex-sway-")
        os.chown(self.runtime, self.user.pw_uid, self.user.pw_gid)
        os.chmod(self.runtime, 0o700)
        config = os.path.join(self.runtime, "config")
        with open(config, "w", encoding="utf-8") as out:
            out.write("output HEADLESS-1 resolution 1280x800\n")
        os.chown(config, self.user.pw_uid, self.user.pw_gid)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.runtime,
               "XDG_RUNTIME_DIR": self.runtime, "WLR_BACKENDS": "headless",
               "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1"}
        self.daemon = harness.Daemon("sway", ["setpriv", "--reuid", str(self.user.pw_uid), "--regid",
                                              str(self.user.pw_gid), "--clear-groups",
                                              shutil.which("sway"), "-c", config], env=env)
        deadline = time.monotonic() + harness.DAEMON_START_LIMIT
        self.display = self.ipc = None
        while time.monotonic() < deadline and not (self.display and self.ipc):
            sockets = [path for path in glob.glob(os.path.join(self.runtime, "wayland-*"))
                       if not path.endswith(".lock")]
            ipcs = glob.glob(os.path.join(self.runtime, "sway-ipc.*.sock"))
            self.display = sockets[0] if sockets else None
            self.ipc = ipcs[0] if ipcs else None
            time.sleep(0.1)
        if not (self.display and self.ipc):
            self.stop()
            raise AssertionError(self.daemon.report("made no Wayland or IPC socket"))

    def env(self, **extra):
        """The environment of a client of this compositor (run as root, which may connect)."""
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.update({"WAYLAND_DISPLAY": self.display, "XDG_RUNTIME_DIR": self.runtime,
                    "SWAYSOCK": self.ipc})
        env.update(extra)
        return env

    def focused_window(self):
        tree = json.loads(subprocess.run(["swaymsg", "-t", "get_tree"], env=self.env(), check=True,
                                         capture_output=True, text=True).stdout)
        stack = [tree]
        while stack:
            node = stack.pop()
            if node.get("focused"):
                return node.get("name")
            stack.extend(node.get("nodes", []) + node.get("floating_nodes", []))
        return None

    def stop(self):
        self.daemon.stop()
        shutil.rmtree(self.runtime, ignore_errors=True)
        if self.created_user:
            subprocess.run(["userdel", TEST_USER], check=False)


@unittest.skipIf(skip_reason is not None, "Wayland clipboard test skipped: %s" % skip_reason)
class WaylandClipboardTest(harness.PeerHelpers, unittest.TestCase):
    HOSTS = 2

    def setUp(self):
        harness.make_hosts(self)
        self.sway = HeadlessSway()
        self.addCleanup(self.sway.stop)
        focus = harness.Daemon("focus window", [FOCUS_WINDOW],
                               env=self.sway.env(QT_QPA_PLATFORM="wayland"))
        self.addCleanup(focus.stop)
        focus.wait_for_output("shown", harness.DAEMON_START_LIMIT)

        a = harness.Peer(self.network.hosts[0], os.path.join(self.tmp, "host0"), harness.HOST_NAMES[0],
                         self.sway.env(QT_QPA_PLATFORM="wayland"))
        self.addCleanup(a.kill)
        ready = a.start()
        self.assertEqual(ready.get("clipboard"), "data-control", a.report("not on the data-control path"))
        b = harness.Peer(self.network.hosts[1], os.path.join(self.tmp, "host1"), harness.HOST_NAMES[1])
        self.addCleanup(b.kill)
        self.assertEqual(b.start().get("clipboard"), "memory", b.report("B should keep its own clipboard"))
        self.peers = [a, b]
        for peer, name in zip(self.peers, harness.HOST_NAMES):
            peer.command({"cmd": "rename", "name": name})
        self.pair_a_with_b()
        self.assertEqual(self.sway.focused_window(), "tarvex-focus-holder",
                         "the other program's window should hold the focus")

    # --- helpers ---

    def wl_copy(self, data, mime=None):
        command = ["wl-copy"] + (["--type", mime] if mime else [])
        subprocess.run(command, input=data, env=self.sway.env(), check=True, timeout=SYNC_LIMIT)

    def wl_paste(self, mime=None):
        command = ["wl-paste", "--no-newline"] + (["--type", mime] if mime else [])
        result = subprocess.run(command, env=self.sway.env(), capture_output=True, timeout=SYNC_LIMIT)
        if result.returncode != 0:
            return None
        return result.stdout if mime else result.stdout.decode("utf-8", "replace")

    def history(self, peer):
        return peer.request({"cmd": "history"}, "history")["items"]

    def wait_newest(self, peer, check, what):
        return peer.poll(lambda: self.history(peer), lambda items: bool(items) and check(items[0]),
                         SYNC_LIMIT, what, interval=0.05)[0]

    def copy_and_time(self, text):
        """Copies in the background; returns the seconds until B has handled it."""
        a, b = self.peers
        since = b.mark()
        started = time.monotonic()
        # Not waited for before B's answer: the figure is from starting wl-copy to B.
        copier = subprocess.Popen(["wl-copy", "--", text], env=self.sway.env(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        b.wait_for(lambda e: e.get("event") == "remote_clipboard", SYNC_LIMIT, "B handles %r" % text,
                   since=since)
        delay = time.monotonic() - started
        self.assertEqual(copier.wait(SYNC_LIMIT), 0)
        newest = self.history(b)[0]
        self.assertEqual((newest["content"], newest["sourceDevice"]), (text, "Host A"),
                         b.report("B's newest item after %r" % text))
        return delay

    # --- tests ---

    def test_background_copies_reach_the_peer_and_its_texts_reach_wl_paste(self):
        a, b = self.peers
        first = self.copy_and_time("copied while another window has focus ✓")
        image = x11.png_image(40, 30, 11)
        self.wl_copy(image, "image/png")
        newest = self.wait_newest(b, lambda item: item["contentType"] == "image", "the image on B")
        self.assertEqual((newest["imageSha256"], newest["mimeType"], newest["sourceDevice"]),
                         (hashlib.sha256(image).hexdigest(), "image/png", "Host A"), b.report("B's image"))

        b.command({"cmd": "clip_set_text", "text": "from the phone\nline two"})
        a.poll(self.wl_paste, lambda text: text == "from the phone\nline two", SYNC_LIMIT,
               "B's text as what wl-paste reads", interval=0.1)
        phone_image = x11.png_image(24, 24, 5)
        b.command({"cmd": "clip_set_image", "png": base64.b64encode(phone_image).decode()})
        a.poll(lambda: self.wl_paste("image/png"), lambda data: data == phone_image, SYNC_LIMIT,
               "B's image as what wl-paste reads", interval=0.1)
        # Copies after our own writes are still seen (Qt's Wayland clipboard went blind here).
        delays = [first] + [self.copy_and_time("background copy %d" % n) for n in range(COPIES)]
        self.assertEqual(self.wl_paste(), "background copy %d" % (COPIES - 1))
        print("\nwl-copy to peer: median %.3f s, min %.3f s, max %.3f s over %d copies"
              % (statistics.median(delays), min(delays), max(delays), len(delays)), flush=True)

        # Nothing travels back: what A wrote for B is not taken for a copy made on A.
        time.sleep(2)
        from_a = [item for item in self.history(b) if item["sourceDevice"] == "Host A"]
        self.assertEqual(len(from_a), COPIES + 2, b.report("B's items from A: %r" % from_a))
        self.assertNotIn("from the phone\nline two", [item.get("content") for item in from_a])

    def test_watcher_idle_cpu(self):
        a, _ = self.peers
        self.copy_and_time("before idling")
        time.sleep(1)
        ticks = os.sysconf("SC_CLK_TCK")

        def cpu_seconds():
            with open("/proc/%d/stat" % a.process.pid, encoding="ascii") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / ticks

        before, started = cpu_seconds(), time.monotonic()
        time.sleep(IDLE_SECONDS)
        used = cpu_seconds() - before
        share = 100.0 * used / (time.monotonic() - started)
        print("\nidle CPU of host A (data-control path, whole process): %.2f %% of a core over %d s"
              % (share, IDLE_SECONDS), flush=True)
        # Still alive and seeing copies after the idle stretch.
        self.copy_and_time("after idling")


def main():
    global FOCUS_WINDOW
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--focus-window")
    args, rest = parser.parse_known_args()
    FOCUS_WINDOW = os.path.abspath(args.focus_window) if args.focus_window else None
    if skip_reason is not None:
        print("skipped: %s" % skip_reason, flush=True)
        return 77
    sys.argv = [sys.argv[0]] + rest
    return harness.main()


if __name__ == "__main__":
    sys.exit(main())
