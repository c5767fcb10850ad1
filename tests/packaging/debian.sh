#!/usr/bin/env bash
# The Debian packages as Debian's own tools make and judge them.
#
#   debian.sh build SOURCE OUT   two package builds with dpkg-buildpackage,
#                                from copies of SOURCE at different paths
#                                under umasks 022 and 077, the second without
#                                the unit tests (nocheck, which must not
#                                change the packages either); their files go
#                                to OUT/one and OUT/two; the first leaves
#                                nothing in its tree that git does not ignore
#   debian.sh lintian OUT        lintian --pedantic -I -E on the first
#                                build's source and binary packages: any tag
#                                fails but those named in cmd_lintian
#   debian.sh reproducible OUT   the two builds' .deb files, byte for byte
#   debian.sh source SOURCE OUT  the native source tarball, unpacked in a
#                                scratch folder: the tree's files, and it
#                                configures, and builds the command
#   debian.sh autopkgtest OUT    debian/tests with autopkgtest's null runner,
#                                both ways the machine can be found: with no
#                                tarnwick installed (the binNMU's package),
#                                and with another tarnwick installed (the
#                                first build's package over the binNMU's);
#                                each time what was installed before is put
#                                back (repacked with dpkg-repack first), or
#                                the package removed if none was
#   debian.sh builddeps ARCH SOURCE
#                                apt-get build-dep -s for a cross build for
#                                ARCH (profile cross): it must remove nothing
#   debian.sh cross ARCH SOURCE OUT [tests]
#                                the binary packages cross-built for ARCH
#                                (profile cross; nocheck unless "tests", in
#                                which case the unit tests run under
#                                qemu-user) into OUT, and their command run
#                                under qemu-user: its hashes checked with
#                                python3-bcrypt, its error line for 73 bytes,
#                                and its fatal report's frames when every
#                                getrandom call fails, with no file opened and
#                                no memory asked for after its first line
#                                (qemu-user's -strace); its shared libraries
#                                the C library and libcrypt; exits 77 (skipped)
#                                where the cross compiler, ARCH's libcrypt
#                                or the emulator is not installed
#   debian.sh noemulator SOURCE  debian/rules for a cross build to a CPU
#                                that no installed qemu-user emulates: its
#                                unit tests are configured out, and its test
#                                step says so, naming the reason
#
# Builds run in scratch folders under TMPDIR, never in SOURCE.
set -euo pipefail

reference_bcrypt=$(cd "$(dirname "$0")/../support" && pwd)/bcrypt-check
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

# The changelog entry sbuild --make-binNMU writes, on a copy of SOURCE.
binnmu_build() {  # source, copy path, log
    (
        copy_tree "$1" "$2"
        cd "$2"
        local version distribution when
        version=$(dpkg-parsechangelog -S Version)
        distribution=$(dpkg-parsechangelog -S Distribution)
        when=$(dpkg-parsechangelog -S Date)
        {
            printf 'tarnwick (%s+b1) %s; urgency=medium, binary-only=yes\n\n' "$version" "$distribution"
            printf '  * Binary-only non-maintainer upload for %s; no source changes.\n' "$(dpkg --print-architecture)"
            printf '  * Rebuild.\n\n -- buildd <buildd@example.org>  %s\n\n' "$when"
            cat debian/changelog
        } >debian/changelog.new
        mv debian/changelog.new debian/changelog
        unset SOURCE_DATE_EPOCH
        dpkg-buildpackage -us -uc -B -Pnocheck
    ) >"$3" 2>&1
}

# What a package build leaves in its copy of SOURCE beside the tree's files
# must be what SOURCE's .gitignore ignores, so that git status stays clean
# after README's build in a clone.
left_untracked() {  # source, built copy
    git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 0
    local untracked
    # check-ignore lists the paths that no pattern matches after "::".
    untracked=$(comm -13 <(tree_files "$1" | tr '\0' '\n' | sort) \
        <(cd "$2" && find . ! -type d -printf '%P\n' | sort) |
        { git -C "$1" check-ignore --no-index --stdin --verbose --non-matching || true; } | sed -n 's/^::\t//p')
    [[ -z $untracked ]] || fail "the package build leaves files that git status shows: $untracked"
}

