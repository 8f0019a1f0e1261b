#!/usr/bin/python3
"""The desktop shell in its real window: run by CTest under xvfb-run and dbus-run-session.

Each case starts the program (or its test build, which reports every bridge call, page load
and context menu as a JSON line on standard output and runs the commands sent as JSON lines
on standard input)
with a data directory of its own, and reads the window through x11_probe. Screenshots go to
the test output folder."""

import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

PROGRAM = os.environ["PELLORA_PROGRAM"]
TESTSHELL = os.environ["PELLORA_TESTSHELL"]
PROBE = os.environ["PELLORA_X11_PROBE"]
OUTPUT = os.environ["PELLORA_TEST_OUTPUT"]
UI_DIR = os.environ["PELLORA_UI_DIR"]
TEST_PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page")
DATE_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui", "support",
                          "fmtdate_cases.json")
FAKE_NOTIFICATIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                  "fake_notifications.py")
FIXTURE_DIR = os.environ.get("PELLORA_FIXTURE_DIR", "")

TEST_PAGE = "pellora://app/test/index.html"
START_PAGE = "pellora://app/index.html"
IDENTIFIER = "ch.brenholt.pellora.app"
STARTUP_FAILURE = "Fehler beim Start der Pellora-App: "
# A 1×1 PNG.
PIXEL_PNG = ("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC")


