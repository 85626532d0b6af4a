#!/bin/bash
# sandbox_test.sh -- runs the real jotterd under the limits that its systemd
# unit sets, as far as they can be set up without a service manager, and
# checks that it still does its whole job: binds the syslog port, writes
# under /var/log, to the console and to another user's terminal, reads its
# configuration, writes its PID file, resolves and forwards to a host,
# keeps what a collector that is away has not taken in its spool under the
# state directory, reaches a collector over TLS (OpenSSL loaded under the
# filter, the CA file read from /etc/jotterd), reloads and stops. The limits are read from the unit
# itself:
#   - ProtectSystem=strict, ReadWritePaths=, RuntimeDirectory=,
#     StateDirectory=, PrivateTmp=, ProtectHome=: a read-only bind of / in a
#     private mount namespace with only those paths writable;
#   - CapabilityBoundingSet=, NoNewPrivileges=, Group=, SupplementaryGroups=,
#     UMask=, Environment=: setpriv, umask and env;
#   - SystemCallFilter=, SystemCallErrorNumber=, SystemCallArchitectures=,
#     RestrictAddressFamilies=: a seccomp filter (the helper
#     syscall_filter), built from the unit's groups as systemd-analyze
#     lists them.
# Everything runs in private mount, network and UTS namespaces; the host's
# /dev/log, /dev/console, hosts file and name are never touched.
#
# Usage: sandbox_test.sh BUILD_DIR [SYSCALL_FILTER]
set -u

if [ "${1:-}" != --inside ]; then
  build=$(cd "${1:?usage: sandbox_test.sh BUILD_DIR [SYSCALL_FILTER]}" && pwd)
  filter=${2:-}
  for tool in unshare setpriv chroot python3 nsenter ip findmnt; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "skip: $tool not installed: no sandbox test"
      exit 0
    fi
  done
  if [ "$(id -u)" != 0 ] || ! unshare --mount --net --uts --fork true 2>/dev/null; then
    echo "skip: needs root and private mount, network and UTS namespaces: no sandbox test"
    exit 0
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/jotter-sandbox.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  unshare --mount --net --uts --fork --propagation private \
    bash "$0" --inside "$build" "$filter" "$work"
  exit $?
fi

# ---- inside the private namespaces --------------------------------------

build=$2
filter=$3
work=$4
unit=$build/docs/jotterd.service
jotterd=$build/jotterd

. "$(dirname "$0")/../tests/checks.sh"
peer=
daemon=
cleanup() {
  [ -n "$daemon" ] && kill -KILL "$daemon" 2>/dev/null
  [ -n "$peer" ] && kill -KILL "$peer" 2>/dev/null
  [ -n "${ptspid:-}" ] && kill -KILL "$ptspid" 2>/dev/null
  [ -n "${sinkpid:-}" ] && kill -KILL "$sinkpid" 2>/dev/null
  [ -n "${tlspid:-}" ] && kill -KILL "$tlspid" 2>/dev/null
}
finish() {
  cleanup
  summary "sandbox test"
  exit $?
}
waitfor() {  # waitfor FILE TEXT: until FILE holds TEXT, at most 10 s
  local i=0
  while [ $i -lt 200 ]; do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
    i=$((i + 1))
  done
  return 1
}

if [ ! -f "$unit" ] || [ ! -x "$jotterd" ]; then
  bad "the build has no configured unit ($unit) or no jotterd"
  finish
fi

# ---- what the unit sets ---------------------------------------------------

setting() { sed -n "s/^$1=//p" "$unit"; }
read -r -a execline <<<"$(setting ExecStart)"
args=("${execline[@]:1}")
sock='' conf='' pidfile='' spool=''
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  case ${args[i]} in
    -p) sock=${args[i + 1]} ;;
    -f) conf=${args[i + 1]} ;;
    -i) pidfile=${args[i + 1]} ;;
    -S) spool=${args[i + 1]} ;;
  esac
done
check "unit names socket, configuration and PID file ($sock $conf $pidfile)" \
  test -n "$sock" -a -n "$conf" -a -n "$pidfile"
