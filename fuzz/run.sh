#!/bin/sh
# run.sh -- runs the fuzz targets of a build tree: "ci" for a fixed number of
# runs per target (deterministic seed, fresh corpus), "long" for a bounded
# time per target (corpus kept between runs). Both replay every kept crasher
# under regressions/ first, run inside a private network namespace where
# that can be made, and fail on any crash, sanitizer report, leak or hang.
#
#   fuzz/run.sh ci|long BUILD_DIR [TARGET...]
#
# Environment: FUZZ_RUNS (ci: runs per target, default per target below),
# FUZZ_SECONDS (long: seconds per target, default 60).
set -u

usage() { echo "usage: $0 ci|long BUILD_DIR [TARGET...]" >&2; exit 2; }
[ $# -ge 2 ] || usage
MODE=$1
BUILD=$2
shift 2
case $MODE in ci|long) ;; *) usage ;; esac

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "$BUILD" 2>/dev/null && pwd) || { echo "run.sh: no build tree $2" >&2; exit 2; }
BIN=$BUILD/fuzz
TARGETS=${*:-fuzz_datagram fuzz_cfline fuzz_config fuzz_pvctl fuzz_relp}

# Into a private network namespace once: forwarded datagrams and any name
# lookup stay on a loopback that only this run has.
if [ -z "${JOTTER_FUZZ_NETNS:-}" ]; then
  if JOTTER_FUZZ_NETNS=1 unshare -n true 2>/dev/null; then
    # shellcheck disable=SC2086  # one word per target
    JOTTER_FUZZ_NETNS=1 exec unshare -n -- sh "$0" "$MODE" "$BUILD" $TARGETS
  fi
  echo "run.sh: no private network namespace here; running in the host's (the targets resolve nothing and send only to loopback)"
  JOTTER_FUZZ_NETNS=host
fi
if [ "$JOTTER_FUZZ_NETNS" = 1 ]; then
  ip link set lo up 2>/dev/null || { echo "run.sh: cannot bring up lo in the namespace" >&2; exit 1; }
fi

WORK=$BUILD/fuzz-work/$MODE
[ "$MODE" = ci ] && rm -rf "$WORK"
mkdir -p "$WORK/tmp"
export TMPDIR="$WORK/tmp"               # the targets' sandboxes, left behind by a crash
export JOTTERD_CONSOLE=/dev/null       # the targets set their own terminal; never a real one
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:handle_abort=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Per target: runs in ci mode, longest input, dictionary.
settings() {
  case $1 in
    fuzz_datagram) RUNS=20000; MAXLEN=1600; DICT=$HERE/dict/datagram.dict ;;
    fuzz_cfline)   RUNS=40000; MAXLEN=4096; DICT=$HERE/dict/config.dict ;;
    fuzz_config)   RUNS=12000; MAXLEN=8192; DICT=$HERE/dict/config.dict ;;
    fuzz_pvctl)    RUNS=40000; MAXLEN=8192; DICT= ;;
    fuzz_relp)     RUNS=20000; MAXLEN=4096; DICT=$HERE/dict/relp.dict ;;
    *) echo "run.sh: unknown target $1" >&2; exit 2 ;;
  esac
  RUNS=${FUZZ_RUNS:-$RUNS}
}

# Move what a failed run left (crash-, leak-, timeout-, oom- files) to the
# regression inputs, so that every later pass replays it.
keep() {
  t=$1
  for a in "$WORK/$t/artifacts/"*; do
    [ -f "$a" ] || continue
    mkdir -p "$HERE/regressions/$t"
    cp "$a" "$HERE/regressions/$t/"
    echo "    kept $(basename "$a") as fuzz/regressions/$t/$(basename "$a")"
  done
}

failed=0
total=0
for t in $TARGETS; do
  settings "$t"
  [ -x "$BIN/$t" ] || { echo "run.sh: $BIN/$t not built" >&2; failed=1; continue; }
  mkdir -p "$WORK/$t/corpus" "$WORK/$t/artifacts"
  log=$WORK/$t.log
  common="-timeout=5 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=$WORK/$t/artifacts/"

  # Every kept crasher first, each executed once.
  regs=$(find "$HERE/regressions/$t" -type f ! -name 'README*' 2>/dev/null | sort)
  if [ -n "$regs" ]; then
    # shellcheck disable=SC2086
    if ! timeout 300 "$BIN/$t" $common $regs >"$log.regressions" 2>&1; then
      echo "FAIL $t: a kept regression input fails again (log: $log.regressions)"
      grep -E "ERROR|SUMMARY|FUZZ CHECK|Running:" "$log.regressions" | tail -8 | sed 's/^/    /'
      failed=1
      continue
    fi
    echo "  $t: $(echo "$regs" | wc -l) regression inputs pass"
  fi

  if [ "$MODE" = ci ]; then
    budget="-runs=$RUNS -seed=1"
    limit=600
  else
    budget="-max_total_time=${FUZZ_SECONDS:-60}"
    limit=$(( ${FUZZ_SECONDS:-60} + 300 ))
  fi
  dictarg=
  [ -n "$DICT" ] && dictarg="-dict=$DICT"
  start=$(date +%s)
  # shellcheck disable=SC2086
  timeout "$limit" "$BIN/$t" $common $budget -max_len=$MAXLEN $dictarg \
    "$WORK/$t/corpus" "$HERE/corpus/$t" >"$log" 2>&1
  rc=$?
  secs=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -E '^#[0-9]+' "$log" | tail -1 | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  if [ $rc -ne 0 ]; then
    echo "FAIL $t: status $rc after ${secs}s (log: $log)"
    grep -E "ERROR|SUMMARY|FUZZ CHECK|Test unit written|ALARM|timeout" "$log" | head -8 | sed 's/^/    /'
    keep "$t"
    failed=1
  else
    echo "  $t: ${execs:-?} executions in ${secs}s, coverage ${cov:-?}, no crash"
    total=$(( total + ${execs:-0} ))
  fi
done

if [ $failed -ne 0 ]; then
  echo "fuzz ($MODE): FAILED"
  exit 1
fi
echo "fuzz ($MODE): all targets clean, $total executions"
