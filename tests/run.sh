#!/usr/bin/env bash
# The whole test suite: installs what it needs where missing, then builds and
# tests the release build, the sanitizer build and the release build for
# i386. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every package the suite uses, make included (only a Recommends of cmake);
# build-essential, debhelper and the rest build and judge the Debian packages;
# groff and mandoc judge the manual page.
packages=(g++ cmake make libcrypt-dev libgtest-dev libgmock-dev python3 python3-bcrypt strace valgrind binutils
    file clang-tidy-19 groff-base mandoc libbenchmark-dev util-linux dpkg git build-essential dpkg-dev debhelper
    lintian autopkgtest xz-utils)
# The i386 preset: Debian's cross compiler and the :i386 libraries, with the
# C++ runtime its test programs load.
packages+=(g++-i686-linux-gnu libcrypt-dev:i386 libgtest-dev:i386 libgmock-dev:i386 libstdc++6:i386)
# The Debian package cross-built for arm64 and its command run under an
# emulator, whose package Debian 12 calls qemu-user-static and later releases
# qemu-user.
packages+=(crossbuild-essential-arm64 libcrypt-dev:arm64)
if [[ $(. /etc/os-release && echo "${VERSION_CODENAME:-}") == bookworm ]]; then
    packages+=(qemu-user-static)
else
    packages+=(qemu-user)
fi
sh scripts/need-packages "${packages[@]}"

# The interop tests' verifiers and the servers they start; nodejs and npm only
# where there is no npm (Debian's conflicts with another build of node's).
# Installed with no service started and no PostgreSQL cluster made.
verifiers=(php-cli libcrypt-eksblowfish-perl ruby-bcrypt libjbcrypt-java default-jre-headless apache2-utils
    apache2-bin nginx postgresql dovecot-core)
command -v npm >/dev/null || verifiers+=(nodejs npm)
sh tests/interop/install-packages.sh "${verifiers[@]}"

jobs=$(nproc)
build() {
    echo "== $1 =="
    cmake --preset "$1"
    cmake --build --preset "$1" -j "$jobs"
}
build release
ctest --preset release
# The sanitizer and i386 runs are mostly fault tests waiting out the warning:
# they wait side by side, and the i386 run's output follows the other's.
build asan
build i386
i386_log=$(mktemp)
ctest --preset i386 >"$i386_log" 2>&1 &
i386_tests=$!
echo "== asan tests =="
asan_status=0
ctest --preset asan || asan_status=$?
i386_status=0
wait "$i386_tests" || i386_status=$?
echo "== i386 tests =="
cat "$i386_log"
rm -f "$i386_log"
[[ $asan_status -eq 0 && $i386_status -eq 0 ]]

# The benchmarks are measured by hand (bench/run.sh); here they must build.
echo "== bench (build only) =="
cmake --preset bench
cmake --build --preset bench -j "$jobs"
