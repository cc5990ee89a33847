#!/usr/bin/env python3
"""End-to-end tests of discovery, PIN pairing and reconnection between several hosts.

Each host is a network namespace with one veth link to a bridge in a separate "switch"
namespace, so every peer has its own UDP 41234 / TCP 41235 and its own 10.231.0.x address,
and no packet leaves the namespaces the test creates. Needs root and iproute2.

The DNS-SD test also runs, per host, a private dbus-daemon and an avahi-daemon with a private
/run; it is skipped when one of them (or unshare) is missing.

Usage: multi_host_test.py --peer /path/to/tarvex-peer [unittest arguments]
"""

import argparse
import atexit
import collections
import hashlib
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PEER_BINARY = None

SUBNET = "10.231.0"
HOST_OCTETS = (11, 12, 13)
HOST_NAMES = ("Host A", "Host B", "Host C")

# One sweep of the /24 takes ~1.5 s; replies can be lost while a neighbour's own socket is
# still starting, so discovery gets several sweeps within this bound.
DISCOVERY_LIMIT = 30
COMMAND_LIMIT = 10
PAIRING_LIMIT = 30
RECONNECT_LIMIT = 40
REFUSED_WINDOW = 15
DAEMON_START_LIMIT = 15
# The first UDP sweep runs 10 s after a peer starts unless DNS-SD found someone first, so
# discovery finished within this many seconds of the first start cannot have come from a sweep.
DNS_SD_LIMIT = 8
# File transfer: the file sent across a cut link, how long peers take to notice a silent link,
# and the bound for the whole transfer.
TRANSFER_MIB = 768
# The file of the restart tests: a peer is killed at about 40 % of it.
RESTART_MIB = 256
LINK_SILENCE_MS = 3000
# The kill series: the sender's link is slowed to SLOW_LINK so that a file's last MiBs are still
# queued when the sender hands over its completion; it is killed at each file's completion.
SLOW_LINK = "40mbit"
KILL_ROUNDS = 4
KILL_FILES = 5
KILL_FILE_MIB = 2
CUT_NOTICE_LIMIT = 30
TRANSFER_LIMIT = 240

# Everything still alive, so that a SIGTERM from the test driver or an exception outside a
# test still removes the namespaces and processes.
_live_namespaces = []
_live_peers = []
_live_dirs = []
_live_daemons = []
# Reentrant: the SIGTERM handler runs on the main thread, possibly while it holds the lock.
_cleanup_lock = threading.RLock()


