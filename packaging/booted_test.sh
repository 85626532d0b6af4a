#!/bin/bash
# booted_test.sh -- boots a minimal Debian 12 with systemd in a container
# (systemd-nspawn), installs there the package that `make package` builds,
# and uses it as an operator would: the unit enabled as syslog.service, the
# journal's messages in the files of a Debian host, reload notices, nothing
# lost across restarts nor across logrotate's rotation (which comes with the
# package), the sandbox's exposure and a system-call
# filter that kills, a user's terminal and the console written while /dev
# is read-only, the daemon's own reports in the journal, datagrams of
# another host dropped until the operator allows them while forwarding
# works (through an IPv6 name server), a changed configuration kept by a
# reinstall, removal and purge without a failed unit, the set-up on
# /dev/log that the manual describes, and, on a second boot, the install in
# place of rsyslog, Debian's default logger, and rsyslog's purge after it,
# with what logrotate then finds.
#
# The root that debootstrap makes is kept in the build tree and only ever
# booted as the lower layer of an overlay, so each run starts from the same
# fresh system. Everything runs in private mount and network namespaces:
# the test's own network namespace stands for another host, joined to the
# container by a veth pair (10.9.0.1 and fd09::1 here, 10.9.0.2 and fd09::2
# in the container); this machine's network, /dev and host name are never
# touched.
#
# Usage: booted_test.sh BUILD_DIR
set -u

here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
suite=bookworm

# The Debian mirror that apt's sources name for the suite (one-line or
# deb822 form), security and update archives aside.
mirror() {
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -n 's/\[[^]]*\]//; s/^deb[ \t]\+\([^ \t]\+\)[ \t]\+'"$suite"'\([ \t].*\)\?$/\1/p'
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk -v suite="$suite" 'BEGIN { RS = "" }
        $0 ~ ("(^|\n)Suites:([^\n]*[ \t])?" suite "([ \t\n]|$)") && $0 ~ /(^|\n)Types:[^\n]*deb([ \t\n]|$)/ {
          if (match($0, /(^|\n)URIs:[ \t]*[^ \t\n]+/)) {
            uri = substr($0, RSTART, RLENGTH); sub(/^\n?URIs:[ \t]*/, "", uri); print uri
          }
        }'
  } | grep -v security | head -n 1
}

if [ "${1:-}" != --inside ]; then
  build=$(cd "${1:?usage: booted_test.sh BUILD_DIR}" && pwd)
  if [ "$(id -u)" != 0 ]; then
    echo "skip: needs root to make and boot a Debian root: no booted host test"
    exit 0
  fi
  for tool in debootstrap systemd-nspawn nsenter unshare chroot ip socat python3 cpack dpkg-deb; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "skip: $tool not installed (make deps installs debootstrap, systemd-container, ...): no booted host test"
      exit 0
    fi
  done
  if ! unshare --mount --net --pid --fork --mount-proc true 2>/dev/null; then
    echo "skip: no private mount, network and PID namespaces: no booted host test"
    exit 0
  fi
  keep=$build/booted
  root=$keep/root
  mkdir -p "$keep"
  if [ ! -d "$root" ]; then
    url=$(mirror)
    if [ -z "$url" ]; then
      echo "skip: apt's sources name no Debian $suite archive: no booted host test"
      exit 0
    fi
    # Made aside and moved into place whole, so that an interrupted run
    # leaves nothing that a later one takes for a root.
    rm -rf "$keep/root.new"
    echo "debootstrap $suite from $url (once per build tree)"
    if ! debootstrap --variant=minbase \
         --include=systemd,systemd-sysv,dbus,util-linux,procps,iproute2,bsdutils \
         "$suite" "$keep/root.new" "$url" >"$keep/debootstrap.log" 2>&1; then
      tail -n 5 "$keep/debootstrap.log"
      rm -rf "$keep/root.new"
      echo "skip: debootstrap cannot make a root from $url: no booted host test"
      exit 0
    fi
    # The container has no network of its own: the package's dependencies
    # that a minimal root lacks wait in apt's cache, as if downloaded.
    if ! chroot "$keep/root.new" apt-get install -qq --download-only -y netbase \
         >>"$keep/debootstrap.log" 2>&1; then
      tail -n 5 "$keep/debootstrap.log"
      rm -rf "$keep/root.new"
      echo "skip: the archive at $url gives no netbase: no booted host test"
      exit 0
    fi
    echo booted >"$keep/root.new/etc/hostname"
    printf '127.0.0.1\tlocalhost\n127.0.1.1\tbooted\n' >"$keep/root.new/etc/hosts"
    mv "$keep/root.new" "$root"
  fi
  # Debian's default system logger, for the install over it: its packages
  # wait in the kept root's cache too (fetched once, also into a root that
  # an earlier run made without them).
  if ! ls "$root"/var/cache/apt/archives/rsyslog_*.deb >/dev/null 2>&1 &&
     ! chroot "$root" apt-get install -qq --download-only --no-install-recommends -y rsyslog \
       >>"$keep/debootstrap.log" 2>&1; then
    tail -n 5 "$keep/debootstrap.log"
    echo "skip: the archive gives no rsyslog: no booted host test"
    exit 0
  fi
  # logrotate, which the package recommends, waits there as well.
  if ! ls "$root"/var/cache/apt/archives/logrotate_*.deb >/dev/null 2>&1 &&
     ! chroot "$root" apt-get install -qq --download-only -y logrotate \
       >>"$keep/debootstrap.log" 2>&1; then
    tail -n 5 "$keep/debootstrap.log"
    echo "skip: the archive gives no logrotate: no booted host test"
    exit 0
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/jotter-booted.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # A PID namespace of its own too: whatever ends the test, nothing that it
  # started outlives it.
  unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private \
    bash "$0" --inside "$root" "$work"
  exit $?
