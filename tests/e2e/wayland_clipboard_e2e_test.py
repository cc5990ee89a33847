#!/usr/bin/env python3
"""End-to-end test of the clipboard on real Wayland compositors, seen without window focus.

Each compositor found here runs headless as an unprivileged user (sway refuses root), with a
window of another program focused: sway (WLR_BACKENDS=headless), mutter (--headless, with its
own Xwayland and session bus) and KWin (--virtual, from a copy of its binary without the file
capability these machines refuse). Host A's tarvex-peer runs as that user on the compositor's
clipboard, by the path the program chooses there: data-control on sway and KWin, whatever Qt
platform the window uses; XWayland on GNOME. Host B's keeps a clipboard in memory and stands for
the phone. Copies made in the background with wl-copy must reach B, B's texts must be what
wl-paste reads, and copies made after that must still be seen. Prints the delay from wl-copy to
B and A's idle CPU for each case (over TARVEX_IDLE_SECONDS, 10 unless set). The real program's
window, shown but not focused, must record the background copies in its history too.

Needs root, iproute2, setpriv, useradd, wl-copy and wl-paste; a case whose compositor (or
Xwayland) is missing is skipped, and the run exits 77 (skipped) when no case can run.

Usage: wayland_clipboard_e2e_test.py --peer PATH --program PATH --focus-window PATH
       --mutter-keyboard PATH [unittest arguments]
"""

import argparse
import base64
import glob
import hashlib
import os
import pwd
import re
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
IDLE_SECONDS = int(os.environ.get("TARVEX_IDLE_SECONDS", "10"))
FOCUS_WINDOW = None
MUTTER_KEYBOARD = None
PROGRAM = None
COMMON_TOOLS = ("setpriv", "useradd", "userdel", "dbus-daemon", "wl-copy", "wl-paste")

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow user="%s"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


class SessionUser:
    """The unprivileged user a desktop runs as: made here when missing, and then removed."""

    def __init__(self):
        self.created = False
        try:
            self.entry = pwd.getpwnam(TEST_USER)
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                            TEST_USER], check=True)
            self.created = True
            self.entry = pwd.getpwnam(TEST_USER)

    def command(self, *argv):
        """argv run as this user (from root)."""
        return ["setpriv", "--reuid", str(self.entry.pw_uid), "--regid", str(self.entry.pw_gid),
                "--clear-groups"] + list(argv)

    def own(self, path):
        os.chown(path, self.entry.pw_uid, self.entry.pw_gid)

    def remove(self):
        if self.created:
            subprocess.run(["userdel", TEST_USER], check=False)


