#!/usr/bin/env bash
# Builds the benchmarks (in the release build) and runs them with repetitions,
# showing the mean, median and spread of each and a summary of the medians
# against the targets. Extra arguments go to the benchmark program, e.g.
#   bench/run.sh --benchmark_filter='whole|bare'
# Exits 1 when a target is missed.
#
# The benchmark and the processes it starts share one CPU, so that the whole
# run and the bare call are compared on the same core: otherwise the kernel
# often starts the child on another, idle CPU, and waking that CPU costs the
# child about a millisecond that is the machine's, not the program's.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tarnwick_bench >/dev/null
exec taskset -c "$(($(nproc) - 1))" build/release/bench/tarnwick_bench \
    --benchmark_repetitions=10 \
    --benchmark_display_aggregates_only=true \
    "$@"