fi

# ---- inside the private namespaces ----------------------------------------

root=$2
work=$3
. "$src/tests/checks.sh"

nspawn=
pid1=
sinkpid=
dnspid=
tlspid=
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn" 2>/dev/null  # the container powers off
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$nspawn" 2>/dev/null; then  # still up: its processes go at once
      [ -n "$pid1" ] && kill -KILL "$pid1" 2>/dev/null
      kill -KILL "$nspawn" 2>/dev/null
    fi
    wait "$nspawn" 2>/dev/null
  fi
  for p in $sinkpid $dnspid $tlspid; do
    { kill -KILL "$p" && wait "$p"; } 2>/dev/null
  done
  umount -l "$work/merged" 2>/dev/null
  umount -l "$work/layer" 2>/dev/null
  nspawn='' pid1='' sinkpid='' dnspid='' tlspid=''
}
finish() {
  if [ "$failed" -gt 0 ] && [ -n "$pid1" ]; then
    echo "---- journalctl -u jotterd (last lines)"
    nsenter -t "$pid1" -a journalctl -q -u jotterd -n 30 --no-pager 2>&1
  fi
  cleanup
  summary "booted host test"
  exit $?
}
trap cleanup EXIT

box() { nsenter -t "$pid1" -a "$@"; }
# shellcheck disable=SC2317  # called through check
holds() {  # holds FILE TEXT: FILE (a path in the container) holds TEXT
  grep -qF -- "$2" "$merged$1" 2>/dev/null
}
# shellcheck disable=SC2317
lacks() { ! holds "$@"; }
waitfor() {  # waitfor COMMAND...: until it succeeds, at most 20 s
  local i=0
  while [ $i -lt 200 ]; do
    "$@" && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}
# shellcheck disable=SC2317
injournal() { box journalctl -q -u jotterd -o cat --no-pager | grep -qF -- "$1"; }
# shellcheck disable=SC2317
onconsole() { tr -d '\r' <"$work/console" | grep -qF -- "$1"; }
mainpid() { box systemctl show -p MainPID --value jotterd; }
# Until the unit runs again after a start, restart or reload.
# shellcheck disable=SC2317  # called through waitfor
settled() { box systemctl is-active -q jotterd && [ "$(mainpid)" != 0 ]; }
apply() {  # apply: the changed units and configuration take effect
  box systemctl daemon-reload && box systemctl restart jotterd && waitfor settled
}

