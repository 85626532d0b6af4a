#!/bin/sh
# run.sh -- what `make bench` runs: jotbench from a build tree, inside private
# network, UTS and mount namespaces (the programs bind the syslog UDP port).
# Usage: bench/run.sh BUILD_DIR [jotbench options, e.g. -r 5 -c local1,udp250k -v]
set -eu
build=${1:?usage: bench/run.sh BUILD_DIR [jotbench options]}
shift
build=$(cd "$build" && pwd)
for prog in jotterd jotfloor jotbench; do
  if [ ! -x "$build/$prog" ]; then
    echo "run.sh: $build/$prog is missing: build the tree first" >&2
    exit 1
  fi
done
if ! unshare --net --uts --mount --fork true 2>/dev/null; then
  echo "run.sh: cannot make private namespaces (root needed): benchmark not run" >&2
  exit 1
fi
exec unshare --net --uts --mount --fork -- \
  "$build/jotbench" -D "$build/jotterd" -F "$build/jotfloor" "$@"