def write_png(path, width, height, rows):
    """rows: one bytes object of RGB triples per row."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\x00" + row for row in rows)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(raw)))
        out.write(chunk(b"IEND", b""))


def probe(*args, timeout=30):
    done = subprocess.run([PROBE, *args], capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout.strip()


def sha256_of(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


class Shell:
    """One run of the program with a temporary HOME and XDG_DATA_HOME."""

    def __init__(self, program=TESTSHELL, start=TEST_PAGE, env=None, cwd=None):
        self.root = tempfile.mkdtemp(prefix="pellora-shell-")
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home)
        self.data_home = os.path.join(self.root, "data")
        self.data_dir = os.path.join(self.data_home, IDENTIFIER)
        environment = dict(os.environ, HOME=self.home, XDG_DATA_HOME=self.data_home)
        environment.pop("PELLORA_TEST_START_URI", None)
        if start:
            environment["PELLORA_TEST_START_URI"] = start
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        self.stderr_path = os.path.join(self.root, "stderr.log")
        self.events = []
        self.ended = False
        self.cond = threading.Condition()
        self.next_id = 0
        self.window = None
        with open(self.stderr_path, "wb") as stderr:
            self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=stderr, env=environment, cwd=cwd or self.root)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                self.events.append(event)
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait_event(self, predicate, timeout=30, since=0):
        """The first event from position `since` on that `predicate` accepts."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for event in self.events[since:]:
                    if predicate(event):
                        return event
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    raise AssertionError("no such event; seen: %s\nstderr: %s"
                                         % (self.events[-10:], self.stderr()[-2000:]))
                self.cond.wait(min(left, 0.5))

    def bridge_calls(self):
        with self.cond:
            return [event for event in self.events if event["event"] == "bridge"]

    def wait_load(self, uri=TEST_PAGE, timeout=30, since=0):
        return self.wait_event(lambda e: e["event"] == "load" and e["uri"] == uri, timeout, since)

    def web_processes(self):
        """The ids of the WebKit web processes the program runs."""
        found = []
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    fields = stat.read()
                with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                    program = cmdline.read().split(b"\0")[0]
            except (OSError, ValueError):
                continue
            # The name in parentheses may hold blanks: the parent's id is the second field
            # after its closing parenthesis.
            parent = int(fields[fields.rindex(")") + 2:].split()[1])
            if parent == self.proc.pid and os.path.basename(program) == b"WebKitWebProcess":
                found.append(int(entry))
        return found

    def web_process(self, timeout=20):
        """The id of the one web process, once there is exactly one."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.web_processes()
            if len(found) == 1:
                return found[0]
            if time.monotonic() > deadline:
                raise AssertionError("web processes: %s" % found)
            time.sleep(0.1)

    def kill_web_process(self):
        """Kills the web process as the kernel does a process out of memory; the number of
        events seen before."""
        seen = len(self.events)
        os.kill(self.web_process(), signal.SIGKILL)
        return seen

    def send(self, command):
        self.next_id += 1
        command["id"] = self.next_id
        self.proc.stdin.write((json.dumps(command) + "\n").encode())
        self.proc.stdin.flush()
        return self.next_id

    def eval(self, script, timeout=30):
        """Runs an async function body in the page; its result as a JSON value."""
        ident = self.send({"js": script})
        event = self.wait_event(lambda e: e["event"] == "eval" and e["id"] == ident, timeout)
        if not event["ok"]:
            raise AssertionError("script failed: %s" % event["error"])
        return event["value"]

    def wait_page(self, condition, timeout=30):
        """Waits in the page until the expression `condition` holds."""
        self.eval("""
            const end = Date.now() + %d;
            while (!(%s)) {
                if (Date.now() > end) throw new Error('timed out');
                await new Promise(r => setTimeout(r, 50));
            }
            return true;
        """ % (timeout * 1000, condition), timeout + 10)

    def click(self, point, button=1, modifier=None):
        """A click at (x, y) of the window, as the user makes it: the first mouse button unless
        told otherwise, with a modifier key ("ctrl", "shift", "alt") held if one is given."""
        x, y = (round(v) for v in point)
        held = ["keydown", modifier] if modifier else []
        released = ["keyup", modifier] if modifier else []
        subprocess.run(["xdotool", "mousemove", "--window", self.window, str(x), str(y),
                        *held, "click", str(button), *released], check=True, timeout=20)

    def key(self, name):
        """A key pressed as the user presses it, into whatever has the focus."""
        subprocess.run(["xdotool", "key", name], check=True, timeout=20)

    def find_window(self):
        code, out = probe("find", "Pellora", "30", timeout=40)
        if code != 0:
            raise AssertionError("no window; stderr: %s" % self.stderr()[-2000:])
        self.window = out
        return out

    def info(self):
        code, out = probe("info", self.window)
        assert code == 0, "no window info"
        return json.loads(out)

    def screenshot(self, name):
        path = os.path.join(OUTPUT, name)
        code, _ = probe("shot", self.window, path)
        assert code == 0, "no screenshot"
        return path

    def close(self, timeout=20):
        """Closes the window as a window manager would; the exit status."""
        probe("close", self.window)
        return self.proc.wait(timeout)

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as err:
            return err.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(10)
        self.proc.stdin.close()
        self.proc.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)


class ShellCase(unittest.TestCase):
    def start(self, **kwargs):
        shell = Shell(**kwargs)
        self.addCleanup(shell.stop)
        return shell

    def started_on_test_page(self, **kwargs):
        shell = self.start(**kwargs)
        shell.find_window()
        shell.wait_load()
        return shell

    def pixel_server(self):
        """A loopback stand-in for a remote server: every path answers a 1×1 PNG. Its origin,
        the list of paths asked for and the list of TCP connections accepted: a connection
        that never sends a request (a pre-connect, a TLS hello) tells the server as much as a
        request does."""
        served = []
        connections = []

        class Pixel(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                served.append(self.path)
                body = base64.b64decode(PIXEL_PNG)
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Counting(http.server.ThreadingHTTPServer):
            def get_request(self):
                connection, address = super().get_request()
                connections.append(address)
                return connection, address

        server = Counting(("127.0.0.1", 0), Pixel)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return "http://127.0.0.1:%d" % server.server_address[1], served, connections

    def invoke(self, shell, command, args):
        """The bridge call from the page: {"ok": value} or {"error": text, "type": typeof}."""
        return shell.eval(
            "try { return { ok: await __BRIDGE__.core.invoke(%s, %s) }; }"
            " catch (e) { return { error: String(e), type: typeof e }; }"
            % (json.dumps(command), json.dumps(args)))


class WindowTest(ShellCase):
    def test_window_title_sizes_icon_and_screenshot(self):
        shell = self.started_on_test_page()
        shell.wait_event(lambda e: e["event"] == "bridge")
        shell.eval("await new Promise(r => requestAnimationFrame(() => setTimeout(r, 200)));")
        info = shell.info()
        self.assertEqual(info["title"], "Pellora")
        self.assertEqual((info["width"], info["height"]), (1100, 720))
        self.assertEqual((info.get("min_width"), info.get("min_height")), (720, 500))
        self.assertNotIn("max_width", info)
        self.assertEqual(len(info["icons"]), 1)
        icon = info["icons"][0]
        self.assertEqual((icon["width"], icon["height"]), (32, 32))
        argb = icon["argb"]
        self.assertTrue(all(p >> 24 == 0xFF for p in argb), "the icon is fully opaque")
        for x, y in ((0, 0), (31, 0), (0, 31), (31, 31)):
            self.assertEqual(argb[y * 32 + x] & 0xFFFFFF, 0xFFFFFF, "white at (%d,%d)" % (x, y))

        def channels(p):
            return (p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF
        dark_green = [p for p in argb if channels(p)[1] > channels(p)[0] + 20
                      and channels(p)[1] > channels(p)[2] + 10 and channels(p)[1] < 128]
        self.assertGreater(len(dark_green), 50, "a dark-green padlock")
        scale = 8
        rows = []
        for y in range(32):
            row = b"".join(bytes(channels(argb[y * 32 + x])) * scale for x in range(32))
            rows.extend([row] * scale)
        write_png(os.path.join(OUTPUT, "window-icon-8x.png"), 32 * scale, 32 * scale, rows)
        shell.screenshot("window-test-page.png")
        self.assertEqual(shell.close(), 0)

    def test_program_shows_its_start_page_and_exits_zero_on_close(self):
        shell = self.start(program=PROGRAM, start=None)
        shell.find_window()
        with open("/proc/%d/status" % shell.proc.pid) as status:
            ignored = int(next(l for l in status if l.startswith("SigIgn:")).split()[1], 16)
        self.assertTrue(ignored & (1 << (signal.SIGPIPE - 1)), "SIGPIPE is ignored")
        time.sleep(3)  # the program reports no load: give the page time to paint
        shell.screenshot("window-start-page.png")
        self.assertEqual(shell.info()["title"], "Pellora")
        self.assertEqual(shell.close(), 0)
        self.assertTrue(os.path.isdir(shell.data_dir))

    def test_close_while_a_request_runs_exits_zero(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        port = silent.getsockname()[1]
        shell = self.started_on_test_page()
        shell.eval("__BRIDGE__.core.invoke('api_call', { method: 'POST', path: '/api/calendars',"
                   " body: { name: 'Kalender', url: 'http://127.0.0.1:%d/feed.ics' } });"
                   " return true;" % port)
        silent.settimeout(20)
        connection, _ = silent.accept()  # the router's request is on its way
        self.addCleanup(connection.close)
        started = time.monotonic()
        self.assertEqual(shell.close(), 0)
        self.assertLess(time.monotonic() - started, 5, "no wait for the running request")
        self.assertFalse(any("calendars" in json.dumps(e) for e in shell.bridge_calls()),
                         "the running request did not complete")

    def test_without_a_display_start_up_fails_with_101(self):
        for program in (PROGRAM, TESTSHELL):
            shell = self.start(program=program, env={"DISPLAY": None, "WAYLAND_DISPLAY": None})
            self.assertEqual(shell.proc.wait(30), 101, program)
            stderr = shell.stderr()
            self.assertTrue(stderr.startswith(STARTUP_FAILURE), stderr)
            self.assertEqual(stderr.count("\n"), 1, "one line: %r" % stderr)


class DataDirTest(ShellCase):
    def status(self, shell):
        return self.invoke(shell, "api_call", {"method": "GET", "path": "/api/status"})

    def test_the_store_and_the_web_data_live_in_the_data_directory(self):
        # Every run has its own HOME and an absolute XDG_DATA_HOME beside it.
        cases = [
            ("absolute XDG_DATA_HOME", {}, lambda s: os.path.join(s.data_home, IDENTIFIER)),
            ("relative XDG_DATA_HOME", {"XDG_DATA_HOME": "relative/data"},
             lambda s: os.path.join(s.home, ".local/share", IDENTIFIER)),
            ("no XDG_DATA_HOME", {"XDG_DATA_HOME": None},
             lambda s: os.path.join(s.home, ".local/share", IDENTIFIER)),
        ]
        for name, env, dir_of in cases:
            with self.subTest(name):
                shell = self.started_on_test_page(env=env)
                expected = dir_of(shell)
                self.assertEqual(self.status(shell),
                                 {"ok": {"hasStore": False, "unlocked": False}})
                self.assertTrue(os.path.isdir(expected), expected)
                with open(os.path.join(expected, "accounts.json"), "w") as store:
                    store.write("{}")
                self.assertEqual(self.status(shell),
                                 {"ok": {"hasStore": True, "unlocked": False}})
                self.assertFalse(os.path.exists(os.path.join(shell.root, "relative")))
                self.assertEqual(shell.close(), 0)
                web_data = set(os.listdir(expected)) - {"accounts.json"}
                self.assertTrue(web_data, "the web view keeps its data there: %s" % expected)

    def test_a_directory_that_cannot_be_made_is_no_failure(self):
        blocker = tempfile.NamedTemporaryFile(prefix="pellora-not-a-dir-")
        self.addCleanup(blocker.close)
        shell = self.started_on_test_page(env={"XDG_DATA_HOME": blocker.name})
        self.assertEqual(self.status(shell), {"ok": {"hasStore": False, "unlocked": False}})
        # Reading and writing the store report their own errors, through the requests.
        unlock = self.invoke(shell, "api_call", {"method": "POST", "path": "/api/unlock",
                                                 "body": {"passphrase": "pass"}})
        self.assertEqual(unlock, {"error": "Not a directory (os error 20)", "type": "string"})
        self.assertEqual(shell.close(), 0)


class BridgeTest(ShellCase):
    def test_first_status_request_travels_through_the_bridge(self):
        shell = self.started_on_test_page()
        call = shell.wait_event(lambda e: e["event"] == "bridge")
        self.assertEqual(call["channel"], "post")
        self.assertEqual(call["cmd"], "api_call")
        self.assertEqual(json.loads(call["args"]), {"method": "GET", "path": "/api/status"})
        self.assertEqual(call["reply"], '{"ok":true,"value":{"hasStore":false,"unlocked":false}}')
        self.assertEqual(shell.eval("await window.statusAnswer;"
                                    " return document.getElementById('status').textContent;"),
                         'Brücke: {"hasStore":false,"unlocked":false}')

    def test_the_page_asks_for_the_status_first(self):
        shell = self.start(start=None)
        shell.find_window()
        shell.wait_load("pellora://app/index.html")
        first = shell.wait_event(lambda e: e["event"] == "bridge")
        self.assertEqual(json.loads(first["args"]),
                         {"body": None, "method": "GET", "path": "/api/status"})
        self.assertEqual(first["reply"], '{"ok":true,"value":{"hasStore":false,"unlocked":false}}')
        time.sleep(2)
        shell.screenshot("window-page-unlock.png")

    def test_the_list_date_table_in_javascriptcore(self):
        # The page's date format runs on this web view's own date parser, which differs from
        # the test browser's: the same table, with the page's clock fixed at the table's now.
        with open(DATE_TABLE, encoding="utf-8") as table_file:
            table = json.load(table_file)
        shell = self.start(start=None, env={"TZ": table["timeZone"]})
        shell.find_window()
        shell.wait_load("pellora://app/index.html")
        got = shell.eval("""
            const Real = Date;
            const fixed = Real.parse(%s);
            window.Date = class extends Real {
                constructor(...args) { if (args.length) super(...args); else super(fixed); }
                static now() { return fixed; }
            };
            try { return %s.map((input) => fmtDate(input)); } finally { window.Date = Real; }
        """ % (json.dumps(table["now"]), json.dumps([case[0] for case in table["cases"]])))
        self.assertEqual(list(zip([case[0] for case in table["cases"]], got)),
                         [tuple(case) for case in table["cases"]])

    def test_commands_and_their_failures(self):
        shell = self.started_on_test_page()
        cases = [
            ("api_call", {"method": "GET", "path": "/api/status"},
             {"ok": {"hasStore": False, "unlocked": False}}),
            ("api_call", {"method": "GET", "path": "/api/nope?x=1"},
             {"error": "Unbekannte Route: GET /api/nope", "type": "string"}),
            ("api_call", {"path": "/api/status"},
             {"error": "Befehl api_call: Argument method fehlt oder ist kein Text",
              "type": "string"}),
            ("account_logo", {"id": "x"}, {"error": "locked", "type": "string"}),
            ("account_logo", {}, {"error": "Befehl account_logo: Argument id fehlt oder ist kein Text",
                                  "type": "string"}),
            ("Api_call", {"method": "GET", "path": "/api/status"},
             {"error": "Befehl nicht gefunden: Api_call", "type": "string"}),
            ("accountLogo", {"id": "x"},
             {"error": "Befehl nicht gefunden: accountLogo", "type": "string"}),
        ]
        for command, args, expected in cases:
            self.assertEqual(self.invoke(shell, command, args), expected, command)
        self.assertEqual(shell.eval("return JSON.stringify(await __BRIDGE__.core.invoke("
                                    "'api_call', { method: 'POST', path: '/api/unlock',"
                                    " body: { passphrase: 'pass' } }));"),
                         '{"accounts":[],"unlocked":true}')
        self.assertEqual(self.invoke(shell, "account_logo", {"id": "x"}), {"ok": None})
        self.assertEqual(shell.eval("return Object.keys(await __BRIDGE__.core.invoke("
                                    "'api_call', { method: 'GET', path: '/api/status' }));"),
                         ["hasStore", "unlocked"], "the router's key order reaches the page")

    def test_a_ten_mebibyte_body_reaches_the_router_whole(self):
        shell = self.started_on_test_page()
        result = shell.eval("""
            const big = 'Grüezi ✉ '.repeat(1024 * 1024) + 'Ende';
            await __BRIDGE__.core.invoke('api_call',
                { method: 'POST', path: '/api/unlock', body: { passphrase: 'pass' } });
            await __BRIDGE__.core.invoke('api_call',
                { method: 'POST', path: '/api/contacts', body: { name: big, email: 'a@b.ch' } });
            const list = await __BRIDGE__.core.invoke('api_call',
                { method: 'GET', path: '/api/contacts' });
            return { length: new TextEncoder().encode(big).length,
                same: list.contacts[0].name === big };
        """, timeout=120)
        self.assertGreaterEqual(result["length"], 10 * 1024 * 1024)
        self.assertTrue(result["same"])
        sizes = [e["args"]["bytes"] for e in shell.bridge_calls() if isinstance(e["args"], dict)]
        self.assertTrue(sizes and sizes[0] > 10 * 1024 * 1024, sizes)

    def test_fallback_channel_answers_alike(self):
        shell = self.started_on_test_page(env={"PELLORA_TEST_FAIL_BRIDGE_POSTS": "1"})
        call = shell.wait_event(lambda e: e["event"] == "bridge")
        self.assertEqual(call["channel"], "message")
        self.assertEqual(call["reply"], '{"ok":true,"value":{"hasStore":false,"unlocked":false}}')
        self.assertEqual(self.invoke(shell, "account_logo", {"id": "x"}),
                         {"error": "locked", "type": "string"})
        self.assertEqual(self.invoke(shell, "Api_call", {}),
                         {"error": "Befehl nicht gefunden: Api_call", "type": "string"})
        result = shell.eval("""
            const big = 'x'.repeat(3 * 1024 * 1024);
            const answer = await __BRIDGE__.core.invoke('api_call',
                { method: 'POST', path: '/api/unlock', body: { passphrase: big } });
            return JSON.stringify(answer);
        """, timeout=120)
        self.assertEqual(result, '{"accounts":[],"unlocked":true}')
        self.assertTrue(all(e["channel"] == "message" for e in shell.bridge_calls()))

    def test_calls_without_the_key_are_refused(self):
        shell = self.started_on_test_page()
        shell.wait_event(lambda e: e["event"] == "bridge")
        before = len(shell.bridge_calls())
        result = shell.eval("""
            const call = (key) => JSON.stringify({ key, cmd: 'api_call',
                args: { method: 'GET', path: '/api/status' } });
            const post = async (body) => {
                const r = await fetch('/__bridge__', { method: 'POST', body });
                return [r.status, await r.text()];
            };
            const message = async (body) => {
                try { return ['answer', await window.webkit.messageHandlers.pellora.postMessage(body)]; }
                catch (e) { return ['refused', String(e.message || e)]; }
            };
            return ({
                wrongKey: await post(call('0'.repeat(64))),
                noKey: await post(JSON.stringify({ cmd: 'api_call', args: {} })),
                notJson: await post('cmd=api_call'),
                get: (await fetch('/__bridge__')).status,
                messageWrongKey: await message(call('f'.repeat(64))),
                messageObject: await message({ cmd: 'api_call' }),
            });
        """)
        self.assertEqual(result["wrongKey"], [403, "Aufruf ohne gültigen Schlüssel"])
        self.assertEqual(result["noKey"], [403, "Aufruf ohne gültigen Schlüssel"])
        self.assertEqual(result["notJson"], [403, "Aufruf unlesbar"])
        self.assertEqual(result["get"], 404)
        self.assertEqual(result["messageWrongKey"], ["refused", "Aufruf ohne gültigen Schlüssel"])
        self.assertEqual(result["messageObject"], ["refused", "Aufruf unlesbar"])
        self.assertEqual(len(shell.bridge_calls()), before, "no refused call reached a command")

    def test_the_key_stays_out_of_reach_of_page_and_frames(self):
        shell = self.started_on_test_page()
        result = shell.eval("""
            const hex = /[0-9a-f]{64}/;
            const frame = document.createElement('iframe');
            frame.src = '/test/index.html?frame';
            const loaded = new Promise(r => frame.onload = r);
            document.body.appendChild(frame);
            await loaded;
            __BRIDGE__.core.invoke = null;
            try { window.__BRIDGE__ = 1; } catch (e) {}
            return ({
                members: Object.keys(__BRIDGE__).concat(Object.keys(__BRIDGE__.core)),
                enumerable: Object.keys(window).includes('__BRIDGE__'),
                source: hex.test(String(__BRIDGE__.core.invoke)) || hex.test(JSON.stringify(__BRIDGE__)),
                frozen: Object.isFrozen(__BRIDGE__) && Object.isFrozen(__BRIDGE__.core),
                stillWorks: typeof __BRIDGE__.core.invoke,
                inFrame: typeof frame.contentWindow.__BRIDGE__,
                frameHasFallback: typeof frame.contentWindow.webkit,
            });
        """)
        self.assertEqual(result["members"], ["core", "notification", "invoke"])
        self.assertFalse(result["enumerable"])
        self.assertFalse(result["source"], "no key in anything the page can read")
        self.assertTrue(result["frozen"])
        self.assertEqual(result["stillWorks"], "function")
        self.assertEqual(result["inFrame"], "undefined", "the bridge is in the top frame only")

    def test_the_scheme_serves_exact_bytes_and_nothing_else(self):
        shell = self.started_on_test_page()
        files = {"/test/index.html": os.path.join(TEST_PAGE_DIR, "index.html"),
                 "/test/probe.js": os.path.join(TEST_PAGE_DIR, "probe.js")}
        for name in ("index.html", "app.js"):
            files["/" + name] = os.path.join(UI_DIR, name)
        result = shell.eval("""
            const hex = (buffer) => Array.from(new Uint8Array(buffer))
                .map(b => b.toString(16).padStart(2, '0')).join('');
            const out = {};
            for (const path of %s) {
                const r = await fetch(path);
                out[path] = [r.status, r.headers.get('content-type'),
                    hex(await crypto.subtle.digest('SHA-256', await r.arrayBuffer()))];
            }
            for (const path of ['/', '/nope.html', '/README.md', '/test/', '/__bridge__',
                                '/../shell/bridge.js', 'pellora://other/index.html']) {
                try { out[path] = (await fetch(path)).status; }
                catch (e) { out[path] = 'refused'; }
            }
            try { await fetch('file:///etc/hostname'); out.file = 'loaded'; }
            catch (e) { out.file = 'refused'; }
            out.image = await new Promise(resolve => {
                const image = new Image();
                image.onload = () => resolve('loaded');
                image.onerror = () => resolve('refused');
                image.src = 'file:///usr/share/icons/hicolor/48x48/apps/xterm-color.png';
            });
            return out;
        """ % json.dumps(sorted(files)))
        for path, source in files.items():
            kind = "text/html; charset=utf-8" if path.endswith(".html") \
                else "text/javascript; charset=utf-8"
            self.assertEqual(result[path], [200, kind, sha256_of(source)], path)
        for path in ("/", "/nope.html", "/README.md", "/test/", "/__bridge__",
                     "/../shell/bridge.js"):
            self.assertEqual(result[path], 404, path)
        self.assertIn(result["pellora://other/index.html"], (404, "refused"))
        self.assertEqual(result["file"], "refused")
        self.assertEqual(result["image"], "refused")
        self.assertEqual(shell.eval("return [document.contentType, document.characterSet];"),
                         ["text/html", "UTF-8"])

    def test_the_window_never_leaves_the_programs_origin(self):
        shell = self.started_on_test_page()
        attempts = [
            ("a link", "document.getElementById('away').click();"),
            ("a link to a file", "document.getElementById('file').click();"),
            ("a link to a new window", "document.getElementById('popup').click();"),
            ("a script navigation", "location.href = 'https://example.invalid/x';"),
            ("a script navigation to a file", "location.href = 'file:///etc/hostname';"),
            ("a data URL", "location.href = 'data:text/html,<p>x</p>';"),
            ("another host of the scheme", "location.href = 'pellora://other/index.html';"),
            ("a window", "window.__opened = window.open('https://example.invalid/');"),
        ]
        for name, script in attempts:
            shell.eval(script + " return true;")
            time.sleep(0.5)
            self.assertEqual(shell.eval("return location.href;"), TEST_PAGE, name)
        self.assertIsNone(shell.eval("return window.__opened;"))
        # What a dropped file does: the web view is asked to load a file: URI.
        shell.send({"load": "file:///etc/hostname"})
        time.sleep(1)
        self.assertEqual(shell.eval("return location.href;"), TEST_PAGE, "a dropped file")
        frame = shell.eval("""
            const frame = document.createElement('iframe');
            frame.src = 'https://example.invalid/';
            document.body.appendChild(frame);
            await new Promise(r => setTimeout(r, 500));
            return frame.contentWindow.location.href;
        """)
        self.assertEqual(frame, "about:blank", "a sub-frame is held to the same list")
        self.assertFalse([e for e in shell.events if e["event"] == "load" and e["uri"] != TEST_PAGE])
        shell.eval("location.href = '/test/index.html?again'; return true;")
        shell.wait_load(TEST_PAGE + "?again")

    def test_a_remote_image_loads(self):
        # No content security policy: the remote images of an opened message must load once
        # the page puts their address back. A loopback server stands in for the remote one.
        origin, served, _ = self.pixel_server()
        shell = self.started_on_test_page()
        result = shell.eval("""
            return await new Promise(resolve => {
                const image = new Image();
                image.onload = () => resolve(['loaded', image.naturalWidth]);
                image.onerror = () => resolve(['refused']);
                image.src = '%s/remote.png';
                document.body.appendChild(image);
            });
        """ % origin)
        self.assertEqual(result, ["loaded", 1])
        self.assertEqual(served, ["/remote.png"])

    def test_the_view_neither_connects_nor_resolves_ahead_of_a_link(self):
        # WebKit's defaults connect to a link's host when it is activated and resolve the hosts
        # of a document's links ahead; a feature left alone reads back as its default.
        shell = self.started_on_test_page()
        ident = shell.send({"features": ["LinkPreconnect", "LinkDNSPrefetch", "LinkPreload"]})
        event = shell.wait_event(lambda e: e["event"] == "features" and e["id"] == ident)
        self.assertEqual(event["enabled"], {"LinkPreconnect": False, "LinkDNSPrefetch": False,
                                            "LinkPreload": True})

    def test_permission_requests_are_refused(self):
        shell = self.started_on_test_page()
        result = shell.eval("""
            const geo = await new Promise(resolve => navigator.geolocation.getCurrentPosition(
                () => resolve('granted'), (e) => resolve(e.code)));
            return { geo, notification: await Notification.requestPermission() };
        """)
        self.assertEqual(result, {"geo": 1, "notification": "denied"})


class NotificationTest(ShellCase):
    def fake_service(self):
        record = os.path.join(tempfile.mkdtemp(prefix="pellora-notify-"), "calls.jsonl")
        self.addCleanup(shutil.rmtree, os.path.dirname(record), True)
        service = subprocess.Popen(["/usr/bin/python3", FAKE_NOTIFICATIONS, record],
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(service.stdout.close)
        self.addCleanup(service.wait)
        self.addCleanup(service.terminate)
        self.assertEqual(service.stdout.readline().strip(), "ready")
        return record

    def test_a_notification_reaches_the_service(self):
        record = self.fake_service()
        shell = self.started_on_test_page()
        result = shell.eval("""
            const n = __BRIDGE__.notification;
            const granted = await n.isPermissionGranted();
            const permission = await n.requestPermission();
            const sent = await n.sendNotification({ title: 'Pellora', body: '3 neue Nachrichten' });
            return { granted, permission, sent };
        """)
        self.assertEqual(result, {"granted": True, "permission": "granted", "sent": None})
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not os.path.exists(record):
            time.sleep(0.1)
        with open(record, encoding="utf-8") as calls:
            notice = json.loads(calls.readline())
        self.assertEqual(notice, {"app_name": "Pellora", "replaces_id": 0,
                                  "app_icon": os.path.basename(TESTSHELL),
                                  "summary": "Pellora", "body": "3 neue Nachrichten",
                                  "actions": [], "hints": {}, "expire_timeout": -1})
        trace = [e for e in shell.bridge_calls() if e["cmd"] == "notification.notify"]
        self.assertEqual(trace[0]["reply"], '{"ok":true,"value":null}')

    def test_without_a_notification_service_nothing_breaks(self):
        shell = self.started_on_test_page()
        shell.eval("__BRIDGE__.notification.sendNotification({ title: 'Pellora', body: 'x' });"
                   " return true;")
        shell.wait_event(lambda e: e["event"] == "bridge" and e["cmd"] == "notification.notify")
        self.assertEqual(self.invoke(shell, "api_call", {"method": "GET", "path": "/api/status"}),
                         {"ok": {"hasStore": False, "unlocked": False}})
        self.assertEqual(shell.close(), 0)


class WebProcessTest(ShellCase):
    """The window when its web process dies."""

    CRASHED = "Der Web-Prozess der Seite ist abgestürzt: die Seite wird neu geladen\n"
    GIVEN_UP = ("Der Web-Prozess der Seite ist abgestürzt: zu viele Abstürze in kurzer Zeit,"
                " die Seite wird nicht mehr neu geladen\n")

    def status_since(self, shell, seen):
        return shell.wait_event(lambda e: e["event"] == "bridge" and e["cmd"] == "api_call"
                                and json.loads(e["args"])["path"] == "/api/status", since=seen)

    def test_a_crashed_web_process_gets_the_page_back_on_the_unlock_screen(self):
        shell = self.start(start=None)
        shell.find_window()
        shell.wait_load(START_PAGE)
        shell.wait_page("document.getElementById('ul-hint').textContent.length > 0")
        shell.eval("$('ul-pass').value = 'absturz'; $('ul-btn').click(); return true;")
        shell.wait_page("!document.getElementById('app').classList.contains('hidden')")
        dead = shell.web_process()
        started = time.monotonic()
        seen = shell.kill_web_process()
        shell.wait_load(START_PAGE, since=seen)
        status = self.status_since(shell, seen)
        self.assertLess(time.monotonic() - started, 5, "the page is back within a few seconds")
        self.assertNotEqual(shell.web_process(), dead)
        # The session outlives the page; the page starts on the unlock screen as on every load.
        self.assertEqual(status["reply"], '{"ok":true,"value":{"hasStore":false,"unlocked":true}}')
        shell.wait_page("document.getElementById('ul-label').textContent === 'Neue Master-Passphrase'")
        self.assertEqual(shell.eval("""
            return [document.getElementById('unlock').classList.contains('hidden'),
                    document.getElementById('app').classList.contains('hidden'),
                    document.querySelectorAll('.overlay').length];
        """), [False, True, 0])
        time.sleep(0.5)
        shell.screenshot("window-after-crash.png")
        self.assertEqual(shell.stderr(), self.CRASHED)
        shell.eval("$('ul-pass').value = 'absturz'; $('ul-btn').click(); return true;")
        shell.wait_page("!document.getElementById('app').classList.contains('hidden')")
        self.assertEqual(shell.close(), 0)

    def test_a_web_process_over_its_memory_limit_gets_the_page_back(self):
        shell = self.started_on_test_page(env={"PELLORA_TEST_WEB_MEMORY_LIMIT_MIB": "400"})
        seen = len(shell.events)
        shell.send({"js": "window.held = []; setInterval(() => { for (let i = 0; i < 16; i++)"
                          " window.held.push(new Uint8Array(1 << 20).fill(1)); }, 50);"})
        shell.wait_load(since=seen)
        self.status_since(shell, seen)
        self.assertEqual(shell.stderr().splitlines()[-1], "Der Web-Prozess der Seite hat sein"
                         " Speicherlimit überschritten: die Seite wird neu geladen")

    def test_a_web_process_that_keeps_crashing_is_given_up(self):
        shell = self.started_on_test_page()
        for _ in range(3):
            seen = shell.kill_web_process()
            shell.wait_load(since=seen)
            self.status_since(shell, seen)
        seen = shell.kill_web_process()
        time.sleep(5)
        self.assertEqual(shell.events[seen:], [], "no fourth reload")
        self.assertEqual(shell.web_processes(), [])
        self.assertEqual(shell.stderr(), self.CRASHED * 3 + self.GIVEN_UP)
        self.assertEqual(shell.close(), 0)

    def test_a_termination_the_program_asks_for_is_no_crash(self):
        shell = self.started_on_test_page()
        seen = len(shell.events)
        shell.send({"terminate": True})
        time.sleep(3)
        self.assertEqual([e["event"] for e in shell.events[seen:]], ["terminating"])
        self.assertEqual(shell.stderr(), "")
        self.assertEqual(shell.close(), 0)

    def test_an_answer_meant_for_the_dead_page_is_dropped(self):
        feed = socket.socket()
        feed.bind(("127.0.0.1", 0))
        feed.listen(8)
        self.addCleanup(feed.close)
        for channel, fail_posts in (("post", None), ("message", "1")):
            with self.subTest(channel):
                shell = self.started_on_test_page(
                    env={"PELLORA_TEST_FAIL_BRIDGE_POSTS": fail_posts})
                self.invoke(shell, "api_call", {"method": "POST", "path": "/api/unlock",
                                                "body": {"passphrase": "pass"}})
                shell.eval("__BRIDGE__.core.invoke('api_call', { method: 'POST',"
                           " path: '/api/calendars', body: { name: 'Kalender',"
                           " url: 'http://127.0.0.1:%d/feed.ics' } }); return true;"
                           % feed.getsockname()[1])
                feed.settimeout(20)
                connection, _ = feed.accept()
                self.addCleanup(connection.close)
                seen = shell.kill_web_process()
                shell.wait_load(since=seen)
                self.status_since(shell, seen)
                # The feed answers only now: the router finishes the call for the dead page.
                connection.recv(65536)
                body = b"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n"
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\n"
                                   b"Content-Length: %d\r\nConnection: close\r\n\r\n%s"
                                   % (len(body), body))
                connection.close()
                shell.wait_page("(await __BRIDGE__.core.invoke('api_call', { method: 'GET',"
                                " path: '/api/calendars' })).calendars.length === 1")
                time.sleep(1)
                answered = [e for e in shell.bridge_calls() if "/api/calendars" in e["args"]
                            and json.loads(e["args"])["method"] == "POST"]
                self.assertEqual(answered, [], "no answer for the dead page")
                self.assertEqual(self.invoke(shell, "api_call",
                                             {"method": "GET", "path": "/api/status"}),
                                 {"ok": {"hasStore": True, "unlocked": True}})
                self.assertEqual(shell.stderr(), self.CRASHED)
                self.assertEqual(shell.close(), 0)


def dovecot_fixture():
    """The state the `dovecot` CTest fixture leaves: ports, password, configuration."""
    values = {}
    with open(os.path.join(FIXTURE_DIR, "dovecot", "env"), encoding="utf-8") as env:
        for line in env:
            name, _, value = line.strip().partition("=")
            values[name] = value
    return values


def html_mail(html):
    return "\r\n".join([
        "From: Newsletter <news@example.ch>", "To: me@example.ch", "Subject: Juni-Newsletter",
        "Date: Wed, 4 Jun 2025 17:30:09 +0000", "Message-ID: <%s@pellora.test>" % time.time_ns(),
        "MIME-Version: 1.0", "Content-Type: text/html; charset=utf-8",
        "Content-Transfer-Encoding: 8bit", "", html, ""]).encode()


class ReadingPaneTest(ShellCase):
    """The page's reading pane in this web view, against the loopback Dovecot."""

    users = 0

    def open_inbox(self, html):
        dovecot = dovecot_fixture()
        # A mailbox of its own for each case.
        ReadingPaneTest.users += 1
        user = "fenster%d_%d" % (ReadingPaneTest.users, os.getpid())
        subprocess.run(["doveadm", "-c", dovecot["CONFIG"], "save", "-u", user, "-m", "INBOX"],
                       input=html_mail(html), check=True, timeout=30)
        shell = self.start(start=None)
        shell.find_window()
        shell.wait_load(START_PAGE)
        form = {"label": "Fenster", "address": user + "@example.ch",
                "imap": {"host": "localhost", "port": dovecot["IMAPS_PORT"], "secure": True},
                "smtp": {"host": "localhost", "port": "465", "secure": True},
                "auth": {"user": user, "pass": dovecot["PASSWORD"]}}
        shell.eval("""
            const call = (method, path, body) =>
                __BRIDGE__.core.invoke('api_call', { method, path, body });
            await call('POST', '/api/unlock', { passphrase: 'fenster' });
            await call('POST', '/api/accounts', %s);
            await call('POST', '/api/lock', null);
            return true;
        """ % json.dumps(form))
        # The page unlocks a store that exists, as on every later start.
        seen = len(shell.events)
        shell.send({"load": START_PAGE})
        shell.wait_event(lambda e: e["event"] == "load", since=seen)
        shell.wait_page("document.getElementById('ul-hint').textContent.length > 0")
        shell.eval("$('ul-pass').value = 'fenster'; $('ul-btn').click(); return true;")
        shell.wait_page("document.querySelectorAll('#rows .row').length === 1")
        shell.click(self.centre(shell, "document.querySelector('#rows .row')"))
        shell.wait_page("""(() => {
            const frame = document.getElementById('mail-frame');
            return frame && frame.contentDocument && frame.contentDocument.readyState === 'complete'
                && frame.style.height !== '';
        })()""")
        return shell

    def centre(self, shell, element, in_frame=False):
        """The middle of an element in window coordinates; `in_frame`: inside the mail frame."""
        return shell.eval("""
            const node = %s;
            const box = node.getBoundingClientRect();
            const frame = %s ? document.getElementById('mail-frame').getBoundingClientRect()
                             : { left: 0, top: 0 };
            return [frame.left + box.left + box.width / 2, frame.top + box.top + box.height / 2];
        """ % (element, "true" if in_frame else "false"))

    def test_an_html_message_runs_and_loads_nothing_until_its_images_are_asked_for(self):
        origin, served, connections = self.pixel_server()
        links = {"o": origin, "s": origin.replace("http:", "https:", 1),
                 "r": origin.replace("http:", "", 1)}
        html = ('<h1>Juni-Newsletter</h1>'
                '<p>Bild: <img src="%(o)s/pixel.png?id=1" alt="Eins" width="40" height="40"'
                ' onerror="parent.__mailScript = 1"> und'
                ' <img src="%(o)s/pixel.png?id=2" alt="Zwei" width="40" height="40"></p>'
                '<p><a href="%(o)s/link">Zum Angebot</a> · <a href="%(s)s/sicher">Sicher'
                ' bestellen</a> · <a href="%(r)s/kurz">Kurzlink</a></p>'
                '<script>parent.__mailScript = 2; new Image().src = "%(o)s/script";</script>'
                '<blockquote>Zitat aus der letzten Ausgabe</blockquote>' % links)
        shell = self.open_inbox(html)
        held = shell.eval("""
            const frame = document.getElementById('mail-frame');
            const doc = frame.contentDocument;
            // Script put into the frame from outside must not run either: the sandbox, not
            // only the sanitiser, keeps the mail's document inert.
            const script = doc.createElement('script');
            script.textContent = "parent.__frameScript = 1; new Image().src = '%s/injected';";
            doc.body.appendChild(script);
            const handler = doc.createElement('img');
            handler.setAttribute('onerror', 'parent.__frameScript = 2');
            handler.src = 'data:,';
            doc.body.appendChild(handler);
            await new Promise(r => setTimeout(r, 500));
            handler.remove();
            script.remove();
            return {
                sandbox: frame.getAttribute('sandbox'),
                scripts: doc.querySelectorAll('script').length,
                handlers: [...doc.querySelectorAll('*')].flatMap(n => n.getAttributeNames())
                    .filter(name => name.startsWith('on')),
                sources: [...doc.images].map(i => [i.getAttribute('src'), i.getAttribute('data-remote')]),
                links: [...doc.links].map(a => a.getAttribute('href')),
                ran: [window.__mailScript, window.__frameScript],
                button: document.getElementById('load-imgs').textContent,
            };
        """ % origin)
        self.assertEqual(held, {
            "sandbox": "allow-same-origin", "scripts": 0, "handlers": [],
            "sources": [[None, origin + "/pixel.png?id=1"], [None, origin + "/pixel.png?id=2"]],
            "links": ["%(o)s/link" % links, "%(s)s/sicher" % links, "%(r)s/kurz" % links],
            "ran": [None, None], "button": "🖼 Externe Bilder laden"})

        # The user activates the mail's links every way there is: the server is not asked for
        # anything, not even reached by a connection, and nothing opens.
        loads = [e for e in shell.events if e["event"] == "load"]
        link = "document.getElementById('mail-frame').contentDocument.links[%d]"
        shell.click(self.centre(shell, link % 0, in_frame=True))
        time.sleep(1)
        # No listener runs in the frame: the link's hover and focus show that the click hit it.
        self.assertEqual(shell.eval("const doc = document.getElementById('mail-frame')"
                                    ".contentDocument; const link = doc.links[0];"
                                    " return [link.matches(':hover'), doc.activeElement === link];"),
                         [True, True])
        self.assertEqual((served, connections), ([], []), "a click on the link")
        for index, scheme in enumerate(("http", "https", "scheme-relative")):
            point = self.centre(shell, link % index, in_frame=True)
            ways = [("a click", lambda: shell.click(point)),
                    ("Enter on the focused link", lambda: shell.key("Return")),
                    ("a middle click", lambda: shell.click(point, button=2)),
                    ("a click with Ctrl", lambda: shell.click(point, modifier="ctrl")),
                    ("a click with Shift", lambda: shell.click(point, modifier="shift")),
                    ("a click with Alt", lambda: shell.click(point, modifier="alt"))]
            for way, act in ways:
                act()
                time.sleep(0.3)
                self.assertEqual((served, connections), ([], []), "%s, %s link" % (way, scheme))
        # Its context menu offers no entry that would fetch what the link names.
        seen = len(shell.events)
        shell.click(self.centre(shell, link % 1, in_frame=True), button=3)
        menu = shell.wait_event(lambda e: e["event"] == "context-menu", since=seen)
        shell.key("Escape")
        self.assertEqual(menu["link"], links["s"] + "/sicher")
        self.assertIn("copy-link-to-clipboard", menu["actions"])
        self.assertFalse({"open-link", "open-link-in-new-window", "download-link-to-disk"}
                         & set(menu["actions"]), menu["actions"])
        time.sleep(1)
        self.assertEqual((served, connections), ([], []), "after every way of activating a link")
        self.assertEqual(shell.eval("return [location.href,"
                                    " document.getElementById('mail-frame').contentDocument.URL];"),
                         [START_PAGE, "about:srcdoc"])
        self.assertEqual([e for e in shell.events if e["event"] == "load"], loads)
        shell.screenshot("window-reading-held.png")

        # The user asks for the images: exactly those two load, and the frame grows to them.
        shell.click(self.centre(shell, "document.getElementById('load-imgs')"))
        shell.wait_page("[...document.getElementById('mail-frame').contentDocument.images]"
                        ".every(i => i.complete && i.naturalWidth === 1)")
        time.sleep(0.8)
        self.assertEqual(sorted(served), ["/pixel.png?id=1", "/pixel.png?id=2"])
        self.assertTrue(connections, "the images came over connections that were counted")
        self.assertEqual(shell.eval("""
            const frame = document.getElementById('mail-frame');
            const doc = frame.contentDocument;
            return [document.getElementById('load-imgs').classList.contains('hidden'),
                    parseInt(frame.style.height, 10) - doc.body.scrollHeight >= 24,
                    doc.documentElement.scrollHeight <= frame.clientHeight,
                    window.__mailScript === undefined];
        """), [True, True, True, True])
        shell.screenshot("window-reading-images.png")
        self.assertEqual(shell.close(), 0)

    def test_a_scheme_relative_image_leaves_the_programs_scheme(self):
        # "//host/path" counts as remote and is held back like any other; put back as it is,
        # it would resolve against the page's own pellora: origin and never load.
        origin, served, _ = self.pixel_server()
        remote = origin.replace("http:", "", 1) + "/pixel.png?id=3"
        shell = self.open_inbox('<p><img src="%s" alt="Drei" width="40" height="40"></p>' % remote)
        shell.click(self.centre(shell, "document.getElementById('load-imgs')"))
        shell.wait_page("document.getElementById('mail-frame').contentDocument.images[0]"
                        ".hasAttribute('src')")
        self.assertEqual(shell.eval("return document.getElementById('mail-frame')"
                                    ".contentDocument.images[0].src;"), "https:" + remote)


if __name__ == "__main__":
    os.makedirs(OUTPUT, exist_ok=True)
    unittest.main(verbosity=2)
