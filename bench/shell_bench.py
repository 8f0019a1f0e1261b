#!/usr/bin/python3
"""Run by compare_shell.sh under Xvfb: see there."""

import atexit
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build, root = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
base = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] else None
sys.path.insert(0, os.path.join(root, "tests", "shell"))
os.environ.setdefault("PELLORA_PROGRAM", os.path.join(build, "pellora"))
os.environ.setdefault("PELLORA_TESTSHELL", os.path.join(build, "tests", "shell", "pellora_testshell"))
os.environ.setdefault("PELLORA_X11_PROBE", os.path.join(build, "tests", "shell", "x11_probe"))
if "PELLORA_TEST_OUTPUT" not in os.environ:
    # The window driver's screenshot folder: nothing of it is kept.
    _output = tempfile.mkdtemp(prefix="pellora-bench-")
    atexit.register(shutil.rmtree, _output, True)
    os.environ["PELLORA_TEST_OUTPUT"] = _output
os.environ.setdefault("PELLORA_UI_DIR", os.path.join(root, "ui"))
import window_test  # noqa: E402  (the window tests' driver of the test build)

PROBE = os.environ["PELLORA_X11_PROBE"]
MINIMAL = os.path.join(build, "bench", "minimal_webview")
RUNS = int(os.environ.get("PELLORA_BENCH_RUNS", "9"))
# Settle time before the memory is read: the web process finishes its start-up work.
SETTLE = 2.0


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def pss_kib(pid):
    total = 0
    for process in descendants(pid):
        try:
            with open("/proc/%d/smaps_rollup" % process) as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class Candidate:
    """One program to start: its command, window title and extra environment."""

    def __init__(self, name, command, title, env=None):
        self.name, self.command, self.title, self.env = name, command, title, env or {}
        self.warm_folder = None

    def folders(self, folder):
        """Every per-user folder the web view, the graphics driver's shader cache (Mesa reads
        XDG_CACHE_HOME, else the user database's home, not HOME) and GTK read, below one."""
        names = {"HOME": "home", "XDG_DATA_HOME": "data", "XDG_CACHE_HOME": "cache",
                 "XDG_CONFIG_HOME": "config"}
        env = dict(os.environ)
        for name in ("PELLORA_TEST_START_URI", "PELLORA_TEST_REPORT_PAINT"):
            env.pop(name, None)
        for name, sub in names.items():
            env[name] = os.path.join(folder, sub)
            os.makedirs(env[name], exist_ok=True)
        env.update(self.env)
        return env

    def run(self, folder, memory):
        """Start to the first frame with content on the screen (s), and the memory (KiB)."""
        wait_gone(self.title)
        env = self.folders(folder)
        probe = subprocess.Popen([PROBE, "paint", self.title, "60"], stdout=subprocess.PIPE,
                                 text=True)
        try:
            if probe.stdout.readline().strip() != "ready":
                raise SystemExit("x11_probe paint did not start")
            started = time.monotonic()
            proc = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env=env, cwd=folder)
            try:
                line = probe.stdout.readline()
                if not line:
                    raise SystemExit("%s: no frame with content on the screen" % self.name)
                painted = json.loads(line)["painted"] - started
                kib = 0
                if memory:
                    time.sleep(SETTLE)
                    kib = pss_kib(proc.pid)
                return painted, kib
            finally:
                proc.kill()
                proc.wait()
        finally:
            probe.kill()
            probe.wait()
            probe.stdout.close()

    def cold(self):
        folder = tempfile.mkdtemp(prefix="pellora-bench-cold-")
        try:
            return self.run(folder, False)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def warm(self):
        """Runs in folders kept from this candidate's earlier runs; the first run, untimed,
        fills them."""
        if self.warm_folder is None:
            self.warm_folder = tempfile.mkdtemp(prefix="pellora-bench-warm-")
            atexit.register(shutil.rmtree, self.warm_folder, True)
            self.run(self.warm_folder, False)
        return self.run(self.warm_folder, True)