bounding=-all
for cap in $(setting CapabilityBoundingSet); do
  cap=${cap#CAP_}
  bounding="$bounding,+${cap,,}"
done
group=$(setting Group)
groups=$(setting SupplementaryGroups)
umask=$(setting UMask)
runtimedir=/run/$(setting RuntimeDirectory)
statedir=/var/lib/$(setting StateDirectory)
statemode=$(setting StateDirectoryMode)
statemode=${statemode:-0755}
rwpaths=$(setting ReadWritePaths)
environment=$(setting Environment)
check "unit sets NoNewPrivileges=yes" test "$(setting NoNewPrivileges)" = yes
check "unit sets ProtectSystem=strict" test "$(setting ProtectSystem)" = strict
check "unit's PID file lies in its runtime directory" test "$(dirname "$pidfile")" = "$runtimedir"
check "unit's spool folder is its state directory ($spool)" test "$spool" = "$statedir"
check "no path beside it is writable under /var/lib" sh -c "! echo '$rwpaths' | grep -q /var/lib"

# The system calls: the unit's allow-list groups, less its ~ lines, each
# group expanded as systemd-analyze lists it; sockets only of the unit's
# address families.
expand() {  # expand NAME...: the system calls of groups and names
  local item
  for item in "$@"; do
    case $item in
      @*) systemd-analyze syscall-filter "$item" 2>/dev/null |
            sed -e '1d' -e 's/^ *//' -e '/^#/d' -e '/^$/d' |
            while read -r sub; do expand "$sub"; done ;;
      *) echo "$item" ;;
    esac
  done
}
seccomp=
if [ -z "$filter" ] || [ ! -x "$filter" ]; then
  skip "no syscall_filter helper (libseccomp-dev missing): the daemon runs without the system-call filter"
elif ! command -v systemd-analyze >/dev/null 2>&1; then
  skip "systemd-analyze not installed: the daemon runs without the system-call filter"
else
  : >"$work/allow"
  : >"$work/deny"
  while read -r line; do
    case $line in
      '~'*) read -r -a items <<<"${line#\~}"; expand "${items[@]}" >>"$work/deny" ;;
      *) read -r -a items <<<"$line"; expand "${items[@]}" >>"$work/allow" ;;
    esac
  done < <(setting SystemCallFilter)
  sort -u "$work/allow" | grep -vxF -f <(sort -u "$work/deny"; echo socket) >"$work/syscalls"
  for family in $(setting RestrictAddressFamilies); do
    case $family in
      AF_UNIX) echo "family 1" ;;
      AF_INET) echo "family 2" ;;
      AF_INET6) echo "family 10" ;;
      AF_NETLINK) echo "family 16" ;;
      *) bad "no number known for $family" ;;
    esac
  done >>"$work/syscalls"
  check "the filter allows the daemon's basic calls" \
    sh -c "grep -qx recvfrom '$work/syscalls' && grep -qx sendto '$work/syscalls'"
  check "the filter leaves out what ~@privileged and ~@resources name" \
    sh -c "! grep -qx -e setpriority -e mount -e reboot '$work/syscalls'"
  seccomp=yes
  # The filter bites: nice(1) cannot change the niceness under it.
  if "$filter" "$work/syscalls" /usr/bin/nice -n 1 /bin/true 2>"$work/nice" &&
     grep -q 'Operation not permitted' "$work/nice"; then
    ok "under the filter setpriority fails with EPERM"
  else
    cat "$work/nice"
    bad "under the filter setpriority fails with EPERM"
  fi
fi

# A daemon that takes its socket from the service manager is given one by
# systemd-socket-activate, so that /run stays read-only as under the unit;
# one that binds its own gets the socket's folder writable.
activate=
if grep -aq LISTEN_FDS "$jotterd" && command -v systemd-socket-activate >/dev/null 2>&1; then
  activate=yes
else
  skip "no socket activation here: the daemon binds $sock itself, its folder is writable"
fi

# ---- the file system: / read-only but for the unit's writable paths ------

