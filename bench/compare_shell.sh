#!/usr/bin/env bash
# The shell beside a minimal WebKitGTK window (bench/minimal_webview): the memory of the
# whole program with the page loaded and the time to its first paint, then the bridge's
# round trip against a plain fetch of an embedded file and a 10 MiB call against an echo
# POST of the same scheme. Prints every figure and ratio.
#   $1  build directory (default: build/default)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
for program in "$build/tests/shell/pellora_testshell" "$build/bench/minimal_webview"; do
    [[ -x $program ]] || { echo "missing $program: build the default preset first" >&2; exit 1; }
done

NO_AT_BRIDGE=1 exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    dbus-run-session -- /usr/bin/python3 "$root/bench/shell_bench.py" "$build" "$root"