def run_ip(*args, check=True):
    result = subprocess.run(["ip", *args], capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError("ip %s failed: %s" % (" ".join(args), result.stderr.strip()))
    return result


def cleanup_everything():
    with _cleanup_lock:
        for peer in list(_live_peers):
            peer.kill()
        for daemon in list(_live_daemons):
            daemon.stop()
        for name in list(_live_namespaces):
            run_ip("netns", "del", name, check=False)
            _live_namespaces.remove(name)
        for path in list(_live_dirs):
            remove_dir(path)


def make_temp_dir():
    with _cleanup_lock:
        path = tempfile.mkdtemp(prefix="tarvex-e2e-")
        _live_dirs.append(path)
        return path


def remove_dir(path):
    with _cleanup_lock:
        shutil.rmtree(path, ignore_errors=True)
        if path in _live_dirs:
            _live_dirs.remove(path)


class Terminated(KeyboardInterrupt):
    """Raised by SIGTERM; unittest lets KeyboardInterrupt through instead of counting it."""


def _on_termination(signum, _frame):
    raise Terminated(signum)


class Network:
    """A switch namespace with a bridge and one namespace per host, each with an address."""

    def __init__(self, host_count):
        tag = "tvx%d" % os.getpid()
        self.switch = tag + "sw"
        self.hosts = []
        self.addresses = []
        self._add_namespace(self.switch)
        run_ip("-n", self.switch, "link", "set", "lo", "up")
        run_ip("-n", self.switch, "link", "add", "br0", "type", "bridge", "stp_state", "0",
               "forward_delay", "0")
        run_ip("-n", self.switch, "link", "set", "br0", "up")
        for index in range(host_count):
            name = "%sh%d" % (tag, index)
            address = "%s.%d" % (SUBNET, HOST_OCTETS[index])
            self._add_namespace(name)
            port = "p%d" % index
            run_ip("-n", self.switch, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                   "netns", name)
            run_ip("-n", self.switch, "link", "set", port, "master", "br0")
            run_ip("-n", self.switch, "link", "set", port, "up")
            run_ip("-n", name, "link", "set", "lo", "up")
            run_ip("-n", name, "addr", "add", address + "/24", "dev", "eth0")
            run_ip("-n", name, "link", "set", "eth0", "up")
            self.hosts.append(name)
            self.addresses.append(address)

    def _add_namespace(self, name):
        with _cleanup_lock:
            run_ip("netns", "add", name)
            _live_namespaces.append(name)

    def destroy(self):
        with _cleanup_lock:
            for name in self.hosts + [self.switch]:
                if name in _live_namespaces:
                    run_ip("netns", "del", name, check=False)
                    _live_namespaces.remove(name)


class Peer:
    """One tarvex-peer process in a namespace, spoken to one JSON line at a time."""

    def __init__(self, namespace, home, label, extra_env=None, extra_args=(), run_as=()):
        """run_as: a command put between "ip netns exec" and the program (such as setpriv)."""
        self.namespace = namespace
        self.home = home
        self.label = label
        self.extra_env = dict(extra_env or {})
        self.extra_args = list(extra_args)
        self.run_as = list(run_as)
        self.process = None
        self.events = []
        self.ready = None
        self._cond = threading.Condition()
        self._stderr = collections.deque(maxlen=60)
        self._threads = []

    # --- process ---

    def start(self):
        data = os.path.join(self.home, "data")
        os.makedirs(data, exist_ok=True)
        env = dict(os.environ)
        env["QT_QPA_PLATFORM"] = "offscreen"
        # Keep anything written outside --data inside this host's folder too.
        for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "share"),
                         ("XDG_CACHE_HOME", "cache")):
            env[var] = os.path.join(self.home, sub)
        env.update(self.extra_env)
        with self._cond:
            self.events = []
        self._stderr.append("--- start %s ---" % self.label)
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", self.namespace] + self.run_as + [PEER_BINARY, "--data", data]
            + self.extra_args,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env, text=True, bufsize=1)
        with _cleanup_lock:
            _live_peers.append(self)
        self._threads = [
            threading.Thread(target=self._read_stdout, args=(self.process,), daemon=True),
            threading.Thread(target=self._read_stderr, args=(self.process,), daemon=True),
        ]
        for thread in self._threads:
            thread.start()
        self.ready = self.wait_for(lambda e: e.get("event") == "ready", COMMAND_LIMIT, "ready")
        return self.ready

    def _read_stdout(self, process):
        for line in process.stdout:
            line = line.rstrip("\n")
            try:
                event = json.loads(line)
            except ValueError:
                event = None
            if not isinstance(event, dict):
                self._stderr.append("[stdout] " + line)
                continue
            with self._cond:
                self.events.append(event)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _read_stderr(self, process):
        for line in process.stderr:
            self._stderr.append(line.rstrip("\n"))

    def quit(self):
        """Graceful stop: expects "bye" and exit status 0."""
        mark = self.mark()
        self.send({"cmd": "quit"})
        self.wait_for(lambda e: e.get("event") == "bye", COMMAND_LIMIT, "bye", since=mark)
        try:
            status = self.process.wait(COMMAND_LIMIT)
        except subprocess.TimeoutExpired:
            raise AssertionError(self.report("still running %ds after bye" % COMMAND_LIMIT))
        self._close_streams()
        if status != 0:
            raise AssertionError(self.report("exit status %d after quit" % status))
        self._forget()

    def kill(self):
        process = self.process
        if process is not None and process.poll() is None:
            process.kill()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                pass
        self._close_streams()
        self._forget()

    def _close_streams(self):
        if self.process is None:
            return
        for thread in self._threads:  # they end at the pipes' end of file once the process is gone
            thread.join(5)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except (OSError, ValueError):
                pass

    def _forget(self):
        if self in _live_peers:
            _live_peers.remove(self)

    # --- protocol ---

    def send(self, command):
        try:
            self.process.stdin.write(json.dumps(command) + "\n")
            self.process.stdin.flush()
        except (BrokenPipeError, OSError) as error:
            raise AssertionError(self.report("cannot send %r: %s" % (command, error)))

    def mark(self):
        with self._cond:
            return len(self.events)

    def wait_for(self, predicate, timeout, what, since=0):
        """The first event from index `since` on that matches, or an assertion error."""
        deadline = time.monotonic() + timeout
        with self._cond:
            index = since
            while True:
                while index < len(self.events):
                    event = self.events[index]
                    index += 1
                    if predicate(event):
                        return event
                    if event.get("event") == "error":
                        raise AssertionError(self.report("error while waiting for %s: %s"
                                                         % (what, event.get("message"))))
                if self.process.poll() is not None and not self._threads[0].is_alive():
                    raise AssertionError(self.report(
                        "exited (%s) while waiting for %s" % (self.process.returncode, what)))
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(self.report("no %s within %ss" % (what, timeout)))
                self._cond.wait(min(remaining, 0.5))

    def events_since(self, since):
        with self._cond:
            return list(self.events[since:])

    def request(self, command, reply_event):
        mark = self.mark()
        self.send(command)
        name = command["cmd"]
        return self.wait_for(
            lambda e: (e.get("event") == reply_event
                       and (reply_event != "ok" or e.get("cmd") == name)),
            COMMAND_LIMIT, "%s reply to %s" % (reply_event, name), since=mark)

    def command(self, command):
        return self.request(command, "ok")

    def discovered(self):
        return self.request({"cmd": "discovered"}, "discovered")["devices"]

    def paired(self):
        return self.request({"cmd": "paired"}, "paired")["devices"]

    def connected(self):
        return self.request({"cmd": "connected"}, "connected")["deviceIds"]

    def poll(self, probe, check, timeout, what, interval=0.5):
        """Repeats probe() until check(result) holds; fails with the last result."""
        deadline = time.monotonic() + timeout
        while True:
            result = probe()
            if check(result):
                return result
            if time.monotonic() >= deadline:
                raise AssertionError(self.report("%s not reached within %ss; last answer %r"
                                                 % (what, timeout, result)))
            time.sleep(interval)

    @property
    def device_id(self):
        return self.ready["deviceId"]

    def report(self, message):
        with self._cond:
            recent = self.events[-8:]
        lines = ["%s (%s): %s" % (self.label, self.namespace, message),
                 "recent events: %s" % json.dumps(recent),
                 "stderr tail:"]
        lines.extend("  " + line for line in list(self._stderr)[-40:])
        return "\n".join(lines)


def ids_of(devices):
    return {device["deviceId"] for device in devices}


def find_tool(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def write_text(path, text):
    with open(path, "w") as stream:
        stream.write(text)


class Daemon:
    """A long-running helper program whose merged output is kept for reports."""

    def __init__(self, label, command, env=None):
        self.label = label
        self.output = collections.deque(maxlen=80)
        self._cond = threading.Condition()
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, env=env, text=True, bufsize=1)
        with _cleanup_lock:
            _live_daemons.append(self)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self._cond:
                self.output.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for_output(self, text, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not any(text in line for line in self.output):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.process.poll() is not None
                                      and not self._reader.is_alive()):
                    raise AssertionError(self.report("did not print %r within %ss (exit status %s)"
                                                     % (text, timeout, self.process.poll())))
                self._cond.wait(min(remaining, 0.5))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self._reader.join(5)
        self.process.stdout.close()
        with _cleanup_lock:
            if self in _live_daemons:
                _live_daemons.remove(self)

    def report(self, message):
        with self._cond:
            lines = list(self.output)
        return "\n".join(["%s: %s" % (self.label, message), "output tail:"]
                         + ["  " + line for line in lines[-40:]])


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

