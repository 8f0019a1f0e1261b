#!/usr/bin/env bash
# Times the vault's key derivation beside the reference `argon2` command (Debian's
# libargon2) and libsodium's crypto_pwhash on the same input, and prints the ratios.
# Usage: bench/compare_argon2.sh [path/to/vault_bench] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."

bench=${1:-build/default/bench/vault_bench}
runs=${2:-5}
if [[ ! -x $bench ]]; then
    echo "no benchmark at $bench: build the default preset first" >&2
    exit 1
fi
command -v argon2 >/dev/null || { echo "the argon2 command is missing (Debian package argon2)" >&2; exit 1; }

# Median wall time of the command in milliseconds.
times=()
for ((i = 0; i < runs; ++i)); do
    start=$(date +%s%N)
    echo -n passphrase | argon2 saltsaltsaltsalt -id -t 3 -m 16 -p 1 -l 32 -r >/dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
done
cli_ms=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] / 1000 }')

csv=$("$bench" --benchmark_filter='^(derive_master_key/salt16|derive_master_key/salt8|sodium_pwhash)$' \
    --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null)
median_ms() {
    # real_time of the median row; the unit column says ms (the benchmarks ask for it).
    echo "$csv" | awk -F, -v name="\"$1_median\"" '$1 == name { printf "%.2f", $3 }'
}
ours_ms=$(median_ms derive_master_key/salt16)
ours8_ms=$(median_ms derive_master_key/salt8)
sodium_ms=$(median_ms sodium_pwhash)

printf 'Argon2id, 64 MiB, 3 passes, 1 lane, 32 bytes (medians of %d runs)\n' "$runs"
printf '  argon2 command (libargon2), 16-byte salt  %8.2f ms\n' "$cli_ms"
printf '  libsodium crypto_pwhash, 16-byte salt     %8.2f ms\n' "$sodium_ms"
printf '  derive_master_key, 16-byte salt           %8.2f ms\n' "$ours_ms"
printf '  derive_master_key, 8-byte salt            %8.2f ms\n' "$ours8_ms"
awk -v ours="$ours_ms" -v ours8="$ours8_ms" -v sodium="$sodium_ms" -v cli="$cli_ms" 'BEGIN {
    printf "  ours / libsodium           %.3f (target <= 1.15)\n", ours / sodium
    printf "  ours / argon2 command      %.3f\n", ours / cli
    printf "  8-byte salt / argon2 cmd   %.3f\n", ours8 / cli
}'