class Compositor:
    """A compositor run as the session's user in a runtime folder of its own."""

    NAME = None
    DESKTOP = None  # XDG_CURRENT_DESKTOP of its sessions
    TOOLS = ()

    def __init__(self, user):
        self.user = user
        self.daemons = []
        self.wayland = self.x11 = self.xauthority = self.bus = None
        self.runtime = tempfile.mkdtemp(prefix="tarvex-%s-" % self.NAME)
        user.own(self.runtime)
        os.chmod(self.runtime, 0o700)

    @classmethod
    def missing(cls, needs_x11):
        tools = COMMON_TOOLS + cls.TOOLS + (("Xwayland",) if needs_x11 else ())
        return [tool for tool in tools if harness.find_tool(tool) is None]

    def base_env(self, **extra):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.runtime,
               "XDG_RUNTIME_DIR": self.runtime}
        if self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        env.update(extra)
        return env

    def start_as_user(self, label, argv, env):
        daemon = harness.Daemon(label, self.user.command(*argv), env=env)
        self.daemons.append(daemon)
        return daemon

    def start_bus(self):
        """A session bus of the desktop's own: mutter and KWin want one, and without it the
        clients' D-Bus libraries would start buses of their own that outlive the test."""
        path = os.path.join(self.runtime, "bus")
        config = os.path.join(self.runtime, "bus.conf")
        harness.write_text(config, BUS_CONFIG % (path, TEST_USER))
        bus = self.start_as_user("session bus", [harness.find_tool("dbus-daemon"), "--nofork", "--nopidfile",
                                                  "--print-address", "--config-file=" + config],
                                 self.base_env())
        bus.wait_for_output("unix:", harness.DAEMON_START_LIMIT)
        self.bus = "unix:path=" + path

    def start(self, x11):
        """Starts the compositor, with an Xwayland when x11; stop() undoes what was started."""
        raise NotImplementedError

    @staticmethod
    def wait_for(daemon, what, found):
        """Polls found() until it gives a value; the compositor's output is in the failure."""
        deadline = time.monotonic() + harness.DAEMON_START_LIMIT
        while time.monotonic() < deadline and daemon.process.poll() is None:
            value = found()
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(daemon.report("made no %s" % what))

    def wait_for_focus(self, title):
        """Waits until the window titled so has had the focus. sway and mutter focus a window
        as soon as it is shown; KWin may show a window later than its program has drawn it."""

    def wayland_socket(self):
        sockets = [path for path in glob.glob(os.path.join(self.runtime, "wayland-*"))
                   if not path.endswith(".lock")]
        return sockets[0] if sockets else None

    def env(self, **extra):
        """The environment of a client of this desktop."""
        env = dict(os.environ)
        for name in ("DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        env.update({"WAYLAND_DISPLAY": self.wayland, "XDG_RUNTIME_DIR": self.runtime,
                    "XDG_CURRENT_DESKTOP": self.DESKTOP})
        for name, value in (("DISPLAY", self.x11), ("XAUTHORITY", self.xauthority),
                            ("DBUS_SESSION_BUS_ADDRESS", self.bus)):
            if value:
                env[name] = value
        env.update(extra)
        return env

    def stop(self):
        for daemon in reversed(self.daemons):
            daemon.stop()
        self.daemons = []
        shutil.rmtree(self.runtime, ignore_errors=True)


def read_display_file(path):
    """The X11 display a compositor's own child wrote down, once complete."""
    try:
        with open(path, encoding="utf-8") as stream:
            text = stream.read()
    except FileNotFoundError:
        return None
    return text.strip() if text.endswith("\n") else None


class HeadlessSway(Compositor):
    NAME = "sway"
    DESKTOP = "sway"
    TOOLS = ("sway",)

    def start(self, x11):
        user = self.user
        self.start_bus()
        config = os.path.join(self.runtime, "config")
        display_file = os.path.join(self.runtime, "x11-display")
        lines = ["output HEADLESS-1 resolution 1280x800"]
        # sway hands its children the Xwayland display; one of them writes it down for the test.
        lines += ["xwayland enable", "exec echo \"$DISPLAY\" > %s" % display_file] if x11 else ["xwayland disable"]
        harness.write_text(config, "\n".join(lines) + "\n")
        user.own(config)
        sway = self.start_as_user("sway", [harness.find_tool("sway"), "-c", config],
                                  self.base_env(WLR_BACKENDS="headless", WLR_RENDERER="pixman",
                                                WLR_LIBINPUT_NO_DEVICES="1"))
        self.wayland = self.wait_for(sway, "Wayland socket", self.wayland_socket)
        if x11:
            self.x11 = self.wait_for(sway, "Xwayland display", lambda: read_display_file(display_file))


