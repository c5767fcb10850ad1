#!/usr/bin/env bash
# The whole test suite: installs what it needs where missing, then builds and
# tests the release build and the sanitizer build. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake libcrypt-dev libgtest-dev libgmock-dev python3-bcrypt strace valgrind binutils file clang-tidy-19 groff-base libbenchmark-dev util-linux dpkg)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
for preset in release asan; do
    echo "== $preset =="
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset"
done

# The benchmarks are measured by hand (bench/run.sh); here they must build.
echo "== bench (build only) =="
cmake --preset bench
cmake --build --preset bench -j "$jobs"
