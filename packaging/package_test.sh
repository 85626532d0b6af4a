#!/bin/bash
# package_test.sh -- builds the Debian package with `make package`, checks
# its control data and contents, lets lintian judge it, then installs it
# with dpkg into a throwaway root (a copy-on-write overlay of this host's
# root with a /dev of its own, in a private mount namespace, so its
# maintainer scripts run as on a real host and the host stays untouched; a
# system logger of the host is purged there first), changes the configuration,
# reinstalls, removes and purges it there, and tries another system logger
# beside it.
#
# Usage: package_test.sh
set -u

here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
if [ "${1:-}" != --inside ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/jotter-package.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  if [ "$(id -u)" = 0 ] && unshare --mount --fork true 2>/dev/null; then
    unshare --mount --fork --propagation private bash "$0" --inside "$work"
  else
    bash "$0" --inside "$work" no-namespace
  fi
  exit $?
fi
work=$2
namespace=${3:-yes}

. "$src/tests/checks.sh"
finish() {
  summary "package test"
  exit $?
}

for tool in cpack dpkg dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skip: $tool not installed (make deps installs dpkg-dev): no package test"
    exit 0
  fi
done

# ---- make package ---------------------------------------------------------

makedeb "$src" "$work" || finish
ok "make package made $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
check "Package: jotter" test "$(field Package)" = jotter
check "Provides: system-log-daemon" test "$(field Provides)" = system-log-daemon
check "Conflicts: system-log-daemon" test "$(field Conflicts)" = system-log-daemon
check "Replaces: system-log-daemon" test "$(field Replaces)" = system-log-daemon
check "no linux-kernel-log-daemon: jotterd reads no kernel log" \
  sh -c "! dpkg-deb -I '$deb' | grep -q linux-kernel-log-daemon"
check "Depends from the shared libraries names libc6 ($(field Depends))" \
  sh -c "field=\$(dpkg-deb -f '$deb' Depends); echo \"\$field\" | tr ',' '\\n' | grep -q '^ *libc6 (>= [0-9.]*)'"
check "Depends names netbase, the home of /etc/services" \
  sh -c "dpkg-deb -f '$deb' Depends | tr ',' '\n' | grep -qx ' *netbase'"
check "Depends names libssl3, which jotterd loads for TLS collectors" \
  sh -c "dpkg-deb -f '$deb' Depends | tr ',' '\n' | grep -qx ' *libssl3'"
check "the conffiles are /etc/jotterd.conf and /etc/logrotate.d/jotterd" \
  test "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | tr '\n' ' ')" = \
  "/etc/jotterd.conf /etc/logrotate.d/jotterd "
check "Recommends: logrotate, which keeps the files ($(field Recommends))" \
  test "$(field Recommends)" = logrotate

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#' >"$work/contents"
unitdir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null)
unitdir=${unitdir:-/usr/lib/systemd/system}
for f in /usr/sbin/jotterd /usr/bin/pvctl /usr/share/man/man8/jotterd.8.gz \
         /usr/share/man/man5/jotterd.conf.5.gz /usr/share/man/man1/pvctl.1.gz \
         /etc/jotterd.conf /etc/logrotate.d/jotterd "$unitdir/jotterd.service" \
         /usr/share/doc/jotter/copyright \
         /usr/share/doc/jotter/changelog.gz /usr/share/doc/jotter/jotterd.conf.example; do
  check "package holds $f" grep -qx "$f" "$work/contents"
done

# ---- lintian --------------------------------------------------------------

if command -v lintian >/dev/null 2>&1; then
  lintian --no-tag-display-limit "$deb" >"$work/lintian" 2>"$work/lintian.err"
  cat "$work/lintian"
  check "lintian reports no error" sh -c "! grep -q '^E: ' '$work/lintian'"
  check "lintian reports no warning" sh -c "! grep -q '^W: ' '$work/lintian'"
else
  echo "skip: lintian not installed (make deps installs it): package not judged"
fi

# ---- install, reinstall, remove, purge in a throwaway root ---------------

if [ "$namespace" != yes ]; then
  echo "skip: needs root and a private mount namespace: package not installed"
  finish
fi
root=$work/root
upper=$work/upper
mkdir -p "$root" "$upper"
mount -t tmpfs tmpfs "$upper"
mkdir -p "$upper/u" "$upper/w"
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$upper/u,workdir=$upper/w" "$root"; then
  echo "skip: no overlay of the root file system: package not installed"
  finish
fi
# A /dev of the root's own, with the few devices that maintainer scripts
# use: nothing that they do reaches this host's devices. No service manager
# runs in the root.
mount -t tmpfs -o mode=0755,nosuid tmpfs "$root/dev"
for dev in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
  IFS=: read -r name major minor <<<"$dev"
  mknod -m 0666 "$root/dev/$name" c "$major" "$minor"
