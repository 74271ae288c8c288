# The check helper of the shell tests in this folder. Source it; it counts failures in the
# caller's variable "failures" (start it at 0).
#   check <what> <expected exit status: 0 or "fail"> <pattern the output must match> <command...>
# runs the command with no input and prints "ok: <what>" or "FAIL: <what>" with its output.
# Every command given to it must end by itself (wrap it in timeout).
check() {
  local what=$1 want=$2 pattern=$3 out rc=0
  shift 3
  out=$("$@" </dev/null 2>&1) || rc=$?
  if { [ "$want" = 0 ] && [ "$rc" != 0 ]; } || { [ "$want" = fail ] && [ "$rc" = 0 ]; } ||
    ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL: $what: exit status $rc, output:"
    echo "${out//$'\n'/$'\n'    }" | sed '1s/^/    /'
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}
