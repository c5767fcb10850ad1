#!/usr/bin/env bash
# The Debian packages as Debian's own tools make and judge them.
#
#   debian.sh build SOURCE OUT   two package builds with dpkg-buildpackage,
#                                from copies of SOURCE at different paths
#                                under umasks 022 and 077, the second without
#                                the unit tests (nocheck, which must not
#                                change the packages either); their files go
#                                to OUT/one and OUT/two
#   debian.sh lintian OUT        lintian --pedantic -I -E on the first
#                                build's source and binary packages: any tag
#                                fails but those named in cmd_lintian
#   debian.sh reproducible OUT   the two builds' .deb files, byte for byte
#   debian.sh source SOURCE OUT  the native source tarball, unpacked in a
#                                scratch folder: the tree's files, and it
#                                configures and builds
#   debian.sh autopkgtest OUT    debian/tests on the installed package, with
#                                autopkgtest's null runner (installs the
#                                package on this machine, as root, and
#                                removes it again if it was not there)
#   debian.sh arm64 SOURCE OUT   the binary packages cross-built for arm64
#                                (profiles cross and nocheck) into OUT, and
#                                their command run under qemu-user: its hash
#                                checked with python3-bcrypt, its error line
#                                for 73 bytes
#
# Builds run in scratch folders under TMPDIR, never in SOURCE.
set -euo pipefail

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-packages.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# The files of the tree as git would commit them (tracked and new, less the
# ignored and the deleted), or all but build/ where SOURCE is no git checkout.
tree_files() {
    (
        cd "$1"
        if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
            git ls-files -z --cached --others --exclude-standard |
                while IFS= read -r -d '' f; do
                    if [[ -e $f || -L $f ]]; then printf '%s\0' "$f"; fi
                done
        else
            find . -path ./build -prune -o ! -type d -printf '%P\0'
        fi
    )
}

# Copies SOURCE to DEST as a checkout under the current umask would be.
copy_tree() {
    mkdir -p "$2"
    (cd "$1" && tree_files . | tar --null -T - -cf -) | tar -xf - --no-same-permissions -C "$2"
}

build_one() {  # umask, source, copy path, log, further dpkg-buildpackage options
    (
        umask "$1"
        copy_tree "$2" "$3"
        cd "$3"
        # dpkg-buildpackage takes the time stamp from debian/changelog.
        unset SOURCE_DATE_EPOCH
        dpkg-buildpackage -us -uc "${@:5}"
    ) >"$4" 2>&1
}

