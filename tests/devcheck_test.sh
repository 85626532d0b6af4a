#!/bin/bash
# devcheck_test.sh -- the check of `make test` that a test run leaves the
# host's /dev as it found it, run on a tree of its own (never /dev): an
# unchanged tree passes; a new entry, a device renamed and a file in its
# place, and a null that is no longer the device 1,3 each fail with a
# message naming them; what comes and goes in pts is left out.
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/checks.sh
. "$here/checks.sh"
check=$here/devcheck.sh

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
root=$work/dev
mkdir -p "$root/pts" "$root/net"
if ! mknod "$root/null" c 1 3 2>/dev/null || ! mknod "$root/full" c 1 7 2>/dev/null; then
  skip "devcheck: no device nodes can be made here (mknod needs root)"
  exit 0
fi
ln -s /proc/self/fd "$root/fd"
mkfifo "$root/initctl"
: >"$root/tun"
: >"$root/pts/0"

# compare WANT MESSAGE...: the comparison's status is WANT (0 or 1) and its
# report holds every MESSAGE.
compare() {
  local want=$1 status
  shift
  sh "$check" compare "$work/record" "$root" >"$work/out" 2>&1
  status=$?
  [ "$status" -eq "$want" ] || { cat "$work/out"; return 1; }
  for text in "$@"; do
    grep -qF -- "$text" "$work/out" || { cat "$work/out"; return 1; }
  done
}

check "record of a tree whose null is the device" sh "$check" record "$work/record" "$root"
check "unchanged tree passes" compare 0
: >"$root/pts/1"
check "a new terminal in pts is left out" compare 0
: >"$root/null.new"
check "a new entry fails and is named" compare 1 "+ $root/null.new|regular"
rm "$root/null.new"
mv "$root/full" "$root/full.0" && : >"$root/full"
check "a device moved away, a file in its place" compare 1 \
  "- $root/full|character special file|1,7" "+ $root/full|regular" "+ $root/full.0|character"
rm "$root/full" && mv "$root/full.0" "$root/full"
check "the device back as it was passes" compare 0
rm "$root/null" && mknod "$root/null" c 1 5
check "a null that is another device fails" compare 1 "$root/null is no longer the character device 1,3"
rm "$root/null"
check "no record is taken of a tree without its null" \
  bash -c '! sh "$1" record "$2/again" "$3" 2>/dev/null && [ ! -e "$2/again" ]' _ "$check" "$work" "$root"

summary devcheck
