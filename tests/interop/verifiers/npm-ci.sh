#!/bin/sh
# npm-ci.sh NPM SOURCE DIR: installs into DIR, with npm ci, the packages that
# SOURCE/package-lock.json pins; nothing is fetched when DIR already holds
# that very install.
set -eu
npm=$1 source=$2 dir=$3
if cmp -s "$source/package.json" "$dir/package.json" &&
    cmp -s "$source/package-lock.json" "$dir/node_modules/.installed-lock.json"; then
    exit 0
fi
mkdir -p "$dir"
cp "$source/package.json" "$source/package-lock.json" "$dir/"
cd "$dir"
"$npm" ci --no-audit --no-fund --loglevel=error
cp package-lock.json node_modules/.installed-lock.json
