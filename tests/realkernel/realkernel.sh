#!/usr/bin/env bash
# The command's wait for the random pool, on Debian's own kernels booted in an
# emulated, quiet machine, where the pool is not ready when init starts and
# gains entropy slowly unless a blocking read makes the kernel gather it.
#
#   realkernel.sh WORK ARCH INIT STATIC DYNAMIC... [--without ARCH REASON]...
#
# For each ARCH (amd64, arm64): INIT is tests/realkernel/init.cpp built
# statically, STATIC the release build's command, DYNAMIC the Debian
# package's (its loader and libraries go into the initramfs beside it, as
# its loader lists them: under qemu-user for another architecture). An ARCH
# given --without is skipped for REASON. Fetches the newest 6.1 and 6.12
# cloud kernel packages of each ARCH that the apt lists know, with apt-get
# download, into ${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick/kernels, and
# unpacks them there without installing them. Boots each kernel three times,
# every boot side by side, under qemu with TCG: a plain blocking getrandom,
# the static command and the dynamic one, one program a boot (a blocking
# getrandom makes the pool ready for every later reader). Each command must
# print a hash that verifies, in the time of the plain getrandom on the same
# kernel give or take 5 s, and give no warning for a wait under 60 s. An
# ARCH whose qemu, package or kernel cannot be had is skipped by name; exits
# 77 (skipped) where nothing can be booted. The boots' consoles and reports
# stay in WORK.
set -euo pipefail

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

