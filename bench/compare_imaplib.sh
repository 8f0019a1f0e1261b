#!/usr/bin/env bash
# Lists the newest 40 messages of a 5,000-message folder on a private loopback Dovecot,
# with our client (bench/imap_bench) and with Python's imaplib sending the very same
# commands (LOGIN, SELECT, UID SEARCH ALL, UID FETCH of the 40 highest UIDs with
# (UID FLAGS ENVELOPE), LOGOUT), and prints the ratio of the mean times (ours / imaplib).
#   $1  build directory (default: build/default)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
bench=$build/bench/imap_bench
[[ -x $bench ]] || { echo "missing $bench: build the default preset first" >&2; exit 1; }

work=$(mktemp -d /tmp/pellora-imap-bench.XXXXXX)
cleanup() {
    bash "$root/tests/fixtures/dovecot-stop.sh" "$work/dovecot" || true
    rm -rf "$work"
}
trap cleanup EXIT

bash "$root/tests/fixtures/testca.sh" "$work/testca" >/dev/null
bash "$root/tests/fixtures/dovecot-start.sh" "$work/dovecot" "$work/testca" >/dev/null
# shellcheck disable=SC1091
source "$work/dovecot/env"

user=bench
mailbox=INBOX
count=5000
maildir=$MAIL_HOME_ROOT/$user/Maildir
mkdir -p "$maildir/new" "$maildir/cur" "$maildir/tmp"
/usr/bin/python3 - "$maildir/new" "$count" <<'PY'
import sys
target, count = sys.argv[1], int(sys.argv[2])
for i in range(1, count + 1):
    with open(f"{target}/{1700000000 + i}.M{i}P1.bench", "w", newline="") as f:
        f.write(f"From: Absender {i} <sender{i}@example.org>\r\n"
                f"To: bench@example.org\r\n"
                f"Subject: Nachricht Nummer {i}\r\n"
                f"Date: Mon, 1 Jan 2024 10:00:00 +0100\r\n"
                f"Message-ID: <{i}@example.org>\r\n\r\n"
                f"Text der Nachricht {i}.\r\n")
PY
chown -R 65534:65534 "$MAIL_HOME_ROOT/$user"

export PELLORA_BENCH_IMAP_PORT=$IMAPS_PORT PELLORA_BENCH_USER=$user PELLORA_BENCH_PASS=$PASSWORD
export PELLORA_BENCH_MAILBOX=$mailbox PELLORA_BENCH_CA=$work/testca/ca.pem
iterations=${PELLORA_BENCH_ITERATIONS:-50}

# imaplib, with the exact command sequence of our client. It would otherwise send
# CAPABILITY after the greeting and leave the user name unquoted.
/usr/bin/python3 - "$iterations" > "$work/imaplib.txt" <<'PY'
import imaplib, os, ssl, sys, time

class Client(imaplib.IMAP4_SSL):
    def _get_capabilities(self):
        self.capabilities = ("IMAP4REV1",)

def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'

def list_newest(context, port, user, password, mailbox, limit=40):
    m = Client("localhost", port, ssl_context=context)
    m.login(quote(user), password)
    typ, _ = m.select(quote(mailbox))
    assert typ == "OK"
    typ, data = m.uid("SEARCH", "ALL")
    uids = sorted({int(x) for x in b" ".join(data).split()})
    chosen = uids[::-1][:limit]
    typ, data = m.uid("FETCH", ",".join(map(str, chosen)), "(UID FLAGS ENVELOPE)")
    assert typ == "OK"
    m.logout()
    return data

context = ssl.create_default_context(cafile=os.environ["PELLORA_BENCH_CA"])
port = int(os.environ["PELLORA_BENCH_IMAP_PORT"])
args = (context, port, os.environ["PELLORA_BENCH_USER"], os.environ["PELLORA_BENCH_PASS"],
        os.environ["PELLORA_BENCH_MAILBOX"])
iterations = int(sys.argv[1])
for _ in range(3):
    list_newest(*args)
start = time.perf_counter()
for _ in range(iterations):
    list_newest(*args)
print((time.perf_counter() - start) / iterations * 1000.0)
PY

# Warm up, then the same number of runs.
PELLORA_BENCH_ITERATIONS=3 "$bench" >/dev/null
PELLORA_BENCH_ITERATIONS=$iterations "$bench" --benchmark_format=json > "$work/ours.json"

/usr/bin/python3 - "$work/ours.json" "$work/imaplib.txt" <<'PY'
import json, sys
ours_report = json.load(open(sys.argv[1]))
run = next(b for b in ours_report["benchmarks"] if b.get("run_type", "iteration") == "iteration")
if run.get("error_occurred"):
    sys.exit("imap_bench failed: " + run.get("error_message", ""))
unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run["time_unit"]]
ours = run["real_time"] * unit
theirs = float(open(sys.argv[2]).read())
print(f"list newest 40 of 5000: ours {ours:.2f} ms, imaplib {theirs:.2f} ms, "
      f"ratio {ours / theirs:.3f} ({run['iterations']} runs each)")
PY
