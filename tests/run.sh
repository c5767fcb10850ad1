#!/usr/bin/env bash
# The test suite, by tiers: bash tests/run.sh [quick|expensive|release].
# Installs what the tier needs where missing, then builds and tests it; with
# no tier named, all three, as CI runs it: the release build's tests, the
# sanitizer build's and the release build's for i386. Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."
tier=${1:-all}
case $tier in
quick | expensive | release | all) ;;
*)
    echo "usage: bash tests/run.sh [quick|expensive|release]" >&2
    exit 2
    ;;
esac

# The quick tier: a product build, GoogleTest, python3-bcrypt for the
# reference hashes, binutils and strace for the fault tests, groff and
# mandoc for the manual page.
quick=(g++ cmake make libcrypt-dev libgtest-dev python3 python3-bcrypt binutils strace groff-base mandoc)
# Both other tiers: clang-tidy and file, which the i386 build's tests use too.
heavy=(clang-tidy-19 file)
# The expensive tier: valgrind; the i386 build with Debian's cross compiler
# and the :i386 libraries, with the C++ runtime its test programs load (its
# interop tests and examples use the verifiers, below, too).
expensive=(valgrind g++-i686-linux-gnu libcrypt-dev:i386 libgtest-dev:i386 libstdc++6:i386)
# The release tier: the benchmarks (built, not run), Debian's packaging
# tools; the package cross-built for arm64, armhf and s390x, its unit tests
# and its command run under an emulator, whose package Debian 12 calls
# qemu-user-static and later releases qemu-user; dpkg-repack, with which the
# autopkgtest keeps an installed tarnwick; the system emulators, for amd64
# and arm64, and cpio for the real-kernel test's boots.
release=(libbenchmark-dev util-linux dpkg git build-essential dpkg-dev debhelper lintian autopkgtest xz-utils
    crossbuild-essential-arm64 crossbuild-essential-armhf dpkg-repack qemu-system-x86 qemu-system-arm cpio)
if [[ $(. /etc/os-release && echo "${VERSION_CODENAME:-}") == bookworm ]]; then
    release+=(qemu-user-static)
else
    release+=(qemu-user)
fi
# The interop tests' verifiers and the servers they and the documents'
# examples start, in the release tier and the i386 build; nodejs and npm only
# where there is no npm (Debian's conflicts with another build of node's).
verifiers=(php-cli libcrypt-eksblowfish-perl ruby-bcrypt libjbcrypt-java default-jre-headless apache2-utils
    apache2-bin nginx postgresql dovecot-core)
command -v npm >/dev/null || verifiers+=(nodejs npm)

# The C library is Multi-Arch: same, one version for every architecture:
# the foreign ones are asked for at the native one's version, which apt would
# otherwise raise to one another architecture may not have. An archive can
# lack s390x's (bookworm-security carries no s390x; trixie-security's s390x
# files are missing from some mirrors): then the s390x package test skips,
# saying so, and the rest goes on.
libc=$(dpkg-query -W -f='${Version}' "libc6:$(dpkg --print-architecture)")
foreign_libc() {  # architecture...
    local arch libcs=()
    for arch in "$@"; do
        libcs+=("libc6:$arch=$libc")
    done
    sh scripts/need-packages "${libcs[@]}"
}
case $tier in
quick)
    sh scripts/need-packages "${quick[@]}"
    ;;
expensive)
    foreign_libc i386
    sh scripts/need-packages "${quick[@]}" "${heavy[@]}" "${expensive[@]}"
    ;;
