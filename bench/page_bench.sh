#!/usr/bin/env bash
# The page benchmarks, the message list (bench/page_bench.js) and the reading pane
# (bench/reading_bench.js), on the page harness of a test build, against a private loopback
# Dovecot started here with that build's test CA.
#   $1  build directory with the page harness (default: build/ci, as `make test` leaves it)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/ci}" && pwd) # absolute: the fixtures change directory
harness=$build/tests/pellora_harness
[[ -x $harness ]] || { echo "missing $harness: run make test first" >&2; exit 1; }
"$root/scripts/install-deps"

# The harness and the router trust the test CA of the build's fixture directory.
[[ -f $build/fixtures/testca/ca.pem ]] || bash "$root/tests/fixtures/testca.sh" "$build/fixtures/testca" >/dev/null
work=$(mktemp -d /tmp/pellora-page-bench.XXXXXX)
cleanup() {
    bash "$root/tests/fixtures/dovecot-stop.sh" "$work/dovecot" || true
    rm -rf "$work"
}
trap cleanup EXIT
bash "$root/tests/fixtures/dovecot-start.sh" "$work/dovecot" "$build/fixtures/testca" >/dev/null

for bench in page_bench reading_bench; do
    PELLORA_HARNESS=$harness PELLORA_FIXTURE_DIR=$work node "$root/bench/$bench.js"
done
