"""What the end-to-end tests that read the real window share: their own X display, session bus
and accessibility bus, the program's accessibility tree through AT-SPI, and clicks with xdotool.

Run the tests with Debian's own python3 (/usr/bin/python3): python3-pyatspi belongs to it.
pyatspi is imported only once the session is up, as importing it connects to the accessibility
bus of the session the process is in.
"""

import ctypes
import importlib.util
import os
import shutil
import signal
import subprocess
import time

LIBEXEC = ["/usr/libexec", "/usr/lib/at-spi2-core", "/usr/lib/x86_64-linux-gnu"]
SCREEN = "1280x1024x24"
START_LIMIT = 20      # s for a daemon or the program to come up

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


def missing(tools=(), daemons=()):
    """Why the test cannot run here, or None: the first tool or daemon missing, or pyatspi."""
    for tool in ("Xvfb", "dbus-daemon", "dbus-send") + tuple(tools):
        if shutil.which(tool) is None:
            return "needs %s" % tool
    for daemon in ("at-spi-bus-launcher",) + tuple(daemons):
        if libexec(daemon) is None:
            return "needs %s" % daemon
    # Looked for, not imported (see above).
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

    def start_accessible_desktop(self):
        """Xvfb, the session bus and the accessibility bus; this process and the programs it
        starts use them, and Qt's accessibility bridge is on from the start."""
        self.start_display()
        self.start_bus()
        self.start_accessibility()
        os.environ.update({key: self.env[key] for key in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")})
        self.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        self.env["QT_QPA_PLATFORM"] = "xcb"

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
        # A control on a page still sliding in moves under the pointer: it is clicked once it
        # stays where it is.
        def settled():
            first = tuple(node.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS))
            time.sleep(0.1)
            second = tuple(node.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS))
            return first if first == second else None
        x, y, width, height = wait_for('"%s" to stay in place' % node.name, settled, START_LIMIT)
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

    def focused(self):
        """The object that has the keyboard: the deepest shown node with the focused state (the
        focus scopes around it, a page or the window's pane, say they are focused too)."""
        pyatspi = self.pyatspi
        deepest, deepest_depth = None, -1
        queue = [(self.app, 0)]
        while queue:
            node, depth = queue.pop(0)
            try:
                states = node.getState()
                if not states.contains(pyatspi.STATE_SHOWING):
                    continue
                if depth > deepest_depth and states.contains(pyatspi.STATE_FOCUSED):
                    deepest, deepest_depth = node, depth
                queue.extend((node[i], depth + 1) for i in range(min(node.childCount, 500)))
            except Exception:  # a node that went while it was read
                continue
        return deepest

    def key(self, *keys):
        """Presses keys (xdotool's names, "Tab", "shift+Tab", "Return"...) one after the other."""
        xdotool(self.session, "key", "--delay", "30", *keys)


def describe(node):
    """A node as a message names it: its name and role."""
    if node is None:
        return "nothing"
    try:
        return '"%s" (%s)' % (node.name, node.getRoleName())
    except Exception:  # a node that went while it was read
        return "a node that is gone"


def xdotool(session, *args):
    return subprocess.run(["xdotool"] + list(args), env=session.env, capture_output=True, text=True, check=False)


def find_app(pid=None):
    """The program's application on the accessibility bus; with pid, that process's one (an
    earlier run's may still be listed)."""
    import pyatspi
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop[i]
        try:
            if app is not None and app.name.lower() == "tarvex" and pid in (None, app.get_process_id()):
                return app
        except Exception:  # an application that went while it was read
            continue
    return None