done
ln -s /proc/self/fd "$root/dev/fd"
for fd in 0:stdin 1:stdout 2:stderr; do ln -s "/proc/self/fd/${fd%%:*}" "$root/dev/${fd#*:}"; done
mkdir -p "$root/dev/shm" "$root/dev/pts"
mount -t tmpfs tmpfs "$root/run"
dpkgr() { dpkg --root="$root" --log=/dev/null "$@"; }
status() { dpkg-query --root="$root" -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null; }
# shellcheck disable=SC2317  # called through check
linkto() {  # linkto LINK TARGET: LINK in the root is a symbolic link to TARGET
  [ -L "$root$1" ] && [ "$(readlink "$root$1")" = "$2" ]
}
# A system logger of the host would conflict: it goes first, in the root,
# purged, so that nothing of it (its conffiles, its syslog.service alias and
# what deb-systemd-helper recorded of it) stands in the way. What the overlay
# holds from then on, its removals included, is the root before the
# package; the check after the purge counts only what differs from it.
for p in $(dpkg-query --root="$root" -W -f='${Package} ${Status} ${Provides}\n' 2>/dev/null |
           awk '/ installed / && /system-log-daemon/ {print $1}'); do
  dpkgr --force-depends -P "$p" >/dev/null 2>&1
done
overlayfiles() {  # every entry of the overlay but folders, whiteouts included
  (cd "$upper/u" && find . -path ./var/lib/dpkg -prune -o -path ./dev -prune -o -path ./run -prune \
     -o -path ./var/cache/man -prune -o ! -type d -print | sort)
}
overlayfiles >"$work/before"
etc=/etc/systemd/system
unit=$unitdir/jotterd.service

if dpkgr -i "$deb" >"$work/dpkg.log" 2>&1; then ok "dpkg -i into a throwaway root"
else cat "$work/dpkg.log"; bad "dpkg -i into a throwaway root"; finish; fi
check "installed: status ii" test "$(status jotter)" = "ii "
check "installed jotterd answers -x with its usage" \
  sh -c "'$root/usr/sbin/jotterd' -x 2>&1 | grep -q '^usage: jotterd'"
check "installed /etc/jotterd.conf is the host's configuration" \
  cmp -s "$root/etc/jotterd.conf" "$src/docs/jotterd.conf"
check "installed /etc/logrotate.d/jotterd is the logrotate entry" \
  cmp -s "$root/etc/logrotate.d/jotterd" "$src/docs/jotterd.logrotate"
if chroot "$root" sh -c 'command -v logrotate' >/dev/null 2>&1; then
  chroot "$root" logrotate -d -s /tmp/jotter-logrotate.state /etc/logrotate.d/jotterd \
    >"$work/logrotate" 2>&1
  status=$?
  check "logrotate -d accepts /etc/logrotate.d/jotterd (status $status, no error)" \
    sh -c "[ $status -eq 0 ] && ! grep -q '^error:' '$work/logrotate'"
  grep -q '^error:' "$work/logrotate" && cat "$work/logrotate"
else
  skip "logrotate not installed (make deps installs it): its entry not checked"
fi
check "installed unit starts /usr/sbin/jotterd" grep -q '^ExecStart=/usr/sbin/jotterd ' "$root$unit"
check "postinst enabled the unit" linkto "$etc/multi-user.target.wants/jotterd.service" "$unit"
check "... under its name syslog.service" linkto "$etc/syslog.service" "$unit"

printf '*.*\t/var/log/all\n' >>"$root/etc/jotterd.conf"
rm "$root$etc/multi-user.target.wants/jotterd.service" "$root$etc/syslog.service"
if dpkgr -i "$deb" >"$work/dpkg.log" 2>&1; then ok "dpkg -i again over the installed package"
else cat "$work/dpkg.log"; bad "dpkg -i again over the installed package"; fi
check "reinstall keeps the operator's configuration" grep -q '/var/log/all$' "$root/etc/jotterd.conf"
check "reinstall keeps the unit disabled, as the operator left it" \
  test ! -e "$root$etc/multi-user.target.wants/jotterd.service" -a ! -e "$root$etc/syslog.service"

# What the service would have left in its state directory: a collector's
# spool, kept by a removal like the configuration, gone with a purge.
mkdir -m 0700 -p "$root/var/lib/jotterd"
printf 'jotterd-spool 1 000000000000032\n' >"$root/var/lib/jotterd/loghost:514.spool"
if dpkgr -r jotter >"$work/dpkg.log" 2>&1; then ok "dpkg -r"
else cat "$work/dpkg.log"; bad "dpkg -r"; fi
check "removed: the spools kept" test -f "$root/var/lib/jotterd/loghost:514.spool"
check "removed: status rc" test "$(status jotter)" = "rc "
check "removed: programs gone" test ! -e "$root/usr/sbin/jotterd" -a ! -e "$root/usr/bin/pvctl"
check "removed: unit gone" test ! -e "$root$unit"
check "removed: changed configuration kept" grep -q '/var/log/all$' "$root/etc/jotterd.conf"