root=$work/root
mkdir -p "$root" "$work/upper"
mount --rbind / "$root"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mkdir -p "$root$runtimedir" "$root$(dirname "$sock")"
chgrp "${group:-root}" "$root$runtimedir"
for path in $rwpaths; do
  [ -d "$root$path" ] || { bad "ReadWritePaths $path is no folder here"; continue; }
  mount -t tmpfs -o mode=0755 tmpfs "$root$path"  # private, so the host's stays untouched
done
# StateDirectory=: the folder, made by the manager, is writable; the rest of
# /var/lib (here a private tmpfs, so the host's stays untouched) is not.
mount -t tmpfs -o mode=0755 tmpfs "$root/var/lib"
mkdir -m "$statemode" "$root$statedir"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"           # PrivateTmp=
for home in /home /root /run/user; do                   # ProtectHome=
  [ -d "$root$home" ] && mount -t tmpfs -o ro,mode=0755 tmpfs "$root$home"
done
# The configuration and a hosts entry for the forward target, in copies of
# their folders; the console is a plain file.
mount -t tmpfs tmpfs "$work/upper"
overlay() {
  mkdir -p "$work/upper/$2/u" "$work/upper/$2/w"
  mount -t overlay overlay -o "lowerdir=$root$1,upperdir=$work/upper/$2/u,workdir=$work/upper/$2/w" "$root$1"
}
overlay /etc etc
confdir=$(dirname "$conf")
while [ ! -d "$root$confdir" ]; do confdir=$(dirname "$confdir"); done
[ "$confdir" != /etc ] && overlay "$confdir" conf
mkdir -p "$root$(dirname "$conf")"
echo "10.9.0.2	loghost.test" >>"$root/etc/hosts"
# A TLS collector's CA where the unit's daemon may read it; the collector's
# certificate names collector.example.net.
tlsok=
if sh "$(dirname "$0")/../tests/tlscerts.sh" "$work/certs" >"$work/certs.log" 2>&1; then
  mkdir -p "$root/etc/jotterd"
  cp "$work/certs/ca.pem" "$root/etc/jotterd/ca.pem"
  echo "10.9.0.2	collector.example.net" >>"$root/etc/hosts"
  tlsok=yes
else
  skip "openssl could not make the certificates: no TLS collector"
fi
: >"$work/console"
mount --bind "$work/console" "$root/dev/console"

# Another user's terminal: owned by nobody, group tty, mode 0620, as a
# login leaves it.
python3 - "$work/ptsname" "$work/ptsout" <<'EOF' &
import grp, os, pwd, sys
master, slave = os.openpty()
name = os.ttyname(slave)
os.chown(name, pwd.getpwnam("nobody").pw_uid, grp.getgrnam("tty").gr_gid)
os.chmod(name, 0o620)
out = open(sys.argv[2], "wb", 0)
open(sys.argv[1], "w").write(name + "\n")
while True:
    out.write(os.read(master, 4096))
EOF
ptspid=$!
waitfor "$work/ptsname" /dev/ || { bad "no terminal made"; finish; }
pts=$(cat "$work/ptsname")

cp "$jotterd" "$root/tmp/jotterd"
[ -n "$seccomp" ] && cp "$filter" "$root/tmp/syscall_filter" && cp "$work/syscalls" "$root/tmp/syscalls"
cat >"$root$conf" <<EOF
*.*	/var/log/all.log
*.err	/CON
local1.*	$pts
local2.*	/etc/outside.log
local3.*	@loghost.test
local4.*	@@loghost.test:5140
local5.*	@@tls://collector.example.net ca=/etc/jotterd/ca.pem
EOF

# Writable stay: the paths above, and the runtime directory (and the
# socket's folder for a daemon that binds its own).
keep=("$root/dev" "$root/proc" "$root/sys" "$root/tmp")
for path in $rwpaths; do keep+=("$root$path"); done
mount --bind "$root$runtimedir" "$root$runtimedir"
keep+=("$root$runtimedir")
mount --bind "$root$statedir" "$root$statedir"
keep+=("$root$statedir")
if [ -z "$activate" ]; then
  mount --bind "$root$(dirname "$sock")" "$root$(dirname "$sock")"
  keep+=("$root$(dirname "$sock")")
else
  # The manager makes the socket from outside the daemon's view: the same
  # folder, writable only through a second mount that the daemon cannot see.
  mkdir -p "$work/sockdir"
  mount --bind "$root$(dirname "$sock")" "$work/sockdir"
