# checks.sh -- what the shell tests share: counted checks and the summary
# line, and the package build that the packaging tests start from. Source
# it, then use ok, bad, skip and check, and end with `summary NAME`, whose
# status is 0 when no check failed.
passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok: $*"; }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
skip() { echo "skip: $*"; }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
summary() {
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
# makedeb SRC DIR: `make package` of the sources in SRC, built in DIR/pkg;
# $deb is then the path of the one .deb it made. A failure is counted and
# the status is 1.
makedeb() {
  if ! make -C "$1" package PKG_BUILD="$2/pkg" JOBS="${JOBS:-4}" >"$2/make.log" 2>&1; then
    cat "$2/make.log"
    bad "make package"
    return 1
  fi
  local debs=("$2"/pkg/*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    bad "make package makes one .deb (got: ${debs[*]})"
    return 1
  fi
  # shellcheck disable=SC2034  # the caller's
  deb=${debs[0]}
}
