#!/bin/bash
# install_test.sh -- installs a build into a scratch DESTDIR and checks the
# tree, the manual pages, the systemd unit (verified and rated by
# systemd-analyze), the host's configuration with its logrotate entry, and
# the example configuration.
#
# Usage: install_test.sh [BUILD_DIR]
# With BUILD_DIR (already built) that tree is installed; without it the
# sources beside this script are configured and built in a scratch folder.
set -u

here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
work=$(mktemp -d "${TMPDIR:-/tmp}/jotter-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

. "$src/tests/checks.sh"

finish() {
  summary "install test"
  exit $?
}

# ---- the build ------------------------------------------------------------

if [ $# -ge 1 ] && [ -n "$1" ]; then
  build=$1
else
  build=$work/build
  if ! cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DJOTTER_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >"$work/configure.log" 2>&1 ||
     ! cmake --build "$build" -j2 --target jotterd pvctl >"$work/build.log" 2>&1; then
    cat "$work/configure.log" "$work/build.log" 2>/dev/null
    bad "configure and build"
    finish
  fi
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  bad "build directory $build has no CMakeCache.txt"
  finish
fi
project=$(sed -n 's/^CMAKE_PROJECT_NAME:[A-Z]*=//p' "$build/CMakeCache.txt")
check "project name known ($project)" test -n "$project"
# The prefix the tree was configured with: the unit names programs under it.
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
check "install prefix known ($prefix)" test -n "$prefix"

# ---- the install ----------------------------------------------------------

dest=$work/dest
if ! DESTDIR=$dest cmake --install "$build" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  bad "cmake --install"
  finish
fi
ok "cmake --install"

jotterd=$dest$prefix/sbin/jotterd
pvctl=$dest$prefix/bin/pvctl
man=$dest$prefix/share/man
doc=$dest$prefix/share/doc/$project

check "$prefix/sbin/jotterd is an executable" test -f "$jotterd" -a -x "$jotterd"
check "$prefix/bin/pvctl is an executable" test -f "$pvctl" -a -x "$pvctl"
for page in man8/jotterd.8 man5/jotterd.conf.5 man1/pvctl.1; do
  check "$prefix/share/man/$page" test -f "$man/$page"
done
check "$prefix/share/doc/$project/jotterd.conf.example" test -f "$doc/jotterd.conf.example"

# The installed programs are the real ones: both answer a usage error
# without touching any socket.
if [ -x "$jotterd" ]; then
  "$jotterd" -x >"$work/out" 2>"$work/err"
  status=$?
  check "jotterd -x ends with status 1" test "$status" -eq 1
  check "jotterd -x prints its usage on standard error" \
    grep -q '^usage: jotterd \[-d\]' "$work/err"
fi
if [ -x "$pvctl" ]; then
  "$pvctl" >"$work/out" 2>"$work/err"
  status=$?
  check "pvctl alone ends with status 255" test "$status" -eq 255
  check "pvctl alone prints its usage on standard output" \
    grep -q "^Usage: $pvctl <SocketStream> \[Command\]" "$work/out"
fi

# ---- the manual pages -----------------------------------------------------

for page in man8/jotterd.8 man5/jotterd.conf.5 man1/pvctl.1; do
  [ -f "$man/$page" ] || continue
  if ! command -v groff >/dev/null 2>&1; then
    skip "groff not installed: $page not rendered"
    continue
  fi
  if groff -ww -man -z "$man/$page" >"$work/warn" 2>&1 && [ ! -s "$work/warn" ]; then
    ok "groff -ww renders $page without warnings"
  else
    cat "$work/warn"
    bad "groff -ww renders $page without warnings"
  fi
  if command -v man >/dev/null 2>&1; then
    if man --warnings -l "$man/$page" 2>"$work/warn" >/dev/null && [ ! -s "$work/warn" ]; then
      ok "man --warnings renders $page without warnings"
    else
      cat "$work/warn"
      bad "man --warnings renders $page without warnings"
    fi
  fi
done

# ---- the systemd unit -----------------------------------------------------

# Where systemd looks: pkg-config's systemd when it knows, else under the
# prefix.
unitdir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null)
unitdir=${unitdir:-$prefix/lib/systemd/system}
unit=$dest$unitdir/jotterd.service
check "unit installed in $unitdir" test -f "$unit"
if [ -f "$unit" ]; then
  conf=$(sed -n 's/^ExecStart=.* -f \([^ ]*\) .*/\1/p' "$unit")
  check "unit starts $prefix/sbin/jotterd on the journal's forwarding socket, UDP input dropped, no size rotation, spools in its state directory" \
    grep -qx "ExecStart=$prefix/sbin/jotterd -l -p /run/systemd/journal/syslog -f $conf -i /run/jotterd/jotterd.pid -s 2147483647 -S /var/lib/jotterd" "$unit"
  check "the unit's configuration ($conf) is installed as the host's configuration" \
    cmp -s "$dest$conf" "$src/docs/jotterd.conf"
  logrotate=$(dirname "$conf")/logrotate.d/jotterd
  check "the logrotate entry is installed as $logrotate" \
    cmp -s "$dest$logrotate" "$src/docs/jotterd.logrotate"
  # shellcheck disable=SC2016  # $MAINPID is the unit's, not the shell's
  for line in Requires=syslog.socket After=syslog.socket Alias=syslog.service Type=notify \
              'ExecReload=/bin/kill -HUP $MAINPID' Environment=JOTTERD_CONSOLE=/dev/console \
              UMask=0027 RuntimeDirectory=jotterd StateDirectory=jotterd StateDirectoryMode=0700; do
    check "unit: $line" grep -qxF "$line" "$unit"
  done
  # An operator's configuration and logrotate entry survive another install.
  echo '# mine' >>"$dest$conf"
  echo '# mine' >>"$dest$logrotate"
  DESTDIR=$dest cmake --install "$build" >"$work/install.log" 2>&1
  for f in "$conf" "$logrotate"; do
    check "a second install keeps $f" grep -qx '# mine' "$dest$f"
    check "a second install says it kept it" grep -q "Kept: $dest$f" "$work/install.log"
  done

  if command -v systemd-analyze >/dev/null 2>&1; then
    # systemd-analyze looks at a root of its own: the install, the units
    # that this one names (syslog.socket, the targets) and /bin/kill.
    vroot=$work/vroot
    cp -a "$dest" "$vroot"
    # Both folders, whichever of them this systemd searches.
    for d in /lib/systemd/system /usr/lib/systemd/system; do
      mkdir -p "$vroot$d"
      cp -an /lib/systemd/system/. "$vroot$d/" 2>/dev/null
    done
    mkdir -p "$vroot/bin"
    cp /bin/kill "$vroot/bin/kill"
    if [ "$unitdir" != /lib/systemd/system ]; then
      mkdir -p "$vroot$unitdir"
      cp "$unit" "$vroot$unitdir/"
    fi
    # The Documentation= pages are looked up among the installed pages.
    if MANPATH=$man systemd-analyze verify --root="$vroot" jotterd.service >"$work/verify" 2>&1 &&
       [ ! -s "$work/verify" ]; then
      ok "systemd-analyze verify accepts the unit"
    else
      cat "$work/verify"
      bad "systemd-analyze verify accepts the unit"
    fi
    systemd-analyze security --offline=true --root="$vroot" jotterd.service >"$work/security" 2>&1
    exposure=$(sed -n 's/.*Overall exposure level for jotterd.service: \([0-9.]*\).*/\1/p' "$work/security")
    echo "systemd-analyze security: overall exposure ${exposure:-unknown}"
    if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }'; then
      ok "systemd-analyze security rates the unit $exposure (2.5 or less)"
    else
      cat "$work/security"
      bad "systemd-analyze security rates the unit 2.5 or less (${exposure:-no rating})"
    fi
  else
    skip "systemd-analyze not installed: unit not verified nor rated"
  fi
