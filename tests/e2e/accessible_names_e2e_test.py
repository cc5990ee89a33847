#!/usr/bin/env python3
"""What a screen reader reads on the first screen, over many starts of the real program.

Starts its own Xvfb, a private session bus and the accessibility bus (at-spi-bus-launcher) once,
then starts the real tarvex program --starts times in a row with accessibility on, each time with
a new home, so that each start opens on the onboarding screen. Each time it waits for the program
to say it runs and for the screen's buttons in its accessibility tree, then reads the names of the
screen's shown buttons and texts: each must have a name, and the two buttons must be there by
their names. A start whose screen has no names is one a screen-reader user hears nothing from.
Whether it happens depends on how the start-up races the window's first events, so one start
proves little: the check is over all of them.

It prints, per start, the time from the start to the names read and the nodes read, and ends
with the starts that failed. Exits 77 (skipped) when a tool it needs is missing.

Usage: accessible_names_e2e_test.py --program /path/to/tarvex [--starts 20]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

from atspi_session import START_LIMIT, Session, Window, find_app, missing, wait_for

SKIPPED = 77
# s from the buttons being in the tree to their names being there; a Qt Quick item has its
# name from when it is made, so this only covers a read racing the screen being built
NAME_LIMIT = 2
# Names of the onboarding screen's two buttons, as its QML sets them.
BUTTONS = ("スキップ", "次へ")


def named_nodes(window):
    """(role name, name) of every shown button, text and heading of the window."""
    pyatspi = window.pyatspi
    roles = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_LABEL, pyatspi.ROLE_HEADING)
    read = []
    for node in window.nodes():
        try:
            if node.getRole() in roles:
                read.append((node.getRoleName(), node.name))
        except Exception:  # a node that went while it was read
            continue
    return read


def problems(read):
    """What is wrong with the names read, or an empty list."""
    found = []
    nameless = [role for role, name in read if not name.strip()]
    if nameless:
        found.append("%d of %d buttons and texts have no name (%s)" %
                     (len(nameless), len(read), ", ".join(sorted(set(nameless)))))
    names = {name for role, name in read if role == "push button"}
    absent = [name for name in BUTTONS if name not in names]
    if absent:
        found.append("no button named %s" % ", ".join('"%s"' % name for name in absent))
    return found


class NamesTest:
    def __init__(self, program, starts):
        self.program = program
        self.starts = starts
        self.folder = tempfile.mkdtemp(prefix="tarvex-names-")
        self.session = Session(self.folder)

    def start_session(self):
        s = self.session
        s.start_accessible_desktop()

    def fresh_home(self, number):
        """A home of its own for one start: no settings, so the first screen is onboarding."""
        home = os.path.join(self.folder, "start%d" % number)
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700)
        return {"HOME": home, "XDG_RUNTIME_DIR": runtime, "XDG_DATA_HOME": os.path.join(home, "data"),
                "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_CACHE_HOME": os.path.join(home, "cache")}

    def read_first_screen(self, tarvex):
        """Starts to the names read: (seconds, nodes read, problems)."""
        started = time.monotonic()
        wait_for("the program to start", lambda: "Tarvex is running" in tarvex.output() or not tarvex.alive(),
                 START_LIMIT)
        if not tarvex.alive():
            raise AssertionError("the program ended (status %s) while starting" % tarvex.process.returncode)
        pid = tarvex.process.pid
        window = Window(self.session, wait_for("the program on the accessibility bus", lambda: find_app(pid),
                                               START_LIMIT))
        pyatspi = window.pyatspi

        def buttons():
            count = 0
            for node in window.nodes():
                try:
                    count += node.getRole() == pyatspi.ROLE_PUSH_BUTTON
                except Exception:  # a node that went while it was read
                    continue
            return count >= len(BUTTONS)

        wait_for("the first screen's buttons in the accessibility tree", buttons, START_LIMIT)
        deadline = time.monotonic() + NAME_LIMIT
        while True:
            read = named_nodes(window)
            found = problems(read)
            if not found or time.monotonic() > deadline:
                return time.monotonic() - started, read, found
            time.sleep(0.1)

    def one_start(self, number):
        tarvex = self.session.start("tarvex%d" % number, [self.program], self.fresh_home(number))
        try:
            seconds, read, found = self.read_first_screen(tarvex)
        except AssertionError as error:
            seconds, read, found = None, [], [str(error)]
        finally:
            output = tarvex.output()
            tarvex.stop()
            self.session.daemons.remove(tarvex)
        timing = "%.0f ms" % (seconds * 1000) if seconds is not None else "-"
        print("start %2d: %s, %d buttons and texts read%s" %
              (number + 1, timing, len(read), "; " + "; ".join(found) if found else ""), flush=True)
        if found:
            lines = [line for line in output.splitlines() if "UDP" not in line]  # discovery's noise
            return "start %d: %s\n  read: %s\n  --- tarvex (last lines) ---\n%s" % (
                number + 1, "; ".join(found), read, "\n".join(lines[-20:]))
        return None

    def run(self):
        failures = []
        try:
            self.start_session()
            for number in range(self.starts):
                failure = self.one_start(number)
                if failure:
                    failures.append(failure)
        finally:
            self.session.stop()
            shutil.rmtree(self.folder, ignore_errors=True)
        print("starts whose first screen had its names: %d of %d" % (self.starts - len(failures), self.starts))
        if failures:
            raise AssertionError("\n".join(failures))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--starts", type=int, default=20)
    args = parser.parse_args()
    reason = missing()
    if reason:
        print("accessible names test skipped: " + reason)
        return SKIPPED
    NamesTest(args.program, args.starts).run()
    print("accessible names ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
