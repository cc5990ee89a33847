#!/usr/bin/env python3
"""A keyboard-only walk through the real window: first start to a file sent to a paired device
and a setting changed, with key presses only (xdotool), no pointer anywhere.

The program runs in a network namespace of its own and a headless tarvex-peer in another, joined
by a bridge (the multi-host harness's network), so each has its own discovery and link ports and
nothing leaves the namespaces. The window gets its own Xvfb, session bus and accessibility bus
(atspi_session). A second, made-up device answers discovery from the peer's host so that the
nearby list has two rows to move between.

The walk, one step after the other:
  onboarding: Tab to "スキップ", Return -> home
  home: Tab to "近くのデバイスを探す"; Shift+Tab goes to "QR を読取" before it; Space -> nearby
  nearby: the first Tab goes to "戻る"; "IP アドレスで接続" opens its dialog with Return, its field
          has the focus, Escape closes it, the focus is back on the button, the screen stays
  nearby: Tab into the list; Down and Up move between the rows; the peer's row keeps the focus
          while the list refreshes
  nearby: Return on the row pairs: the PIN dialog has the focus and shows the peer's code; the
          peer approves; home lists the peer as connected
  home: Tab to "ファイル転送", Return; the first Tab goes to "戻る"; the peer's chip toggles with Space
  transfer: "ファイルを選択" opens Qt's dialog with Return; Ctrl+L, the file's path and Return choose
            the file; the focus is back on the button; "送信" with Return; the peer has the same bytes
  transfer: Alt+Left goes home
  home: Tab to "設定", Return; the first Tab goes to "戻る"; "自動同期" toggles with Space, then with
        Return; Escape goes home; opened again, settings shows the switch as it was left
At each step it reads the focused object (its name and role) through AT-SPI and checks it is the
control the step needs, and that every control Tab reaches on the way has a name; a failure says
which step and what had the focus. A check the steps after do not depend on (where the focus is,
or Return pressing a button: Space is pressed instead) is noted and the walk goes on, so that one
run lists every fault; a step that cannot be done ends the walk. At the end it prints the Tab
presses each step needed and the failed checks. Exits 77 (skipped) when a tool it needs is
missing or it does not run as root.

Usage: keyboard_walk_e2e_test.py --program /path/to/tarvex [--peer /path/to/tarvex-peer] [--verbose]
"""

import argparse
import collections
import contextlib
import hashlib
import json
import os
import shutil
import signal
import sys
import tempfile
import time

from atspi_session import START_LIMIT, Session, Window, describe, find_app, missing, wait_for, xdotool
import multi_host_test as harness

SKIPPED = 77
TAB_LIMIT = 40        # presses before a control counts as out of the Tab chain
SETTLE = 1.0          # s for the focus to move after a key
SHOW_LIMIT = 10       # s for a screen or dialog to show or go after a key
PRESS_LIMIT = 4       # s for a pressed button to show its effect
DISCOVERY_LIMIT = 30  # s for the nearby list to show both devices (a sweep of the /24 takes ~1.5 s)
PAIRING_LIMIT = 30
TRANSFER_LIMIT = 60
PEER_NAME = "Walk Peer"
DECOY_NAME = "Walk Decoy"
FILE_NAME = "walk-file.bin"
FILE_SIZE = 300 * 1024

# The made-up device: its answer to discovery, sent again and again from the peer's host, as a
# device not sent again drops out of the list after 15 s.
DECOY_SCRIPT = ("import socket, sys, time\n"
                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                "while True:\n"
                "    s.sendto(sys.argv[2].encode(), (sys.argv[1], 41234))\n"
                "    time.sleep(2)\n")


class Control:
    """What a step wants focused or shown: a name (or its start) and the roles it may have."""

    def __init__(self, name, *roles, prefix=False):
        self.name = name
        self.roles = roles
        self.prefix = prefix

    def __call__(self, node):
        try:
            name = node.name
            return ((name.startswith(self.name) if self.prefix else name == self.name)
                    and (not self.roles or node.getRoleName() in self.roles))
        except Exception:  # a node that went while it was read
            return False

    def __str__(self):
        return '"%s%s" (%s)' % (self.name, "…" if self.prefix else "", " or ".join(self.roles) or "any role")


class Either:
    def __init__(self, *controls):
        self.controls = controls

    def __call__(self, node):
        return any(control(node) for control in self.controls)

    def __str__(self):
        return " or ".join(str(control) for control in self.controls)


