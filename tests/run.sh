#!/usr/bin/env bash
# The whole test suite: installs what it needs where missing, then builds and
# tests the release build, the sanitizer build and the release build for
# i386 (the release build's tests include the Debian packages, cross-built
# for arm64, armhf and s390x too). Exits non-zero on any failure.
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
# The Debian package cross-built for arm64, armhf and s390x, its unit tests
# and its command run under an emulator, whose package Debian 12 calls
# qemu-user-static and later releases qemu-user; the autopkgtest keeps an
# installed tarnwick by repacking it. The cross builds' own dependencies are
# what apt-get build-dep gives a builder, below.
packages+=(crossbuild-essential-arm64 crossbuild-essential-armhf dpkg-repack)
# The real-kernel test boots Debian's kernels under the system emulator, from
# an initramfs that cpio writes.
packages+=(qemu-system-x86 qemu-system-arm cpio)
if [[ $(. /etc/os-release && echo "${VERSION_CODENAME:-}") == bookworm ]]; then
    packages+=(qemu-user-static)
else
    packages+=(qemu-user)
fi
# The C library is Multi-Arch: same, one version for every architecture:
# the foreign ones are asked for at the native one's version, which apt would
# otherwise raise to one another architecture may not have. An archive can
# lack s390x's (bookworm-security carries no s390x; trixie-security's s390x
# files are missing from some mirrors): then the s390x package test skips,
# saying so, and the rest goes on.
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
libc=$(dpkg-query -W -f='${Version}' "libc6:$(dpkg --print-architecture)")
libc_missing=()
for arch in i386 arm64 armhf s390x; do
    dpkg-query -W -f='${Status}\n' "libc6:$arch" 2>/dev/null | grep -qx 'install ok installed' && continue
    dpkg --print-foreign-architectures | grep -qx "$arch" || "${sudo[@]}" dpkg --add-architecture "$arch"
    libc_missing+=("$arch")
done
((${#libc_missing[@]} == 0)) || "${sudo[@]}" apt-get update -o DPkg::Lock::Timeout=600
foreign_libc() {  # architecture
    [[ " ${libc_missing[*]} " == *" $1 "* ]] || return 0
    echo "run.sh: installing libc6:$1=$libc" >&2
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        -o DPkg::Lock::Timeout=600 "libc6:$1=$libc"
}
# A cross build's dependencies as a builder gets them, and nothing more, so
# that a library missing from Build-Depends fails here as it would there.
cross_build_deps() {  # architecture
    dpkg-checkbuilddeps -a"$1" -Pcross 2>/dev/null && return 0
    echo "run.sh: apt-get build-dep -a$1 -Pcross ./" >&2
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y --no-install-recommends \
        -o DPkg::Lock::Timeout=600 -a"$1" -Pcross ./
}
for arch in i386 arm64 armhf; do
    foreign_libc "$arch"
done
sh scripts/need-packages "${packages[@]}"
for arch in arm64 armhf; do
    cross_build_deps "$arch"
done
if foreign_libc s390x && sh scripts/need-packages crossbuild-essential-s390x && cross_build_deps s390x; then
    :
else
    echo "run.sh: the s390x C library $libc or s390x's build dependencies cannot be installed from this machine's archive: the s390x package test will skip" >&2
fi

# The interop tests' verifiers and the servers they start; nodejs and npm only
# where there is no npm (Debian's conflicts with another build of node's).
# Installed with no service started and no PostgreSQL cluster made.
verifiers=(php-cli libcrypt-eksblowfish-perl ruby-bcrypt libjbcrypt-java default-jre-headless apache2-utils
    apache2-bin nginx postgresql dovecot-core)
command -v npm >/dev/null || verifiers+=(nodejs npm)
sh tests/interop/install-packages.sh "${verifiers[@]}"

jobs=$(nproc)
# ctest lists skipped tests by name alone: their reasons, from the run's log.
skip_reasons() {  # build folder
    awk '/^[0-9]+\/[0-9]+ Testing: / { test = $3 }
         /: Skipped$/ { grab = 1; reason = ""; next }
         grab && /^\[  SKIPPED \] / {
             name = (test == $4 ? test : test " " $4)
             print "skipped " name ": " reason; grab = 0; next
         }
         grab { reason = reason (reason == "" ? "" : " ") $0; next }
         /^SKIPPED: / { print "skipped " test ": " substr($0, 10) }' "$1/Testing/Temporary/LastTest.log"
}
build() {
    echo "== $1 =="
    cmake --preset "$1"
    cmake --build --preset "$1" -j "$jobs"
}
build release
# The benchmarks are built with the release build and run by hand (bench/run.sh).
[[ -x build/release/bench/tarnwick_bench ]] || { echo "run.sh: the benchmarks were not built" >&2; exit 1; }
ctest --preset release --label-exclude setup
skip_reasons build/release
# The tests of the set-up's apt lock wait mostly wait, on locks they hold and
# on the mirror: they run beside the sanitizer and i386 builds, once the
# release tests, whose autopkgtest takes dpkg's lock too, are done.
setup_log=$(mktemp)
ctest --preset release --label-regex setup >"$setup_log" 2>&1 &
setup_tests=$!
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
skip_reasons build/asan
i386_status=0
wait "$i386_tests" || i386_status=$?
echo "== i386 tests =="
cat "$i386_log"
rm -f "$i386_log"
skip_reasons build/i386
setup_status=0
wait "$setup_tests" || setup_status=$?
echo "== release: the set-up's tests =="
cat "$setup_log"
rm -f "$setup_log"
skip_reasons build/release
[[ $asan_status -eq 0 && $i386_status -eq 0 && $setup_status -eq 0 ]]
