#!/bin/sh
# install-packages PACKAGE...: scripts/need-packages, with no service started
# by the install and no PostgreSQL cluster made: the servers the interop tests
# ask are started by the tests themselves, on loopback, in folders of their
# own. For the install only, where there is none, it puts a policy-rc.d that
# refuses every start, and a cluster configuration that makes no main cluster;
# it removes only what it put there.
set -eu
cd "$(dirname "$0")/../.."
installed=$(dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null | grep -c '^install ok installed$') || true
if [ "$installed" -ge $# ]; then
    exec sh scripts/need-packages "$@"
fi
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
policy=/usr/sbin/policy-rc.d
cluster=/etc/postgresql-common/createcluster.conf
placed=
remove_placed() {
    for f in $placed; do
        $sudo rm -f "$f"
    done
}
trap remove_placed EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
if [ ! -e "$policy" ] && [ ! -L "$policy" ]; then
    placed="$placed $policy"
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
fi
if [ ! -e "$cluster" ] && [ ! -L "$cluster" ]; then
    placed="$placed $cluster"
    $sudo mkdir -p "$(dirname "$cluster")"
    echo 'create_main_cluster = false' | $sudo tee "$cluster" >/dev/null
fi
sh scripts/need-packages "$@"