# Each host gets its own host name: the namespaces share one UTS name, and a clash would only
# delay startup while avahi renames.
AVAHI_CONFIG = """[server]
host-name=%s
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""

# A private /run keeps the pid file and socket apart from any system instance and from the other
# hosts; the bind hides the system's static services.
AVAHI_SCRIPT = ('mount -t tmpfs tarvex-avahi /run && mkdir /run/avahi-daemon && '
                'mount --bind "$1" /etc/avahi/services && '
                'exec "$2" --no-drop-root --no-chroot --no-rlimits -f "$3"')


class DnsSdHost:
    """A host's own D-Bus system bus and avahi-daemon, both inside its namespace."""

    def __init__(self, namespace, home, index):
        self.namespace = namespace
        self.home = home
        self.index = index
        self.daemons = []
        self.avahi = None
        self.bus_address = "unix:path=" + os.path.join(home, "bus")

    def start(self):
        namespace, home, index = self.namespace, self.home, self.index
        os.makedirs(home, exist_ok=True)
        bus_config = os.path.join(home, "bus.conf")
        write_text(bus_config, BUS_CONFIG % self.bus_address)
        bus = self._start("dbus-daemon of host %d" % index,
                          ["ip", "netns", "exec", namespace, find_tool("dbus-daemon"), "--nofork",
                           "--nopidfile", "--print-address", "--config-file=" + bus_config])
        bus.wait_for_output("unix:", DAEMON_START_LIMIT)  # printed once the bus listens

        services = os.path.join(home, "services")
        os.makedirs(services, exist_ok=True)
        avahi_config = os.path.join(home, "avahi-daemon.conf")
        write_text(avahi_config, AVAHI_CONFIG % ("tarvex-host%d" % index))
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.bus_address
        self.avahi = self._start(
            "avahi-daemon of host %d" % index,
            ["ip", "netns", "exec", namespace, find_tool("unshare"), "-m", "sh", "-c", AVAHI_SCRIPT,
             "sh", services, find_tool("avahi-daemon"), avahi_config], env)
        self.avahi.wait_for_output("Server startup complete", DAEMON_START_LIMIT)

    def _start(self, label, command, env=None):
        daemon = Daemon(label, command, env)
        self.daemons.append(daemon)
        return daemon

    def stop(self):
        for daemon in reversed(self.daemons):
            daemon.stop()


skip_reason = None
if os.geteuid() != 0:
    skip_reason = "needs root to create network namespaces"
elif shutil.which("ip") is None:
    skip_reason = "needs the ip command (iproute2)"

dns_sd_skip_reason = skip_reason
if dns_sd_skip_reason is None:
    missing_tools = [tool for tool in ("dbus-daemon", "avahi-daemon", "unshare")
                     if find_tool(tool) is None]
    if missing_tools:
        dns_sd_skip_reason = "needs %s installed" % " and ".join(missing_tools)


def make_hosts(test):
    """Gives the test a temp dir and its own namespaced hosts, both removed in cleanup."""
    if PEER_BINARY is None or not os.access(PEER_BINARY, os.X_OK):
        test.fail("peer program not found or not executable: %r" % PEER_BINARY)
    test.tmp = make_temp_dir()
    test.addCleanup(remove_dir, test.tmp)
    test.network = Network(test.HOSTS)
    test.addCleanup(test.network.destroy)


class PeerHelpers:
    """Discovery and pairing steps shared by the tests that run one peer per host."""

    PEER_ARGS = ()

    def start_peers(self):
        self.peers = []
        for index, namespace in enumerate(self.network.hosts):
            peer = Peer(namespace, os.path.join(self.tmp, "host%d" % index), HOST_NAMES[index],
                        extra_args=self.PEER_ARGS)
            self.addCleanup(peer.kill)  # registered first, so it also runs when start fails
            peer.start()
            peer.command({"cmd": "rename", "name": HOST_NAMES[index]})
            self.peers.append(peer)

    def address(self, index):
        return self.network.addresses[index]

    def discover_all(self):
        """Sweeps from every host until each lists every other one."""
        wanted = [ids_of(p.ready for p in self.peers) - {p.device_id} for p in self.peers]
        deadline = time.monotonic() + DISCOVERY_LIMIT
        while True:
            for peer in self.peers:
                peer.command({"cmd": "sweep"})
            time.sleep(3)
            found = [ids_of(p.discovered()) for p in self.peers]
            if all(w <= f for w, f in zip(wanted, found)):
                return
            if time.monotonic() >= deadline:
                missing = [p for p, w, f in zip(self.peers, wanted, found) if not w <= f]
                raise AssertionError("\n\n".join(
                    p.report("did not discover all other hosts; discovered %r"
                             % p.discovered()) for p in missing))

    def device_on(self, peer, other):
        """`other` as `peer` discovered it."""
        for device in peer.discovered():
            if device["deviceId"] == other.device_id:
                return device
        self.fail(peer.report("%s is not discovered" % other.label))

    def pin_pair(self, initiator, responder, mode):
        """Starts a PIN pairing; returns the initiator's event mark and the pin_request."""
        responder.command({"cmd": "approve_mode", "mode": mode})
        device = self.device_on(initiator, responder)
        a_mark, b_mark = initiator.mark(), responder.mark()
        initiator.send({"cmd": "pin_pair", "deviceId": device["deviceId"]})  # answered by pin_state
        request = responder.wait_for(lambda e: e.get("event") == "pin_request", PAIRING_LIMIT,
                                     "pin_request", since=b_mark)
        return a_mark, request

    def final_pin_state(self, peer, since):
        return peer.wait_for(lambda e: e.get("event") == "pin_state"
                             and e.get("phase") in ("success", "failed"),
                             PAIRING_LIMIT, "final pin_state", since=since)

    def pair_a_with_b(self):
        a, b = self.peers[0], self.peers[1]
        self.discover_all()
        a_mark, request = self.pin_pair(a, b, "approve")
        state = self.final_pin_state(a, a_mark)
        self.assertEqual(state["phase"], "success", a.report("pairing with B did not succeed"))
        self.wait_connected(a, b)
        self.wait_connected(b, a)
        return request

    def wait_connected(self, peer, other, timeout=PAIRING_LIMIT):
        peer.poll(peer.connected, lambda ids: other.device_id in ids, timeout,
                  "connection to %s" % other.label)

    def assert_nothing_paired(self, *peers):
        for peer in peers:
            self.assertEqual(peer.paired(), [], peer.report("unexpected paired devices"))
            self.assertEqual(peer.connected(), [], peer.report("unexpected connected devices"))



