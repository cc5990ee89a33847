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
import os
import shutil
import sys
import tempfile
import time

from atspi_session import START_LIMIT, Session, Window, find_app, missing, wait_for, xdotool

SKIPPED = 77
DIALOG_LIMIT = 15     # s for a dialog to show after the click (the first portal one starts GTK)
GONE_LIMIT = 5        # s for a dialog to go after Escape
# A person looks at a dialog before closing it. (The program takes a portal dialog that ends
# within a second of the request for one that could not be shown, and tries the next way.)
LOOK_TIME = 1.5


def skip_reason():
    return missing(tools=("xdotool",), daemons=("xdg-desktop-portal", "xdg-desktop-portal-gtk"))


def portal_window(session, title):
    """The portal's own dialog window, by its title."""
    found = xdotool(session, "search", "--onlyvisible", "--name", "^%s$" % title)
    ids = found.stdout.split()
    return ids[0] if ids else None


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
        s.start_accessible_desktop()
        self.tarvex = s.start("tarvex", [self.program])
        # The window's tree is read once start-up is done and the first screen is there.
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
        # Coming back from a desktop dialog, the first click can go to the window's activation
        # instead of the card: clicked again while the transfer screen has not come.
        for attempt in range(3):
            self.window.click(self.window.wait("ファイル転送"))
            try:
                self.window.wait("ファイルを選択", [self.window.pyatspi.ROLE_PUSH_BUTTON], limit=8)
                return
            except AssertionError:
                self.check_alive("while opening the transfer screen")
        self.fail("the transfer screen did not open after three clicks on its card")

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