# ---- the package ------------------------------------------------------------

makedeb "$src" "$work" || finish
debpath=$deb
deb=$(basename "$debpath")

# ---- boot -------------------------------------------------------------------

# boot: a fresh overlay of the kept root, booted with the package in /root.
# Returns 1 (with what the console showed) where this machine cannot.
boot() {
  mkdir -p "$work/layer" "$work/merged"
  mount -t tmpfs tmpfs "$work/layer"
  mkdir -p "$work/layer/upper" "$work/layer/work"
  merged=$work/merged
  if ! mount -t overlay overlay \
       -o "lowerdir=$root,upperdir=$work/layer/upper,workdir=$work/layer/work" "$merged"; then
    echo "skip: no overlay of the kept root: no booted host test"
    return 1
  fi
  cp "$debpath" "$merged/root"
  SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -b -D "$merged" --register=no --keep-unit \
    --private-network >"$work/console" 2>&1 </dev/null &
  nspawn=$!
  for _ in $(seq 200); do
    pid1=$(ps -o pid= --ppid "$nspawn" 2>/dev/null | tr -d ' ' | head -n 1)
    [ -n "$pid1" ] && nsenter -t "$pid1" -a true 2>/dev/null && break
    pid1=
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$pid1" ]; then
    tail -n 20 "$work/console"
    echo "skip: systemd-nspawn cannot boot the root here: no booted host test"
    return 1
  fi
  # The first child of systemd-nspawn becomes systemd only once it is set
  # up. A boot that does not complete is this machine's limit (nothing of
  # the package is installed yet), so it skips too.
  state=
  for _ in $(seq 60); do
    state=$(timeout 10 nsenter -t "$pid1" -a systemctl is-system-running --wait 2>/dev/null)
    [ "$state" = running ] || [ "$state" = degraded ] && break
    sleep 0.5
  done
  if [ "$state" != running ] && [ "$state" != degraded ]; then
    tail -n 20 "$work/console"
    echo "skip: the container does not boot to running here (${state:-no answer}): no booted host test"
    return 1
  fi
}
ip link set lo up
boot || exit 0
ok "Debian $suite booted with systemd ($state)"

# Another host: this namespace, joined to the container by a veth pair.
ip link add vjb0 type veth peer name vjb1 netns "$pid1"
ip addr add 10.9.0.1/24 dev vjb0
ip -6 addr add fd09::1/64 dev vjb0 nodad
ip link set vjb0 up
box ip addr add 10.9.0.2/24 dev vjb1
box ip -6 addr add fd09::2/64 dev vjb1 nodad
box ip link set vjb1 up

# ---- install ----------------------------------------------------------------

# shellcheck disable=SC2016
if box sh -c 'cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./'"$deb" \
     >"$work/apt.log" 2>&1; then
  ok "apt install ./$deb"
else
  cat "$work/apt.log"
  bad "apt install ./$deb"
  finish
fi
check "enabled as syslog.service" \
  test "$(box readlink /etc/systemd/system/syslog.service)" = /lib/systemd/system/jotterd.service
check "running after the install" waitfor settled
check "netbase came with it: /etc/services" test -f "$merged/etc/services"
check "logrotate came with it, recommended" test -x "$merged/usr/sbin/logrotate"
check "the syslog port is bound" \
  sh -c "nsenter -t $pid1 -a ss -Hulpn 'sport = :514' | grep -q jotterd"
check "the console shows no unknown service" sh -c "! tr -d '\r' <'$work/console' | grep -q 'unknown service'"

exposure=$(box systemd-analyze security jotterd --no-pager 2>/dev/null |
           sed -n 's/.*Overall exposure level for jotterd.service: \([0-9.]*\).*/\1/p')
check "systemd-analyze security: exposure ${exposure:-unknown} is 2.5 or less" \
  awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.5) }'

# From here on a system call outside the unit's filter kills the daemon.
mkdir -p "$merged/etc/systemd/system/jotterd.service.d"
printf '[Service]\nSystemCallErrorNumber=kill\n' >"$merged/etc/systemd/system/jotterd.service.d/kill.conf"
check "restarted with a filter that kills" apply