@unittest.skipIf(skip_reason is not None, "multi-host test skipped: %s" % skip_reason)
class MultiHostTest(PeerHelpers, unittest.TestCase):
    HOSTS = 3

    def setUp(self):
        make_hosts(self)
        self.start_peers()

    def test_discovery_by_udp_sweep(self):
        self.discover_all()
        for index, peer in enumerate(self.peers):
            listed = peer.discovered()
            self.assertNotIn(peer.device_id, ids_of(listed), peer.report("lists itself"))
            for other_index, other in enumerate(self.peers):
                if other is peer:
                    continue
                device = next(d for d in listed if d["deviceId"] == other.device_id)
                self.assertEqual(
                    (device["deviceName"], device["platform"], device["address"]),
                    (HOST_NAMES[other_index], "linux", self.address(other_index)),
                    peer.report("wrong record of %s" % other.label))

    def test_pin_pairing_accepted_and_refused(self):
        a, b, c = self.peers
        self.discover_all()

        # Accepted by the user of B: both screens must show the same code.
        a_mark, request = self.pin_pair(a, b, "ask")
        self.assertEqual(request["deviceName"], "Host A", b.report("pin_request name"))
        self.assertRegex(request["code"], r"^[0-9]{6}$", b.report("pin_request code"))
        awaiting = a.wait_for(lambda e: e.get("event") == "pin_state"
                              and e.get("phase") == "awaitingApproval",
                              PAIRING_LIMIT, "awaitingApproval", since=a_mark)
        self.assertEqual(awaiting.get("code"), request["code"],
                         a.report("A shows a different code than B"))
        b.command({"cmd": "pin_answer", "requestId": request["requestId"], "accept": True})
        state = self.final_pin_state(a, a_mark)
        self.assertEqual(state["phase"], "success", a.report("accepted pairing failed"))
        phases = [e["phase"] for e in a.events_since(a_mark) if e.get("event") == "pin_state"]
        self.assertEqual(phases, ["connecting", "awaitingApproval", "success"], a.report("phases"))
        for peer, other, octet in ((a, b, 1), (b, a, 0)):
            paired = peer.poll(peer.paired, lambda ds: other.device_id in ids_of(ds),
                               PAIRING_LIMIT, "%s paired" % other.label)
            record = next(d for d in paired if d["deviceId"] == other.device_id)
            self.assertEqual((record["deviceName"], record["platform"], record["address"]),
                             (other.label, "linux", self.address(octet)),
                             peer.report("paired record of %s" % other.label))
            self.wait_connected(peer, other)

        # Refused by C: A fails and neither side keeps anything of the other.
        a_mark, request = self.pin_pair(a, c, "refuse")
        self.assertEqual(self.final_pin_state(a, a_mark)["phase"], "failed",
                         a.report("pairing refused by C did not fail"))
        time.sleep(2)
        self.assertNotIn(c.device_id, ids_of(a.paired()), a.report("C paired after refusal"))
        self.assertNotIn(c.device_id, a.connected(), a.report("C connected after refusal"))
        self.assert_nothing_paired(c)

    def test_pin_pairing_cancelled_before_answer(self):
        a, c = self.peers[0], self.peers[2]
        self.discover_all()
        a_mark, request = self.pin_pair(a, c, "ask")
        a.command({"cmd": "pin_cancel"})
        self.assertEqual(self.final_pin_state(a, a_mark)["phase"], "failed",
                         a.report("cancelled pairing did not fail"))
        # The late yes must find the connection already closed by A's disconnect.
        c.command({"cmd": "pin_answer", "requestId": request["requestId"], "accept": True})
        time.sleep(3)
        self.assert_nothing_paired(a, c)
        self.assertFalse([e for e in c.events_since(0) if e.get("event") == "device_paired"],
                         c.report("device_paired after a cancelled pairing"))

    def test_reconnection_after_restart(self):
        a, b = self.peers[0], self.peers[1]
        self.pair_a_with_b()
        old_id = b.device_id
        a_mark = a.mark()
        b.quit()
        a.wait_for(lambda e: e.get("event") == "connected_peers"
                   and old_id not in e.get("deviceIds", []),
                   COMMAND_LIMIT, "B's disconnection", since=a_mark)
        b.start()
        self.assertEqual(b.device_id, old_id, b.report("device id changed across restart"))
        self.assertIn(a.device_id, ids_of(b.paired()), b.report("pairing with A lost on restart"))
        self.wait_connected(b, a, RECONNECT_LIMIT)
        self.wait_connected(a, b, RECONNECT_LIMIT)

    def test_removed_device_is_disconnected_and_refused(self):
        a, b = self.peers[0], self.peers[1]
        self.pair_a_with_b()
        b_mark = b.mark()
        self.assertEqual(a.request({"cmd": "remove", "deviceId": b.device_id}, "removed")
                         .get("deviceId"), b.device_id, a.report("removed reply"))
        b.wait_for(lambda e: e.get("event") == "connected_peers"
                   and a.device_id not in e.get("deviceIds", []),
                   COMMAND_LIMIT, "A's disconnection", since=b_mark)
        self.assertNotIn(b.device_id, ids_of(a.paired()), a.report("B still paired"))
        # B still knows A and keeps retrying; A must turn every attempt away.
        deadline = time.monotonic() + REFUSED_WINDOW
        while time.monotonic() < deadline:
            self.assertNotIn(a.device_id, b.connected(), b.report("reconnected to A after removal"))
            self.assertNotIn(b.device_id, a.connected(), a.report("reconnected to B after removal"))
            time.sleep(1)
        back = [e for e in b.events_since(b_mark) if e.get("event") == "connected_peers"
                and a.device_id in e.get("deviceIds", [])]
        self.assertFalse(back, b.report("briefly reconnected to A after removal"))