cmd_build() {
    local source=$1 out=$2
    rm -rf "$out"
    mkdir -p "$out/one" "$out/two"
    build_one 022 "$source" "$scratch/one/tarnwick" "$out/one/build.log" &
    local first=$!
    # No blank in the path: dpkg-buildflags gives -ffile-prefix-map unquoted.
    (
        export DEB_BUILD_OPTIONS=nocheck
        build_one 077 "$source" "$scratch/two/deeper/path/tarnwick-src" "$out/two/build.log" -Pnocheck
    ) &
    local second=$!
    local failed=0
    wait "$first" || { echo "the first build failed:"; tail -n 30 "$out/one/build.log"; failed=1; }
    wait "$second" || { echo "the second build failed:"; tail -n 30 "$out/two/build.log"; failed=1; }
    ((failed == 0)) || fail "dpkg-buildpackage"
    find "$scratch/one" -maxdepth 1 -type f -exec mv -t "$out/one" {} +
    find "$scratch/two/deeper/path" -maxdepth 1 -type f -exec mv -t "$out/two" {} +
    # The packages' files as installed, for the suites run again on the
    # packaged command.
    local deb
    for deb in "$out"/one/*.deb; do
        dpkg-deb -x "$deb" "$out/one/root"
    done
    (cd "$out/one" && ls -l -- *.deb *.dsc *.tar.* *.changes)
}

# The tags that come from the gap between Debian 12's tools and unstable's,
# each on the one line it may take:
#   newer-standards-version: the package follows unstable's policy, which
#     an older lintian (Debian 12's, Debian 13's) does not know yet;
#   package-uses-old-debhelper-compat-version 13: Debian 12's debhelper has
#     no stable level past 13;
#   redundant-priority-optional-field, redundant-rules-requires-root-no-field:
#     unstable's dpkg takes both as given, Debian 12's does not (its lintian
#     asks for Priority, and its dpkg-buildpackage needs root without the
#     Rules-Requires-Root field).
tolerated() {  # tag line, the package's Standards-Version
    case $1 in
        "W: tarnwick source: newer-standards-version $2 (current is "*")")
            local current=${1##*current is }
            dpkg --compare-versions "${current%)}" lt "$2"
            ;;
        "P: tarnwick source: package-uses-old-debhelper-compat-version 13" | \
            "P: tarnwick source: redundant-priority-optional-field [debian/control:"*"]" | \
            "P: tarnwick source: redundant-rules-requires-root-no-field [debian/control:"*"]")
            return 0
            ;;
        *) return 1 ;;
    esac
}

cmd_lintian() {
    local out=$1 changes dsc
    changes=$(echo "$out"/one/*.changes)
    dsc=$(echo "$out"/one/*.dsc)
    [[ -f $changes && -f $dsc ]] || fail "no .changes or .dsc in $out/one"
    local standards
    standards=$(sed -n 's/^Standards-Version: //p' "$dsc")
    local tags status=0
    # lintian warns on standard error when run as root; tags go to standard output.
    tags=$(lintian --pedantic -I -E --fail-on none "$changes") || status=$?
    ((status == 0)) || { printf '%s\n' "$tags"; fail "lintian (status $status)"; }
    local line failed=0
    while IFS= read -r line; do
        [[ -n $line ]] || continue
        if tolerated "$line" "$standards"; then
            echo "tolerated: $line"
        else
            echo "$line"
            failed=1
        fi
    done <<<"$tags"
    ((failed == 0)) || fail "lintian --pedantic -I -E $changes"
    echo "lintian --pedantic -I -E $changes: no other tags"
}

cmd_reproducible() {
    local out=$1 one two
    one=$(cd "$out/one" && ls -- *.deb)
    two=$(cd "$out/two" && ls -- *.deb)
    [[ -n $one ]] || fail "no .deb in $out/one"
    [[ $one == "$two" ]] || fail "the builds made different packages: [$one] and [$two]"
    local deb
    for deb in $one; do
        cmp -- "$out/one/$deb" "$out/two/$deb" || fail "$deb differs between the builds"
    done
    (cd "$out" && sha256sum -- one/*.deb two/*.deb)
}

cmd_source() {
    local source=$1 out=$2 tarball
    tarball=$(echo "$out"/one/*.tar.xz)
    [[ -f $tarball ]] || fail "no source tarball in $out/one"
    mkdir "$scratch/unpacked"
    tar -xf "$tarball" -C "$scratch/unpacked"
    local top
    top=$(find "$scratch/unpacked" -mindepth 1 -maxdepth 1)
    [[ $(wc -l <<<"$top") -eq 1 && -d $top ]] || fail "the tarball holds no single top folder: $top"
    # dpkg-source leaves out the version-control files (.gitignore and such).
    diff <(tree_files "$source" | tr '\0' '\n' | grep -v -E '(^|/)\.git[^/]*$' | sort) \
        <(cd "$top" && find . ! -type d -printf '%P\n' | sort) ||
        fail "the tarball's files (>) are not the tree's (<)"
    (cd "$top" && cmake --preset release && cmake --build --preset release -j "$(nproc)") \
        >"$scratch/build.log" 2>&1 || { tail -n 30 "$scratch/build.log"; fail "building the unpacked source"; }
    local hash
    hash=$("$top/build/release/tarnwick" 'correct horse battery staple')
    [[ $hash =~ ^\$2a\$10\$[./A-Za-z0-9]{53}$ ]] || fail "the tool built from the tarball printed [$hash]"
    echo "$(basename "$tarball") unpacks, configures and builds; its tarnwick prints $hash"
}

cmd_autopkgtest() {
    local out=$1 deb dsc
    deb=$(ls "$out"/one/tarnwick_*.deb)
    dsc=$(ls "$out"/one/*.dsc)
    local sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    local was_installed=0
    dpkg-query -W -f='${Status}' tarnwick 2>/dev/null | grep -q 'install ok installed' && was_installed=1
    local status=0
    "${sudo[@]}" autopkgtest --output-dir "$scratch/autopkgtest" "$deb" "$dsc" -- null || status=$?
    # Leave the machine as it was found.
    if ((was_installed == 0)); then
        "${sudo[@]}" dpkg -r tarnwick >/dev/null || status=1
    fi
    ((status == 0)) || fail "autopkgtest (status $status)"
}

cmd_arm64() {
    local source=$1 out=$2
    local missing=() tool
    for tool in aarch64-linux-gnu-g++ /usr/lib/aarch64-linux-gnu/libcrypt.so /usr/bin/python3; do
        [[ -e $tool ]] || command -v "$tool" >/dev/null || missing+=("$tool")
    done
    local qemu
    qemu=$(command -v qemu-aarch64-static || command -v qemu-aarch64) || missing+=(qemu-aarch64)
    ((${#missing[@]} == 0)) || fail "not installed: ${missing[*]} (tests/run.sh installs them)"

    rm -rf "$out"
    mkdir -p "$out"
    build_one 022 "$source" "$scratch/arm64/tarnwick" "$out/build.log" -aarm64 -Pcross,nocheck -b ||
        { tail -n 30 "$out/build.log"; fail "dpkg-buildpackage -aarm64 -Pcross,nocheck -b"; }
    find "$scratch/arm64" -maxdepth 1 -type f -exec mv -t "$out" {} +
    local deb
    deb=$(echo "$out"/tarnwick_*_arm64.deb)
    [[ -f $deb ]] || fail "no arm64 package in $out"
    [[ $(dpkg-deb -f "$deb" Architecture) == arm64 ]] || fail "$deb is not for arm64"
    dpkg-deb -x "$deb" "$out/root"
    local exe=$out/root/usr/bin/tarnwick
    readelf -h "$exe" | grep -q 'Machine: *AArch64' || fail "$exe is no AArch64 executable"

    # Run explicitly under the emulator: no binfmt_misc is needed. Its loader
    # and libraries are Debian's arm64 ones, installed beside this machine's.
    local password='correct horse battery staple' hash status=0
    hash=$("$qemu" "$exe" "$password") || status=$?
    ((status == 0)) || fail "under $qemu the command exited with status $status"
    [[ $hash =~ ^\$2a\$10\$[./A-Za-z0-9]{53}$ ]] || fail "under $qemu the command printed [$hash]"
    PW="$password" HASH="$hash" /usr/bin/python3 -c '
import bcrypt, os, sys
sys.exit(0 if bcrypt.checkpw(os.environb[b"PW"], os.environb[b"HASH"]) else 1)' ||
        fail "python3-bcrypt rejects the arm64 command's hash $hash"
    echo "arm64 under $qemu: $hash, verified by python3-bcrypt"

    local err=$scratch/arm64.err
    status=0
    hash=$("$qemu" "$exe" "$(printf 'x%.0s' {1..73})" 2>"$err") || status=$?
    [[ $status -eq 1 && -z $hash ]] || fail "73 bytes under $qemu: status $status, output [$hash]"
    [[ "$(cat "$err"; echo .)" == $'Error: bcrypt: password length exceeds 72 bytes\n.' ]] ||
        fail "73 bytes under $qemu: standard error [$(cat "$err")]"
    echo "arm64 under $qemu: 73 bytes refused with status 1: $(cat "$err")"
}

command=${1:-}
shift || true
case $command in
    build | source | arm64) (($# == 2)) || fail "usage: $0 $command SOURCE OUT" ;;
    lintian | reproducible | autopkgtest) (($# == 1)) || fail "usage: $0 $command OUT" ;;
    *) fail "usage: $0 build|lintian|reproducible|source|autopkgtest|arm64 ..." ;;
esac
"cmd_$command" "$@"