BUTTON = "push button"
SKIP = Control("スキップ", BUTTON)
BACK = Control("戻る", BUTTON)
NEARBY_BUTTON = Control("近くのデバイスを探す", BUTTON)
SCAN_QR_BUTTON = Control("QR を読取", BUTTON)
ADDRESS_BUTTON = Control("IP アドレスで接続", BUTTON)
ADDRESS_DIALOG = Control("IP アドレスで接続", "dialog")
ADDRESS_FIELD = Control("IP アドレス", "text", "entry")
PEER_ROW = Control(PEER_NAME + " ", "list item", prefix=True)
DECOY_ROW = Control(DECOY_NAME + " ", "list item", prefix=True)
PIN_DIALOG = Control("番号を確認してください", "dialog")
PAIRED_ROW = Control(PEER_NAME + " 接続中", "list item")
TRANSFER_CARD = Control("ファイル転送", BUTTON)
# A chip is a check box to its QML; Qt's bridge may still call it a button.
PEER_CHIP = Control(PEER_NAME, "check box", "toggle button", BUTTON)
PICK_FILES = Control("ファイルを選択", BUTTON)
FILE_DIALOG = Control("ファイルを選択", "dialog")
FILE_ROW = Control(FILE_NAME + " ", "list item", prefix=True)
SEND_BUTTON = Control("送信", BUTTON)
SETTINGS_BUTTON = Control("設定", BUTTON)
CHANGE_FOLDER = Control("変更", BUTTON)
# Each screen by a control only it has: a screen's title is read as a label (Qt has no heading
# role on this bridge), and the button that opens a screen holds a label of the same text.
HOME_SCREEN = NEARBY_BUTTON
NEARBY_SCREEN = ADDRESS_BUTTON
TRANSFER_SCREEN = PICK_FILES
SETTINGS_SCREEN = CHANGE_FOLDER
# A switch row: whatever role Qt gives it, not the text inside it (a label of the same name).
AUTO_SYNC = Control("自動同期", "check box", "toggle button", "switch", "list item", BUTTON)


class StepFailed(AssertionError):
    pass


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