# ---- the journal's messages in Debian's files ----------------------------

# Each row: how a message is sent, its text, and the files of the packaged
# configuration that hold it, in the order of $debfiles; the others must
# not. The journal hands each on with its facility. logger(1) sends no
# facility kern (it makes it user): a kernel's message, <4> (kern.warning),
# goes to the journal's /dev/log from here, through the container's root.
# It is filed as uucp, which the configuration sends to kern.log.
debfiles="syslog auth.log kern.log mail.log user.log cron.log"
routes='logger -p auth.info|probe auth|auth.log
logger -p authpriv.notice|probe authpriv|auth.log
logger|probe plain|syslog user.log
logger -p mail.err|probe mail|syslog mail.log
logger -p cron.info|probe cron|syslog cron.log
<4>kernel: to the journal|probe kern|syslog kern.log
logger -p daemon.notice|probe daemon|syslog'
# shellcheck disable=SC2016
tojournal='import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.sendto(sys.argv[2].encode(), "/proc/%s/root/run/systemd/journal/dev-log" % sys.argv[1])'
while IFS='|' read -r how text _; do
  # shellcheck disable=SC2086  # the words of the command
  case $how in
    logger*) box $how "$text" ;;
    *) python3 -c "$tojournal" "$pid1" "${how%% *} $text" ;;
  esac
done <<<"$routes"
box logger -p daemon.info "probe last"
# shellcheck disable=SC2317  # called through check
holders() {  # holders TEXT: the files of $debfiles that hold TEXT
  local f out=
  for f in $debfiles; do holds "/var/log/$f" "$1" && out="$out $f"; done
  echo "${out# }"
}
# In order from one sender: once the last is filed, so are the others.
check "the last probe reaches /var/log/syslog" waitfor holds /var/log/syslog "probe last"
while IFS='|' read -r how text files; do
  check "$how: lands in $files only (got: $(holders "$text"))" \
    test "$(holders "$text")" = "$files"
done <<<"$routes"
for f in $debfiles; do
  check "new /var/log/$f is 0640 root:adm" \
    test "$(box stat -c '%a %U:%G' "/var/log/$f")" = "640 root:adm"
done

# ---- reload notices -------------------------------------------------------

