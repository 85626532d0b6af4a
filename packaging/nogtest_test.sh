#!/bin/bash
# nogtest_test.sh -- building for use needs no test packages: in a clean
# copy of the sources, with every file of GoogleTest's Debian packages
# hidden (a private mount namespace), `make run` starts the daemon and it
# logs a message, `make install` installs for /usr, `make package` makes
# the .deb, and asking for the tests fails loudly.
#
# Usage: nogtest_test.sh
set -u

here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")

if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --mount --net --uts --fork true 2>/dev/null; then
    echo "skip: needs root and private mount, network and UTS namespaces: no build without GoogleTest"
    exit 0
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/jotter-nogtest.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # The network namespace keeps `make run`'s daemon off this host's
  # syslog port.
  unshare --mount --net --uts --fork --propagation private bash "$0" --inside "$work"
  exit $?
fi
work=$2

. "$src/tests/checks.sh"
finish() {
  summary "build without GoogleTest"
  exit $?
}

# ---- hide GoogleTest --------------------------------------------------------

hidden=()
for path in $(dpkg -L libgtest-dev libgmock-dev googletest 2>/dev/null | sort -u); do
  for h in "${hidden[@]}"; do
    case $path/ in "$h"/*) continue 2 ;; esac
  done
  name=$(basename "$path")
  if [ -d "$path" ] && [[ $name =~ ^(gtest|gmock|googletest|googlemock|GTest|GMock)$ ]]; then
    mount -t tmpfs -o ro tmpfs "$path" && hidden+=("$path")
  elif [ -f "$path" ] && [[ $name =~ (gtest|gmock) ]]; then
    mount --bind /dev/null "$path"
  fi
done
# shellcheck disable=SC2016  # the inner shell's own $f
check "GoogleTest is hidden (${#hidden[@]} folders)" \
  sh -c '! [ -e /usr/include/gtest/gtest.h ] && ! ls /usr/lib/*/cmake/GTest/*.cmake >/dev/null 2>&1 &&
         for f in /usr/lib/libgtest* /usr/lib/*/libgtest*; do [ ! -s "$f" ] || exit 1; done'

# ---- a clean copy of the sources ------------------------------------------

clone=$work/src
mkdir -p "$clone"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
     xargs -0 cp --parents -t "$clone" 2>/dev/null)
else
  tar -C "$src" --exclude='./build*' --exclude=./run -cf - . | tar -C "$clone" -xf -
fi
check "clean copy made" test -f "$clone/Makefile" -a ! -e "$clone/build"
export JOBS=${JOBS:-4}

# ---- make run ------------------------------------------------------------

: >"$work/console"
(cd "$clone" && JOTTERD_CONSOLE=$work/console exec timeout 120 make run) >"$work/run.log" 2>&1 &
make=$!
i=0
while [ $i -lt 1200 ] && [ ! -s "$clone/run/jotterd.pid" ] && kill -0 $make 2>/dev/null; do
  sleep 0.1
  i=$((i + 1))
done
if [ -s "$clone/run/jotterd.pid" ]; then
  ok "make run started the daemon"
  python3 -c 'import socket, sys
socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b"<14>hello from make run", sys.argv[1])' \
    "$clone/run/log.sock"
  i=0
  while [ $i -lt 100 ] && ! grep -q 'hello from make run' "$clone/run/messages.log" 2>/dev/null; do
    sleep 0.1
    i=$((i + 1))
  done
  check "make run's daemon logged a message" grep -q 'hello from make run' "$clone/run/messages.log"
  kill -TERM "$(cat "$clone/run/jotterd.pid")"
else
  cat "$work/run.log"
  bad "make run started the daemon"
fi
wait $make
check "make run ended when the daemon was stopped" test $? -eq 0

# ---- make install --------------------------------------------------------

dest=$work/dest
if (cd "$clone" && make install DESTDIR="$dest" PREFIX=/usr) >"$work/install.log" 2>&1; then
  ok "make install DESTDIR=... PREFIX=/usr"
else
  tail -30 "$work/install.log"
  bad "make install DESTDIR=... PREFIX=/usr"
fi
check "the build found no GoogleTest and left the tests out" \
  grep -q 'GoogleTest not found: the tests are not built' "$work/install.log"
check "installed /usr/sbin/jotterd" test -x "$dest/usr/sbin/jotterd"
check "installed /usr/bin/pvctl" test -x "$dest/usr/bin/pvctl"
check "installed /etc/jotterd.conf" test -f "$dest/etc/jotterd.conf"
unit=$(find "$dest" -name jotterd.service -path '*/systemd/system/*' | head -n 1)
check "installed the unit where systemd looks (${unit#"$dest"})" test -n "$unit"
check "the unit starts /usr/sbin/jotterd" grep -q '^ExecStart=/usr/sbin/jotterd ' "${unit:-/dev/null}"

# ---- make package --------------------------------------------------------

if command -v dpkg-shlibdeps >/dev/null 2>&1; then
  if (cd "$clone" && make package) >"$work/package.log" 2>&1 && ls "$clone"/build-pkg/*.deb >/dev/null 2>&1; then
    ok "make package"
  else
    tail -30 "$work/package.log"
    bad "make package"
  fi
else
  echo "skip: dpkg-shlibdeps not installed: make package not tried"
fi

# ---- the tests, asked for, fail loudly -------------------------------------

if (cd "$clone" && make build TESTS=ON BUILD="$work/tests") >"$work/tests.log" 2>&1; then
  bad "a build with the tests fails without GoogleTest"
else
  check "a build with the tests fails without GoogleTest, and says so" grep -q 'GTest' "$work/tests.log"
fi

finish
