#!/usr/bin/env bash
# The daemon's threads in the local lab: live when idle after login and while connected, and how
# many it starts in an idle half minute and in each connect/disconnect cycle made with the real
# `skyfarrow`. Starts are counted from the kernel's task-creation tracepoint (perf record,
# machine-wide, no ptrace): threads the daemon's own process creates, not those of the programs
# it runs.
#   bench/lab/threads.sh [CYCLES] [PROTOCOL]     (default 5, tarnwisp; as root)
set -euo pipefail
# shellcheck source=SCRIPTDIR/common.sh
. "$(dirname "$0")/common.sh"
cycles=${1:-5}
proto=${2:-tarnwisp}
[[ $cycles =~ ^[0-9]+$ ]] && [ "$cycles" -ge 1 ] || bench_die "CYCLES must be a positive number"
command -v perf >/dev/null || bench_die "needs perf"
bench_build
why=$(bench_protocol_ready "$proto") || bench_die "$proto: $why"
bench_lab_up "$proto"
bench_login
pid=$(bench_daemon_pid)
sleep 3

work=$(mktemp -d /tmp/threads-bench.XXXXXX)
tracer=
stop_trace() {
  [ -n "$tracer" ] || return 0
  kill -INT "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  tracer=
}
cleanup() {
  stop_trace
  rm -rf "$work"
  bench_lab_down
}
trap cleanup EXIT
# Records task creations machine-wide, started disabled and enabled through perf's control fifo,
# so that the span counted begins once perf has acknowledged.
start_trace() {
  rm -f "$work/data" "$work/ctl" "$work/ack"
  mkfifo "$work/ctl" "$work/ack"
  perf record -q -a -D -1 --control "fifo:$work/ctl,$work/ack" -e task:task_newtask -o "$work/data" \
    >/dev/null 2>"$work/perf.err" &
  tracer=$!
  # Opened for reading and writing, so that neither open waits for perf.
  exec 8<>"$work/ctl" 9<>"$work/ack"
  echo enable >&8
  read -r -t 30 _ <&9 || bench_die "perf did not start: $(cat "$work/perf.err")"
  exec 8>&- 9<&-
}
# Threads the daemon's process started in the last span: task creations whose parent belongs to
# the daemon's thread group and whose clone flags hold CLONE_THREAD (0x10000).
started() {
  perf script -i "$work/data" -F pid,trace 2>/dev/null | awk -v d="$pid" '
    function hex(s,   i, n) { n = 0; s = tolower(s); for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return n }
    $1 == d { for (i = 2; i <= NF; i++) if ($i ~ /^clone_flags=/) { f = hex(substr($i, 13)); if (int(f / 65536) % 2) n++ } }
    END { print n + 0 }'
}
live() { awk '$1 == "Threads:" {print $2}' "/proc/$pid/status"; }

echo "daemon threads, protocol $proto [$(bench_load)]"
echo "live, idle after login: $(live)"
start_trace
sleep 30
stop_trace
echo "started in 30 s idle: $(started)"
# A cycle whose connect or disconnect fails is reported and left out of the median; the run goes on.
per=()
failures=0
for ((i = 1; i <= cycles; i++)); do
  start_trace
  failed=
  bench_connect || failed+=" connect"
  sleep 2
  connected=$(live)
  bench_disconnect || failed+=" disconnect"
  stop_trace
  if [ -n "$failed" ]; then
    failures=$((failures + 1))
    echo "cycle $i: failed:$failed, protocol $proto, $(date -u +%T); live $connected, started $(started) [$(bench_load)]"
    bench_daemon_log_tail 2>&1 | sed 's/^/  /'
    kill -0 "$pid" 2>/dev/null || bench_die "the daemon is gone after cycle $i"
    continue
  fi
  per+=("$(started)")
  echo "cycle $i: live while connected $connected, started in the cycle ${per[-1]} [$(bench_load)]"
done
sleep 3
echo "live, idle 3 s after $cycles cycles: $(live)"
# Past the runtime's idle reaping of spare workers (30 s).
sleep 32
echo "live, idle 35 s after $cycles cycles: $(live)"
if [ "${#per[@]}" -gt 0 ]; then
  printf '%s\n' "${per[@]}" | bench_median | sed "s/^/started per cycle, median of ${#per[@]}: /"
fi
echo "$failures failed cycle(s)"
