#!/bin/sh
# install-packages PACKAGE...: scripts/need-packages, with no service started
# by the install, none left enabled to start at boot, and no PostgreSQL
# cluster made: the servers that the interop tests ask are started by the
# tests themselves, on loopback, in folders of their own. For the install
# only, where there is none, it puts a policy-rc.d that refuses every start,
# and a cluster configuration that makes no main cluster; afterwards it
# removes only those, as long as they are as it put them, and disables the
# units that the install enabled (none that was enabled before).
set -eu
cd "$(dirname "$0")/../.."
# The packages installed for some architecture, each once, against those asked.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null |
    sed -n 's/ install ok installed$//p' | sort -u | wc -l)
asked=$(printf '%s\n' "$@" | sort -u | wc -l)
if [ "$installed" -ge "$asked" ]; then
    exec sh scripts/need-packages "$@"
fi
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
# What it puts in place would hold for another apt's installs too: it waits
# for one that runs to end first.
sh scripts/need-packages --wait
policy=/usr/sbin/policy-rc.d
policy_text='#!/bin/sh
exit 101'
cluster=/etc/postgresql-common/createcluster.conf
cluster_text='create_main_cluster = false'
placed=
# The units enabled at boot, by their links in systemd's folders.
enabled_units() {
    find /etc/systemd/system -path '*.wants/*' 2>/dev/null | sort
}
enabled_before=$(mktemp)
enabled_units >"$enabled_before"
put_back() {
    # A unit whose links are gone stays disabled when its package is
    # upgraded. systemctl, where there is one, also tells a running systemd.
    # The init system's own units, which it enables as it is installed itself
    # (unstable's servers pull systemd in), are left as they are.
    new_links=$(enabled_units | comm -13 "$enabled_before" - | while IFS= read -r link; do
        # dpkg knows a unit file by the path its package gave, /lib or /usr/lib.
        owner=$({ dpkg-query -S "$(readlink "$link")" || dpkg-query -S "$(readlink -f "$link")"; } 2>/dev/null |
            sed 's/: .*//; s/:.*//') || true
        [ -n "$owner" ] && [ "$(dpkg-query -W -f='${source:Package}' "$owner" 2>/dev/null)" = systemd ] ||
            printf '%s\n' "$link"
    done)
    if [ -n "$new_links" ]; then
        units=$(printf '%s\n' "$new_links" | sed 's|.*/||' | sort -u | tr '\n' ' ')
        echo "install-packages: not enabled at boot: $units" >&2
        if command -v systemctl >/dev/null; then
            # shellcheck disable=SC2086 # one word per unit
            $sudo systemctl --quiet disable $units || echo "install-packages: systemctl disable failed" >&2
        fi
        printf '%s\n' "$new_links" | while IFS= read -r link; do
            if [ -L "$link" ]; then $sudo rm -f "$link"; fi
        done
    fi
    rm -f "$enabled_before"
    case $placed in *"$policy"*)
        if [ "$(cat "$policy" 2>/dev/null)" = "$policy_text" ]; then
            $sudo rm -f "$policy"
        fi
        ;;
    esac
    case $placed in *"$cluster"*)
        if [ "$(cat "$cluster" 2>/dev/null)" = "$cluster_text" ]; then
            # ucf keeps a configuration it finds and leaves the package's
            # beside it: that one goes in place of ours.
            if [ -f "$cluster.ucf-dist" ]; then
                $sudo mv -f "$cluster.ucf-dist" "$cluster"
            else
                $sudo rm -f "$cluster"
            fi
        fi
        ;;
    esac
}
trap put_back EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
if [ ! -e "$policy" ] && [ ! -L "$policy" ]; then
    placed="$placed $policy"
    printf '%s\n' "$policy_text" | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
fi
if [ ! -e "$cluster" ] && [ ! -L "$cluster" ]; then
    placed="$placed $cluster"
    $sudo mkdir -p "$(dirname "$cluster")"
    printf '%s\n' "$cluster_text" | $sudo tee "$cluster" >/dev/null
fi
sh scripts/need-packages "$@"
