#!/usr/bin/env bash
# The daemon's resident memory in the local lab: idle after login (not connected), then through
# connect/disconnect cycles made with the real `skyfarrow` command, printed after 1 and 5 cycles,
# every 25 cycles and at the end, with the differences. The aim is no growth after the first few
# cycles. A cycle whose connect or disconnect fails is reported (with the end of the daemon's log)
# and the run goes on; the failures are counted at the end.
#   bench/lab/memory.sh [CYCLES] [PROTOCOL]     (default 100, tarnwisp; as root)
set -euo pipefail
# shellcheck source=SCRIPTDIR/common.sh
. "$(dirname "$0")/common.sh"
cycles=${1:-100}
proto=${2:-tarnwisp}
[[ $cycles =~ ^[0-9]+$ ]] && [ "$cycles" -ge 1 ] || bench_die "CYCLES must be a positive number"
bench_build
why=$(bench_protocol_ready "$proto") || bench_die "$proto: $why"
bench_lab_up "$proto"
bench_login
pid=$(bench_daemon_pid)
# Whatever the login started (the account data pass) has settled.
sleep 3

show() {  # label
  local rss anon
  rss=$(bench_status_kib "$pid" VmRSS)
  anon=$(bench_status_kib "$pid" RssAnon)
  printf '%-28s RSS %7s MiB (anonymous %6s MiB)  [%s]\n' "$1" "$(bench_mib "$rss")" "$(bench_mib "$anon")" "$(bench_load)"
  last_rss=$rss last_anon=$anon
}

# Reports a failed step of a cycle; the daemon must still be the one measured.
failures=0
failed() {  # cycle step
  failures=$((failures + 1))
  echo "cycle $1: $2 failed, protocol $proto, $(date -u +%T) [$(bench_load)]"
  bench_daemon_log_tail 2>&1 | sed 's/^/  /'
  kill -0 "$pid" 2>/dev/null || bench_die "the daemon is gone after cycle $1"
}

echo "daemon resident memory, protocol $proto, $cycles connect/disconnect cycles through skyfarrow"
show "idle after login"
idle_rss=$last_rss idle_anon=$last_anon
five_rss='' five_anon=''
start=$(date +%s)
for ((i = 1; i <= cycles; i++)); do
  bench_connect || failed "$i" connect
  # After a failed connect the daemon may still be trying: disconnect ends that as well.
  bench_disconnect || failed "$i" disconnect
  if [ "$i" -eq 1 ] || [ "$i" -eq 5 ]; then
    sleep 1
    show "after $i cycle$([ "$i" -gt 1 ] && echo s)"
    if [ "$i" -eq 1 ]; then first_rss=$last_rss first_anon=$last_anon; else five_rss=$last_rss five_anon=$last_anon; fi
  elif [ $((i % 25)) -eq 0 ] && [ "$i" -ne "$cycles" ]; then
    show "after $i cycles"
  fi
done
sleep 3
show "after $cycles cycles (idle)"
end=$(date +%s)
diff_line() {  # label from_rss from_anon cycles_between
  awk -v l="$1" -v r="$last_rss" -v a="$last_anon" -v r0="$2" -v a0="$3" -v n="$4" \
    'BEGIN {printf "%-28s RSS %+8.1f MiB (anonymous %+7.1f MiB), %+.1f KiB a cycle\n", l, (r - r0) / 1024, (a - a0) / 1024, (n > 0 ? (r - r0) / n : 0)}'
}
diff_line "difference to idle" "$idle_rss" "$idle_anon" "$cycles"
[ "$cycles" -gt 1 ] && diff_line "difference to 1 cycle" "$first_rss" "$first_anon" $((cycles - 1))
[ "$cycles" -gt 5 ] && diff_line "difference to 5 cycles" "$five_rss" "$five_anon" $((cycles - 5))
echo "$cycles cycles took $((end - start)) s, $failures failed step(s)"
