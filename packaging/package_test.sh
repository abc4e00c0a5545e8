#!/usr/bin/env bash
# Builds the Debian package from a build tree (argument 1) and checks it as an administrator
# would meet it: lintian finds no error; installed into a scratch root (dpkg --root, maintainer
# scripts run outside a chroot with DPKG_ROOT set) it lays down the files, owners and modes it
# should and creates the service account in the scratch root's own passwd; removal keeps the
# data and the account, purge takes them away. Nothing of this machine's own accounts or
# packages is touched.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$("$(dirname "$0")/../scripts/package" --build-dir "$build" --output "$tmp/out")
[ -f "$deb" ] || fail "no package built"
echo "package: $(basename "$deb")"

# lintian: no error. Warnings and informational tags are printed for the reader.
if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian.txt" 2>&1; then
  cat "$tmp/lintian.txt"
  fail "lintian reports errors"
fi
sed 's/^/lintian: /' "$tmp/lintian.txt"

# A scratch root with an empty package database and accounts of its own.
root=$tmp/root
mkdir -p "$root"/var/lib/dpkg/{info,updates} "$root"/var/log "$root"/etc
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
printf 'root:*:20000:0:99999:7:::\n' >"$root/etc/shadow"
printf 'root:*::\n' >"$root/etc/gshadow"
chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"
dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"; }

dpkg_root -i "$deb" >"$tmp/install.txt" 2>&1 || { cat "$tmp/install.txt"; fail "install"; }

# path mode owner:group, as laid down.
expect() {
  local got
  got=$(stat -c '%a %U:%G' "$root$1") || fail "$1 missing"
  [ "$got" = "$2 $3" ] || fail "$1 is '$got', expected '$2 $3'"
}
expect /usr/bin/velmq7ia-service 755 root:root
expect /usr/bin/q7-agentctl 755 root:root
expect /usr/bin/q7-install 755 root:root
expect /usr/lib/systemd/system/velmq7ia-service.service 644 root:root
expect /usr/share/doc/velmq7ia/copyright 644 root:root
expect /var/lib/velmq7ia 700 root:root
expect /etc/velmq7ia 755 root:root
expect "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/security/pam_velmq7ia.so" 644 root:root
expect /usr/share/pam-configs/velmq7ia 644 root:root
grep -q '^Default: no$' "$root/usr/share/pam-configs/velmq7ia" || fail "PAM profile enabled by default"
# The unit runs the agent on this machine, with its pipe folder made by systemd.
unit=$root/usr/lib/systemd/system/velmq7ia-service.service
! grep -q 'Q7_HOST_ROOT' "$unit" || fail "the unit still runs the agent on a simulated host"
grep -q '^RuntimeDirectory=velmq7ia$' "$unit" || fail "the unit makes no pipe folder"

# The service account: a system user with no login shell, in the scratch root only.
entry=$(grep '^velmq7iaaccount:' "$root/etc/passwd") || fail "no service account"
IFS=: read -r _ _ uid _ _ home shell <<<"$entry"
[ "$uid" -lt 1000 ] || fail "service account uid $uid is not a system uid"
[ "$shell" = /usr/sbin/nologin ] || fail "service account shell is $shell"
[ "$home" = /nonexistent ] || fail "service account home is $home"
grep -q '^velmq7iaaccount:' "$root/etc/shadow" || fail "no shadow entry"

# A second configure (reinstall) changes nothing and does not fail.
dpkg_root -i "$deb" >"$tmp/reinstall.txt" 2>&1 || { cat "$tmp/reinstall.txt"; fail "reinstall"; }
[ "$(grep -c '^velmq7iaaccount:' "$root/etc/passwd")" = 1 ] || fail "service account added twice"

# Removal keeps the data and the service account; purge removes them.
touch "$root/var/lib/velmq7ia/keep"
dpkg_root -r velmq7ia >"$tmp/remove.txt" 2>&1 || { cat "$tmp/remove.txt"; fail "remove"; }
[ ! -e "$root/usr/bin/velmq7ia-service" ] || fail "binary left after removal"
[ -e "$root/var/lib/velmq7ia/keep" ] || fail "data removed by a plain removal"
grep -q '^velmq7iaaccount:' "$root/etc/passwd" || fail "service account removed by a plain removal"
dpkg_root -P velmq7ia >"$tmp/purge.txt" 2>&1 || { cat "$tmp/purge.txt"; fail "purge"; }
[ ! -e "$root/var/lib/velmq7ia" ] || fail "data left after purge"
[ ! -e "$root/etc/velmq7ia" ] || fail "settings left after purge"
! grep -q '^velmq7iaaccount:' "$root/etc/passwd" "$root/etc/shadow" || fail "service account left after purge"
! grep -q '^velmq7iaaccount:' "$root/etc/group" || fail "service account's group left after purge"
echo "package checked: lintian clean of errors, install, reinstall, remove, purge"