box systemd-analyze log-level debug
cursor=$(box journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
pid=$(mainpid)
box systemctl reload jotterd
notices() { box journalctl -q --after-cursor="$cursor" _PID=1 -o cat --no-pager | grep -F "PID $pid (" | sed 's/.*(\(.*\))$/\1/' | tr '\n' ' '; }
# shellcheck disable=SC2317
bothnotices() { notices | grep -q 'RELOADING=1 READY=1'; }
check "reload: RELOADING=1 then READY=1 ($(waitfor bothnotices; notices))" bothnotices
box systemd-analyze log-level info

# ---- a user's terminal, a missing device, reports in the journal ---------

box useradd -m -s /bin/sh walt
box setpriv --reuid=walt --regid=walt --init-groups -- \
  script -qfc 'tty >/home/walt/tty; mesg n; exec sleep 600' /home/walt/typescript \
  </dev/null >/dev/null 2>&1 &
waitfor test -s "$merged/home/walt/tty"
tty=$(cat "$merged/home/walt/tty")
conf=/etc/jotterd.conf
printf 'local4.*\t%s\nlocal4.*\t/dev/nosuchdev\n' "$tty" >>"$merged$conf"
box systemctl restart jotterd
waitfor settled
for report in "jotterd: $tty: Permission denied" "jotterd: /dev/nosuchdev: Read-only file system"; do
  check "start-up report on the console: $report" waitfor onconsole "$report"
  check "... and in journalctl -u jotterd" waitfor injournal "$report"
done
check "no file made in /dev" test -z "$(box find /dev -maxdepth 1 -name nosuchdev)"

box setpriv --reuid=walt --regid=walt --init-groups -- sh -c "mesg y <$tty"
box systemctl reload jotterd
waitfor settled
box logger -p local4.info "probe terminal"
check "the user's terminal gets its line after mesg y" \
  waitfor holds /home/walt/typescript "probe terminal"
box logger -p user.emerg "probe console"
check "the console is written" waitfor onconsole "probe console"

# ---- 2000 messages across two restarts ------------------------------------

burst() {  # burst FIRST LAST: one sender on the passed socket, in the background
  # shellcheck disable=SC2016
  box sh -c 'seq -f "burst-%g" "$1" "$2" | logger -u /run/systemd/journal/syslog -p local3.info' \
    sh "$1" "$2" &
}
burst 1 700
b1=$!
box systemctl restart jotterd
wait "$b1"
burst 701 1400
b2=$!
box systemctl restart jotterd
wait "$b2"
burst 1401 2000
wait $!
# Its generations count too, were there any.
bursts() { cat "$merged"/var/log/syslog* | grep -oE 'burst-[0-9]+$'; }
counted() { bursts | sort -u | wc -l; }
# shellcheck disable=SC2317
allthere() { [ "$(counted)" -eq 2000 ]; }
waitfor allthere
check "2000 of 2000 across two restarts, each once (got $(counted), $(bursts | wc -l) lines)" \
  test "$(bursts | wc -l)" -eq 2000 -a "$(counted)" -eq 2000

# ---- logrotate, 2000 messages across a rotation ------------------------------

box logrotate -d /etc/logrotate.d/jotterd >"$work/logrotate.log" 2>&1
status=$?
check "logrotate -d reports no error for /etc/logrotate.d/jotterd (status $status)" \
  sh -c "[ $status -eq 0 ] && ! grep -q '^error:' '$work/logrotate.log'"
grep -q '^error:' "$work/logrotate.log" && cat "$work/logrotate.log"
# One sender on the passed socket, paced so that the rotation falls among
# its messages, which go to /var/log/syslog only.
# shellcheck disable=SC2016
box sh -c 'for i in $(seq 2000); do echo "rot-$i"; [ $((i % 20)) -ne 0 ] || sleep 0.05; done |
  logger -u /run/systemd/journal/syslog -p local3.info' &
rotator=$!
rots() { cat "$merged/var/log/syslog" "$merged/var/log/syslog.1" 2>/dev/null | grep -oE 'rot-[0-9]+$'; }
inlive() { grep -cE 'rot-[0-9]+$' "$merged/var/log/syslog"; }
# shellcheck disable=SC2317
someinlive() { [ "$(inlive)" -ge 300 ]; }
waitfor someinlive
pid=$(mainpid)
box logrotate -f /etc/logrotate.d/jotterd >"$work/logrotate.log" 2>&1
status=$?
check "logrotate -f /etc/logrotate.d/jotterd among the messages (status $status)" test "$status" -eq 0
[ "$status" -eq 0 ] || cat "$work/logrotate.log"
wait "$rotator"
# shellcheck disable=SC2317
allrots() { [ "$(rots | sort -u | wc -l)" -eq 2000 ]; }
waitfor allrots
check "2000 of 2000 across syslog and syslog.1, each once (got $(rots | sort -u | wc -l), $(rots | wc -l) lines)" \
  test "$(rots | wc -l)" -eq 2000 -a "$(rots | sort -u | wc -l)" -eq 2000
check "... both have some: syslog.1 $(grep -c 'rot-' "$merged/var/log/syslog.1"), syslog $(inlive)" \
  test "$(grep -c 'rot-' "$merged/var/log/syslog.1")" -gt 0 -a "$(inlive)" -gt 0
check "the daemon reloaded (the new syslog has its restart notice), not restarted" \
  sh -c "grep -q 'jotterd: restart\$' '$merged/var/log/syslog' && [ '$(mainpid)' = '$pid' ]"
box logger -p auth.info "probe after rotation"
check "the new auth.log receives the next entries" waitfor holds /var/log/auth.log "probe after rotation"
check "... and auth.log.1 does not" lacks /var/log/auth.log.1 "probe after rotation"
for f in $debfiles; do
  check "rotated: /var/log/$f.1 is there, the new $f is 0640 root:adm" \
    test -f "$merged/var/log/$f.1" -a "$(box stat -c '%a %U:%G' "/var/log/$f")" = "640 root:adm"
done
# The next rotation compresses the older generation.
box logrotate -f /etc/logrotate.d/jotterd >"$work/logrotate.log" 2>&1
check "a second rotation: syslog.2.gz is compressed, syslog.1 is not" \
  sh -c "gzip -t '$merged/var/log/syslog.2.gz' && ! gzip -t '$merged/var/log/syslog.1' 2>/dev/null"
allgens() {
  { cat "$merged/var/log/syslog" "$merged/var/log/syslog.1"; gzip -dc "$merged/var/log/syslog.2.gz"; } 2>/dev/null |
    grep -oE 'rot-[0-9]+$'
}
check "... and the 2000 are still there once each (got $(allgens | sort -u | wc -l), $(allgens | wc -l) lines)" \
  test "$(allgens | wc -l)" -eq 2000 -a "$(allgens | sort -u | wc -l)" -eq 2000
# With the daemon stopped (and its socket, which would start it again),
# a rotation tells nobody and starts nothing.
box systemctl stop syslog.socket jotterd.service
box logrotate -f /etc/logrotate.d/jotterd >"$work/logrotate.log" 2>&1
status=$?
check "logrotate with the daemon stopped: status $status, and it stays stopped" \
  sh -c "[ $status -eq 0 ] && ! nsenter -t $pid1 -a systemctl is-active -q jotterd.service"
[ "$status" -eq 0 ] || cat "$work/logrotate.log"
box systemctl start syslog.socket jotterd.service
check "started again" waitfor settled

# ---- network input and forwarding -----------------------------------------

# A name server that only IPv6 reaches, which knows the log host.
cat >"$work/dns.py" <<'EOF'
import socket, sys
addr, name, answer = sys.argv[1], sys.argv[2].lower(), socket.inet_aton(sys.argv[3])
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind((addr, 53))
while True:
    q, peer = s.recvfrom(512)
    i, labels = 12, []
    while i < len(q) and q[i] != 0:
        labels.append(q[i + 1:i + 1 + q[i]].decode("ascii", "replace"))
        i += q[i] + 1
    if i + 5 > len(q):
        continue
    known = ".".join(labels).lower() == name
    hit = known and q[i + 1:i + 3] == b"\x00\x01"
    head = q[:2] + (b"\x81\x80" if known else b"\x81\x83") + b"\x00\x01" + (b"\x00\x01" if hit else b"\x00\x00") + bytes(4)
    rr = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + answer if hit else b""
    s.sendto(head + q[12:i + 5] + rr, peer)
EOF
python3 "$work/dns.py" fd09::1 loghost.jotter.test 10.9.0.1 >"$work/dns.log" 2>&1 &
dnspid=$!
socat -u UDP-RECV:514,bind=10.9.0.1 "OPEN:$work/sink,creat,append" &
sinkpid=$!
# Both listen before the daemon's load looks the name up.
# shellcheck disable=SC2317
listening() { ss -Huln 'sport = :53' | grep -q . && ss -Huln 'sport = :514' | grep -q .; }
check "a name server and a collector on the other host" waitfor listening
printf 'nameserver fd09::1\noptions timeout:2 attempts:2\n' >"$merged/etc/resolv.conf"
printf 'local2.*\t@loghost.jotter.test\n' >>"$merged$conf"
apply
box logger -p local2.notice "probe forward"
check "forwarded to a host that an IPv6 name server names" \
  waitfor grep -qF "probe forward" "$work/sink"

# A collector over TLS on the other host, its certificate for the log
# host's name, its CA file where the unit may read it: OpenSSL is loaded
# under the unit's filter and MemoryDenyWriteExecute=.
if openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
     -subj /CN=loghost.jotter.test -addext subjectAltName=DNS:loghost.jotter.test \
     -keyout "$work/tls.key" -out "$work/tls.pem" >"$work/tls.log" 2>&1; then
  python3 - "$work/tlssink" "$work/tls" <<'EOF' &
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2] + ".pem", sys.argv[2] + ".key")
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.9.0.1", 6514))
s.listen(4)
out = open(sys.argv[1], "ab", 0)
while True:
    try:
        c = ctx.wrap_socket(s.accept()[0], server_side=True)
        while True:
            data = c.recv(4096)
            if not data:
                break
            out.write(data)
    except (OSError, ssl.SSLError):
        pass
