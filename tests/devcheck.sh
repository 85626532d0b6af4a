#!/bin/sh
# devcheck.sh -- what a test run must leave as it found it: the host's /dev.
#
#   devcheck.sh record FILE [ROOT]    notes every entry of ROOT (/dev) that
#                                     is no directory, with its type, device
#                                     numbers and link target
#   devcheck.sh compare FILE [ROOT]   fails, naming each entry that is new,
#                                     changed or gone since the record
#
# The entries of ROOT/pts, ROOT/shm and ROOT/mqueue come and go with the
# programs that use them and are left out. Whatever the record says,
# ROOT/null must be the character device 1,3 at every step.
set -u

usage() {
  echo "usage: devcheck.sh record|compare FILE [ROOT]" >&2
  exit 2
}
[ $# -ge 2 ] || usage
what=$1
file=$2
root=${3:-/dev}

# One line per entry: name, type, device numbers (hex), link target.
list() {
  find "$root" \( -path "$root/pts" -o -path "$root/shm" -o -path "$root/mqueue" \) -prune \
    -o ! -type d -exec stat -c '%n|%F|%t,%T|%N' {} + 2>/dev/null | LC_ALL=C sort
}

nullok() {
  [ "$(stat -c '%F %t,%T' "$root/null" 2>/dev/null)" = "character special file 1,3" ] && return 0
  echo "devcheck: $root/null is no longer the character device 1,3:" \
    "$(stat -c '%F %t,%T' "$root/null" 2>&1)" >&2
  return 1
}

case $what in
record)
  nullok || exit 1
  list >"$file"
  ;;
compare)
  [ -r "$file" ] || { echo "devcheck: no record $file" >&2; exit 2; }
  status=0
  nullok || status=1
  now=$(mktemp) || exit 2
  list >"$now"
  if ! cmp -s "$file" "$now"; then
    echo "devcheck: the test run changed $root (- as recorded, + as now):" >&2
    diff "$file" "$now" | sed -n 's/^< /  - /p; s/^> /  + /p' >&2
    status=1
  fi
  rm -f "$now"
  exit $status
  ;;
*) usage ;;
esac
