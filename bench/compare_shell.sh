#!/usr/bin/env bash
# The shell beside a minimal WebKitGTK window (bench/minimal_webview): the time from start
# to the first frame with content on the screen, read from the screen for both, warm (each
# program in folders its own earlier run filled) and cold (fresh folders, so an empty
# graphics-shader cache), and the memory of the whole program; then the bridge's round trip
# against a plain fetch of an embedded file, a 10 MiB call and a 3.5 MB answer against an
# echo POST of the same scheme. Prints every figure and ratio.
#   $1  build directory (default: build/default)
#   $2  optional: the build directory of another tree (an older version) measured beside it
#       in the same run
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build/default}")
base=${2:+$(realpath "$2")}
for program in "$build/tests/shell/pellora_testshell" "$build/tests/shell/x11_probe" \
    "$build/bench/minimal_webview" "$build/pellora"; do
    [[ -x $program ]] || { echo "missing $program: build the default preset first" >&2; exit 1; }
done

NO_AT_BRIDGE=1 exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    dbus-run-session -- /usr/bin/python3 "$root/bench/shell_bench.py" "$build" "$root" "$base"