class KeyboardWalk:
    def __init__(self, program, peer_program, verbose=False):
        harness.PEER_BINARY = peer_program
        self.verbose = verbose
        self.program = program
        self.folder = tempfile.mkdtemp(prefix="tarvex-keys-")
        self.session = Session(self.folder)
        self.network = None
        self.peer = None
        self.decoy = None
        self.tarvex = None
        self.window = None
        self.step = None
        self.tabs = collections.OrderedDict()  # step -> Tab and Shift+Tab presses
        self.faults = collections.OrderedDict()  # step -> what went wrong in it

    # --- what the steps share ---

    def fail(self, message):
        focused = self.window.focused() if self.window else None
        raise StepFailed('step "%s": %s; focused: %s' % (self.step, message, describe(focused)))

    def note(self, error):
        self.faults.setdefault(self.step, []).append(str(error))
        print("FAIL  " + str(error), flush=True)

    @contextlib.contextmanager
    def stepping(self, name):
        self.step = name
        self.tabs[name] = 0
        try:
            yield
        except AssertionError as error:  # the peer's own failures too
            if not isinstance(error, StepFailed):
                error = StepFailed('step "%s": %s' % (name, error))
            self.note(error)
            raise error
        if name in self.faults:
            print("went on after %d failed check(s): %s" % (len(self.faults[name]), name), flush=True)
        else:
            print("ok    %-58s %2d Tab" % (name, self.tabs[name]), flush=True)

    @contextlib.contextmanager
    def soft(self):
        """A check the walk can go on after: its failure is noted, the test fails at the end."""
        try:
            yield
        except StepFailed as error:
            self.note(error)

    def press(self, key, effect, what, limit=PRESS_LIMIT):
        """Presses key on the focused control; effect() says whether it worked. When it did
        not, that is noted and Space, the key Qt's buttons have always taken, is pressed
        instead, so that the walk goes on to the steps after."""
        focused = self.window.focused()
        self.window.key(key)
        try:
            return wait_for(what, effect, limit, interval=0.1)
        except AssertionError:
            pass
        with self.soft():
            self.fail("%s on %s had no effect: no %s within %ds" % (key, describe(focused), what, limit))
        if key == "space":
            self.fail("no %s" % what)
        self.window.key("space")
        try:
            return wait_for(what, effect, SHOW_LIMIT, interval=0.1)
        except AssertionError:
            self.fail("no %s, with Space either" % what)

    def press_showing(self, key, wanted, what):
        return self.press(key, lambda: self.find(wanted), what)

    def find(self, wanted):
        for node in self.window.nodes():
            if wanted(node):
                return node
        return None

    def shown(self, wanted, what=None, limit=SHOW_LIMIT):
        try:
            return wait_for(str(wanted), lambda: self.find(wanted), limit, interval=0.1)
        except AssertionError:
            self.fail("%s not shown within %ds" % (what or wanted, limit))

    def gone(self, wanted, what=None, limit=SHOW_LIMIT):
        try:
            wait_for(str(wanted), lambda: self.find(wanted) is None, limit, interval=0.1)
        except AssertionError:
            self.fail("%s still shown %ds later" % (what or wanted, limit))

    def settle(self, before):
        """The focused node once it is another than before, or the same one after SETTLE."""
        deadline = time.monotonic() + SETTLE
        while True:
            now = self.window.focused()
            if now != before or time.monotonic() > deadline:
                return now
            time.sleep(0.05)

    def tab_to(self, wanted, key="Tab"):
        """Presses key until wanted has the focus; fails when it is not in the Tab chain."""
        current = self.window.focused()
        if wanted(current):
            return current
        visited = []
        first = None
        unmoved = 0
        for presses in range(1, TAB_LIMIT + 1):
            before = current
            self.window.key(key)
            current = self.settle(before)
            self.tabs[self.step] += 1
            visited.append(describe(current))
            self.trace(key, current)
            if self.nameless(current):
                with self.soft():
                    self.fail("%s gave the focus to a control a screen reader has no name for, after %s" %
                              (key, visited[-2] if len(visited) > 1 else "the start"))
            if wanted(current):
                return current
            unmoved = unmoved + 1 if current == before else 0
            if unmoved >= 3:
                self.fail("%s does not move the focus; wanted %s; visited: %s" % (key, wanted, ", ".join(visited)))
            if first is None:
                first = current
            elif current == first:
                self.fail("%s went round without reaching %s; visited: %s" % (key, wanted, ", ".join(visited)))
        self.fail("%d presses of %s did not reach %s; visited: %s" % (TAB_LIMIT, key, wanted, ", ".join(visited)))

    @staticmethod
    def nameless(node):
        try:
            return node is not None and not node.name.strip()
        except Exception:  # a node that went while it was read
            return False

    def trace(self, key, focused):
        if self.verbose:
            print("        %s -> %s" % (key, describe(focused)), flush=True)

    def press_expecting(self, key, wanted, what):
        """One key press that must move the focus to wanted."""
        before = self.window.focused()
        self.window.key(key)
        if key in ("Tab", "shift+Tab"):
            self.tabs[self.step] += 1
        deadline = time.monotonic() + SETTLE
        while True:
            focused = self.window.focused()
            if wanted(focused):
                self.trace(key, focused)
                return focused
            if time.monotonic() > deadline:
                self.fail("%s from %s: wanted %s (%s)" % (key, describe(before), wanted, what))
            time.sleep(0.05)

    def expect_focus(self, wanted, what):
        def on_it():
            node = self.window.focused()
            return node if wanted(node) else None
        try:
            return wait_for(str(wanted), on_it, SETTLE * 2, interval=0.05)
        except AssertionError:
            self.fail("wanted the focus on %s (%s)" % (wanted, what))

    def expect_focus_inside(self, container, what):
        """The focus is on container or something in it."""
        def inside():
            node = self.window.focused()
            for _ in range(40):
                if node is None:
                    return False
                if node == container:
                    return True
                try:
                    node = node.parent
                except Exception:  # a node that went while it was read
                    return False
            return False
        try:
            wait_for(what, inside, SETTLE * 2, interval=0.05)
        except AssertionError:
            self.fail("the focus is not in %s %s" % (what, describe(container)))
        return self.window.focused()

    def starts_at_back(self):
        """Reading order on a screen that can go back starts at its bar's "戻る": it has the
        focus as the screen opens, or the first Tab gives it to it."""
        self.screen_opened()
        focused = self.window.focused()
        if BACK(focused):
            return
        try:
            role = focused.getRoleName() if focused is not None else ""
        except Exception:  # a node that went while it was read
            role = ""
        if role in ("push button", "check box", "toggle button", "list item", "text"):
            self.fail("the screen opened with the focus on %s, not on %s" % (describe(focused), BACK))
        self.press_expecting("Tab", BACK, "the first control in reading order")

    def screen_opened(self):
        """Waits for the screen's push to end: until then the focus may still be on the screen
        left."""
        time.sleep(0.6)

    def checked(self, node):
        return node.getState().contains(self.window.pyatspi.STATE_CHECKED)

    def toggle(self, node, key):
        """Presses key on a switch or chip; returns its checked state after."""
        before = self.checked(node)
        self.press(key, lambda: self.checked(node) != before,
                   "change of its checked state (was %s)" % ("on" if before else "off"))
        return not before

    # --- setting up ---

    def start_peer(self):
        """The network and the peer. Started before the window's session: the peer takes this
        process's environment, which then has no display and no session bus in it."""
        self.network = harness.Network(2)
        self.peer = harness.Peer(self.network.hosts[1], os.path.join(self.folder, "peer"), PEER_NAME)
        self.peer.start()
        self.peer.command({"cmd": "rename", "name": PEER_NAME})
        self.peer.command({"cmd": "transfer_mode", "mode": "accept"})
        # Answered by the test, so that the PIN dialog stays open to be read.
        self.peer.command({"cmd": "approve_mode", "mode": "ask"})

    def start_decoy(self):
        answer = json.dumps({"type": "DISCOVER_RESPONSE", "deviceId": "walk-decoy-0001", "deviceName": DECOY_NAME,
                             "platform": "linux", "version": "1.0.0"})
        self.decoy = self.session.start("decoy", ["ip", "netns", "exec", self.network.hosts[1], sys.executable, "-c",
                                                  DECOY_SCRIPT, self.network.addresses[0], answer])

    def stop_decoy(self):
        if self.decoy is not None:
            self.decoy.stop()
            self.session.daemons.remove(self.decoy)
            self.decoy = None

    def start_program(self):
        s = self.session
        s.start_accessible_desktop()
        with open(os.path.join(s.env["HOME"], FILE_NAME), "wb") as f:
            f.write(os.urandom(FILE_SIZE))
        # The session's home is new: no store, so the program opens on onboarding.
        self.tarvex = s.start("tarvex", ["ip", "netns", "exec", self.network.hosts[0], self.program])
        wait_for("the program to start", lambda: "Tarvex is running" in self.tarvex.output() or not self.tarvex.alive(),
                 START_LIMIT)
        if not self.tarvex.alive():
            raise AssertionError("the program ended (status %s) while starting" % self.tarvex.process.returncode)
        pid = self.tarvex.process.pid  # ip netns exec execs the program: the pid is the program's
        self.window = Window(s, wait_for("the program on the accessibility bus", lambda: find_app(pid), START_LIMIT))

    def give_keyboard(self):
        """There is no window manager here to give the window the keyboard, as a desktop would
        when it opens: the test does that itself."""
        found = wait_for("the program's window", lambda: xdotool(self.session, "search", "--onlyvisible", "--name",
                                                                  "^Tarvex$").stdout.split(), START_LIMIT)
        done = xdotool(self.session, "windowfocus", "--sync", found[0])
        if done.returncode != 0:
            raise AssertionError("could not give the window the keyboard: " + done.stderr)

    # --- the walk ---

    def onboarding(self):
        with self.stepping("onboarding: スキップ with Return"):
            self.shown(SKIP, "the onboarding screen", START_LIMIT)
            self.give_keyboard()
            self.tab_to(SKIP)
            self.press_showing("Return", HOME_SCREEN, "home screen")
            self.gone(SKIP, "the onboarding screen")

    def open_nearby(self):
        with self.stepping("home: 近くのデバイスを探す with Space"):
            self.tab_to(NEARBY_BUTTON)
            with self.soft():
                # Reading order, backwards: the button before it is the other way of pairing.
                self.press_expecting("shift+Tab", SCAN_QR_BUTTON, "the control before it")
                self.press_expecting("Tab", NEARBY_BUTTON, "back to it")
            self.tab_to(NEARBY_BUTTON)
            self.press_showing("space", NEARBY_SCREEN, "nearby devices screen")

    def address_dialog(self):
        with self.stepping("nearby: 戻る first, IP アドレスで接続 dialog, Escape"):
            with self.soft():
                self.starts_at_back()
            self.tab_to(ADDRESS_BUTTON)
            self.press_showing("Return", ADDRESS_DIALOG, "address dialog")
            with self.soft():
                self.expect_focus(ADDRESS_FIELD, "the dialog's field, ready for the address")
            self.window.key("Escape")
            self.gone(ADDRESS_DIALOG)
            with self.soft():
                self.expect_focus(ADDRESS_BUTTON, "back on the button that opened the dialog")
            time.sleep(0.5)  # a screen going back would be on its way out by now
            if self.find(NEARBY_SCREEN) is None:
                self.fail("Escape in the dialog also left the nearby devices screen")

    def rows(self):
        with self.stepping("nearby: rows with Tab, Down and Up"):
            peer_row = self.shown(PEER_ROW, "the peer in the nearby list", DISCOVERY_LIMIT)
            decoy_row = self.shown(DECOY_ROW, "the second device in the nearby list", DISCOVERY_LIMIT)
            landed = self.tab_to(Either(PEER_ROW, DECOY_ROW))
            coords = self.window.pyatspi.DESKTOP_COORDS
            tops = {PEER_ROW: peer_row.queryComponent().getExtents(coords).y,
                    DECOY_ROW: decoy_row.queryComponent().getExtents(coords).y}
            upper, lower = sorted(tops, key=tops.get)
            if upper(landed):
                self.press_expecting("Down", lower, "the row below")
                self.press_expecting("Up", upper, "the row above")
            else:
                self.press_expecting("Up", upper, "the row above")
                self.press_expecting("Down", lower, "the row below")
            if not PEER_ROW(self.window.focused()):
                self.press_expecting("Down" if lower is PEER_ROW else "Up", PEER_ROW, "the peer's row")
            # Every answer to discovery refreshes the list (the second device answers every 2 s):
            # the row chosen must keep the focus through that.
            time.sleep(2.5)
            with self.soft():
                self.expect_focus(PEER_ROW, "still on the peer's row after the list was refreshed")
            if not PEER_ROW(self.window.focused()):
                if not PEER_ROW(self.tab_to(Either(PEER_ROW, DECOY_ROW))):
                    self.press_expecting("Down" if lower is PEER_ROW else "Up", PEER_ROW, "the peer's row")

    def pair(self):
        with self.stepping("nearby: pair by PIN with Return"):
            mark = self.peer.mark()
            request = self.press("Return", lambda: next((e for e in self.peer.events_since(mark)
                                                         if e.get("event") == "pin_request"), None),
                                 "PIN request at the peer", limit=10)
            with self.soft():
                dialog = self.shown(PIN_DIALOG, "the PIN dialog")
                self.shown(Control("確認番号 " + request["code"], "label"),
                           "the code the peer shows (%s)" % request["code"])
                self.expect_focus_inside(dialog, "the PIN dialog")
            self.peer.command({"cmd": "pin_answer", "requestId": request["requestId"], "accept": True})
            self.shown(PAIRED_ROW, "the paired, connected peer on the home screen", PAIRING_LIMIT)
            if not self.peer.paired():
                self.fail("the peer has paired with nothing")
            self.stop_decoy()

    def open_transfer(self):
        with self.stepping("home: ファイル転送 with Return"):
            self.tab_to(TRANSFER_CARD)
            self.press_showing("Return", TRANSFER_SCREEN, "transfer screen")

    def target(self):
        with self.stepping("transfer: 戻る first, the peer's chip with Space"):
            with self.soft():
                self.starts_at_back()
            chip = self.tab_to(PEER_CHIP)
            if not self.toggle(chip, "space"):
                self.toggle(chip, "space")

    def pick_file(self):
        path = os.path.join(self.session.env["HOME"], FILE_NAME)
        with self.stepping("transfer: ファイルを選択, a typed path"):
            self.tab_to(PICK_FILES)
            dialog = self.press_showing("Return", FILE_DIALOG, "file dialog")
            with self.soft():
                self.expect_focus_inside(dialog, "the file dialog")
            # Qt's own dialog takes a path after Ctrl+L; Return on a file's path chooses the file.
            self.window.key("ctrl+l")
            time.sleep(0.3)
            xdotool(self.session, "type", "--delay", "20", path)
            self.window.key("Return")
            self.gone(FILE_DIALOG, "the file dialog")
            self.shown(FILE_ROW, "the chosen file in the list")
            with self.soft():
                self.expect_focus(PICK_FILES, "back on the button that opened the dialog")

    def send(self):
        with self.stepping("transfer: 送信 with Return"):
            self.tab_to(SEND_BUTTON)
            mark = self.peer.mark()
            self.press("Return", lambda: any(e.get("event") in ("transfer_request", "transfer_completed")
                                             for e in self.peer.events_since(mark)), "file offered to the peer",
                       limit=10)
            done = self.peer.wait_for(lambda e: e.get("event") == "transfer_completed", TRANSFER_LIMIT,
                                      "the file at the peer", since=mark)
            files = done["session"]["files"]
            if [f.get("fileName") for f in files] != [FILE_NAME]:
                self.fail("the peer received %r" % [f.get("fileName") for f in files])
            received = files[0].get("localPath")
            if not received or not os.path.exists(received):
                self.fail("the peer's file is not at %r" % received)
            if sha256_of(received) != sha256_of(os.path.join(self.session.env["HOME"], FILE_NAME)):
                self.fail("the peer's file has other bytes than the one sent")

    def back_from_transfer(self):
        with self.stepping("transfer: Alt+Left back home"):
            self.window.key("alt+Left")
            self.gone(TRANSFER_SCREEN, "the transfer screen")
            self.shown(HOME_SCREEN, "the home screen")

    def settings(self):
        with self.stepping("home: 設定 with Return"):
            self.tab_to(SETTINGS_BUTTON)
            self.press_showing("Return", SETTINGS_SCREEN, "settings screen")
        with self.stepping("settings: 戻る first, 自動同期 with Space, Return"):
            with self.soft():
                self.starts_at_back()
            switch = self.tab_to(AUTO_SYNC)
            self.toggle(switch, "space")
            left_on = self.toggle(switch, "Return")
        with self.stepping("settings: Escape back home"):
            self.window.key("Escape")
            self.gone(SETTINGS_SCREEN, "the settings screen")
            self.shown(HOME_SCREEN, "the home screen")
        # A key that only flips the switch on the screen, not the setting, shows when the screen
        # is made again from the setting.
        with self.stepping("settings again: 自動同期 as it was left"):
            self.tab_to(SETTINGS_BUTTON)
            self.press_showing("Return", SETTINGS_SCREEN, "settings screen")
            switch = self.shown(AUTO_SYNC, "the 自動同期 switch")
            if self.checked(switch) != left_on:
                self.fail("自動同期 was left %s, the settings screen shows it %s" %
                          ("on" if left_on else "off", "off" if left_on else "on"))
            self.window.key("Escape")
            self.gone(SETTINGS_SCREEN, "the settings screen")

    # --- running ---

    def run(self):
        """The walk; returns whether every check held."""
        steps = (self.onboarding, self.open_nearby, self.address_dialog, self.rows, self.pair, self.open_transfer,
                 self.target, self.pick_file, self.send, self.back_from_transfer, self.settings)
        try:
            self.step = "setting up"
            self.start_peer()
            self.start_program()
            self.start_decoy()
            for step in steps:
                step()
        except StepFailed:
            print("the walk stopped there: the steps after it need what it did", flush=True)
        except AssertionError as error:
            self.note('step "%s": %s' % (self.step, error))
        finally:
            tarvex_log = self.tarvex.output() if self.tarvex is not None else ""
            self.session.stop()
            if self.peer is not None:
                self.peer.kill()
            if self.network is not None:
                self.network.destroy()
            shutil.rmtree(self.folder, ignore_errors=True)
        print("Tab and Shift+Tab presses per step:")
        for step, presses in self.tabs.items():
            print("  %-58s %2d%s" % (step, presses, "  (failed)" if step in self.faults else ""))
        if self.faults:
            lines = [line for line in tarvex_log.splitlines() if "UDP" not in line]  # discovery's noise
            print("--- tarvex (last lines) ---\n" + "\n".join(lines[-30:]))
            print("failed checks:")
            for step, messages in self.faults.items():
                for message in messages:
                    print("  " + message)
        return not self.faults


def skip_reason():
    if os.geteuid() != 0:
        return "needs root to create network namespaces"
    return missing(tools=("xdotool", "ip"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--peer", help="tarvex-peer; by default the one next to the program")
    parser.add_argument("--verbose", action="store_true", help="print where each key press moved the focus")
    args = parser.parse_args()
    reason = skip_reason()
    if reason:
        print("keyboard walk skipped: " + reason)
        return SKIPPED
    program = os.path.abspath(args.program)
    peer = os.path.abspath(args.peer or os.path.join(os.path.dirname(program), "tarvex-peer"))

    def terminated(signum, _frame):
        raise harness.Terminated(signum)

    signal.signal(signal.SIGTERM, terminated)
    try:
        passed = KeyboardWalk(program, peer, args.verbose).run()
    finally:
        harness.cleanup_everything()
    print("keyboard walk ok" if passed else "keyboard walk FAILED")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
