#!/bin/sh
# npm-ci.sh NPM SOURCE DIR: installs into DIR, with npm ci, the packages that
# SOURCE/package-lock.json pins; nothing is fetched when DIR already holds
# that very install, nor when npm's cache has it. Exits 75, printing npm's
# error code, when the registry cannot be reached from here (no route or
# name) or its certificate is one this machine does not trust. No install
# script runs: the native bcrypt module loads the binary that its tarball
# ships, and where none fits, its script would build one with headers fetched
# from outside the registry; loading it fails instead.
set -eu
npm=$1 source=$2 dir=$3
# Tests that run side by side share DIR: one installs, the others wait and
# find it done.
mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9
if cmp -s "$source/package.json" "$dir/package.json" &&
    cmp -s "$source/package-lock.json" "$dir/node_modules/.installed-lock.json"; then
    exit 0
fi
cp "$source/package.json" "$source/package-lock.json" "$dir/"
cd "$dir"
if ! "$npm" ci --ignore-scripts --prefer-offline --no-audit --no-fund --loglevel=error --fetch-retries=1 2>npm-ci.err; then
    cat npm-ci.err >&2
    code=$(sed -n -E 's/.*code (E(NOTFOUND|AI_AGAIN|CONNREFUSED|CONNRESET|TIMEDOUT|NETUNREACH|HOSTUNREACH)|ERR_SOCKET_TIMEOUT|[A-Z_]*CERT[A-Z_]*)$/\1/p' npm-ci.err | head -n 1)
    if [ -n "$code" ]; then
        echo "$code"
        exit 75
    fi
    exit 1
fi
cp package-lock.json node_modules/.installed-lock.json