if dpkgr -P jotter >"$work/dpkg.log" 2>&1; then ok "dpkg -P"
else cat "$work/dpkg.log"; bad "dpkg -P"; fi
check "purged: configuration gone" test ! -e "$root/etc/jotterd.conf"
check "purged: the spools' folder gone" test ! -e "$root/var/lib/jotterd"
check "purged: package unknown" test -z "$(status jotter)"
# What is left in the overlay: dpkg's database, the state folders of
# deb-systemd-helper and the index that man-db's trigger rebuilt.
left=$(overlayfiles | comm -13 "$work/before" - |
       grep -v '^\./var/lib/systemd/deb-systemd-helper-' | tr '\n' ' ')
check "purged: no file of it left${left:+ ($left)}" test -z "$left"

# The name syslog.service as another logger's removal leaves it: a link to
# its unit, which is gone, and deb-systemd-helper's records of it. The
# package takes the name, and the other's record forgets it, so that its
# purge later cannot take it away again.
dsh=$root/var/lib/systemd/deb-systemd-helper-enabled
mkdir -p "$dsh/multi-user.target.wants"
ln -s /lib/systemd/system/gone-logger.service "$root$etc/syslog.service"
: >"$dsh/syslog.service"
printf '%s\n' "$etc/multi-user.target.wants/gone-logger.service" "$etc/syslog.service" \
  >"$dsh/gone-logger.service.dsh-also"
dpkgr -i "$deb" >"$work/dpkg.log" 2>&1
check "a removed logger's syslog.service becomes the package's" linkto "$etc/syslog.service" "$unit"
check "... and the removed logger's record keeps only its own links" \
  test "$(cat "$dsh/gone-logger.service.dsh-also")" = "$etc/multi-user.target.wants/gone-logger.service"
dpkgr -P jotter >/dev/null 2>&1
rm -f "$dsh/gone-logger.service.dsh-also"
# An operator's alias to a logger of their own stays theirs.
printf '[Service]\nExecStart=/bin/true\n' >"$root$etc/own-logger.service"
ln -s "$etc/own-logger.service" "$root$etc/syslog.service"
dpkgr -i "$deb" >"$work/dpkg.log" 2>&1
check "an operator's syslog.service that names a unit stays" \
  linkto "$etc/syslog.service" "$etc/own-logger.service"
check "... and the install says so" grep -q 'syslog.service stays a link to' "$work/dpkg.log"
dpkgr -P jotter >/dev/null 2>&1
rm -f "$root$etc/syslog.service" "$root$etc/own-logger.service"

# Another system logger of the same relations: never two at once. dpkg
# refuses the second while the first is installed (apt removes the first
# for it); once jotter is removed the other installs. Its logrotate entry
# names two of jotter's files.
other=$work/other
mkdir -p "$other/DEBIAN" "$other/etc/logrotate.d"
printf '/var/log/syslog\n/var/log/auth.log {\n\tweekly\n}\n' >"$other/etc/logrotate.d/other-logger"
echo /etc/logrotate.d/other-logger >"$other/DEBIAN/conffiles"
cat >"$other/DEBIAN/control" <<'EOF'
Package: other-logger
Version: 1.0
Architecture: all
Maintainer: nobody <nobody@example.org>
Provides: system-log-daemon
Conflicts: system-log-daemon
Replaces: system-log-daemon
Description: a stand-in system logger
 Only for this test.
EOF
dpkg-deb --build "$other" "$work/other.deb" >/dev/null 2>&1
dpkgr -i "$deb" >"$work/dpkg.log" 2>&1
check "the package installs again after a purge, enabled" \
  linkto "$etc/multi-user.target.wants/jotterd.service" "$unit"
if dpkgr -i "$work/other.deb" >"$work/dpkg.log" 2>&1; then
  bad "a second system logger is refused while jotter is installed"
else
  check "a second system logger is refused while jotter is installed" \
    grep -q 'jotter conflicts with system-log-daemon' "$work/dpkg.log"
fi
dpkgr -r jotter >/dev/null 2>&1
if dpkgr -i "$work/other.deb" >"$work/dpkg.log" 2>&1; then ok "it installs once jotter is removed"
else cat "$work/dpkg.log"; bad "it installs once jotter is removed"; fi
# Removed in its turn, the other keeps its logrotate entry until its purge:
# logrotate would find the same files twice, and jotter's install says so.
dpkgr -r other-logger >/dev/null 2>&1
dpkgr -i "$deb" >"$work/dpkg.log" 2>&1
check "over a removed logger whose logrotate entry names the same files, the install says so" \
  grep -q '^jotter: /etc/logrotate.d/other-logger of the package other-logger rotates files of /etc/logrotate.d/jotterd too: .* (apt purge other-logger)$' \
  "$work/dpkg.log"
dpkgr -P other-logger >/dev/null 2>&1
dpkgr -i "$deb" >"$work/dpkg.log" 2>&1
check "... and, once that logger is purged, no longer" sh -c "! grep -q 'logrotate.d/other-logger' '$work/dpkg.log'"

finish
