#!/usr/bin/env python3
"""The real program's file and folder pickers, pressed in a real window.

Starts its own Xvfb, a private session bus (nothing is activated on it), the accessibility bus
(at-spi-bus-launcher, whose bus starts at-spi2-registryd) and the real tarvex program with
accessibility on. It finds the controls in the program's accessibility tree and clicks them at
their extents with xdotool, as a person would (Qt 6.4 reports AT-SPI's press action as done
without clicking). Two situations, in one run of the program:

  (a) no portal on the bus: Qt's own QML dialog opens inside the window;
  (b) Debian's xdg-desktop-portal with its GTK back end started on the bus: the portal's dialog
      opens as a window of its own.

Each time it checks that the program still runs and a dialog is shown, closes the dialog with
Escape and checks again. It prints the time from the click to the dialog per picker and
situation. Exits 77 (skipped) when a tool it needs is missing.

Usage: pickers_e2e_test.py --program /path/to/tarvex
"""

import argparse
import ctypes
import importlib.util
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
LIBEXEC = ["/usr/libexec", "/usr/lib/at-spi2-core", "/usr/lib/x86_64-linux-gnu"]
SCREEN = "1280x1024x24"
START_LIMIT = 20      # s for a daemon or the program to come up
DIALOG_LIMIT = 15     # s for a dialog to show after the click (the first portal one starts GTK)
GONE_LIMIT = 5        # s for a dialog to go after Escape
# A person looks at a dialog before closing it. (The program takes a portal dialog that ends
# within a second of the request for one that could not be shown, and tries the next way.)
LOOK_TIME = 1.5

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def libexec(name):
    for folder in LIBEXEC:
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    return None


def skip_reason():
    for tool in ("Xvfb", "dbus-daemon", "dbus-send", "xdotool"):
        if shutil.which(tool) is None:
            return "needs %s" % tool
    for daemon in ("at-spi-bus-launcher", "xdg-desktop-portal", "xdg-desktop-portal-gtk"):
        if libexec(daemon) is None:
            return "needs %s" % daemon
    # Looked for, not imported: importing it connects to the accessibility bus of whatever
    # session the test was started in.
    if importlib.util.find_spec("pyatspi") is None:
        return "needs python3-pyatspi"
    return None


def free_display():
    """A display number no X server here uses. Xvfb's own choice looks only at the lock files in
    /tmp, while clients try the abstract socket first, which servers in other mount namespaces
    (other test runs) may hold under the same number."""
    with open("/proc/net/unix") as f:
        sockets = f.read()
    for number in range(70, 400):
        if not os.path.exists("/tmp/.X%d-lock" % number) and "/tmp/.X11-unix/X%d\n" % number not in sockets:
            return number
    raise AssertionError("no free X display number")


