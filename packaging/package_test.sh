#!/bin/bash
# package_test.sh -- builds the Debian package with `make package`, checks
# its control data and contents, lets lintian judge it, then installs it
# into a throwaway root with dpkg, changes the configuration, reinstalls,
# removes and purges it there, and lets another system logger take its
# place.
#
# Usage: package_test.sh
set -u

here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
work=$(mktemp -d "${TMPDIR:-/tmp}/jotter-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok: $*"; }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
finish() {
  echo "package test: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit $?
}

for tool in cpack dpkg dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skip: $tool not installed (make deps installs dpkg-dev): no package test"
    exit 0
  fi
done

# ---- make package ---------------------------------------------------------

if ! make -C "$src" package PKG_BUILD="$work/pkg" JOBS="${JOBS:-4}" >"$work/make.log" 2>&1; then
  cat "$work/make.log"
  bad "make package"
  finish
fi
debs=("$work"/pkg/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  bad "make package makes one .deb (got: ${debs[*]})"
  finish
fi
deb=${debs[0]}
ok "make package made $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
check "Package: jotter" test "$(field Package)" = jotter
check "Provides: system-log-daemon" test "$(field Provides)" = system-log-daemon
check "Conflicts: system-log-daemon" test "$(field Conflicts)" = system-log-daemon
check "Replaces: system-log-daemon" test "$(field Replaces)" = system-log-daemon
check "no linux-kernel-log-daemon: jotterd reads no kernel log" \
  sh -c "! dpkg-deb -I '$deb' | grep -q linux-kernel-log-daemon"
check "Depends from the shared libraries names libc6 ($(field Depends))" \
  sh -c "field=\$(dpkg-deb -f '$deb' Depends); echo \"\$field\" | grep -q '^libc6 (>= [0-9.]*)'"
check "/etc/jotterd.conf is a conffile" \
  test "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)" = /etc/jotterd.conf

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#' >"$work/contents"
unitdir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null)
unitdir=${unitdir:-/usr/lib/systemd/system}
for f in /usr/sbin/jotterd /usr/bin/pvctl /usr/share/man/man8/jotterd.8.gz \
         /usr/share/man/man5/jotterd.conf.5.gz /usr/share/man/man1/pvctl.1.gz \
         /etc/jotterd.conf "$unitdir/jotterd.service" /usr/share/doc/jotter/copyright \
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

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# The root holds no libc6: its dependency is forced, nothing else is.
dpkgr() { dpkg --root="$root" --log=/dev/null --force-not-root --force-depends "$@"; }
status() { dpkg-query --root="$root" -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null; }

if dpkgr -i "$deb" >"$work/dpkg.log" 2>&1; then ok "dpkg -i into a throwaway root"
else cat "$work/dpkg.log"; bad "dpkg -i into a throwaway root"; finish; fi
check "installed: status ii" test "$(status jotter)" = "ii "
check "installed jotterd answers -x with its usage" \
  sh -c "'$root/usr/sbin/jotterd' -x 2>&1 | grep -q '^usage: jotterd'"
check "installed /etc/jotterd.conf is the example" \
  cmp -s "$root/etc/jotterd.conf" "$src/docs/jotterd.conf.example"
check "installed unit starts /usr/sbin/jotterd" \
  grep -q '^ExecStart=/usr/sbin/jotterd ' "$root$unitdir/jotterd.service"

printf '*.*\t/var/log/all\n' >>"$root/etc/jotterd.conf"
if dpkgr -i "$deb" >"$work/dpkg.log" 2>&1; then ok "dpkg -i again over the installed package"
else cat "$work/dpkg.log"; bad "dpkg -i again over the installed package"; fi
check "reinstall keeps the operator's configuration" grep -q '/var/log/all$' "$root/etc/jotterd.conf"

if dpkgr -r jotter >"$work/dpkg.log" 2>&1; then ok "dpkg -r"
else cat "$work/dpkg.log"; bad "dpkg -r"; fi
check "removed: status rc" test "$(status jotter)" = "rc "
check "removed: programs gone" test ! -e "$root/usr/sbin/jotterd" -a ! -e "$root/usr/bin/pvctl"
check "removed: unit gone" test ! -e "$root$unitdir/jotterd.service"
check "removed: changed configuration kept" grep -q '/var/log/all$' "$root/etc/jotterd.conf"

if dpkgr -P jotter >"$work/dpkg.log" 2>&1; then ok "dpkg -P"
else cat "$work/dpkg.log"; bad "dpkg -P"; fi
check "purged: configuration gone" test ! -e "$root/etc/jotterd.conf"
check "purged: package unknown" test -z "$(status jotter)"
left=$(find "$root" -path "$root/var/lib/dpkg" -prune -o -type f -print)
check "purged: no file left outside dpkg's database${left:+ ($left)}" test -z "$left"

# Another system logger of the same relations: never two at once. dpkg
# refuses the second while the first is installed (apt removes the first
# for it); once jotter is removed the other installs.
other=$work/other
mkdir -p "$other/DEBIAN"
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
if dpkgr -i "$work/other.deb" >"$work/dpkg.log" 2>&1; then
  bad "a second system logger is refused while jotter is installed"
else
  check "a second system logger is refused while jotter is installed" \
    grep -q 'jotter conflicts with system-log-daemon' "$work/dpkg.log"
fi
dpkgr -r jotter >/dev/null 2>&1
if dpkgr -i "$work/other.deb" >"$work/dpkg.log" 2>&1; then ok "it installs once jotter is removed"
else cat "$work/dpkg.log"; bad "it installs once jotter is removed"; fi

finish
