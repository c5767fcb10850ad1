#!/usr/bin/env bash
# The whole test suite: installs what it needs where missing, then builds and
# tests the release build and the sanitizer build. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every package the suite uses, make included (only a Recommends of cmake);
# build-essential, debhelper and the rest build and judge the Debian packages.
packages=(g++ cmake make libcrypt-dev libgtest-dev libgmock-dev python3 python3-bcrypt strace valgrind binutils
    file clang-tidy-19 groff-base libbenchmark-dev util-linux dpkg git build-essential dpkg-dev debhelper
    lintian autopkgtest xz-utils)
# The interop tests' verifiers and the servers they start; nodejs and npm only
# where there is no npm (Debian's conflicts with another build of node's).
packages+=(php-cli libcrypt-eksblowfish-perl ruby-bcrypt apache2-utils apache2-bin nginx postgresql dovecot-core)
command -v npm >/dev/null || packages+=(nodejs npm)
# Installed with no service started and no PostgreSQL cluster made.
sh tests/interop/install-packages.sh "${packages[@]}"

# The Debian package cross-built for arm64 and its command run under an
# emulator, whose package Debian 12 calls qemu-user-static and later releases
# qemu-user.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    if [[ $(id -u) -eq 0 ]]; then dpkg --add-architecture arm64; else sudo dpkg --add-architecture arm64; fi
fi
qemu=qemu-user
if [[ $(. /etc/os-release && echo "${VERSION_CODENAME:-}") == bookworm ]]; then qemu=qemu-user-static; fi
sh scripts/need-packages crossbuild-essential-arm64 libcrypt-dev:arm64 "$qemu"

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