def die_with_parent():
    """Children end with the test, also when CTest kills it at its time limit."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Daemon:
    """A process of the test's own; its output goes to a file shown when something fails."""

    def __init__(self, name, argv, env, folder, reads_stdout=False):
        self.name = name
        self.log_path = os.path.join(folder, name + ".log")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE if reads_stdout else self.log,
                                        stderr=self.log, preexec_fn=die_with_parent)

    def alive(self):
        return self.process.poll() is None

    def output(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.alive():
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def wait_for(what, check, limit, interval=0.05):
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


class Session:
    """Xvfb, the session bus, the accessibility bus and, later, the portal."""

    def __init__(self, folder):
        self.folder = folder
        self.daemons = []
        self.env = dict(os.environ)
        for key in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME", "AT_SPI_BUS_ADDRESS",
                    "SESSION_MANAGER", "XDG_SESSION_TYPE"):
            self.env.pop(key, None)
        home = os.path.join(folder, "home")
        runtime = os.path.join(folder, "runtime")
        for path in (home, runtime):
            os.makedirs(path, mode=0o700)
        self.env.update({
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
        })
        self.env.pop("XDG_CURRENT_DESKTOP", None)

    def start(self, name, argv, extra_env=None, reads_stdout=False):
        daemon = Daemon(name, argv, dict(self.env, **(extra_env or {})), self.folder, reads_stdout)
        self.daemons.append(daemon)
        return daemon

    def stop(self):
        for daemon in reversed(self.daemons):
            daemon.stop()

    def start_display(self):
        xvfb = self.start("Xvfb", ["Xvfb", ":%d" % free_display(), "-displayfd", "1", "-nolisten", "tcp",
                                   "-screen", "0", SCREEN], reads_stdout=True)
        number = xvfb.process.stdout.readline().strip()  # printed once it accepts clients
        if not number.isdigit():
            raise AssertionError("Xvfb printed no display number:\n" + xvfb.output())
        self.env["DISPLAY"] = ":" + number.decode()

    def start_bus(self):
        config = os.path.join(self.folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG % self.folder)
        bus = self.start("bus", ["dbus-daemon", "--nofork", "--nopidfile", "--print-address=1",
                                 "--config-file=" + config], reads_stdout=True)
        address = bus.process.stdout.readline().strip().decode()
        if not address:
            raise AssertionError("dbus-daemon printed no address:\n" + bus.output())
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def has_name(self, name):
        reply = subprocess.run(["dbus-send", "--bus=" + self.env["DBUS_SESSION_BUS_ADDRESS"], "--print-reply",
                                "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                               capture_output=True, text=True, env=self.env)
        return "boolean true" in reply.stdout

    def start_service(self, name, program, bus_name, extra_env=None):
        daemon = self.start(name, [program], extra_env)
        try:
            wait_for(bus_name + " on the bus", lambda: self.has_name(bus_name) or not daemon.alive(), START_LIMIT)
        finally:
            if not daemon.alive():
                raise AssertionError("%s ended:\n%s" % (name, daemon.output()))
        return daemon

    def start_accessibility(self):
        self.start_service("at-spi-bus-launcher", libexec("at-spi-bus-launcher"), "org.a11y.Bus")

    def start_portal(self):
        # The portal chooses its back ends by the desktop's name, and GTK's says it serves GNOME.
        # Only the program under test is on the accessibility bus.
        # GTK keeps its settings in memory: there is no dconf service on this bus.
        extra = {"XDG_CURRENT_DESKTOP": "GNOME", "NO_AT_BRIDGE": "1", "GSETTINGS_BACKEND": "memory"}
        self.start_service("portal-gtk", libexec("xdg-desktop-portal-gtk"), "org.freedesktop.impl.portal.desktop.gtk",
                           extra)
        self.start_service("portal", libexec("xdg-desktop-portal"), "org.freedesktop.portal.Desktop", extra)


class Window:
    """The program's window seen through AT-SPI, clicked with xdotool."""

    def __init__(self, session, app):
        import pyatspi
        from gi.repository import Atspi
        self.pyatspi = pyatspi
        self.session = session
        self.app = app
        # Read every name and state afresh: the cache would keep what the window had when it was
        # first read (before its texts were set, for instance), as nothing here listens to events.
        app.set_cache_mask(Atspi.Cache.NONE)

    def nodes(self):
        """Every showing node of the window, breadth first."""
        pyatspi = self.pyatspi
        queue = [self.app]
        while queue:
            node = queue.pop(0)
            try:
                if node is None or not node.getState().contains(pyatspi.STATE_SHOWING):
                    continue
                yield node
                queue.extend(node[i] for i in range(min(node.childCount, 500)))
            except Exception:  # a node that went while it was read
                continue

    def find(self, name, roles=None):
        for node in self.nodes():
            try:
                if node.name == name and (roles is None or node.getRole() in roles):
                    return node
            except Exception:
                continue
        return None

    def wait(self, name, roles=None, limit=START_LIMIT):
        return wait_for('"%s" in the window' % name, lambda: self.find(name, roles), limit)

    def click(self, node):
        x, y, width, height = node.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        if width <= 0 or height <= 0:
            raise AssertionError('"%s" has no extents' % node.name)
        xdotool(self.session, "mousemove", "--sync", str(x + width // 2), str(y + height // 2), "click", "1")

    def press(self, name):
        node = self.wait(name, [self.pyatspi.ROLE_PUSH_BUTTON])
        self.click(node)
        return node

    def dialog(self, title):
        """The QML dialog with that title, shown inside the window."""
        return self.find(title, [self.pyatspi.ROLE_DIALOG])


def xdotool(session, *args):
    return subprocess.run(["xdotool"] + list(args), env=session.env, capture_output=True, text=True, check=False)


def portal_window(session, title):
    """The portal's own dialog window, by its title."""
    found = xdotool(session, "search", "--onlyvisible", "--name", "^%s$" % title)
    ids = found.stdout.split()
    return ids[0] if ids else None


def find_app():
    import pyatspi
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop[i]
        if app is not None and app.name.lower() == "tarvex":
            return app
    return None


class PickersTest:
    def __init__(self, program):
        self.program = program
        self.figures = []
        self.folder = tempfile.mkdtemp(prefix="tarvex-pickers-")
        self.session = Session(self.folder)

    def fail(self, message):
        lines = [line for line in self.tarvex.output().splitlines() if "UDP" not in line]  # discovery's noise
        raise AssertionError("%s\n--- tarvex (last lines) ---\n%s" % (message, "\n".join(lines[-60:])))

    def check_alive(self, when):
        if not self.tarvex.alive():
            self.fail("the program ended (status %s) %s" % (self.tarvex.process.returncode, when))

    def start(self):
        s = self.session
        s.start_display()
        s.start_bus()
        s.start_accessibility()
        os.environ.update({key: s.env[key] for key in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")})
        s.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        s.env["QT_QPA_PLATFORM"] = "xcb"
        self.tarvex = s.start("tarvex", [self.program])
        # The window's tree is read once the start-up is done: read while the first view is
        # still being built, Qt 6.4 went on giving empty names for it.
        wait_for("the program to start", lambda: "Tarvex is running" in self.tarvex.output() or not self.tarvex.alive(),
                 START_LIMIT)
        self.check_alive("while starting")
        wait_for("the program on the accessibility bus", lambda: find_app() or not self.tarvex.alive(), START_LIMIT)
        self.check_alive("while starting")
        self.window = Window(s, find_app())

    def skip_onboarding(self):
        self.window.press("スキップ")
        self.window.wait("ファイル転送")

    def open_transfer(self):
        self.window.click(self.window.wait("ファイル転送"))
        self.window.wait("ファイルを選択", [self.window.pyatspi.ROLE_PUSH_BUTTON])

    def open_settings(self):
        self.window.press("設定")
        self.window.wait("変更", [self.window.pyatspi.ROLE_PUSH_BUTTON])

    def back(self):
        self.window.press("戻る")

    def press_picker(self, situation, button, title, shown):
        """Clicks button, waits until shown() finds the dialog, closes it with Escape."""
        node = self.window.press(button)
        clicked = time.monotonic()
        try:
            dialog = wait_for("the dialog of " + button, lambda: shown(title) or not self.tarvex.alive(), DIALOG_LIMIT,
                              interval=0.01)
        except AssertionError as error:
            self.fail(str(error))
        elapsed = (time.monotonic() - clicked) * 1000
        self.check_alive("after pressing " + button)
        self.figures.append((situation, button, elapsed))
        print("%s: %s -> dialog shown in %.0f ms" % (situation, button, elapsed), flush=True)
        time.sleep(max(0, LOOK_TIME - (time.monotonic() - clicked)))
        self.escape(dialog)
        try:
            wait_for("the dialog of %s to close" % button, lambda: not shown(title), GONE_LIMIT)
        except AssertionError as error:
            self.fail(str(error))
        self.check_alive("after closing the dialog of " + button)
        # Closed means cancelled: no other way of picking opens after it.
        time.sleep(0.3)
        if shown(title) or self.window.dialog(title):
            self.fail("another dialog opened after the dialog of %s was closed" % button)
        # The screen is usable again: its button is there and the window answers.
        if not node.getState().contains(self.window.pyatspi.STATE_SHOWING):
            self.fail('"%s" is no longer shown after the dialog closed' % button)
        if self.window.find("ファイル選択ダイアログを開けませんでした") or self.window.find("フォルダ選択ダイアログを開けませんでした"):
            self.fail("the screen says no dialog could be opened")

    def escape(self, dialog):
        if isinstance(dialog, str):  # the portal's window: give it the keyboard first
            xdotool(self.session, "windowfocus", "--sync", dialog)
        xdotool(self.session, "key", "Escape")

    def run(self):
        try:
            self.start()
            self.skip_onboarding()

            def quick_dialog(title):
                return self.window.dialog(title)

            def portal_dialog(title):
                return portal_window(self.session, title)

            situation = "no portal (Qt's QML dialog)"
            self.open_transfer()
            self.press_picker(situation, "ファイルを選択", "ファイルを選択", quick_dialog)
            self.press_picker(situation, "フォルダを選択", "フォルダを選択", quick_dialog)
            self.back()
            self.open_settings()
            self.press_picker(situation, "変更", "フォルダを選択", quick_dialog)
            if "ポータルのファイル選択を使えません" not in self.tarvex.output():
                self.fail("the program did not say why it did not use the portal")

            self.session.start_portal()
            situation = "xdg-desktop-portal-gtk"
            self.press_picker(situation, "変更", "フォルダを選択", portal_dialog)
            self.back()
            self.open_transfer()
            self.press_picker(situation, "ファイルを選択", "ファイルを選択", portal_dialog)
            self.press_picker(situation, "フォルダを選択", "フォルダを選択", portal_dialog)
            if "ポータルのファイル選択ダイアログが表示されませんでした" in self.tarvex.output():
                self.fail("the program took a portal dialog for one that could not be shown")
        finally:
            self.session.stop()
            shutil.rmtree(self.folder, ignore_errors=True)
        print("time from the click to the dialog:")
        for situation, button, elapsed in self.figures:
            print("  %s | %s | %.0f ms" % (situation, button, elapsed))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    reason = skip_reason()
    if reason:
        print("pickers test skipped: " + reason)
        return SKIPPED
    PickersTest(args.program).run()
    print("pickers ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