release | all)
    if [[ $tier == all ]]; then
        foreign_libc i386 arm64 armhf
        sh scripts/need-packages "${quick[@]}" "${heavy[@]}" "${expensive[@]}" "${release[@]}"
    else
        foreign_libc arm64 armhf
        sh scripts/need-packages "${quick[@]}" "${heavy[@]}" "${release[@]}"
    fi
    # A cross build's dependencies as a builder gets them, and nothing more,
    # so that a library missing from Build-Depends fails here as it would there.
    for arch in arm64 armhf; do
        sh scripts/need-packages --build-deps "$arch"
    done
    if foreign_libc s390x && sh scripts/need-packages crossbuild-essential-s390x &&
        sh scripts/need-packages --build-deps s390x; then
        :
    else
        echo "run.sh: the s390x C library $libc or s390x's build dependencies cannot be installed from this machine's archive: the s390x package test will skip" >&2
    fi
    ;;
esac
if [[ $tier != quick ]]; then
    sh scripts/need-packages --no-services "${verifiers[@]}"
fi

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
build() {  # preset [nice]
    echo "== $1 =="
    ${2:+nice -n 19} cmake --preset "$1" && ${2:+nice -n 19} cmake --build --preset "$1" -j "$jobs"
}

if [[ $tier == quick ]]; then
    echo "== quick =="
    cmake --workflow --preset quick
    skip_reasons build/release
    exit 0
fi

# ctest in the background, its output kept: started NAME ARG... starts it;
# finished NAME FOLDER prints the output under a heading, lists the skips and
# gives the run's status.
declare -A logs pids
started() {
    local name=$1
    shift
    logs[$name]=$(mktemp)
    ctest "$@" >"${logs[$name]}" 2>&1 &
    pids[$name]=$!
}
finished() {
    local status=0
    wait "${pids[$1]}" || status=$?
    echo "== $1 =="
    cat "${logs[$1]}"
    rm -f "${logs[$1]}"
    skip_reasons "$2"
    return "$status"
}

# The sanitizer and i386 builds, at the lowest priority: in the full run they
# take only the CPU that the release tests beside them leave, as while the
# package tests wait on each other for dpkg's lock.
expensive_builds() {
    build asan nice && build i386 nice
}
# The sanitizer and i386 runs are mostly fault tests waiting out the warning:
# they wait side by side, and the i386 run's output follows the other's.
expensive_tests() {
    started "i386 tests" --preset i386
    echo "== asan tests =="
    local asan_status=0 i386_status=0
    ctest --preset asan || asan_status=$?
    skip_reasons build/asan
    finished "i386 tests" build/i386 || i386_status=$?
    [[ $asan_status -eq 0 && $i386_status -eq 0 ]]
}

if [[ $tier == expensive ]]; then
    build release
    ctest --preset expensive
    skip_reasons build/release
    expensive_builds
    expensive_tests
    exit
fi

build release
# The benchmarks are built with the release build and run by hand (bench/run.sh).
[[ -x build/release/bench/tarnwick_bench ]] || { echo "run.sh: the benchmarks were not built" >&2; exit 1; }
if [[ $tier == all ]]; then
    builds_log=$(mktemp)
    expensive_builds >"$builds_log" 2>&1 &
    builds=$!
fi
release_status=0
if [[ $tier == release ]]; then
    ctest --preset release --label-regex '^release$' --label-exclude '^setup$' || release_status=$?
else
    ctest --preset release --label-exclude '^setup$' || release_status=$?
fi
skip_reasons build/release
# The tests of the set-up's apt lock wait mostly wait, on locks they hold and
# on the mirror: they run beside the sanitizer and i386 runs, once the
# release tests, whose autopkgtest takes dpkg's lock too, are done.
started "release: the set-up's tests" --preset release --label-regex '^setup$'
expensive_status=0
if [[ $tier == all ]]; then
    wait "$builds" || expensive_status=$?
    cat "$builds_log"
    rm -f "$builds_log"
    if [[ $expensive_status -eq 0 ]]; then
        expensive_tests || expensive_status=$?
    fi
fi
setup_status=0
finished "release: the set-up's tests" build/release || setup_status=$?
[[ $release_status -eq 0 && $expensive_status -eq 0 && $setup_status -eq 0 ]]
