#!/usr/bin/env bash
# Times the mail routes beside the core calls they wrap (bench/mail_routes_bench) against a
# private loopback Dovecot and SMTP server, and prints each ratio and the peak memory of a
# 10 MiB send:
#   GET /api/inbox (newest 40 of 5,000)   beside imap_client::list_messages
#   GET /api/unified (four accounts)      beside four imap_client::list_messages
#   POST /api/send (10 MiB attachment)    beside smtp_client::send_mail
#   $1  build directory (default: build/default)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
bench=$build/bench/mail_routes_bench
[[ -x $bench ]] || { echo "missing $bench: build the default preset first" >&2; exit 1; }

work=$(mktemp -d /tmp/pellora-mail-routes-bench.XXXXXX)
cleanup() {
    bash "$root/tests/fixtures/smtp-stop.sh" "$work/smtp" || true
    bash "$root/tests/fixtures/dovecot-stop.sh" "$work/dovecot" || true
    rm -rf "$work"
}
trap cleanup EXIT

bash "$root/tests/fixtures/testca.sh" "$work/testca" >/dev/null
bash "$root/tests/fixtures/dovecot-start.sh" "$work/dovecot" "$work/testca" >/dev/null
bash "$root/tests/fixtures/smtp-start.sh" "$work/smtp" "$work/testca" "$work/dovecot" >/dev/null
# shellcheck disable=SC1091
source "$work/dovecot/env"
smtp_port=$(sed -n 's/^TLS_PORT=//p' "$work/smtp/env")

# One folder of 5,000 messages, and four of 1,000 for the unified inbox.
/usr/bin/python3 - "$MAIL_HOME_ROOT" <<'PY'
import os, sys
root = sys.argv[1]
for user, count in [("bench", 5000)] + [(f"bench{n}", 1000) for n in range(1, 5)]:
    target = os.path.join(root, user, "Maildir", "new")
    os.makedirs(target)
    for d in ("cur", "tmp"):
        os.makedirs(os.path.join(root, user, "Maildir", d))
    for i in range(1, count + 1):
        with open(f"{target}/{1700000000 + i}.M{i}P1.bench", "w", newline="") as f:
            f.write(f"From: Absender {i} <sender{i}@example.org>\r\n"
                    f"To: {user}@example.org\r\n"
                    f"Subject: Nachricht Nummer {i}\r\n"
                    f"Date: Mon, 1 Jan 2024 10:00:00 +0100\r\n"
                    f"Message-ID: <{i}.{user}@example.org>\r\n\r\n"
                    f"Text der Nachricht {i}.\r\n")
PY
chown -R 65534:65534 "$MAIL_HOME_ROOT"

export PELLORA_BENCH_IMAP_PORT=$IMAPS_PORT PELLORA_BENCH_SMTP_PORT=$smtp_port
export PELLORA_BENCH_PASS=$PASSWORD PELLORA_BENCH_CA=$work/testca/ca.pem
"$bench"