cmd_build() {
    local source=$1 out=$2
    rm -rf "$out"
    mkdir -p "$out/one" "$out/two"
    build_one 022 "$source" "$scratch/one/tarnwick" "$out/one/build.log" &
    local first=$!
    # No blank in the path: dpkg-buildflags gives -ffile-prefix-map unquoted.
    # Binary packages alone: the first build's source package is the one
    # judged.
    (
        export DEB_BUILD_OPTIONS=nocheck
        build_one 077 "$source" "$scratch/two/deeper/path/tarnwick-src" "$out/two/build.log" -Pnocheck -b
    ) &
    local second=$!
    # A binNMU, as a buildd makes one: a binary-only version (+b1) from the
    # same source, for the autopkgtest.
    mkdir -p "$out/binnmu"
    (
        export DEB_BUILD_OPTIONS=nocheck
        binnmu_build "$source" "$scratch/binnmu/tarnwick" "$out/binnmu/build.log"
    ) &
    local third=$!
    local failed=0
    wait "$first" || { echo "the first build failed:"; tail -n 30 "$out/one/build.log"; failed=1; }
    wait "$second" || { echo "the second build failed:"; tail -n 30 "$out/two/build.log"; failed=1; }
    wait "$third" || { echo "the binNMU build failed:"; tail -n 30 "$out/binnmu/build.log"; failed=1; }
    ((failed == 0)) || fail "dpkg-buildpackage"
    left_untracked "$source" "$scratch/one/tarnwick"
    find "$scratch/one" -maxdepth 1 -type f -exec mv -t "$out/one" {} +
    find "$scratch/two/deeper/path" -maxdepth 1 -type f -exec mv -t "$out/two" {} +
    find "$scratch/binnmu" -maxdepth 1 -type f -exec mv -t "$out/binnmu" {} +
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
#     Rules-Requires-Root field). Without Priority, Debian 12's lintian
#     tags recommended-field Priority on the source and on the .deb, and
#     its dpkg-genchanges warns of a missing Priority.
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
    # Configuring reads every CMakeLists and finds any source it names that is
    # missing; the files are the tree's, which this run builds whole, so from
    # the tarball the command is built as README's run command builds it.
    (cd "$top" && cmake --preset release && cmake --build --preset release -j "$(nproc)" --target tarnwick) \
        >"$scratch/build.log" 2>&1 || { tail -n 30 "$scratch/build.log"; fail "building the unpacked source"; }
    local hash
    hash=$("$top/build/release/tarnwick" 'correct horse battery staple')
    [[ $hash =~ ^\$2a\$10\$[./A-Za-z0-9]{53}$ ]] || fail "the tool built from the tarball printed [$hash]"
    echo "$(basename "$tarball") unpacks, configures and builds; its tarnwick prints $hash"
    # From a working tree, as a developer builds one: its builds, the npm
    # install and what dpkg leaves out by default stay out of the tarball.
    local tree=$scratch/worktree/tarnwick
    copy_tree "$source" "$tree"
    mkdir -p "$tree/build/release" "$tree/tests/interop/node_modules/bcrypt" "$tree/.git"
    touch "$tree/build/release/tarnwick" "$tree/tests/interop/node_modules/bcrypt/package.json" \
        "$tree/.git/HEAD" "$tree/platform/bcrypt.o"
    (cd "$scratch/worktree" && dpkg-source --build tarnwick) >"$scratch/worktree.log" 2>&1 ||
        { cat "$scratch/worktree.log"; fail "dpkg-source --build of a working tree"; }
    local shipped
    shipped=$(tar -tf "$scratch"/worktree/*.tar.xz)
    ! grep -E '^[^/]+/(build|tests/interop/node_modules|\.git)(/|$)|\.o$' <<<"$shipped" ||
        fail "the source package of a working tree ships the files above"
    grep -qx '[^/]*/platform/bcrypt\.cpp' <<<"$shipped" || fail "the source package of a working tree lacks the sources"
    echo "a working tree's source package leaves out its builds, the npm install and dpkg's usual files"
}

# The installed tarnwick's version, or nothing.
installed_tarnwick() {
    { dpkg-query -W -f='${Status} ${Version}\n' tarnwick 2>/dev/null || true; } | sed -n 's/^install ok installed //p'
}

as_root() {
    if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# Runs "$@" as root, again while it fails on the lock of another apt or dpkg
# (dpkg and autopkgtest's apt-get update do not wait for it), for up to ten
# minutes.
as_root_waiting() {
    local log=$scratch/locked.log tries=0 status
    while :; do
        status=0
        as_root "$@" > >(tee "$log") 2>&1 || status=$?
        wait $!  # tee's last lines
        ((status == 0)) && return 0
        if ! grep -qE 'Could not get lock|lock (is|was) locked by another process' "$log" || ((++tries == 60)); then
            echo "failed with status $status: $*" >&2
            tail -n 5 "$log" >&2
            return "$status"
        fi
        echo "waiting 10 s for another apt or dpkg: $*"
        sleep 10
    done
}

# Runs "$@", then puts back the tarnwick installed before (repacked first), or
# removes the one installed since where there was none; fails if the machine
# is not as it was, or if "$@" failed.
keeping_tarnwick() {
    local before saved=""
    before=$(installed_tarnwick)
    if [[ -n $before ]]; then
        saved=$(mktemp -d "$scratch/repacked.XXXXXX")
        (cd "$saved" && as_root dpkg-repack tarnwick >/dev/null) || fail "dpkg-repack tarnwick"
        saved=$(echo "$saved"/tarnwick_*.deb)
    fi
    local status=0
    "$@" || status=$?
    if [[ -n $saved ]]; then
        as_root_waiting dpkg -i "$saved" >/dev/null || fail "putting back tarnwick $before"
        as_root dpkg --verify tarnwick || fail "tarnwick $before put back, but its files differ"
    elif [[ -n $(installed_tarnwick) ]]; then
        as_root_waiting dpkg -r tarnwick >/dev/null || fail "removing tarnwick"
    fi
    local after
    after=$(installed_tarnwick)
    [[ $after == "$before" ]] || fail "tarnwick was [${before:-not installed}] before, [${after:-not installed}] after"
    echo "tarnwick ${before:-not installed} before and after"
    return "$status"
}

run_autopkgtest() {  # deb, dsc
    echo "autopkgtest $(basename "$1")"
    # A fresh output folder for each try; root's, so root removes it.
    local dir status=0
    dir=$(mktemp -u "$scratch/autopkgtest.XXXXXX")
    as_root_waiting sh -c 'rm -rf "$0" && exec autopkgtest --output-dir "$0" "$@"' "$dir" "$1" "$2" -- null ||
        status=$?
    as_root rm -rf "$dir"
    # autopkgtest's own clean-up does not wait for another dpkg either: the
    # package it made for the tests' dependencies can stay behind, holding
    # tarnwick.
    if dpkg-query -W -f='${Status}\n' autopkgtest-satdep 2>/dev/null | grep -qv '^unknown ok not-installed$'; then
        echo "autopkgtest left autopkgtest-satdep installed: purging it"
        as_root_waiting dpkg --purge autopkgtest-satdep >/dev/null || status=1
    fi
    return "$status"
}

both_ways() {  # binNMU deb, deb, dsc
    if [[ -n $(installed_tarnwick) ]]; then
        as_root_waiting dpkg -r tarnwick >/dev/null || fail "removing tarnwick"
    fi
    keeping_tarnwick run_autopkgtest "$1" "$3" || fail "autopkgtest of $(basename "$1")"
    as_root_waiting dpkg -i "$1" >/dev/null || fail "installing $(basename "$1")"
    keeping_tarnwick run_autopkgtest "$2" "$3" || fail "autopkgtest of $(basename "$2")"
}

cmd_autopkgtest() {
    local out=$1 deb dsc binnmu
    deb=$(echo "$out"/one/tarnwick_*.deb)
    dsc=$(echo "$out"/one/*.dsc)
    binnmu=$(echo "$out"/binnmu/tarnwick_*+b1_*.deb)
    [[ -f $deb && -f $dsc && -f $binnmu ]] || fail "no package, source or binNMU package in $out"
    if [[ $(id -u) -ne 0 ]] && ! sudo -n true 2>/dev/null; then
        echo "SKIPPED: the autopkgtest installs the package, which needs root or sudo without a password"
        exit 77
    fi
    # And the machine as it was found, whatever the two ways left.
    keeping_tarnwick both_ways "$binnmu" "$deb" "$dsc"
}

cmd_builddeps() {
    local arch=$1 source=$2 plan
    # Simulated: it installs nothing, and needs no root.
    plan=$(cd "$source" && apt-get build-dep -s -o DPkg::Lock::Timeout=600 -a"$arch" -Pcross ./ 2>&1) ||
        { printf '%s\n' "$plan"; fail "apt-get build-dep -s -a$arch -Pcross ./"; }
    if grep -q '^Remv ' <<<"$plan"; then
        grep '^Remv ' <<<"$plan"
        fail "a cross build's dependencies for $arch would remove the packages above"
    fi
    echo "apt-get build-dep -s -a$arch -Pcross: removes nothing; $(grep -c '^Inst ' <<<"$plan" || true) to install"
}

hex() {
    printf %s "$1" | od -An -v -tx1 | tr -d ' \n'
}

verify_hash() {  # password, hash
    "$reference_bcrypt" "$(hex "$1")" "$(hex "$2")" >/dev/null
}

cmd_cross() {
    local arch=$1 source=$2 out=$3 tests=${4:-}
    local triplet multiarch cpu
    triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
    # i386's libraries are in i386-linux-gnu, its compiler i686-linux-gnu's.
    multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    cpu=$(qemu_cpu "$arch")
    local missing=() tool
    for tool in "$triplet-g++" "$triplet-gcc" "/usr/lib/$multiarch/libcrypt.so" /usr/bin/python3; do
        [[ -e $tool ]] || command -v "$tool" >/dev/null || missing+=("$tool")
    done
    local qemu
    qemu=$(command -v "qemu-$cpu-static" || command -v "qemu-$cpu") || missing+=("qemu-$cpu")
    # A skipped build leaves no older package for the real-kernel test to boot.
    rm -rf "$out"
    if ((${#missing[@]} > 0)); then
        # ctest's SKIP_RETURN_CODE.
        echo "SKIPPED: not installed: ${missing[*]} (tests/run.sh installs them where this machine's archive has them)"
        exit 77
    fi

    mkdir -p "$out"
    local profiles=cross
    [[ $tests == tests ]] || { profiles=cross,nocheck; export DEB_BUILD_OPTIONS=nocheck; }
    build_one 022 "$source" "$scratch/$arch/tarnwick" "$out/build.log" -a"$arch" -P"$profiles" -b ||
        { tail -n 30 "$out/build.log"; fail "dpkg-buildpackage -a$arch -P$profiles -b"; }
    if [[ $tests == tests ]]; then
        # The unit tests ran, all of them, under the emulator.
        grep -q "Test command: $qemu " "$out/build.log" || fail "the $arch unit tests did not run under $qemu"
        local summary
        summary=$(grep -E '^[0-9]+% tests passed, 0 tests failed out of [1-9]' "$out/build.log") ||
            fail "no passing unit-test summary in $out/build.log"
        echo "$arch unit tests under $qemu: $summary"
    fi
    find "$scratch/$arch" -maxdepth 1 -type f -exec mv -t "$out" {} +
    local deb
    deb=$(echo "$out"/tarnwick_*_"$arch".deb)
    [[ -f $deb ]] || fail "no $arch package in $out"
    [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$deb is not for $arch"
    dpkg-deb -x "$deb" "$out/root"
    local exe=$out/root/usr/bin/tarnwick
    [[ $(file -b "$exe") == *"$(file_format "$triplet")"* ]] || fail "$exe is no $arch executable: $(file -b "$exe")"
    # The C library and libcrypt, and no libgcc_s: the fatal report's unwinder
    # is linked in. On ARM the stack protector takes its guard from the
    # loader, which then is needed too.
    local needed loader
    needed=$(readelf -d -W "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort | tr '\n' ' ')
    loader=$(readelf -l -W "$exe" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p')
    [[ $needed == "libc.so.6 libcrypt.so.1 " || $needed == "$(printf '%s\n' libc.so.6 libcrypt.so.1 \
        "${loader##*/}" | sort | tr '\n' ' ')" ]] || fail "the $arch command needs [$needed]"
    echo "$arch: needs ${needed% }"

    # Run explicitly under the emulator: no binfmt_misc is needed. Its loader
    # and libraries are Debian's, installed beside this machine's.
    local passwords=(
        'correct horse battery staple'
        $'caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91'
        $'\xff\xff\xff\xff\xff\xff\xff\xff a run of 0xff'
        "$(printf 'x%.0s' {1..72})"
    )
    local password hash status
    for password in "${passwords[@]}"; do
        status=0
        hash=$("$qemu" "$exe" "$password") || status=$?
        ((status == 0)) || fail "under $qemu the command exited with status $status"
        [[ $hash =~ ^\$2a\$10\$[./A-Za-z0-9]{53}$ ]] || fail "under $qemu the command printed [$hash]"
        verify_hash "$password" "$hash" || fail "python3-bcrypt rejects the $arch command's hash $hash"
        echo "$arch under $qemu: a $(printf %s "$password" | wc -c)-byte password: $hash, verified by python3-bcrypt"
    done

    local err=$scratch/$arch.err
    status=0
    hash=$("$qemu" "$exe" "$(printf 'x%.0s' {1..73})" 2>"$err") || status=$?
    [[ $status -eq 1 && -z $hash ]] || fail "73 bytes under $qemu: status $status, output [$hash]"
    [[ "$(cat "$err"; echo .)" == $'Error: bcrypt: password length exceeds 72 bytes\n.' ]] ||
        fail "73 bytes under $qemu: standard error [$(cat "$err")]"
    echo "$arch under $qemu: 73 bytes refused with status 1: $(cat "$err")"

    # Every getrandom call refused, as a seccomp policy refuses it: the fatal
    # report, with its trace through the program's own frames. Built for the
    # target and preloaded in the emulated process alone.
    printf '%s\n' '#include <errno.h>' '#include <stddef.h>' '#include <sys/types.h>' \
        'ssize_t getrandom(void *buf, size_t len, unsigned flags) {' \
        '    (void)buf; (void)len; (void)flags; errno = EPERM; return -1; }' >"$scratch/no-getrandom.c"
    "$triplet-gcc" -shared -fPIC -O2 -o "$scratch/no-getrandom-$arch.so" "$scratch/no-getrandom.c" ||
        fail "building the getrandom preload with $triplet-gcc"
    status=0
    local calls=$scratch/$arch.strace
    hash=$("$qemu" -strace -D "$calls" -E LD_PRELOAD="$scratch/no-getrandom-$arch.so" "$exe" pw 2>"$err") ||
        status=$?
    [[ $status -eq 2 && -z $hash ]] || fail "getrandom refused under $qemu: status $status, output [$hash]"
    local first own
    first=$(head -n 1 "$err")
    [[ $first == "fatal error: failed to read random data: "*"Operation not permitted" ]] ||
        fail "getrandom refused under $qemu: first line [$first]"
    # Frames in the program itself have no object name after the offset.
    own=$(grep -cE '^    #[0-9]+ 0x[0-9a-f]+$' "$err" || true)
    ((own >= 2)) || { cat "$err"; fail "getrandom refused under $qemu: $own frames in the program itself"; }
    echo "$arch under $qemu: getrandom refused: status 2, $first, $(grep -cE '^    #[0-9]+ 0x' "$err") frames ($own in the program)"
    # After the first line the report asks the kernel for no file and no
    # memory: its writes, the unwinder's one-time set-up waking nobody, the
    # exit. qemu logs each call as "PID name(args) = result".
    local asked
    asked=$(sed -n '/^[0-9]* write(2,/,$p' "$calls" |
        grep -vE '^[0-9]+ (write\(2,.*|futex\(.*FUTEX_WAKE.*\) = 0|exit_group\(2\))$' || true)
    grep -qE '^[0-9]+ exit_group\(2\)$' "$calls" || fail "no exit_group(2) in qemu's log of the report: $(tail -n 5 "$calls")"
    [[ -z $asked ]] || fail "after its first line the $arch report asked for: $asked"
    echo "$arch under $qemu: after the first line, $(sed -n '/^[0-9]* write(2,/,$p' "$calls" | wc -l) calls, none for a file or memory"
}