fi
while read -r target; do
  for k in "${keep[@]}"; do
    case $target/ in "$k"/*) continue 2 ;; esac
  done
  mount -o remount,bind,ro "$target" 2>/dev/null
done < <(findmnt -rn -o TARGET | grep -e "^$root\$" -e "^$root/")
check "the root is read-only" sh -c "! touch '$root/usr/.jotter-probe' 2>/dev/null"
check "/etc is read-only" sh -c "! touch '$root/etc/.jotter-probe' 2>/dev/null"
check "/var/log is writable" sh -c "touch '$root/var/log/.probe' && rm '$root/var/log/.probe'"
check "$statedir is writable" sh -c "touch '$root$statedir/.probe' && rm '$root$statedir/.probe'"
check "/var/lib beside it is read-only" sh -c "! touch '$root/var/lib/.jotter-probe' 2>/dev/null"

# ---- the forward target: a UDP sink in a network namespace of its own ----

unshare --net sleep 600 &
peer=$!
sleep 0.2
ip link set lo up
ip link add jsbx0 type veth peer name jsbx1 &&
  ip link set jsbx1 netns "$peer" &&
  ip addr add 10.9.0.1/24 dev jsbx0 && ip link set jsbx0 up &&
  nsenter --net="/proc/$peer/ns/net" sh -c \
    'ip addr add 10.9.0.2/24 dev jsbx1 && ip link set jsbx1 up && ip link set lo up'
check "a peer network for the forward target" test $? -eq 0
: >"$work/sink"
nsenter --net="/proc/$peer/ns/net" python3 - "$work/sink" <<'EOF' &
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.9.0.2", 514))
out = open(sys.argv[1], "ab", 0)
while True:
    out.write(s.recv(2048) + b"\n")
EOF
sinkpid=$!
if [ -n "$tlsok" ]; then
  : >"$work/tlssink"
  nsenter --net="/proc/$peer/ns/net" python3 - "$work/tlssink" "$work/certs" <<'EOF' &
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2] + "/good.pem", sys.argv[2] + "/good.key")
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.9.0.2", 6514))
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
fi

# ---- the daemon under the unit's limits -----------------------------------

sendlocal() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.sendto(sys.argv[2].encode(), sys.argv[1])' "$root$sock" "$1"
}
sendudp() {
  python3 -c 'import socket, sys
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(sys.argv[1].encode(), ("127.0.0.1", 514))' "$1"
}

gid=$(getent group "${group:-root}" | cut -d: -f3)
sgids=
for g in $groups; do sgids="$sgids${sgids:+,}$(getent group "$g" | cut -d: -f3)"; done
cmd=(setpriv --regid="$gid" --groups="${sgids:-$gid}" --bounding-set="$bounding" --inh-caps=-all
     --no-new-privs --)
[ -n "$seccomp" ] && cmd+=(/tmp/syscall_filter /tmp/syscalls)
cmd+=(/tmp/jotterd "${args[@]}")
envs=()
for e in $environment; do envs+=("$e"); done
if [ -n "$activate" ]; then
  # It hands on only the variables it is told to.
  passenv=()
  for e in "${envs[@]}"; do passenv+=(-E "$e"); done
  outer=(systemd-socket-activate --datagram -l "$work/sockdir/$(basename "$sock")" "${passenv[@]}"
         chroot "$root")
else
  outer=(chroot "$root")
fi
(
  umask "${umask:-0022}"
  cd /
  exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${envs[@]}" "${outer[@]}" "${cmd[@]}"
) >"$work/stdout" 2>&1 &
daemon=$!
if [ -n "$activate" ]; then
  waitfor "$work/stdout" "Listening on" || bad "systemd-socket-activate listens"
  sendlocal "<14>first: activation"
fi

if waitfor "$root$pidfile" ""; then
  ok "PID file $pidfile written"
else
  cat "$work/stdout" "$work/console"
  echo "command: ${cmd[*]}"
  bad "PID file $pidfile written"
  finish
fi
pid=$(cat "$root$pidfile")
status=/proc/$pid/status
check "the daemon's bounding set is CAP_NET_BIND_SERVICE alone" \
  grep -qx 'CapBnd:	0000000000000400' "$status"
check "its effective set too" grep -qx 'CapEff:	0000000000000400' "$status"
check "no_new_privs is set" grep -qx 'NoNewPrivs:	1' "$status"
if [ -n "$seccomp" ]; then check "a seccomp filter is loaded" grep -qx 'Seccomp:	2' "$status"; fi
check "its group is $group ($gid)" sh -c "grep -q '^Gid:	$gid	$gid	' '$status'"

# The first load ends with "restart"; a fault is seen on the console.
check "configuration read, log file under /var/log written" \
  waitfor "$root/var/log/all.log" "jotterd: restart"
check "the PID file holds the daemon's number" test "$(cat "$root$pidfile")" = "$pid"
[ -n "$activate" ] && check "the datagram that started it is logged" \
  grep -q 'first: activation' "$root/var/log/all.log"
check "a file outside the writable paths is refused" \
  grep -q 'jotterd: /etc/outside.log: Read-only file system' "$work/console"
mode=$(stat -c '%a %G' "$root/var/log/all.log")
check "a new log file is mode 640, group $group (UMask=$umask): $mode" test "$mode" = "640 $group"

sendlocal "<11>local: to the console"
check "console written" waitfor "$work/console" "local: to the console"
sendlocal "<142>local1: to a terminal"
check "another user's terminal (group tty, 0620) written" \
  waitfor "$work/ptsout" "local1: to a terminal"
sendudp "<14>udp: from the network"
if [[ " ${args[*]} " == *" -l "* ]]; then
  # The unit takes nothing from the network: once a later local message
  # is filed, the datagram would have been too.
  sendlocal "<14>local: after the datagram"
  waitfor "$root/var/log/all.log" "local: after the datagram"
  check "the syslog port is bound (-l) and files nothing that reaches it" \
    sh -c "ss -Huln 'sport = :514' | grep -q . && ! grep -q 'udp: from the network' '$root/var/log/all.log'"
else
  check "the syslog port is bound and receives" \
    waitfor "$root/var/log/all.log" "udp: from the network"
fi
sendlocal "<158>local3: forwarded"
check "loghost.test resolved and forwarded to" waitfor "$work/sink" "local3: forwarded"
# No collector listens on the peer: the entry waits in the spool.
spoolfile=$root$statedir/loghost.test:5140.spool
sendlocal "<166>local4: to the spool"
check "a collector that is away: its entry is kept in the spool" waitfor "$spoolfile" "to the spool"
check "the spool is mode 600 in a folder of mode $statemode" \
  test "$(stat -c %a "$spoolfile") $(stat -c %a "$root$statedir")" = "600 ${statemode#0}"
if [ -n "$tlsok" ]; then
  sendlocal "<174>local5: over TLS"
  check "a TLS collector verified by the CA file in /etc/jotterd and written to" \
    waitfor "$work/tlssink" " local5 - - - over TLS"
fi

kill -HUP "$pid"
i=0
while [ $i -lt 200 ] && [ "$(grep -c 'jotterd: restart' "$root/var/log/all.log")" -lt 2 ]; do
  sleep 0.05
  i=$((i + 1))
done
check "SIGHUP reloads" test "$(grep -c 'jotterd: restart' "$root/var/log/all.log")" -ge 2
kill -TERM "$pid"
wait "$daemon"
rc=$?
daemon=
check "SIGTERM ends it with status 0 ($rc)" test "$rc" -eq 0
check "its last message reached /var/log" grep -q 'jotterd: exiting on signal 15' "$root/var/log/all.log"
check "the stop told what the spool keeps" \
  grep -q 'jotterd: @@loghost.test:5140: 1 entries kept in the spool' "$root/var/log/all.log"
if grep -q 'Operation not permitted\|Bad system call' "$root/var/log/all.log" "$work/console" "$work/stdout"; then
  grep 'Operation not permitted\|Bad system call' "$root/var/log/all.log" "$work/console" "$work/stdout"
  bad "no call of the daemon was refused"
else
  ok "no call of the daemon was refused"
fi
finish