fi

# ---- the host's configuration and the example ----------------------------

# Each is loaded by the installed daemon, with its /var/log files moved into
# a scratch folder and the console a plain file. The daemon binds the UDP
# syslog port, so it runs only inside private network, UTS and mount
# namespaces.
nsflags=
if unshare --net --uts --mount --fork true 2>/dev/null; then
  nsflags="--net --uts --mount --fork"
elif unshare --user --map-root-user --net --uts --mount --fork true 2>/dev/null; then
  nsflags="--user --map-root-user --net --uts --mount --fork"
fi
# loads NAME FILE: the daemon loads FILE, is ended once it has, and FILE
# passes the checks that every shipped configuration must; its files are
# then in $run/log. Status 1 when it could not be run.
loads() {
  local name=$1 file=$2
  run=$work/$name
  if [ ! -x "$jotterd" ] || [ ! -f "$file" ]; then
    bad "$name not loaded: daemon or $file missing"
    return 1
  fi
  mkdir -p "$run/log"
  sed "s#/var/log/#$run/log/#g" "$file" >"$run/jotterd.conf"
  : >"$run/console"
  # shellcheck disable=SC2086,SC2016  # word-split flags; the inner script's own $1 $2
  JOTTERD_CONSOLE=$run/console unshare $nsflags sh -c '
    "$1" -d -f "$2/jotterd.conf" -p "$2/log.sock" -i "$2/jotterd.pid" >"$2/trace" 2>&1 &
    pid=$!
    i=0
    while [ $i -lt 200 ] && ! grep -q "^jotterd: restarted" "$2/trace"; do
      sleep 0.05
      i=$((i + 1))
    done
    kill -TERM $pid
    wait $pid' sh "$jotterd" "$run"
  local lines listing files
  lines=$(grep -cv -e '^[[:space:]]*#' -e '^[[:space:]]*$' "$file")
  listing=$(grep -cE '^((X|0x[0-9a-f]{2}) ){25}[A-Z]+: ' "$run/trace")
  check "$name loads to the end" grep -q '^jotterd: restarted' "$run/trace"
  check "$name: one listed destination per line ($lines)" test "$listing" -eq "$lines"
  if grep -E 'unknown (priority|facility) name|Error resolving hostname|^jotterd: /' \
       "$run/trace" "$run/console"; then
    bad "$name loads without a fault"
  else
    ok "$name loads without a fault"
  fi
  check "$name: no UNUSED destination" \
    test "$(grep -cE '^((X|0x[0-9a-f]{2}) ){25}UNUSED: ' "$run/trace")" -eq 0
  files=$(grep -cE "^((X|0x[0-9a-f]{2}) ){25}FILE: $run/log/" "$run/trace")
  check "$name: every /var/log line is a FILE" \
    test "$files" -eq "$(grep -c '^[^#].*	/var/log/' "$file")"
  check "$name: the console line takes emerg of every real facility" \
    grep -qE '^(0x80 ){24}X (FILE|TTY): /CON$' "$run/trace"
}
if [ -z "$nsflags" ]; then
  skip "cannot make private namespaces: configurations not loaded"
