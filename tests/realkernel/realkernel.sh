#!/usr/bin/env bash
# The command's wait for the random pool, on Debian's own kernels booted in an
# emulated, quiet machine, where the pool is not ready when init starts and
# gains entropy slowly unless a blocking read makes the kernel gather it.
#
#   realkernel.sh INIT STATIC DYNAMIC WORK
#
# INIT is tests/realkernel/init.cpp built statically, STATIC the release
# build's command, DYNAMIC the Debian package's (its loader and libraries go
# into the initramfs beside it). Fetches the newest 6.1 and 6.12 cloud kernel
# packages the apt lists know, with apt-get download, into
# ${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick/kernels, and unpacks them there
# without installing them. Boots each kernel three times side by side, under
# qemu with TCG: a plain blocking getrandom, the static command and the
# dynamic one, one program a boot (a blocking getrandom makes the pool ready
# for every later reader). Each command must print a hash that verifies, in
# the time of the plain getrandom on the same kernel give or take 5 s, and
# give no warning for a wait under 60 s. Exits 77 (skipped) where qemu or no
# kernel can be had; a kernel that cannot be had is skipped by name.
# The boots' consoles and reports stay in WORK.
set -euo pipefail

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

(($# == 4)) || fail "usage: $0 INIT STATIC DYNAMIC WORK"
init=$1 static=$2 dynamic=$3 work=$(realpath -m "$4")
for f in "$init" "$static" "$dynamic"; do
    [[ -x $f ]] || fail "no executable $f"
done

command -v cpio >/dev/null || fail "cpio is not installed (tests/run.sh installs it)"
qemu=$(command -v qemu-system-x86_64) || {
    echo "SKIPPED: qemu-system-x86_64 is not installed (the Debian package qemu-system-x86; tests/run.sh installs it)"
    exit 77
}

# The series booted, each by the pattern of its cloud kernel's package name.
series=(6.1 6.12)
declare -A pattern=(
    [6.1]='^linux-image-6\.1\.0-[0-9]+-cloud-amd64$'
    [6.12]='^linux-image-6\.12\.[0-9]+\+deb[0-9]+-cloud-amd64$'
)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick/kernels
mkdir -p "$cache"
rm -rf "$work"
mkdir -p "$work"

# Runs an apt command, again while it fails on a list that is not there: an
# autopkgtest beside this run adds a source of its own to apt for a while,
# and its list can be missing, for up to a minute.
apt_retrying() {  # command..., its standard error goes to $work/apt.err
    local tries=0
    until "$@" 2>"$work/apt.err"; do
        if ! grep -q "Could not open file /var/lib/apt/lists/" "$work/apt.err" || ((++tries == 30)); then
            cat "$work/apt.err" >&2
            return 1
        fi
        sleep 2
    done
}

# The packages of every series that the apt lists hold, in one search (each
# run of apt-cache reads the lists whole, some seconds where apt keeps no
# cache of them).
available=$(apt_retrying apt-cache search --names-only "$(IFS='|' && echo "${pattern[*]}")") ||
    fail "apt-cache search for the kernel packages"
available=$(cut -d ' ' -f 1 <<<"$available")
# The newest package of the pattern, or nothing.
newest() {
    { grep -E "$1" <<<"$available" || true; } | sort -V | tail -n 1
}

# Fetches and unpacks PACKAGE into the cache unless it is there; the folder
# appears whole, by a rename, so that runs side by side share it.
fetch() {  # package, log
    local pkg=$1 log=$2
    [[ -f $cache/$pkg/vmlinuz ]] && return 0
    local tmp
    tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
    (
        cd "$tmp"
        apt_retrying apt-get download "$pkg" &&
            dpkg-deb -x "$pkg"_*.deb unpacked &&
            mkdir "$pkg" &&
            mv "$pkg"_*.deb "$pkg"/ &&
            mv unpacked/boot/vmlinuz-* "$pkg"/vmlinuz
    ) >"$log" 2>&1 || { rm -rf "$tmp"; return 1; }
    mv -T "$tmp/$pkg" "$cache/$pkg" 2>/dev/null || true
    rm -rf "$tmp"
    [[ -f $cache/$pkg/vmlinuz ]]
}

declare -A kernel=() vmlinuz=()
for s in "${series[@]}"; do
    pkg=$(newest "${pattern[$s]}")
    if [[ -z $pkg ]]; then
        echo "SKIPPED: linux $s: this machine's apt lists have no package ${pattern[$s]}"
        continue
    fi
    if ! fetch "$pkg" "$work/fetch-$s.log"; then
        echo "SKIPPED: linux $s: $pkg cannot be fetched: $(tail -n 1 "$work/fetch-$s.log")"
        continue
    fi
    kernel[$s]=$pkg
    vmlinuz[$s]=$cache/$pkg/vmlinuz
    # Older packages of the series are not booted again.
    for old in "$cache"/*/; do
        old=$(basename "$old")
        if [[ $old =~ ${pattern[$s]} && $old != "$pkg" ]]; then rm -rf "${cache:?}/$old"; fi
    done
    echo "linux $s: $pkg ($(ls "$cache/$pkg"/*.deb | xargs -n 1 basename))"
done
((${#kernel[@]} > 0)) || {
    echo "SKIPPED: no cloud kernel could be had from this machine's archive"
    exit 77
}

# The initramfs: the init, both commands, and the dynamic one's loader and
# libraries from this machine, at the paths the loader looks in.
root=$work/root
mkdir -p "$root/dev" "$root/bin"
install -m 755 "$init" "$root/init"
install -m 755 "$static" "$root/bin/tarnwick-static"
install -m 755 "$dynamic" "$root/bin/tarnwick-dynamic"
libs=$(ldd "$dynamic" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }') || fail "ldd $dynamic"
[[ -n $libs ]] || fail "ldd $dynamic lists no library"
for lib in $libs; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
done
echo "initramfs: the init, the static command, the dynamic command with" $libs
(cd "$root" && find . -print0 | cpio --null -o -H newc --owner=0:0 --quiet) >"$work/initramfs" ||
    fail "cpio of the initramfs"

programs=(baseline static dynamic)
declare -A path=([baseline]=baseline [static]=/bin/tarnwick-static [dynamic]=/bin/tarnwick-dynamic)
boot() {  # series, program
    local name=$work/$1.$2
    # Beyond the init's own limit of 75 s for the program, and a boot's time.
    timeout --kill-after=10 240 "$qemu" -accel tcg -cpu max -smp 1 -m 512 -nographic -no-reboot -nic none \
        -monitor none -serial "file:$name.console" -serial "file:$name.report" \
        -kernel "${vmlinuz[$1]}" -initrd "$work/initramfs" \
        -append "console=ttyS0 random.trust_cpu=off random.trust_bootloader=off panic=-1 -- ${path[$2]}" \
        >"$name.qemu" 2>&1
}
started=$(date +%s%N)
declare -A pid=()
for s in "${!kernel[@]}"; do
    for p in "${programs[@]}"; do
        boot "$s" "$p" &
        pid[$s.$p]=$!
    done
done
declare -A qemu_status=()
for b in "${!pid[@]}"; do
    qemu_status[$b]=0
    wait "${pid[$b]}" || qemu_status[$b]=$?
done
echo "$(( ${#pid[@]} )) boots side by side: $(( ($(date +%s%N) - started) / 1000000 )) ms"

field() {  # boot, key
    sed -n "s/^realkernel $2 //p" "$work/$1.report" | head -n 1
}
text() {  # hex, or - for nothing
    [[ $1 == - ]] || printf '%b' "$(sed 's/../\\x&/g' <<<"$1")"
}
hex() {
    local h
    h=$(printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n')
    echo "${h:--}"
}
verified() {  # password hex, hash hex
    [[ $2 != - && $(text "$2") =~ ^\$2a\$10\$[./A-Za-z0-9]{53}$ ]] &&
        "$(dirname "$0")/../support/bcrypt-check" "$1" "$2" >/dev/null
}
warning=$(hex 'getrandom: blocked for 60 seconds waiting to read random data from the kernel
')

# Why the boot's report cannot be read, or nothing.
unreadable() {  # boot
    local b=$1
    if [[ ! -s $work/$b.report || -z $(field "$b" end) ]]; then
        echo "no whole report (qemu status ${qemu_status[$b]}; $(field "$b" error || true)); console: $work/$b.console"
        tail -n 5 "$work/$b.console" >&2 || true
    elif [[ $(field "$b" pool) != not-ready ]]; then
        echo "the pool was $(field "$b" pool) when init started: this boot cannot show the wait"
    fi
}

failed=0
for s in "${series[@]}"; do
    [[ -n ${kernel[$s]:-} ]] || continue
    why=$(unreadable "$s.baseline")
    base_status=$(field "$s.baseline" status)
    base_ms=$(field "$s.baseline" elapsed-ms)
    if [[ -z $why && $base_status != "exited 0" ]]; then
        why="the plain getrandom ended $base_status after $base_ms ms"
    fi
    if [[ -n $why ]]; then
        echo "FAILED: ${kernel[$s]} plain getrandom: $why"
        failed=1
        continue
    fi
    echo "${kernel[$s]} plain getrandom(buf, 16, 0): $base_ms ms"
    for p in static dynamic; do
        b=$s.$p
        why=$(unreadable "$b")
        if [[ -n $why ]]; then
            echo "FAILED: ${kernel[$s]} $p command: $why"
            failed=1
            continue
        fi
        status=$(field "$b" status) ms=$(field "$b" elapsed-ms)
        out=$(field "$b" stdout) err=$(field "$b" stderr) err_ms=$(field "$b" stderr-first-ms)
        problems=()
        [[ $status == "exited 0" ]] || problems+=("status $status")
        verified "$(field "$b" password)" "$out" || problems+=("no hash that verifies on standard output [$(text "$out")]")
        diff=$((ms - base_ms))
        ((${diff#-} <= 5000)) || problems+=("$ms ms, not within 5000 ms of the plain getrandom's $base_ms ms")
        # A warning is right once the wait passes 60 s, but the 5 s margin
        # says the wait must not be that long.
        if [[ $err == "$warning" ]]; then
            ((err_ms >= 60000)) || problems+=("the warning after a wait of $err_ms ms, under 60 s")
        elif [[ $err != - ]]; then
            problems+=("standard error [$(text "$err")] at $err_ms ms")
        fi
        line="${kernel[$s]} $p command: status $status after $ms ms (plain getrandom $base_ms ms)"
        if [[ $err == - ]]; then
            line+=", no warning"
        elif [[ $err == "$warning" ]]; then
            line+=", the warning at $err_ms ms"
        else
            line+=", standard error at $err_ms ms"
        fi
        if ((${#problems[@]} == 0)); then
            echo "$line, hash verified: $(text "$out")"
        else
            printf -v joined '%s; ' "${problems[@]}"
            echo "FAILED: $line: ${joined%; }"
            failed=1
        fi
    done
done
((failed == 0))
