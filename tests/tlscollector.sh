#!/bin/sh
# tlscollector.sh DIR -- the TLS module of the collector that tests/collector.sh
# unpacks into DIR: Debian's rsyslog-openssl, fetched with apt-get download
# and unpacked beside it with dpkg -x, never installed and never read; the
# TLS end-to-end tests run it as a black box and skip without it.
set -u
dir=$1
for lib in "$dir"/usr/lib/*/rsyslog; do
  [ -e "$lib/lmnsd_ossl.so" ] && exit 0
done
mkdir -p "$dir/debs-tls" || exit 0
cd "$dir/debs-tls" || exit 0
fetch() { apt-get download rsyslog-openssl >>fetch.log 2>&1; }
if ! fetch && ! { [ "$(id -u)" = 0 ] && apt-get update -qq >>fetch.log 2>&1 && fetch; }; then
  echo "collector: cannot fetch rsyslog-openssl from the package archive (see $dir/debs-tls/fetch.log); the TLS collector tests will skip" >&2
  exit 0
fi
for deb in ./*.deb; do dpkg -x "$deb" "$dir" || exit 0; done
echo "collector: rsyslog's TLS module unpacked into $dir"