class HeadlessMutter(Compositor):
    NAME = "mutter"
    DESKTOP = "GNOME"
    TOOLS = ("mutter",)
    X11_DISPLAY = re.compile(r"Using public X11 display (:\d+)")

    def start(self, x11):
        self.start_bus()
        # mutter starts its Xwayland with it; without, the program has no X11 way round focus.
        mutter = self.start_as_user("mutter", [harness.find_tool("mutter"), "--headless", "--wayland",
                                               "--virtual-monitor", "1280x800"] + ([] if x11 else ["--no-x11"]),
                                    self.base_env())
        self.wayland = self.wait_for(mutter, "Wayland socket", self.wayland_socket)
        if x11:
            self.x11 = self.wait_for(mutter, "Xwayland display", lambda: self.logged_display(mutter))
            auth = self.wait_for(mutter, "Xwayland authority file",
                                 lambda: glob.glob(os.path.join(self.runtime, ".mutter-Xwaylandauth.*")))
            self.xauthority = auth[0]
        keyboard = self.start_as_user("mutter keyboard", [MUTTER_KEYBOARD], self.base_env())
        keyboard.wait_for_output("keyboard", harness.DAEMON_START_LIMIT)

    def logged_display(self, mutter):
        for line in list(mutter.output):
            match = self.X11_DISPLAY.search(line)
            if match:
                return match.group(1)
        return None


KWIN_CONFIG = """[Windows]
FocusStealingPreventionLevel=0
"""

# Logs each window KWin focuses, so that a test can wait for a window to have taken the focus.
KWIN_FOCUS_TRACE = """workspace.clientActivated.connect(function (window) {
    print("focused window: " + (window ? window.caption : ""));
});
"""