usage="usage: $0 WORK ARCH INIT STATIC DYNAMIC... [--without ARCH REASON]..."
(($# >= 1)) || fail "$usage"
work=$(realpath -m "$1")
shift
declare -A init=() static=() dynamic=()
arches=()
while (($# > 0)); do
    if [[ $1 == --without ]]; then
        (($# >= 3)) || fail "$usage"
        echo "SKIPPED: $2: $3"
        shift 3
        continue
    fi
    (($# >= 4)) || fail "$usage"
    arches+=("$1")
    init[$1]=$2 static[$1]=$3 dynamic[$1]=$4
    shift 4
done

command -v cpio >/dev/null || fail "cpio is not installed (tests/run.sh installs it)"

# How each architecture boots. amd64: a PC, its second serial port for the
# report. arm64: QEMU's virt machine, whose one UART carries the console
# and the report; without dtb-randomness=off its device tree hands the
# kernel a seed that readies the pool at once (random.trust_bootloader=off
# does not stop it: arm64 reads the tree before the command line), and
# the Cortex-A57 has no RNDR. Either way the CPU and the boot loader are
# not trusted, and there is no virtio-rng.
declare -A qemu_program=([amd64]=qemu-system-x86_64 [arm64]=qemu-system-aarch64)
declare -A qemu_package=([amd64]=qemu-system-x86 [arm64]=qemu-system-arm)
declare -A machine=([amd64]="-cpu max" [arm64]="-M virt,dtb-randomness=off -cpu cortex-a57")
declare -A console=([amd64]=ttyS0 [arm64]=ttyAMA0)
declare -A own_report_port=([amd64]=1 [arm64]=0)
# qemu-user's name for a foreign architecture's CPU, for its loader's list.
declare -A user_cpu=([arm64]=aarch64)
native=$(dpkg --print-architecture)

rm -rf "$work"
mkdir -p "$work"

declare -A qemu=()
ready=()
for a in "${arches[@]}"; do
    [[ -n ${qemu_program[$a]:-} ]] || fail "no way to boot $a"
    for f in "${init[$a]}" "${static[$a]}"; do
        [[ -x $f ]] || fail "no $a executable $f"
    done
    [[ $(file -b "${static[$a]}") == *"static-pie linked"* ]] ||
        fail "${static[$a]} is no static-pie executable: $(file -b "${static[$a]}")"
    if ! qemu[$a]=$(command -v "${qemu_program[$a]}"); then
        echo "SKIPPED: $a: ${qemu_program[$a]} is not installed" \
            "(the Debian package ${qemu_package[$a]}; tests/run.sh installs it)"
        continue
    fi
    if [[ ! -x ${dynamic[$a]} ]]; then
        # This machine's comes from debian.build, which never skips.
        [[ $a != "$native" ]] || fail "no $a executable ${dynamic[$a]}"
        echo "SKIPPED: $a: no packaged command ${dynamic[$a]}" \
            "(debian.$a makes it, and skips where its tools are missing)"
        continue
    fi
    ready+=("$a")
done
((${#ready[@]} > 0)) || {
    echo "SKIPPED: no architecture can be booted"
    exit 77
}

# The series booted, each by the pattern of its cloud kernel's package name.
series=(6.1 6.12)
declare -A pattern=()
for a in "${ready[@]}"; do
    pattern[$a.6.1]="^linux-image-6\.1\.0-[0-9]+-cloud-$a\$"
    pattern[$a.6.12]="^linux-image-6\.12\.[0-9]+\+deb[0-9]+-cloud-$a\$"
done
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick/kernels
mkdir -p "$cache"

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
# cache of them). The lists hold a foreign architecture's packages where
# dpkg has it.
available=$(apt_retrying apt-cache search --names-only "$(IFS='|' && echo "${pattern[*]}")") ||
    fail "apt-cache search for the kernel packages"
available=$(cut -d ' ' -f 1 <<<"$available")
# The newest package of the pattern, or nothing.
newest() {
    { grep -E "$1" <<<"$available" || true; } | sort -V | tail -n 1
}

# Fetches and unpacks PACKAGE into the cache unless it is there; the folder
# appears whole, by a rename, so that runs side by side share it. The arm64
# vmlinuz is an Image, which qemu's -kernel boots as it is.
fetch() {  # package, architecture, log
    local pkg=$1 arch=$2 log=$3
    [[ -f $cache/$pkg/vmlinuz ]] && return 0
    local tmp
    tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
    (
        cd "$tmp"
        apt_retrying apt-get download "$pkg:$arch" &&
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
for a in "${ready[@]}"; do
    for s in "${series[@]}"; do
        k=$a.$s p=${pattern[$a.$s]}
        pkg=$(newest "$p")
        if [[ -z $pkg ]]; then
            why="this machine's apt lists have no package $p"
            if [[ $a != "$native" ]] && ! dpkg --print-foreign-architectures | grep -qx "$a"; then
                why+=" (they hold $a's once dpkg --add-architecture $a and apt-get update are run)"
            fi
            echo "SKIPPED: linux $s $a: $why"
            continue
        fi
        if ! fetch "$pkg" "$a" "$work/fetch-$k.log"; then
            echo "SKIPPED: linux $s $a: $pkg cannot be fetched: $(tail -n 1 "$work/fetch-$k.log")"
            continue
        fi
        kernel[$k]=$pkg
        vmlinuz[$k]=$cache/$pkg/vmlinuz
        # Older packages of the series are not booted again.
        for old in "$cache"/*/; do
            old=$(basename "$old")
            if [[ $old =~ $p && $old != "$pkg" ]]; then rm -rf "${cache:?}/$old"; fi
        done
        echo "linux $s $a: $pkg ($(ls "$cache/$pkg"/*.deb | xargs -n 1 basename))"
    done
done
((${#kernel[@]} > 0)) || {
    echo "SKIPPED: no cloud kernel could be had from this machine's archive"
    exit 77
}

# Each architecture's initramfs: the init, both commands, and the dynamic
# one's loader and libraries from this machine, at the paths the loader
# looks in.
for a in "${ready[@]}"; do
    [[ " ${!kernel[*]} " == *" $a."* ]] || continue
    root=$work/$a.root
    mkdir -p "$root/dev" "$root/bin"
    install -m 755 "${init[$a]}" "$root/init"
    install -m 755 "${static[$a]}" "$root/bin/tarnwick-static"
    install -m 755 "${dynamic[$a]}" "$root/bin/tarnwick-dynamic"
    loader=$(readelf -l -W "${dynamic[$a]}" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p')
    [[ -n $loader ]] || fail "${dynamic[$a]} names no loader"
    run=()
    if [[ $a != "$native" ]]; then
        emulator=$(command -v "qemu-${user_cpu[$a]}-static" || command -v "qemu-${user_cpu[$a]}") ||
            fail "no qemu-${user_cpu[$a]} to list the $a command's libraries (debian.$a needs it too)"
        run=("$emulator")
    fi
    libs=$("${run[@]}" "$loader" --list "${dynamic[$a]}" |
        awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }') || fail "$loader --list ${dynamic[$a]}"
    [[ -n $libs ]] || fail "$loader --list ${dynamic[$a]} lists no library"
    for lib in $libs; do
        mkdir -p "$root$(dirname "$lib")"
        cp -L "$lib" "$root$lib"
    done
    echo "$a initramfs: the init, the static command, the dynamic command with" $libs
    (cd "$root" && find . -print0 | cpio --null -o -H newc --owner=0:0 --quiet) >"$work/$a.initramfs" ||
        fail "cpio of the $a initramfs"
done

programs=(baseline static dynamic)
declare -A path=([baseline]=baseline [static]=/bin/tarnwick-static [dynamic]=/bin/tarnwick-dynamic)
boot() {  # architecture.series, program
    local a=${1%%.*} name=$work/$1.$2 serial
    serial=(-serial "file:$name.console")
    if ((own_report_port[$a])); then
        serial+=(-serial "file:$name.report")
    else
        ln -s "$(basename "$name.console")" "$name.report"
    fi
    # The machine's clock counts instructions, 4 ns each, and skips its idle
    # time (-icount): what it measures does not depend on the share of the
    # host's CPU it gets. Without it, twelve boots on two cores stretched the
    # plain getrandom to 3 to 4 s, and to 8 to 12 s beside other work, unevenly
    # between boots of one kernel; and a 6.1 amd64 kernel's check of its timer
    # panicked.
    # The timeout: beyond the init's own limit of 75 s for the program, and a
    # boot's time.
    # shellcheck disable=SC2086 # the machine's options are words
    timeout --kill-after=10 240 "${qemu[$a]}" ${machine[$a]} -accel tcg -icount shift=2,sleep=off \
        -smp 1 -m 512 -nographic -no-reboot -nic none -monitor none "${serial[@]}" \
        -kernel "${vmlinuz[$1]}" -initrd "$work/$a.initramfs" \
        -append "console=${console[$a]} random.trust_cpu=off random.trust_bootloader=off panic=-1 -- ${path[$2]}" \
        >"$name.qemu" 2>&1
}
started=$(date +%s%N)
declare -A pid=()
for k in "${!kernel[@]}"; do
    for p in "${programs[@]}"; do
        boot "$k" "$p" &
        pid[$k.$p]=$!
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
for s in $(printf '%s\n' "${!kernel[@]}" | sort -V); do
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
        # The hash itself takes 1 to 2 s of the machine's clock.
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
