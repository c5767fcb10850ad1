#!/usr/bin/env bash
# The whole test suite: installs what it needs where missing, then builds and
# tests the release build, the sanitizer build and the release build for
# i386. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every package the suite uses, make included (only a Recommends of cmake);
# build-essential, debhelper and the rest build and judge the Debian packages.
packages=(g++ cmake make libcrypt-dev libgtest-dev libgmock-dev python3 python3-bcrypt strace valgrind binutils
    file clang-tidy-19 groff-base libbenchmark-dev util-linux dpkg git build-essential dpkg-dev debhelper
    lintian autopkgtest xz-utils)
# The i386 preset: Debian's cross compiler and the :i386 libraries, with the
# C++ runtime its test programs load.
packages+=(g++-i686-linux-gnu libcrypt-dev:i386 libgtest-dev:i386 libgmock-dev:i386 libstdc++6:i386)
sh scripts/need-packages "${packages[@]}"

jobs=$(nproc)
for preset in release asan i386; do
    echo "== $preset =="
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset"
done

# The benchmarks are measured by hand (bench/run.sh); here they must build.
echo "== bench (build only) =="
cmake --preset bench
cmake --build --preset bench -j "$jobs"
