#!/bin/sh
# collector.sh DIR -- a syslog collector for the end-to-end tests to run as a
# black box: Debian's rsyslog and the two libraries of it that a build host
# lacks, fetched from the package archive with apt-get download and unpacked
# into DIR with dpkg -x. Nothing is installed and nothing of it is read; the
# tests run it in namespaces of their own. A fetch that fails leaves DIR
# without the program, and the tests that need it skip.
set -u
dir=$1
[ -x "$dir/usr/sbin/rsyslogd" ] && exit 0
mkdir -p "$dir/debs" || exit 0
cd "$dir/debs" || exit 0
# apt-get download writes into the current directory, which _apt may not
# enter: the archive is then fetched as root, which is what it warns about.
# A fresh machine may have no package lists yet: read them once and retry.
fetch() { apt-get download rsyslog libestr0 libfastjson4 >>fetch.log 2>&1; }
if ! fetch && ! { [ "$(id -u)" = 0 ] && apt-get update -qq >>fetch.log 2>&1 && fetch; }; then
  echo "collector: cannot fetch rsyslog from the package archive (see $dir/debs/fetch.log); the collector tests will skip" >&2
  exit 0
fi
for deb in ./*.deb; do dpkg -x "$deb" "$dir" || exit 0; done
echo "collector: rsyslog unpacked into $dir"