EOF
  tlspid=$!
  mkdir -p "$merged/etc/jotterd"
  cp "$work/tls.pem" "$merged/etc/jotterd/ca.pem"
  printf 'local3.*\t@@tls://loghost.jotter.test ca=/etc/jotterd/ca.pem\n' >>"$merged$conf"
  apply
  box logger -p local3.notice "probe tls"
  check "forwarded over TLS, verified by the CA file in /etc/jotterd" \
    waitfor grep -qF "probe tls" "$work/tlssink"
else
  skip "openssl could not make a certificate: no TLS collector"
fi

# A datagram from the other host, then a local one: once the local one is
# filed, the other would have been too.
printf '<38>probe remote 1' | socat -u - UDP-SENDTO:10.9.0.2:514
box logger -p auth.info "probe local 1"
waitfor holds /var/log/auth.log "probe local 1"
sleep 0.5
check "a datagram from another host is not filed" lacks /var/log/auth.log "probe remote 1"
# The manual's way to take them: the unit's command line without -l.
exec=$(sed -n 's/^ExecStart=//p' "$merged/lib/systemd/system/jotterd.service")
printf '[Service]\nExecStart=\nExecStart=%s\n' "${exec/ -l/}" \
  >"$merged/etc/systemd/system/jotterd.service.d/override.conf"