class VirtualKwin(Compositor):
    NAME = "kwin"
    DESKTOP = "KDE"
    TOOLS = ("kwin_wayland", "gdbus")

    def start(self, x11):
        self.start_bus()
        # The packaged binary carries a file capability that is refused here; a plain copy runs.
        kwin = os.path.join(self.runtime, "kwin_wayland")
        shutil.copy(harness.find_tool("kwin_wayland"), kwin)
        # Without focus stealing prevention a new window gets the focus, as on sway and mutter.
        config = os.path.join(self.runtime, ".config")
        os.makedirs(config)
        harness.write_text(os.path.join(config, "kwinrc"), KWIN_CONFIG)
        for path in (config, os.path.join(config, "kwinrc")):
            self.user.own(path)
        display_file = os.path.join(self.runtime, "x11-display")
        argv = [kwin, "--virtual", "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities",
                "--socket", "wayland-tarvex", "--width", "1280", "--height", "800"]
        if x11:
            # KWin starts the program it is given with the Xwayland display in its environment.
            argv += ["--xwayland", "sh -c 'echo \"$DISPLAY\" > %s'" % display_file]
        self.kwin = self.start_as_user("kwin", argv, self.base_env(QT_LOGGING_RULES="kwin_scripting=true"))
        self.wayland = self.wait_for(self.kwin, "Wayland socket", self.wayland_socket)
        if x11:
            self.x11 = self.wait_for(self.kwin, "Xwayland display", lambda: read_display_file(display_file))
        self.wait_for(self.kwin, "D-Bus name", lambda: "org.kde.KWin" in self.gdbus(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"))
        script = os.path.join(self.runtime, "focus-trace.js")
        harness.write_text(script, KWIN_FOCUS_TRACE)
        # KWin takes its bus name before its scripting object is there.
        number = self.wait_for(self.kwin, "KWin's scripting", lambda: self.try_gdbus(
            "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.loadScript", script,
            "tarvex-focus-trace")).strip("(),\n ")
        self.gdbus("org.kde.KWin", "/" + number, "org.kde.kwin.Script.run")

    def try_gdbus(self, destination, path, method, *args):
        try:
            return self.gdbus(destination, path, method, *args)
        except subprocess.CalledProcessError:
            return None

    def gdbus(self, destination, path, method, *args):
        return subprocess.run(["gdbus", "call", "--session", "--dest", destination, "--object-path", path,
                               "--method", method] + list(args),
                              env=self.env(), check=True, capture_output=True, text=True,
                              timeout=harness.COMMAND_LIMIT).stdout

    def wait_for_focus(self, title):
        self.wait_for(self.kwin, "focus on %r" % title,
                      lambda: any(line.endswith("focused window: " + title) for line in list(self.kwin.output)))


COMPOSITORS = {"sway": HeadlessSway, "mutter": HeadlessMutter, "kwin": VirtualKwin}

# compositor, Qt platform the user asked for ("" for none: the program chooses), then the
# clipboard path and Qt platform the program must end up on.
CASES = (
    ("sway", "wayland", "data-control", "wayland"),
    ("sway", "xcb", "data-control", "xcb"),
    ("kwin", "wayland", "data-control", "wayland"),
    ("kwin", "xcb", "data-control", "xcb"),
    ("mutter", "", "xwayland", "xcb"),
)


def poll(probe, check, timeout, what, interval=0.1):
    """Repeats probe() until check(result) holds; fails with the last result."""
    deadline = time.monotonic() + timeout
    while True:
        result = probe()
        if check(result):
            return result
        if time.monotonic() >= deadline:
            raise AssertionError("%s not reached within %ss; last answer %r" % (what, timeout, result))
        time.sleep(interval)


def file_size(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


class DesktopCases(harness.PeerHelpers):
    """A desktop of one compositor run as the session's user, and the other program's window."""

    COMPOSITOR = None
    ASKED_PLATFORM = None
    EXPECTED_PATH = None
    EXPECTED_PLATFORM = None

    def start_desktop(self):
        harness.make_hosts(self)
        os.chmod(self.tmp, 0o711)  # the session user's folders are inside
        self.user = SessionUser()
        self.addCleanup(self.user.remove)
        self.desktop = COMPOSITORS[self.COMPOSITOR](self.user)
        self.addCleanup(self.desktop.stop)
        self.desktop.start(self.EXPECTED_PLATFORM == "xcb")

    def start_focus_holder(self):
        """The other program's window: the newest window, so the compositor focuses it."""
        self.focus = harness.Daemon("focus window", [FOCUS_WINDOW],
                                    env=self.desktop.env(QT_QPA_PLATFORM="wayland"))
        self.addCleanup(self.focus.stop)
        self.focus.wait_for_output("active", harness.DAEMON_START_LIMIT)

    def user_folder(self, *parts):
        path = os.path.join(self.tmp, *parts)
        os.makedirs(path, exist_ok=True)
        for folder in [os.path.join(self.tmp, *parts[:n]) for n in range(1, len(parts) + 1)]:
            self.user.own(folder)
        return path

    def assert_other_window_focused(self):
        """The other program's window holds the focus (wl-copy without data-control takes it
        for a moment on GNOME, and gives it back)."""
        def state():
            said = [line for line in list(self.focus.output) if line in ("active", "inactive")]
            return said[-1] if said else None
        try:
            poll(state, lambda now: now == "active", SYNC_LIMIT, "the other program's window focused")
        except AssertionError as error:
            raise AssertionError(self.focus.report(str(error))) from None

    def wl_copy(self, data, mime=None):
        command = ["wl-copy"] + (["--type", mime] if mime else [])
        subprocess.run(command, input=data, env=self.desktop.env(), check=True, timeout=SYNC_LIMIT)

    def wl_paste(self, mime=None):
        command = ["wl-paste", "--no-newline"] + (["--type", mime] if mime else [])
        result = subprocess.run(command, env=self.desktop.env(), capture_output=True, timeout=SYNC_LIMIT)
        if result.returncode != 0:
            return None
        return result.stdout if mime else result.stdout.decode("utf-8", "replace")


class BackgroundClipboardCases(DesktopCases):
    """tarvex-peer on the desktop's clipboard as host A, and host B for the phone."""

    HOSTS = 2

    def setUp(self):
        self.start_desktop()
        self.start_focus_holder()
        self.user_folder("host0", "data")
        home = os.path.join(self.tmp, "host0")
        # An empty QT_QPA_PLATFORM counts as unset, as for a user who never chose one.
        a = harness.Peer(self.network.hosts[0], home, harness.HOST_NAMES[0],
                         self.desktop.env(QT_QPA_PLATFORM=self.ASKED_PLATFORM, HOME=home),
                         run_as=self.user.command())
        self.addCleanup(a.kill)
        ready = a.start()
        self.assertEqual((ready.get("clipboard"), ready.get("qtPlatform")),
                         (self.EXPECTED_PATH, self.EXPECTED_PLATFORM), a.report("not on the expected path"))
        b = harness.Peer(self.network.hosts[1], os.path.join(self.tmp, "host1"), harness.HOST_NAMES[1])
        self.addCleanup(b.kill)
        self.assertEqual(b.start().get("clipboard"), "memory", b.report("B should keep its own clipboard"))
        self.peers = [a, b]
        for peer, name in zip(self.peers, harness.HOST_NAMES):
            peer.command({"cmd": "rename", "name": name})
        self.pair_a_with_b()
        self.assert_other_window_focused()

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
        copier = subprocess.Popen(["wl-copy", "--", text], env=self.desktop.env(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            b.wait_for(lambda e: e.get("event") == "remote_clipboard", SYNC_LIMIT, "B handles %r" % text,
                       since=since)
            delay = time.monotonic() - started
            self.assertEqual(copier.wait(SYNC_LIMIT), 0)
        finally:
            if copier.poll() is None:
                copier.kill()
                copier.wait()
        newest = self.history(b)[0]
        self.assertEqual((newest["content"], newest["sourceDevice"]), (text, "Host A"),
                         b.report("B's newest item after %r" % text))
        return delay

    def figure_label(self):
        return "%s, Qt platform %s, %s path" % (self.COMPOSITOR, self.EXPECTED_PLATFORM, self.EXPECTED_PATH)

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
        self.assert_other_window_focused()
        print("\nwl-copy to peer (%s): median %.3f s, min %.3f s, max %.3f s over %d copies"
              % (self.figure_label(), statistics.median(delays), min(delays), max(delays), len(delays)),
              flush=True)

        # Nothing travels back: what A wrote for B is not taken for a copy made on A.
        time.sleep(2)
        from_a = [item for item in self.history(b) if item["sourceDevice"] == "Host A"]
        self.assertEqual(len(from_a), COPIES + 2, b.report("B's items from A: %r" % from_a))
        self.assertNotIn("from the phone\nline two", [item.get("content") for item in from_a])

    def test_watcher_idle_cpu(self):
        self.copy_and_time("before idling")
        time.sleep(1)
        ticks = os.sysconf("SC_CLK_TCK")

        def cpu_seconds(peer):
            with open("/proc/%d/stat" % peer.process.pid, encoding="ascii") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / ticks

        before, started = [cpu_seconds(peer) for peer in self.peers], time.monotonic()
        time.sleep(IDLE_SECONDS)
        elapsed = time.monotonic() - started
        shares = [100.0 * (cpu_seconds(peer) - used) / elapsed for peer, used in zip(self.peers, before)]
        # B runs the same services on a clipboard in memory: the difference is the watcher's.
        print("\nidle CPU of host A (%s, whole process): %.2f %% of a core over %d s; host B "
              "(clipboard in memory): %.2f %%" % (self.figure_label(), shares[0], IDLE_SECONDS, shares[1]),
              flush=True)
        # Still alive and seeing copies after the idle stretch.
        self.copy_and_time("after idling")


class WindowProgramCases(DesktopCases):
    """The real program's window, shown but not focused, on the desktop's clipboard. Its
    clipboard history is read afterwards by tarvex-peer from the same data folder."""

    HOSTS = 1
    PATH_LINES = {"data-control": "Clipboard path: data-control",
                  "xwayland": 'Clipboard path: XWayland (Qt\'s X11 clipboard) on the "xcb" platform'}

    def setUp(self):
        if PROGRAM is None:
            self.skipTest("no --program given")
        self.start_desktop()
        share = self.user_folder("window", "share")
        self.store = os.path.join(share, "Tarvex")
        xdg = {"HOME": os.path.join(self.tmp, "window"), "XDG_DATA_HOME": share,
               "XDG_CONFIG_HOME": self.user_folder("window", "config"),
               "XDG_CACHE_HOME": self.user_folder("window", "cache")}
        # QSG_INFO: Qt Quick says when the window's swap chain is made, that is once it is shown.
        self.window = harness.Daemon(
            "Tarvex window", ["ip", "netns", "exec", self.network.hosts[0]] + self.user.command(PROGRAM),
            env=self.desktop.env(QT_QPA_PLATFORM=self.ASKED_PLATFORM, QSG_INFO="1", **xdg))
        self.addCleanup(self.window.stop)
        self.window.wait_for_output(self.PATH_LINES[self.EXPECTED_PATH], harness.DAEMON_START_LIMIT)
        self.window.wait_for_output("swapchain", harness.DAEMON_START_LIMIT)
        self.desktop.wait_for_focus("Tarvex")
        self.start_focus_holder()

    def test_the_window_in_the_background_records_background_copies(self):
        history_file = os.path.join(self.store, "clipboard_history.vellum")
        copies = ["seen by the window in the background %d" % n for n in range(3)]
        for text in copies:
            size = file_size(history_file)
            subprocess.run(["wl-copy", "--", text], env=self.desktop.env(), check=True, timeout=SYNC_LIMIT)
            try:
                poll(lambda: file_size(history_file), lambda now: now > size, SYNC_LIMIT,
                     "the window's history growing after %r" % text)
            except AssertionError as error:
                raise AssertionError(self.window.report(str(error))) from None
        self.assert_other_window_focused()
        self.window.stop()

        reader_home = self.user_folder("reader")
        os.symlink(self.store, os.path.join(reader_home, "data"))
        reader = harness.Peer(self.network.hosts[0], reader_home, "reader of the window's store",
                              {"HOME": reader_home}, run_as=self.user.command())
        self.addCleanup(reader.kill)
        self.assertEqual(reader.start().get("clipboard"), "memory")
        items = reader.request({"cmd": "history"}, "history")["items"]
        self.assertEqual([(item["content"], item["sourceDevice"]) for item in items],
                         [(text, None) for text in reversed(copies)], reader.report("the window's history"))


def case_skip_reason(compositor, needs_x11):
    if harness.skip_reason is not None:
        return harness.skip_reason
    missing = COMPOSITORS[compositor].missing(needs_x11)
    return "needs %s" % ", ".join(missing) if missing else None


def make_case(cases, program, compositor, asked, path, platform):
    name = "%s%sOn%sTest" % (program, compositor.capitalize(), (asked or "chosen").capitalize())
    case = type(name, (cases, unittest.TestCase),
                {"COMPOSITOR": compositor, "ASKED_PLATFORM": asked, "EXPECTED_PATH": path,
                 "EXPECTED_PLATFORM": platform})
    reason = case_skip_reason(compositor, platform == "xcb")
    return name, unittest.skipIf(reason is not None, "%s skipped: %s" % (name, reason))(case), reason


RUNNABLE = 0
for _row in CASES:
    for _cases, _program in ((BackgroundClipboardCases, "Peer"), (WindowProgramCases, "Window")):
        _name, _class, _reason = make_case(_cases, _program, *_row)
        globals()[_name] = _class
        RUNNABLE += _reason is None
del _row, _cases, _program, _name, _class, _reason  # else the loader would run the last case twice


def main():
    global FOCUS_WINDOW, MUTTER_KEYBOARD, PROGRAM
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program")
    parser.add_argument("--focus-window")
    parser.add_argument("--mutter-keyboard")
    args, rest = parser.parse_known_args()
    FOCUS_WINDOW = os.path.abspath(args.focus_window) if args.focus_window else None
    MUTTER_KEYBOARD = os.path.abspath(args.mutter_keyboard) if args.mutter_keyboard else None
    PROGRAM = os.path.abspath(args.program) if args.program else None
    if RUNNABLE == 0:
        print("skipped: no compositor to run here (%s)"
              % "; ".join(sorted({case_skip_reason(c, p == "xcb") for c, _, _, p in CASES})), flush=True)
        return 77
    sys.argv = [sys.argv[0]] + rest
    return harness.main()


if __name__ == "__main__":
    sys.exit(main())