def write_random_file(path, size):
    """Writes size random bytes to path; returns their SHA-256 in hex."""
    digest = hashlib.sha256()
    with open(path, "wb") as stream:
        left = size
        while left > 0:
            block = os.urandom(min(left, 8 << 20))
            digest.update(block)
            stream.write(block)
            left -= len(block)
    return digest.hexdigest()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(8 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


@unittest.skipIf(skip_reason is not None, "transfer test skipped: %s" % skip_reason)
class TransferTest(PeerHelpers, unittest.TestCase):
    HOSTS = 2
    # Peers drop a silent link after 3 s instead of 45 s, so a cut is noticed quickly.
    PEER_ARGS = ("--silence-ms", str(LINK_SILENCE_MS))

    def setUp(self):
        make_hosts(self)
        self.start_peers()

    def sessions(self, peer):
        return peer.request({"cmd": "sessions"}, "sessions")["sessions"]

    def received_fraction(self, peer, transfer_id):
        for session in self.sessions(peer):
            if session["transferId"] == transfer_id:
                return session["files"][0]["progress"]
        return 0.0

    def set_bridged(self, index, joined):
        """Puts host `index` on the bridge or takes it off (its link stays up, packets are lost)."""
        run_ip("-n", self.network.switch, "link", "set", "p%d" % index,
               *(("master", "br0") if joined else ("nomaster",)))

    def status_event(self, transfer_id, status):
        return lambda e: (e.get("event") == "transfer_status" and e.get("transferId") == transfer_id
                          and e.get("status") == status)

    def test_link_cut_mid_file_resumes_from_the_received_offset(self):
        a, b = self.peers
        self.pair_a_with_b()
        b.command({"cmd": "transfer_mode", "mode": "accept"})
        a_mark, b_mark = a.mark(), b.mark()
        _, expected_digest, transfer_id = self.start_sending(TRANSFER_MIB, "big.bin", 0.2)

        # The sender's host leaves the bridge: both ends notice the silence and drop the link.
        self.set_bridged(0, False)
        a.wait_for(self.status_event(transfer_id, "reconnecting"), CUT_NOTICE_LIMIT,
                   "the sender waiting to resume", since=a_mark)
        b.wait_for(lambda e: e.get("event") == "connected_peers"
                   and a.device_id not in e.get("deviceIds", []),
                   CUT_NOTICE_LIMIT, "the receiver dropping the sender", since=b_mark)
        held = self.received_fraction(b, transfer_id)
        self.assertLess(held, 1.0, b.report("the whole file arrived before the cut"))

        self.set_bridged(0, True)
        try:
            done = b.wait_for(lambda e: e.get("event") == "transfer_completed"
                              and e["session"]["transferId"] == transfer_id,
                              TRANSFER_LIMIT, "transfer_completed", since=b_mark)
        except AssertionError as failure:
            links = [(e.get("event"), e.get("status") or e.get("deviceIds"))
                     for e in a.events_since(a_mark)
                     if e.get("event") in ("transfer_status", "connected_peers")]
            raise AssertionError("%s\n\nsender's link and transfer events: %r\n%s"
                                 % (failure, links, a.report("sender")))
        a.wait_for(self.status_event(transfer_id, "completed"), TRANSFER_LIMIT,
                   "the sender's transfer completed", since=a_mark)
        statuses = [e["status"] for e in a.events_since(a_mark)
                    if e.get("event") == "transfer_status" and e.get("transferId") == transfer_id]
        self.assertEqual(statuses[:3], ["pending", "transferring", "reconnecting"],
                         a.report("sender statuses %r" % statuses))
        self.assertEqual(statuses[-2:], ["transferring", "completed"],
                         a.report("sender statuses %r" % statuses))

        # Resumed chunks only fit at the received offset: a restart from 0 would be ignored and
        # leave a short file, so equal digests show the transfer went on where it broke off.
        saved = done["session"]["files"][0]["localPath"]
        self.assertEqual(os.path.dirname(saved),
                         b.request({"cmd": "save_dir"}, "save_dir")["path"])
        self.assertEqual(os.path.getsize(saved), TRANSFER_MIB << 20)
        self.assertEqual(sha256_of(saved), expected_digest, b.report("saved file differs"))
        self.assertFalse([name for name in os.listdir(os.path.dirname(saved)) if name.endswith(".part")],
                         b.report("part file left behind"))


    def part_file(self, save_dir, transfer_id):
        """The hidden part file of the transfer's only file."""
        names = [n for n in os.listdir(save_dir)
                 if n.startswith("." + transfer_id + "_") and n.endswith(".part")]
        self.assertEqual(len(names), 1, "part files in %s: %r" % (save_dir, os.listdir(save_dir)))
        return os.path.join(save_dir, names[0])

    def statuses(self, peer, transfer_id, since):
        return [e for e in peer.events_since(since)
                if e.get("event") == "transfer_status" and e.get("transferId") == transfer_id]

    def start_sending(self, size_mib, name, fraction=0.4):
        """A sends a new random file to B, which accepts; returns (path, digest, transfer id)
        once B holds the given fraction of it."""
        a, b = self.peers
        source = os.path.join(self.tmp, name)
        digest = write_random_file(source, size_mib << 20)
        b_mark = b.mark()
        a.send({"cmd": "send_files", "deviceIds": [b.device_id], "paths": [source]})
        offer = b.wait_for(lambda e: e.get("event") == "transfer_request", COMMAND_LIMIT,
                           "transfer_request", since=b_mark)
        transfer_id = offer["session"]["transferId"]
        b.poll(lambda: self.received_fraction(b, transfer_id), lambda f: f >= fraction,
               TRANSFER_LIMIT, "%d %% of the file received" % (fraction * 100), interval=0.05)
        return source, digest, transfer_id

    def test_receiver_killed_mid_file_resumes_from_its_part_file(self):
        a, b = self.peers
        self.pair_a_with_b()
        b.command({"cmd": "transfer_mode", "mode": "accept"})
        save_dir = b.request({"cmd": "save_dir"}, "save_dir")["path"]
        a_mark = a.mark()
        source, digest, transfer_id = self.start_sending(RESTART_MIB, "restart.bin")
        b.kill()  # SIGKILL: nothing is written on the way out
        held = os.path.getsize(self.part_file(save_dir, transfer_id))
        self.assertLess(held, RESTART_MIB << 20, "the whole file arrived before the kill")
        a.wait_for(self.status_event(transfer_id, "reconnecting"), CUT_NOTICE_LIMIT,
                   "the sender waiting to resume", since=a_mark)

        b.start()
        done = b.wait_for(lambda e: e.get("event") == "transfer_completed"
                          and e["session"]["transferId"] == transfer_id,
                          TRANSFER_LIMIT, "transfer_completed after the restart")
        # Back from its record, the transfer first waits for the sender, holding what the part
        # file holds; chunks are only taken at that offset, so completing with equal digests
        # shows the sender went on exactly there.
        back = self.statuses(b, transfer_id, 0)
        self.assertEqual([e["status"] for e in back][:3],
                         ["reconnecting", "transferring", "completed"], b.report("statuses"))
        self.assertAlmostEqual(back[0]["progress"] * (RESTART_MIB << 20), held, delta=0.5)
        saved = done["session"]["files"][0]["localPath"]
        self.assertEqual(sha256_of(saved), digest, b.report("saved file differs"))
        self.assertFalse([n for n in os.listdir(save_dir) if n.endswith(".part")],
                         b.report("part file left behind"))
        a.wait_for(self.status_event(transfer_id, "completed"), TRANSFER_LIMIT,
                   "the sender's transfer completed", since=a_mark)

    def test_sender_killed_mid_file_resumes_unless_the_source_changed(self):
        a, b = self.peers
        self.pair_a_with_b()
        b.command({"cmd": "transfer_mode", "mode": "accept"})
        save_dir = b.request({"cmd": "save_dir"}, "save_dir")["path"]
        for changed in (False, True):
            b_mark = b.mark()
            source, digest, transfer_id = self.start_sending(
                RESTART_MIB if not changed else RESTART_MIB // 4,
                "changed.bin" if changed else "kept.bin")
            a.kill()
            if changed:
                with open(source, "ab") as stream:
                    stream.write(b"one more line\n")
            a.start()  # B is listed again once either side redials
            end = "error" if changed else "completed"
            a.wait_for(self.status_event(transfer_id, end), TRANSFER_LIMIT,
                              "the restarted sender's transfer %s" % end)
            self.assertEqual([e["status"] for e in self.statuses(a, transfer_id, 0)][0],
                             "reconnecting", a.report("first status after the restart"))
            b.wait_for(self.status_event(transfer_id, end), TRANSFER_LIMIT,
                       "the receiver's transfer %s" % end, since=b_mark)
            if changed:
                self.assertFalse(os.path.exists(os.path.join(save_dir, "changed.bin")))
            else:
                self.assertEqual(sha256_of(os.path.join(save_dir, "kept.bin")), digest,
                                 b.report("saved file differs"))
            self.assertFalse([n for n in os.listdir(save_dir) if n.endswith(".part")],
                             b.report("part file left behind"))

    def test_sender_killed_around_file_completions_leaves_no_file_half_done(self):
        """Over a slow link the last MiBs of a file are still queued on the sender when it has
        handed over the file's completion; a sender killed then must resume that file too."""
        a, b = self.peers
        self.pair_a_with_b()
        b.command({"cmd": "transfer_mode", "mode": "accept"})
        save_dir = b.request({"cmd": "save_dir"}, "save_dir")["path"]
        subprocess.run(["ip", "netns", "exec", self.network.hosts[0], "tc", "qdisc", "add", "dev",
                        "eth0", "root", "tbf", "rate", SLOW_LINK, "burst", "32kbit", "latency",
                        "400ms"], check=True)
        kills = whole = 0
        for round_ in range(KILL_ROUNDS):
            sources = {}
            for n in range(KILL_FILES):
                name = "r%d-f%d.bin" % (round_, n)
                path = os.path.join(self.tmp, name)
                sources[name] = write_random_file(path, KILL_FILE_MIB << 20)
            b_mark = b.mark()
            a.send({"cmd": "send_files", "deviceIds": [b.device_id],
                    "paths": [os.path.join(self.tmp, name) for name in sources]})
            offer = b.wait_for(lambda e: e.get("event") == "transfer_request", COMMAND_LIMIT,
                               "transfer_request", since=b_mark)
            transfer_id = offer["session"]["transferId"]
            for point in range(KILL_FILES):
                # Killed as soon as the sender counts file `point` done, a little later each round.
                a.poll(lambda: self.sending_files(a, transfer_id),
                       lambda files: files is not None and files[point] == "completed",
                       TRANSFER_LIMIT, "file %d sent in round %d" % (point, round_), interval=0.02)
                time.sleep(0.05 * round_)
                a.kill()
                kills += 1
                a.start()
            a.wait_for(self.status_event(transfer_id, "completed"), TRANSFER_LIMIT,
                       "round %d completed on the sender" % round_)
            b.wait_for(self.status_event(transfer_id, "completed"), TRANSFER_LIMIT,
                       "round %d completed on the receiver" % round_, since=b_mark)
            for name, digest in sources.items():
                saved = os.path.join(save_dir, name)
                self.assertTrue(os.path.exists(saved), b.report("%s not saved" % name))
                self.assertEqual(sha256_of(saved), digest, b.report("%s differs" % name))
                whole += 1
            self.assertEqual(sorted(os.listdir(save_dir)),
                             sorted(n for n in os.listdir(save_dir) if not n.startswith(".")),
                             b.report("part files left: %r" % os.listdir(save_dir)))
        self.assertEqual(len(os.listdir(save_dir)), KILL_ROUNDS * KILL_FILES,
                         "a file saved twice: %r" % sorted(os.listdir(save_dir)))
        print("\nsender killed %d times around file completions over %s: %d of %d files whole "
              "on the receiver, none saved twice" % (kills, SLOW_LINK, whole, KILL_ROUNDS * KILL_FILES),
              flush=True)

    def sending_files(self, peer, transfer_id):
        for session in self.sessions(peer):
            if session["transferId"] == transfer_id:
                return [f["status"] for f in session["files"]]
        return None


@unittest.skipIf(dns_sd_skip_reason is not None,
                 "DNS-SD discovery test skipped: %s" % dns_sd_skip_reason)
@unittest.skipIf(skip_reason is not None, "transfer test skipped: %s" % skip_reason)
class TrustCancelHistoryTest(PeerHelpers, unittest.TestCase):
    """A trusted device's offer saved without a question, cancelling from either side, and the
    list of what arrived across a restart with its "開く"."""
    HOSTS = 2
    sessions = TransferTest.sessions
    received_fraction = TransferTest.received_fraction
    start_sending = TransferTest.start_sending

    def setUp(self):
        make_hosts(self)
        # "開く" runs this instead of xdg-open: it notes what it was given.
        self.opened_log = os.path.join(self.tmp, "opened.log")
        opener = os.path.join(self.tmp, "fake-opener")
        write_text(opener, '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened_log)
        os.chmod(opener, 0o755)
        self.PEER_ARGS = TransferTest.PEER_ARGS + ("--opener", opener)
        self.start_peers()

    def session(self, peer, transfer_id):
        return next((s for s in self.sessions(peer) if s["transferId"] == transfer_id), None)

    def records(self, peer):
        folder = os.path.join(peer.home, "data", "transfers")
        return [n for n in os.listdir(folder) if n.endswith(".json")] if os.path.isdir(folder) else []

    def test_trusted_offer_cancel_from_each_side_and_history_after_restart(self):
        a, b = self.peers
        self.pair_a_with_b()
        settings = b.request({"cmd": "device_settings", "deviceId": a.device_id, "autoReceive": True},
                             "device_settings")
        self.assertTrue(settings["autoReceive"], b.report("the switch did not hold"))
        save_dir = b.request({"cmd": "save_dir"}, "save_dir")["path"]

        # B still asks everyone else, but A's offer is saved without a question.
        source = os.path.join(self.tmp, "trusted.bin")
        digest = write_random_file(source, 3 << 20)
        b_mark = b.mark()
        a.send({"cmd": "send_files", "deviceIds": [b.device_id], "paths": [source]})
        offer = b.wait_for(lambda e: e.get("event") == "transfer_request", COMMAND_LIMIT,
                           "transfer_request", since=b_mark)
        self.assertEqual(offer["answer"], "accept", b.report("the trusted offer was asked about"))
        done = b.wait_for(lambda e: e.get("event") == "transfer_completed", TRANSFER_LIMIT,
                          "transfer_completed", since=b_mark)
        saved = done["session"]["files"][0]["localPath"]
        self.assertEqual(sha256_of(saved), digest, b.report("saved file differs"))
        first_id = done["session"]["transferId"]

        for canceller, other in ((a, b), (b, a)):
            name = "cancelled-by-%s.bin" % canceller.label.split()[-1]
            _, _, transfer_id = self.start_sending(RESTART_MIB, name, 0.05)
            reply = canceller.request({"cmd": "cancel_transfer", "transferId": transfer_id}, "cancel_transfer")
            self.assertTrue(reply["cancelled"], canceller.report("nothing was cancelled"))
            for peer in (canceller, other):
                ended = peer.poll(lambda: self.session(peer, transfer_id),
                                  lambda s: s is not None and s["status"] == "error", COMMAND_LIMIT,
                                  "the transfer ending")
                self.assertEqual(ended["ending"], "cancelled", peer.report("not shown as cancelled"))
                self.assertEqual(self.records(peer), [], peer.report("a transfer record was left"))
            parts = [n for n in os.listdir(save_dir) if n.endswith(".part")]
            self.assertEqual(parts, [], b.report("part file left behind"))
            self.assertFalse(os.path.exists(os.path.join(save_dir, name)))
            self.assertIn(a.device_id, b.connected(), b.report("the link went down"))

        b.quit()
        b.start()
        history = b.request({"cmd": "transfer_history"}, "transfer_history")["entries"]
        self.assertEqual([(e["path"], e["outgoing"], e["missing"]) for e in history], [(saved, False, False)],
                         b.report("history after the restart"))
        self.assertIn("Host A から", history[0]["detail"])
        earlier = self.session(b, first_id)
        self.assertIsNotNone(earlier, b.report("the finished transfer is not listed after the restart"))
        self.assertEqual(earlier["status"], "completed")
        b.command({"cmd": "history_open", "index": 0})
        b.poll(self.opened, lambda text: text == saved + "\n", COMMAND_LIMIT,
               "the opener run with the saved file")

    def opened(self):
        if not os.path.exists(self.opened_log):
            return ""
        with open(self.opened_log) as stream:
            return stream.read()


class DnsSdDiscoveryTest(unittest.TestCase):
    HOSTS = 3

    def setUp(self):
        make_hosts(self)
        self.dns_sd_hosts = [DnsSdHost(namespace, os.path.join(self.tmp, "dnssd%d" % index), index)
                             for index, namespace in enumerate(self.network.hosts)]
        self.addCleanup(self._stop_daemons)  # registered first, so it also runs when a start fails
        for host in self.dns_sd_hosts:
            host.start()

    def _stop_daemons(self):
        for host in self.dns_sd_hosts:
            host.stop()

    def avahi_reports(self):
        return "\n\n".join(host.avahi.report("log") for host in self.dns_sd_hosts if host.avahi)

    def test_discovery_by_dns_sd(self):
        peers = []
        # Taken before any scanner starts, so no sweep can run before started + 10 s.
        started = time.monotonic()
        for index, (namespace, host) in enumerate(zip(self.network.hosts, self.dns_sd_hosts)):
            peer = Peer(namespace, os.path.join(self.tmp, "host%d" % index), HOST_NAMES[index],
                        {"DBUS_SYSTEM_BUS_ADDRESS": host.bus_address})
            self.addCleanup(peer.kill)
            peer.start()
            peers.append(peer)

        wanted = [ids_of(p.ready for p in peers) - {p.device_id} for p in peers]
        deadline = started + DNS_SD_LIMIT
        while True:
            found = [p.discovered() for p in peers]
            answered = time.monotonic()
            if all(w <= ids_of(f) for w, f in zip(wanted, found)):
                break
            if answered >= deadline:
                raise AssertionError("\n\n".join(
                    [p.report("did not discover all other hosts within %ss; discovered %r"
                              % (DNS_SD_LIMIT, f))
                     for p, w, f in zip(peers, wanted, found) if not w <= ids_of(f)]
                    + [self.avahi_reports()]))
            time.sleep(0.25)
        self.assertLess(answered, deadline,
                        "found only after %.1fs, when a UDP sweep may have done it"
                        % (answered - started))

        for peer, listed in zip(peers, found):
            self.assertNotIn(peer.device_id, ids_of(listed), peer.report("lists itself"))
            for other_index, other in enumerate(peers):
                if other is peer:
                    continue
                device = next(d for d in listed if d["deviceId"] == other.device_id)
                # DNS-SD carries the name the peer announced when it started.
                self.assertEqual(
                    (device["deviceName"], device["platform"], device["address"]),
                    (other.ready["deviceName"], "linux", self.network.addresses[other_index]),
                    peer.report("wrong record of %s" % other.label))


# The switch forwards no IPv4 broadcast or multicast frame (as networks with client isolation
# or filtering access points do); ARP and unicast still pass.
BLOCK_BROADCAST = """
table bridge tarvex_test {
    chain forward {
        type filter hook forward priority 0; policy accept;
        ether type ip meta pkttype { broadcast, multicast } drop
    }
}
"""
# The paired devices find each other again at their stored addresses within this bound.
STORED_ADDRESS_LIMIT = 10


@unittest.skipIf(skip_reason is not None or shutil.which("nft") is None,
                 "blocked-broadcast test skipped: %s" % (skip_reason or "needs nft (nftables)"))
class BlockedBroadcastTest(PeerHelpers, unittest.TestCase):
    HOSTS = 2

    def setUp(self):
        make_hosts(self)
        result = subprocess.run(["ip", "netns", "exec", self.network.switch, "nft", "-f", "-"],
                                input=BLOCK_BROADCAST, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, "nft rule not added: " + result.stderr)
        self.start_peers()

    def send_from(self, index, address, device_id):
        """A discovery answer from host index's namespace to address, port 41234."""
        script = ("import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                  "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1); "
                  "s.sendto(sys.argv[2].encode(), (sys.argv[1], 41234))")
        message = json.dumps({"type": "DISCOVER_RESPONSE", "deviceId": device_id, "deviceName": device_id})
        subprocess.run(["ip", "netns", "exec", self.network.hosts[index], sys.executable, "-c", script,
                        address, message], check=True)

    def test_connect_by_address_pairs_and_reconnects(self):
        a, b = self.peers
        # The network is as intended: broadcast does not reach B, unicast does.
        self.send_from(0, SUBNET + ".255", "by-broadcast")
        self.send_from(0, self.address(1), "by-unicast")
        b.poll(b.discovered, lambda found: "by-unicast" in ids_of(found), COMMAND_LIMIT, "the unicast datagram")
        self.assertNotIn("by-broadcast", ids_of(b.discovered()), b.report("a broadcast got through"))
        # Named by its address, B answers A's datagram sent to it alone.
        found = a.request({"cmd": "probe", "address": self.address(1)}, "probe")
        self.assertEqual(found.get("outcome"), "found", a.report("probe of B"))
        self.assertEqual(found["device"]["deviceId"], b.device_id, a.report("probe answered by"))
        self.assertEqual(a.request({"cmd": "probe", "address": self.address(0)}, "probe").get("outcome"),
                         "ownAddress", a.report("probe of its own address"))

        a_mark, _ = self.pin_pair(a, b, "approve")
        state = self.final_pin_state(a, a_mark)
        self.assertEqual(state["phase"], "success", a.report("pairing with B by its address"))
        self.wait_connected(a, b)
        self.wait_connected(b, a)

        # Both restart: each dials the other at the address it stored, with no discovery.
        a.quit()
        b.quit()
        started = time.monotonic()
        a.start()
        b.start()
        self.wait_connected(a, b, STORED_ADDRESS_LIMIT)
        self.wait_connected(b, a, STORED_ADDRESS_LIMIT)
        self.assertLess(time.monotonic() - started, STORED_ADDRESS_LIMIT + 5)

        # The diagnosis reads A's own packet filter: a rule dropping the discovery port is named.
        def firewall(peer):
            checks = peer.request({"cmd": "diagnose"}, "diagnosis")["checks"]
            return next(c for c in checks if c["id"] == "firewall")
        self.assertFalse(firewall(a)["problem"], a.report("firewall finding without a rule"))
        result = subprocess.run(["ip", "netns", "exec", self.network.hosts[0], "nft", "-f", "-"],
                                input="table inet host_filter {\n chain input {\n type filter hook input "
                                      "priority 0; policy accept;\n udp dport 41234 drop\n }\n}\n",
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, "nft rule not added: " + result.stderr)
        found = firewall(a)
        self.assertTrue(found["problem"], a.report("rule dropping 41234 not found: %r" % found))
        self.assertEqual(found["finding"], "ルールが UDP 41234 を止めています")


def main():
    global PEER_BINARY
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--peer")
    args, rest = parser.parse_known_args()
    PEER_BINARY = os.path.abspath(args.peer) if args.peer else None

    atexit.register(cleanup_everything)
    signal.signal(signal.SIGTERM, _on_termination)

    try:
        program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    except KeyboardInterrupt as interruption:
        cleanup_everything()
        print("interrupted; namespaces and peers removed", flush=True)
        return 128 + (interruption.args[0] if isinstance(interruption, Terminated) else 2)
    result = program.result
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    skipped = len(result.skipped)
    passed = result.testsRun - failed - skipped - len(result.expectedFailures)
    summary = "%d passed, %d failed" % (passed, failed)
    if skipped:
        summary += ", %d skipped" % skipped
    print(summary, flush=True)
    return 1 if failed or result.testsRun == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