def wait_gone(title):
    """Until no window of that title is left from an earlier run."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if subprocess.run([PROBE, "find", title, "0.01"], capture_output=True).returncode != 0:
            return
        time.sleep(0.05)


def report(name, ours, theirs, unit, goal=None):
    ratio = ours / theirs
    print("%-52s %9.3f %s vs %9.3f %s  ratio %.2f%s"
          % (name, ours, unit, theirs, unit, ratio, " (goal ≤ %.2f)" % goal if goal else ""))


def median(values):
    return statistics.median(values)


sides = [("new", build)] + ([("old", base)] if base else [])
for _, tree in sides:
    for program in (os.path.join(tree, "pellora"),
                    os.path.join(tree, "tests", "shell", "pellora_testshell")):
        if not os.access(program, os.X_OK):
            raise SystemExit("missing %s" % program)

# The start-up: every candidate in folders its own earlier run filled (warm) and in fresh
# folders (cold), the first frame read from the screen for all alike, all taking turns so
# that a drift of the machine's load falls on all alike. The test build on a page of two
# lines, as the minimal window shows, tells the shell's own share from the page's.
minimal = Candidate("minimal window", [MINIMAL], "Minimal")
# Where no GPU is, the program composites without GL: the minimal window that does the same
# is the second yardstick.
bare = Candidate("minimal window without GL compositing", [MINIMAL, "--no-acceleration"],
                 "Minimal")
programs = [Candidate("program (%s)" % side, [os.path.join(tree, "pellora")], "Pellora")
            for side, tree in sides]
blank = Candidate("test build on a page of two lines",
                  [os.path.join(build, "tests", "shell", "pellora_testshell")], "Pellora",
                  {"PELLORA_TEST_START_URI": "pellora://app/test/blank.html"})
candidates = [minimal] + programs + [blank, bare]
modes = ("warm", "cold")
runs = {(mode, candidate.name): [] for mode in modes for candidate in candidates}
for _ in range(RUNS):
    for candidate in candidates:
        for mode in modes:
            runs[(mode, candidate.name)].append(getattr(candidate, mode)())
for mode in modes:
    theirs = runs[(mode, minimal.name)]
    for candidate in candidates[1:]:
        report("first paint on screen, %s, %s (ms)" % (mode, candidate.name),
               median(r[0] for r in runs[(mode, candidate.name)]) * 1000,
               median(r[0] for r in theirs) * 1000, "ms",
               1.25 if mode == "warm" and candidate in programs else None)
    for candidate in programs:
        report("  %s beside the minimal window without GL (ms)" % candidate.name,
               median(r[0] for r in runs[(mode, candidate.name)]) * 1000,
               median(r[0] for r in runs[(mode, bare.name)]) * 1000, "ms")
for candidate in candidates[1:]:
    report("PSS after %.0f s, warm, %s (MiB)" % (SETTLE, candidate.name),
           median(r[1] for r in runs[("warm", candidate.name)]) / 1024,
           median(r[1] for r in runs[("warm", minimal.name)]) / 1024, "MiB",
           1.1 if candidate in programs else None)

# A large answer of the router, as a 2 MB newsletter's message answer is: markup with
# attributes in double quotes, umlauts, typographic quotes, emoji and line ends. It comes
# back as a contact's name, so that no mail server is needed.
ANSWER_PIECE = ('<tr><td class="row" style="color:#333;font-family:Arial">Grüße aus Zürich –'
                ' „Angebot“ der Woche 🎉</td></tr>\n')
ANSWER_BYTES = 3_500_000

BRIDGE_SCRIPT = """
    const p50 = (list) => list.sort((a, b) => a - b)[Math.floor(list.length / 2)];
    // The page's clock is coarse (1 ms): small calls are timed in batches of 25, and the
    // two kinds take turns, so that a drift of the machine's load falls on both alike.
    const batch = async (work, size) => {
        const t = performance.now();
        for (let j = 0; j < size; ++j)
            await work();
        return (performance.now() - t) / size;
    };
    const turns = async (n, first, second, size) => {
        const a = [], b = [];
        for (let i = 0; i < n; ++i) {
            a.push(await batch(first, size));
            b.push(await batch(second, size));
        }
        return [p50(a), p50(b)];
    };
    const call = (method, path, body) =>
        __BRIDGE__.core.invoke('api_call', { method, path, body });
    const echoOf = (text) => async () =>
        (await fetch('/__echo__', { method: 'POST', body: text })).text();

    const status = () => call('GET', '/api/status');
    const file = async () => (await fetch('/index.html', { cache: 'no-store' })).text();
    await turns(4, status, file, 25);
    const [small, fetched] = await turns(60, status, file, 25);

    const big = 'x'.repeat(10 * 1024 * 1024);
    const bigCall = () => call('POST', '/api/lock', { big });
    const callText = JSON.stringify({ key: '0'.repeat(64), cmd: 'api_call',
        args: { method: 'POST', path: '/api/lock', body: { big } } });
    await turns(1, bigCall, echoOf(callText), 1);
    const [large, echoed] = await turns(9, bigCall, echoOf(callText), 1);

    await call('POST', '/api/unlock', { passphrase: 'bench' });
    const piece = %(piece)s;
    const name = piece.repeat(Math.ceil(%(bytes)d / new TextEncoder().encode(piece).length));
    await call('POST', '/api/contacts', { name, email: 'news@example.ch' });
    const contacts = () => call('GET', '/api/contacts');
    const value = await contacts();
    if (value.contacts[0].name !== name)
        throw new Error('the large answer did not come back whole');
    const answer = JSON.stringify({ ok: true, value });
    await turns(1, contacts, echoOf(answer), 1);
    const [answered, answerEcho] = await turns(15, contacts, echoOf(answer), 1);
    return { status: small, file: fetched, big: large, echo: echoed,
             answer: answered, answerEcho: answerEcho,
             answerBytes: new TextEncoder().encode(answer).length };
"""

for side, tree in sides:
    shell = window_test.Shell(program=os.path.join(tree, "tests", "shell", "pellora_testshell"))
    try:
        shell.wait_load()
        times = shell.eval(BRIDGE_SCRIPT % {"piece": json.dumps(ANSWER_PIECE),
                                            "bytes": ANSWER_BYTES}, timeout=600)
    finally:
        shell.stop()
    report("bridge GET /api/status, p50 of batches, %s (ms)" % side, times["status"],
           times["file"], "ms", 1.5)
    report("bridge 10 MiB api_call vs echo POST, p50, %s (ms)" % side, times["big"],
           times["echo"], "ms", 2.0)
    report("bridge %.1f MB answer vs echo POST, p50, %s (ms)"
           % (times["answerBytes"] / 1e6, side), times["answer"], times["answerEcho"], "ms", 2.0)
