#!/usr/bin/python3
"""Run by compare_shell.sh under Xvfb: see there."""

import atexit
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build, root = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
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

MINIMAL = os.path.join(build, "bench", "minimal_webview")
RUNS = 9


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


def minimal_run():
    # Fresh folders, as every run of the program gets: no run profits from an earlier one.
    fresh = tempfile.mkdtemp(prefix="pellora-bench-minimal-")
    env = dict(os.environ, HOME=fresh, XDG_DATA_HOME=os.path.join(fresh, "data"),
               XDG_CACHE_HOME=os.path.join(fresh, "cache"))
    started = time.monotonic()
    proc = subprocess.Popen([MINIMAL], stdout=subprocess.PIPE, text=True, env=env)
    try:
        if proc.stdout.readline().strip() != "painted":
            raise SystemExit("the minimal window did not paint")
        painted = time.monotonic() - started
        time.sleep(2)
        return painted, pss_kib(proc.pid)
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        shutil.rmtree(fresh, ignore_errors=True)


def shell_run(start=None):
    started = time.monotonic()
    shell = window_test.Shell(start=start, env={"PELLORA_TEST_REPORT_PAINT": "1"})
    try:
        shell.wait_event(lambda e: e["event"] == "bridge" and e["cmd"] == "test.painted", 60)
        painted = time.monotonic() - started
        time.sleep(2)
        return painted, pss_kib(shell.proc.pid)
    finally:
        shell.stop()


def median_pair(runs):
    return statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)


def report(name, ours, theirs, unit, goal):
    ratio = ours / theirs
    print("%-48s %9.3f %s vs %9.3f %s  ratio %.2f (goal ≤ %.1f)"
          % (name, ours, unit, theirs, unit, ratio, goal))


# Taking turns, so that a drift of the machine's load falls on both alike.
# The program once on its page and once on a blank page of the test build: the second
# pair tells the shell's own share from the page's.
minimal_runs, program_runs, blank_runs = [], [], []
for _ in range(RUNS):
    minimal_runs.append(minimal_run())
    program_runs.append(shell_run())
    blank_runs.append(shell_run("pellora://app/test/blank.html"))
minimal = median_pair(minimal_runs)
program, blank = median_pair(program_runs), median_pair(blank_runs)
if not os.path.exists(os.path.join(root, "ui", "index.html")):
    print("note: ui/index.html is missing, so the program's page is its 'Not Found' answer")
report("PSS, UI + web + network processes (MiB)", program[1] / 1024, minimal[1] / 1024, "MiB", 1.1)
report("  the same on a blank page", blank[1] / 1024, minimal[1] / 1024, "MiB", 1.1)
report("start to first paint (ms)", program[0] * 1000, minimal[0] * 1000, "ms", 1.2)
report("  the same on a blank page", blank[0] * 1000, minimal[0] * 1000, "ms", 1.2)

shell = window_test.Shell()
try:
    shell.wait_load()
    embedded = "/index.html" if os.path.exists(os.path.join(root, "ui", "index.html")) \
        else "/test/index.html"
    times = shell.eval("""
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
        const status = () => __BRIDGE__.core.invoke('api_call', { method: 'GET', path: '/api/status' });
        const file = async () => (await fetch('%s', { cache: 'no-store' })).text();
        await turns(4, status, file, 25);
        const [small, fetched] = await turns(60, status, file, 25);
        const big = 'x'.repeat(10 * 1024 * 1024);
        const call = JSON.stringify({ key: '0'.repeat(64), cmd: 'api_call',
            args: { method: 'POST', path: '/api/lock', body: { big } } });
        const bigCall = () => __BRIDGE__.core.invoke('api_call',
            { method: 'POST', path: '/api/lock', body: { big } });
        const echo = async () => (await fetch('/__echo__', { method: 'POST', body: call })).text();
        await turns(1, bigCall, echo, 1);
        const [large, echoed] = await turns(9, bigCall, echo, 1);
        return { status: small, file: fetched, big: large, echo: echoed };
    """ % embedded, timeout=300)
finally:
    shell.stop()
report("bridge GET /api/status, p50 of batches (ms)", times["status"], times["file"], "ms", 1.5)
report("bridge 10 MiB api_call vs echo POST, p50 (ms)", times["big"], times["echo"], "ms", 2.0)