apply
printf '<38>probe remote 2' | socat -u - UDP-SENDTO:10.9.0.2:514
check "without -l, as the manual says, it is filed" waitfor holds /var/log/auth.log "probe remote 2"
rm "$merged/etc/systemd/system/jotterd.service.d/override.conf"
apply

# shellcheck disable=SC2317
nosys() { ! box journalctl -q --no-pager | grep -q 'jotterd.*status=31/SYS'; }
check "the killing filter never fired" nosys
check "... and the unit never restarted itself" test "$(box systemctl show -p NRestarts --value jotterd)" = 0

# ---- reinstall, remove, purge -----------------------------------------------

if box sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall ./$deb" \
     >"$work/apt.log" 2>&1; then
  ok "apt install --reinstall"
else
  cat "$work/apt.log"
  bad "apt install --reinstall"
fi
check "a changed configuration survives the reinstall" holds "$conf" "@loghost.jotter.test"

failed() { box systemctl list-units --failed --plain --no-legend --no-pager | tr '\n' ' '; }
box sh -c 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -q jotter' >"$work/apt.log" 2>&1
sleep 1
check "removed: no failed unit ($(failed))" test -z "$(failed)"
check "removed: syslog.socket no longer listens" sh -c "! nsenter -t $pid1 -a systemctl is-active -q syslog.socket"
check "removed: no failed start" sh -c "! nsenter -t $pid1 -a journalctl -q --no-pager | grep -q 'Failed at step EXEC'"
box sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q jotter' >"$work/apt.log" 2>&1
check "purged: no failed unit ($(failed))" test -z "$(failed)"
check "purged: /run/jotterd is gone" sh -c "! nsenter -t $pid1 -a test -e /run/jotterd"

# ---- the set-up on /dev/log, by the manual's steps ------------------------

box sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./$deb" >"$work/apt.log" 2>&1
check "installed again after the purge" waitfor settled
box systemctl disable --now jotterd >/dev/null 2>&1
box systemctl mask --now systemd-journald-dev-log.socket >/dev/null 2>&1
sed -e 's/syslog\.socket/jotterd.socket/g' -e '/^Alias=/d' \
    -e 's# -p /run/systemd/journal/syslog # -p /dev/log #' \
    "$merged/lib/systemd/system/jotterd.service" >"$merged/etc/systemd/system/jotterd.service"
cat >"$merged/etc/systemd/system/jotterd.socket" <<'EOF'
[Unit]
Description=Socket /dev/log of jotterd
Before=sockets.target

