#!/usr/bin/env bash
# The Debian packages as Debian's own tools make and judge them.
#
#   debian.sh build SOURCE OUT   two package builds with dpkg-buildpackage,
#                                from copies of SOURCE at different paths
#                                under umasks 022 and 077; their files go to
#                                OUT/one and OUT/two
#   debian.sh lintian OUT        lintian --pedantic on the first build's
#                                source and binary packages: any tag fails
#   debian.sh reproducible OUT   the two builds' .deb files, byte for byte
#   debian.sh source SOURCE OUT  the native source tarball, unpacked in a
#                                scratch folder: the tree's files, and it
#                                configures and builds
#   debian.sh autopkgtest OUT    debian/tests on the installed package, with
#                                autopkgtest's null runner (installs the
#                                package on this machine, as root, and
#                                removes it again if it was not there)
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

build_one() {  # umask, source, copy path, log
    (
        umask "$1"
        copy_tree "$2" "$3"
        cd "$3"
        # dpkg-buildpackage takes the time stamp from debian/changelog.
        unset SOURCE_DATE_EPOCH
        dpkg-buildpackage -us -uc
    ) >"$4" 2>&1
}

cmd_build() {
    local source=$1 out=$2
    rm -rf "$out"
    mkdir -p "$out/one" "$out/two"
    build_one 022 "$source" "$scratch/one/tarnwick" "$out/one/build.log" &
    local first=$!
    # No blank in the path: dpkg-buildflags gives -ffile-prefix-map unquoted.
    build_one 077 "$source" "$scratch/two/deeper/path/tarnwick-src" "$out/two/build.log" &
    local second=$!
    local failed=0
    wait "$first" || { echo "the first build failed:"; tail -n 30 "$out/one/build.log"; failed=1; }
    wait "$second" || { echo "the second build failed:"; tail -n 30 "$out/two/build.log"; failed=1; }
    ((failed == 0)) || fail "dpkg-buildpackage"
    find "$scratch/one" -maxdepth 1 -type f -exec mv -t "$out/one" {} +
    find "$scratch/two/deeper/path" -maxdepth 1 -type f -exec mv -t "$out/two" {} +
    (cd "$out/one" && ls -l -- *.deb *.dsc *.tar.* *.changes)
}

cmd_lintian() {
    local out=$1 changes
    changes=$(echo "$out"/one/*.changes)
    [[ -f $changes ]] || fail "no .changes in $out/one"
    local tags status=0
    # lintian warns on standard error when run as root; tags go to standard output.
    tags=$(lintian --pedantic --fail-on error,warning,info,pedantic "$changes") || status=$?
    if [[ -n $tags || $status -ne 0 ]]; then
        printf '%s\n' "$tags"
        fail "lintian --pedantic (status $status)"
    fi
    echo "lintian --pedantic $changes: no tags"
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

command=${1:-}
shift || true
case $command in
    build | source) (($# == 2)) || fail "usage: $0 $command SOURCE OUT" ;;
    lintian | reproducible | autopkgtest) (($# == 1)) || fail "usage: $0 $command OUT" ;;
    *) fail "usage: $0 build|lintian|reproducible|source|autopkgtest ..." ;;
esac
"cmd_$command" "$@"