else
  if loads "host configuration" "$dest$conf"; then
    # Every file of the configuration is one that logrotate keeps, and
    # the other way round.
    inconf=$(sed -n 's#^[^#].*	\(/var/log/[^ ]*\)$#\1#p' "$dest$conf" | sort | tr '\n' ' ')
    inrotate=$(grep '^/var/log/' "$dest$logrotate" | sort | tr '\n' ' ')
    check "host configuration: logrotate keeps each of its files ($inconf)" \
      test "$inconf" = "$inrotate"
    manlines=$(sed -n '/^The installed$/,/^\.EE$/p' "$src/docs/jotterd.conf.5" |
               sed -n '/^\.EX$/,/^\.EE$/p' | sed '1d;$d')
    check "jotterd.conf(5) shows the lines of the host configuration as they are" \
      test "$manlines" = "$(grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*$' "$src/docs/jotterd.conf")"
    check "host configuration: the restart notice reaches /var/log/syslog" \
      grep -q ' jotterd: restart$' "$run/log/syslog"
    check "host configuration: the shutdown report reaches /var/log/syslog" \
      grep -q ' jotterd: exiting on signal 15$' "$run/log/syslog"
  fi
  if loads example "$doc/jotterd.conf.example"; then
    check "example: the marks line takes mark.info alone" \
      grep -qE "^(X ){24}0xfe FILE: $run/log/marks$" "$run/trace"
    check "example: the restart notice reaches /var/log/messages" \
      grep -q ' jotterd: restart$' "$run/log/messages"
    check "example: the shutdown report reaches /var/log/errors.log" \
      grep -q ' jotterd: exiting on signal 15$' "$run/log/errors.log"
  fi
fi

finish
