#!/bin/sh
# collector.sh DIR -- a syslog collector for the end-to-end tests to run as a
# black box: Debian's rsyslog and the two libraries of it that a build host
# lacks, and its RELP input (the module's package and the protocol's
# library; what they link to besides is on every Debian host), fetched from
# the package archive with apt-get download and unpacked into DIR with
# dpkg -x. Nothing is installed and nothing of it is read; the tests run it
# in namespaces of their own. A fetch that fails leaves DIR without the
# program, or without the RELP module, and the tests that need it skip.
set -u
dir=$1
relpmodule() { ls "$dir"/usr/lib/*/rsyslog/imrelp.so >/dev/null 2>&1; }
[ -x "$dir/usr/sbin/rsyslogd" ] && relpmodule && exit 0
mkdir -p "$dir/debs" || exit 0
cd "$dir/debs" || exit 0
# apt-get download writes into the current directory, which _apt may not
# enter: the archive is then fetched as root, which is what it warns about.
# A fresh machine may have no package lists yet: read them once and retry.
fetch() { apt-get download "$@" >>fetch.log 2>&1; }
updated=no
fetchorupdate() {
  fetch "$@" && return 0
  [ $updated = no ] && [ "$(id -u)" = 0 ] || return 1
  updated=yes
  apt-get update -qq >>fetch.log 2>&1 && fetch "$@"
}
if [ ! -x "$dir/usr/sbin/rsyslogd" ]; then
  if ! fetchorupdate rsyslog libestr0 libfastjson4; then
    echo "collector: cannot fetch rsyslog from the package archive (see $dir/debs/fetch.log); the collector tests will skip" >&2
    exit 0
  fi
fi
# The RELP input comes apart: without it only the RELP tests skip.
if ! fetchorupdate rsyslog-relp librelp0; then
  echo "collector: cannot fetch rsyslog-relp and librelp0 from the package archive (see $dir/debs/fetch.log); the RELP collector tests will skip" >&2
fi
for deb in ./*.deb; do [ -e "$deb" ] && { dpkg -x "$deb" "$dir" || exit 0; }; done
echo "collector: rsyslog unpacked into $dir"
relpmodule && echo "collector: with its RELP input"
exit 0