[Socket]
ListenDatagram=/dev/log
SocketMode=0666
ReceiveBuffer=4M

[Install]
WantedBy=sockets.target
EOF
box systemctl daemon-reload
if box systemctl enable --now jotterd.socket jotterd.service >"$work/enable.log" 2>&1; then
  ok "systemctl enable --now jotterd.socket jotterd.service"
else
  cat "$work/enable.log"
  bad "systemctl enable --now jotterd.socket jotterd.service"
fi
check "/dev/log is the daemon's socket" box test -S /dev/log
box logger -p user.notice "probe dev-log"
check "a message to /dev/log is filed" waitfor holds /var/log/syslog "probe dev-log"
box systemctl stop jotterd.service 2>/dev/null
box logger -p user.notice "probe while stopped"
box systemctl start jotterd.service
check "a message sent while the daemon is stopped waits for it" \
  waitfor holds /var/log/syslog "probe while stopped"
check "nothing failed ($(failed))" test -z "$(failed)"

# ---- over Debian's default logger, on a second boot -------------------------

# A host as Debian installs it: rsyslog is the system logger, under the name
# syslog.service. apt removes it (not purges) for the package, which leaves
# its alias and what deb-systemd-helper recorded of it behind.
cleanup
if ! boot; then
  bad "a second boot of a fresh root"
  finish
fi
syslogid() { box systemctl show -p Id --value syslog.service; }
box sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends rsyslog' \
  >"$work/apt.log" 2>&1
check "rsyslog installed is syslog.service ($(syslogid))" test "$(syslogid)" = rsyslog.service
if box sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./$deb" \
     >"$work/apt.log" 2>&1 && grep -q '^Removing rsyslog ' "$work/apt.log"; then
  ok "apt install ./$deb removes rsyslog"
else
  cat "$work/apt.log"
  bad "apt install ./$deb removes rsyslog"
fi
check "over rsyslog: syslog.service is jotterd.service ($(syslogid))" test "$(syslogid)" = jotterd.service
check "... a link to its unit" \
  test "$(box readlink /etc/systemd/system/syslog.service)" = /lib/systemd/system/jotterd.service
check "... running" waitfor settled
box logger -p auth.info "probe over rsyslog"
check "... the journal's messages reach its files" waitfor holds /var/log/auth.log "probe over rsyslog"
check "... nothing failed ($(failed))" test -z "$(failed)"
# The removed logger's logrotate entry stays until its purge; logrotate
# must not find the same files twice (the removal disables that entry).
box logrotate -d /etc/logrotate.conf >"$work/logrotate.log" 2>&1
status=$?
check "... logrotate -d over all of /etc/logrotate.conf reports no error (status $status)" \
  sh -c "[ $status -eq 0 ] && ! grep -q '^error:' '$work/logrotate.log'"
check "... and the install warned of no duplicate" \
  sh -c "! grep -q 'rotates files of /etc/logrotate.d/jotterd too' '$work/apt.log'"
grep -e '^jotter: /etc/logrotate.d' -e '^error:' "$work/apt.log" "$work/logrotate.log"
# What rsyslog's purge forgets is its own, not the name that jotterd holds now.
box sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q rsyslog' >"$work/apt.log" 2>&1
check "rsyslog purged: syslog.service is still jotterd.service ($(syslogid))" \
  test "$(syslogid)" = jotterd.service
box logrotate -d /etc/logrotate.conf >"$work/logrotate.log" 2>&1
status=$?
check "... logrotate -d over all of /etc/logrotate.conf reports no error (status $status)" \
  sh -c "[ $status -eq 0 ] && ! grep -q '^error:' '$work/logrotate.log'"
grep -q '^error:' "$work/logrotate.log" && grep '^error:' "$work/logrotate.log"
# Stopped, the daemon is started again by syslog.socket, through that name.
box systemctl daemon-reload
box systemctl stop jotterd.service
box logger -p auth.info "probe after the purge"
check "... the journal's messages start it and reach its files" \
  waitfor holds /var/log/auth.log "probe after the purge"
check "... nothing failed ($(failed))" test -z "$(failed)"

finish
