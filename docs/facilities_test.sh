#!/bin/bash
# facilities_test.sh -- a Linux client's facilities that have no name in the
# daemon reach the destinations that jotterd.conf(5) says select them: real
# logger(1) messages of cron (9), authpriv (10) and ftp (11), routed by the
# example configuration and by the numbers 72, 80 and 88.
#
# Usage: facilities_test.sh JOTTERD
set -u

here=$(cd "$(dirname "$0")" && pwd)
jotterd=${1:?usage: facilities_test.sh JOTTERD}
if ! command -v logger >/dev/null 2>&1; then
  echo "skip: logger not installed: no facility test"
  exit 0
fi
nsflags=
if unshare --net --uts --mount --fork true 2>/dev/null; then
  nsflags="--net --uts --mount --fork"
elif unshare --user --map-root-user --net --uts --mount --fork true 2>/dev/null; then
  nsflags="--user --map-root-user --net --uts --mount --fork"
else
  echo "skip: cannot make private namespaces: no facility test"
  exit 0
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/jotter-facilities.XXXXXX")
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $what"
  else failed=$((failed + 1)); echo "FAIL: $what"; fi
}

log=$work/log
mkdir -p "$log"
{
  sed "s#/var/log/#$log/#g" "$here/jotterd.conf.example"
  printf '72.info\t%s/cron9.log\n88.info\t%s/ftp.log\ncron.info\t%s/cron15.log\n' "$log" "$log" "$log"
} >"$work/jotterd.conf"
: >"$work/console"

# shellcheck disable=SC2086,SC2016  # word-split flags; the inner script's own $1 $2
JOTTERD_CONSOLE=$work/console unshare $nsflags sh -c '
  "$1" -f "$2/jotterd.conf" -p "$2/log.sock" -i "$2/jotterd.pid" >"$2/stdout" 2>&1 &
  pid=$!
  i=0
  while [ $i -lt 200 ] && ! grep -q "jotterd: restart" "$2/log/messages" 2>/dev/null; do
    sleep 0.05; i=$((i + 1))
  done
  logger -u "$2/log.sock" -p cron.notice "job ran"
  logger -u "$2/log.sock" -p authpriv.notice "session opened"
  logger -u "$2/log.sock" -p auth.notice "key accepted"
  logger -u "$2/log.sock" -p ftp.info "file fetched"
  logger -u "$2/log.sock" -p daemon.notice "last one"
  i=0
  while [ $i -lt 200 ] && ! grep -q "last one" "$2/log/messages" 2>/dev/null; do
    sleep 0.05; i=$((i + 1))
  done
  kill -TERM $pid
  wait $pid' sh "$jotterd" "$work"

has() { grep -q -- "$2" "$log/$1" 2>/dev/null; }
hasnot() { ! has "$@"; }
check "the daemon ran and logged to the end" has messages "last one"
check "Linux cron (9) is selected by 72" has cron9.log "job ran"
check "... and not by the name cron (15)" hasnot cron15.log "job ran"
check "the example's daemon.log takes Linux cron" has daemon.log "job ran"
check "Linux authpriv (10) reaches the example's auth.log" has auth.log "session opened"
check "... and stays out of its messages" hasnot messages "session opened"
check "auth (4) reaches auth.log by name" has auth.log "key accepted"
check "Linux ftp (11) is selected by 88" has ftp.log "file fetched"
check "... and, not excluded, reaches messages" has messages "file fetched"
echo "facility test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
