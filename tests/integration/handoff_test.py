#!/usr/bin/env python3
"""Single-instance hand-off and link-scheme registration with real larkspan processes.

Every process gets HOME and the XDG folders inside a temporary folder, a fake xdg-open that
records what it was asked to open, and talks only to 127.0.0.1.

    handoff_test.py <path of the larkspan binary>
"""
import hashlib
import json
import os
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

BINARY = None
START_TIMEOUT = 15.0
EXIT_TIMEOUT = 15.0

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58encode(data):
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def peer_id(pubkey):
    # The identity multihash of the protobuf-encoded Ed25519 public key.
    proto = bytes([0x08, 0x01, 0x12, 0x20]) + pubkey
    return b58encode(bytes([0x00, len(proto)]) + proto)


# The public key of RFC 8032's first Ed25519 test vector.
PEER = peer_id(bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"))
LINK = "Larkspan://pair?id=%s&a=/ip4/127.0.0.1/tcp/4001" % PEER


class Sandbox:
    """A temporary HOME with XDG folders, a fake xdg-open and data folders."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="larkspan-handoff-")
        self.root = self.tmp.name
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        self.opened_log = os.path.join(self.root, "opened.txt")
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.opened_log)
        os.chmod(opener, 0o755)
        self.env = {
            "PATH": self.bin + ":/usr/bin:/bin",
            "HOME": os.path.join(self.root, "home"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_DATA_DIRS": os.path.join(self.root, "sysdata"),
            "XDG_CONFIG_DIRS": os.path.join(self.root, "sysconfig"),
            "LANG": "C",
        }
        os.makedirs(self.env["HOME"])
        self.procs = []

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.tmp.cleanup()

    def data(self, name="d"):
        return os.path.join(self.root, name)

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def start(self, *args, data=None):
        argv = [BINARY, "-data", data or self.data(), "-no-tray"] + list(args)
        p = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def run(self, *args, data=None):
        """Runs a start to its end: (exit code, stdout, stderr)."""
        p = self.start(*args, data=data)
        out, err = p.communicate(timeout=EXIT_TIMEOUT)
        return p.returncode, out, err


def read_record(data_dir):
    try:
        with open(os.path.join(data_dir, "ui.json"), "rb") as f:
            raw = f.read()
        return json.loads(raw), raw
    except (FileNotFoundError, ValueError):
        return None, None


def wait_record(data_dir, proc, not_token=None):
    """Waits until proc has written a ui.json (other than one holding not_token)."""
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError("larkspan ended early: %s" % proc.stderr.read().decode(errors="replace"))
        rec, _ = read_record(data_dir)
        if rec and rec.get("port") and rec.get("pid") == proc.pid and rec.get("token") != not_token:
            return rec
        time.sleep(0.05)
    raise AssertionError("no ui.json from pid %d" % proc.pid)


def stop(proc):
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=EXIT_TIMEOUT)
    return proc.returncode


def api(rec, path):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (rec["port"], path),
                                 headers={"X-Larkspan-Token": rec["token"]})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=5) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class RecordingProxy:
    """Forwards loopback connections to a target port and records each request's first line."""

    def __init__(self, target_port):
        self.target = target_port
        self.requests = []
        self.statuses = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                client, _ = self.sock.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.relay, args=(client,), daemon=True).start()

    def relay(self, client):
        client.settimeout(5)
        upstream = socket.create_connection(("127.0.0.1", self.target), timeout=5)
        request = b""
        try:
            while b"\r\n\r\n" not in request:
                chunk = client.recv(65536)
                if not chunk:
                    return
                request += chunk
            head, _, body = request.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            while len(body) < length:
                body += client.recv(65536)
            self.requests.append((head.split(b"\r\n")[0].decode(), body.decode()))
            upstream.sendall(request[:len(head) + 4] + body)
            response = b""
            while True:
                chunk = upstream.recv(65536)
                if not chunk:
                    break
                response += chunk
                if b"\r\n\r\n" in response:
                    break
            self.statuses.append(int(response.split(b" ")[1]))
            client.sendall(response)
        except OSError:
            pass
        finally:
            upstream.close()
            client.close()

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


class HandoffTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()

    def tearDown(self):
        self.box.close()

    def first(self, *args):
        p = self.box.start("-no-browser", "-register=false", *args)
        return p, wait_record(self.box.data(), p)

    def test_second_start_hands_the_link_over(self):
        first, rec = self.first()
        # A proxy in front of the first instance shows what the second start sends it.
        proxy = RecordingProxy(rec["port"])
        with open(os.path.join(self.box.data(), "ui.json"), "w") as f:
            json.dump({"port": proxy.port, "token": rec["token"], "pid": first.pid}, f)
        code, out, err = self.box.run("-register=false", "--", LINK)
        proxy.close()
        self.assertEqual(code, 0, err)
        self.assertEqual(out + err, b"")
        self.assertEqual([r[0] for r in proxy.requests], ["GET /api/ping HTTP/1.1", "POST /api/pair HTTP/1.1"])
        self.assertEqual(json.loads(proxy.requests[1][1]), {"link": LINK})
        self.assertEqual(proxy.statuses[0], 200)  # the first instance itself answered
        self.assertEqual(len(proxy.statuses), 2)
        self.assertEqual(self.box.opened(), ["http://127.0.0.1:%d/" % proxy.port])
        status, body = api(rec, "/api/state")
        if status == 200:  # the state snapshot shows the pairing once it exists
            keys = [line.get("key") for line in json.loads(body).get("log", [])]
            self.assertIn("ev.paired", keys)
        self.assertIsNone(first.poll())
        self.assertEqual(stop(first), 0)

    def test_second_start_without_link_and_browser_ends_silently(self):
        first, rec = self.first()
        code, out, err = self.box.run("-no-browser", "-register=false")
        self.assertEqual((code, out, err), (0, b"", b""))
        self.assertEqual(self.box.opened(), [])
        self.assertEqual(read_record(self.box.data())[0], rec)
        self.assertEqual(stop(first), 0)

    def test_second_start_without_link_opens_the_running_page(self):
        first, rec = self.first()
        code, _, err = self.box.run("-register=false")
        self.assertEqual(code, 0, err)
        self.assertEqual(self.box.opened(), ["http://127.0.0.1:%d/" % rec["port"]])
        self.assertEqual(stop(first), 0)

    def test_record_of_a_killed_instance_is_replaced(self):
        dead, rec = self.first()
        dead.kill()
        dead.wait()
        started = time.monotonic()
        second, rec2 = self.first()
        self.assertLess(time.monotonic() - started, 5.0)
        self.assertNotEqual(rec2["token"], rec["token"])
        self.assertEqual(stop(second), 0)
        self.assertIsNone(read_record(self.box.data())[0])

    def test_record_of_another_instance_is_replaced(self):
        other = self.box.start("-no-browser", "-register=false", data=self.box.data("other"))
        other_rec = wait_record(self.box.data("other"), other)
        os.makedirs(self.box.data(), exist_ok=True)
        with open(os.path.join(self.box.data(), "ui.json"), "w") as f:
            json.dump(other_rec, f)
        mine, rec = self.first(LINK)
        self.assertNotEqual(rec["token"], other_rec["token"])
        self.assertEqual(stop(mine), 0)
        self.assertEqual(stop(other), 0)

    def test_first_leaves_the_record_of_a_later_instance(self):
        first, rec = self.first()
        # A later start whose hand-off failed (the record named a dead port) rewrites the record.
        with open(os.path.join(self.box.data(), "ui.json"), "w") as f:
            json.dump({"port": free_port(), "token": "f" * 32, "pid": 1}, f)
        second, rec2 = self.first()
        self.assertEqual(stop(first), 0)
        self.assertEqual(read_record(self.box.data())[0], rec2)
        self.assertEqual(stop(second), 0)
        self.assertIsNone(read_record(self.box.data())[0])


class SchemeRegistrationTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.entry = os.path.join(self.box.env["XDG_DATA_HOME"], "applications", "larkspan.desktop")

    def tearDown(self):
        self.box.close()

    def query_default(self):
        return subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/larkspan"], env=self.box.env,
                              capture_output=True, text=True, timeout=30).stdout.strip()

    def exec_line(self):
        with open(self.entry) as f:
            for line in f:
                if line.startswith("Exec="):
                    return line[len("Exec="):].rstrip("\n")
        return None

    def test_registers_once_and_a_clicked_link_reaches_the_running_instance(self):
        p = self.box.start("-no-browser")
        rec = wait_record(self.box.data(), p)
        self.assertTrue(os.path.exists(self.entry))
        self.assertEqual(self.query_default(), "larkspan.desktop")
        argv = shlex.split(self.exec_line())
        self.assertEqual(argv, [os.path.realpath(BINARY), "%u"])
        self.assertEqual(stop(p), 0)

        # The next start finds the same command and leaves the entry alone.
        before = os.stat(self.entry).st_mtime_ns
        time.sleep(0.05)
        p = self.box.start("-no-browser")
        rec = wait_record(self.box.data(), p)
        self.assertEqual(os.stat(self.entry).st_mtime_ns, before)

        # What the desktop runs for a clicked link: the entry's command with the link for %u.
        # (-data keeps the sandbox's data folder; a real click passes the link alone.)
        argv = [a for a in argv if a != "%u"] + ["-data", self.box.data(), LINK]
        clicked = subprocess.run(argv, env=self.box.env, capture_output=True, timeout=EXIT_TIMEOUT)
        self.assertEqual(clicked.returncode, 0, clicked.stderr)
        self.assertEqual(self.box.opened(), ["http://127.0.0.1:%d/" % rec["port"]])
        self.assertEqual(stop(p), 0)

    def test_register_off_leaves_the_desktop_alone(self):
        p = self.box.start("-no-browser", "-register=false")
        wait_record(self.box.data(), p)
        self.assertEqual(stop(p), 0)
        self.assertFalse(os.path.exists(self.entry))
        self.assertFalse(os.path.exists(os.path.join(self.box.env["XDG_CONFIG_HOME"], "mimeapps.list")))


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
