#!/usr/bin/env bash
# Builds the Debian package as tests/packaging/debian.sh builds it (linked
# dynamically, with Debian's flags) and runs its command beside mkpasswd from
# the whois package, which hashes with the same libcrypt, at the same cost:
# the benchmark "packaged_beside_mkpasswd" of tarnwick_bench, with
# repetitions, pinned to one CPU as bench/run.sh pins it. Extra arguments go
# to the benchmark program. Exits 1 when a target is missed: the packaged
# command's run within 1% of mkpasswd's, and its peak resident memory no more.
set -euo pipefail
cd "$(dirname "$0")/.."
sh scripts/need-packages whois
out=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
bash tests/packaging/debian.sh build . "$out" >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tarnwick_bench >/dev/null
TARNWICK_PACKAGED=$out/one/root/usr/bin/tarnwick \
    taskset -c "$(($(nproc) - 1))" build/release/bench/tarnwick_bench \
    --benchmark_filter=packaged_beside_mkpasswd \
    --benchmark_repetitions=10 \
    --benchmark_display_aggregates_only=true \
    "$@"