# qemu's name for a Debian architecture's CPU, where it differs from GNU's.
qemu_cpu() {  # architecture
    local cpu
    cpu=$(dpkg-architecture -a"$1" -qDEB_HOST_GNU_CPU 2>/dev/null)
    case $cpu in i?86) cpu=i386 ;; powerpc64le) cpu=ppc64le ;; esac
    echo "$cpu"
}

cmd_noemulator() {
    local source=$1 arch="" candidate cpu
    # A plain name is a GNU/Linux architecture.
    for candidate in $(dpkg-architecture -L); do
        [[ $candidate != *-* ]] || continue
        [[ $candidate != "$(dpkg --print-architecture)" ]] || continue
        cpu=$(qemu_cpu "$candidate")
        [[ -n $cpu && ! -e /usr/bin/qemu-$cpu-static && ! -e /usr/bin/qemu-$cpu ]] || continue
        arch=$candidate
        break
    done
    [[ -n $arch ]] || fail "every Linux architecture's CPU has an emulator here"
    # debian/rules as dpkg-buildpackage -a$arch starts it, in a copy, with no
    # option of the caller's.
    unset DEB_BUILD_OPTIONS DEB_BUILD_PROFILES
    copy_tree "$source" "$scratch/noemulator"
    local configure said
    configure=$(cd "$scratch/noemulator" &&
        dpkg-architecture -a"$arch" -c make -s -n -f debian/rules override_dh_auto_configure 2>/dev/null) ||
        fail "debian/rules override_dh_auto_configure for $arch"
    [[ $configure == *-DTARNWICK_TESTS=OFF* ]] || fail "without an emulator for $cpu the unit tests are built: $configure"
    said=$(cd "$scratch/noemulator" &&
        dpkg-architecture -a"$arch" -c make -s -f debian/rules override_dh_auto_test 2>/dev/null) ||
        fail "debian/rules override_dh_auto_test for $arch"
    [[ $said == "debian/rules: the unit tests are left out of this cross build: no emulator for $cpu: "* ]] ||
        fail "the test step of a cross build to $arch said [$said]"
    echo "$arch, no qemu-$cpu: $said"
}

# The words file(1) gives each target's executables.
file_format() {
    case $1 in
        aarch64-*) echo "ARM aarch64" ;;
        arm-*) echo "ARM, EABI5" ;;
        s390x-*) echo "IBM S/390" ;;
        *) echo "ELF" ;;
    esac
}

command=${1:-}
shift || true
case $command in
    build | source) (($# == 2)) || fail "usage: $0 $command SOURCE OUT" ;;
    lintian | reproducible | autopkgtest) (($# == 1)) || fail "usage: $0 $command OUT" ;;
    builddeps) (($# == 2)) || fail "usage: $0 builddeps ARCH SOURCE" ;;
    cross) (($# == 3 || $# == 4)) || fail "usage: $0 cross ARCH SOURCE OUT [tests]" ;;
    noemulator) (($# == 1)) || fail "usage: $0 noemulator SOURCE" ;;
    *) fail "usage: $0 build|lintian|reproducible|source|autopkgtest|builddeps|cross|noemulator ..." ;;
esac
"cmd_$command" "$@"
