#!/usr/bin/env bash
# The daemon's threads in the local lab: live when idle after login and while connected, and how
# many it starts in an idle half minute and in each connect/disconnect cycle made with the real
# `skyfarrow`. Starts are counted from the daemon's clone calls (strace attached for the span),
# so the cycles themselves run slower than without it.
#   bench/lab/threads.sh [CYCLES] [PROTOCOL]     (default 5, tarnwisp; as root)
set -euo pipefail
# shellcheck source=SCRIPTDIR/common.sh
. "$(dirname "$0")/common.sh"
cycles=${1:-5}
proto=${2:-tarnwisp}
[[ $cycles =~ ^[0-9]+$ ]] && [ "$cycles" -ge 1 ] || bench_die "CYCLES must be a positive number"
command -v strace >/dev/null || bench_die "needs strace"
bench_build
why=$(bench_protocol_ready "$proto") || bench_die "$proto: $why"
bench_lab_up "$proto"
bench_login
pid=$(bench_daemon_pid)
sleep 3

trace=$(mktemp /tmp/threads-bench.XXXXXX)
tracer=
stop_trace() {
  [ -n "$tracer" ] || return 0
  kill -TERM "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  tracer=
}
cleanup() {
  stop_trace
  rm -f "$trace"
  bench_lab_down
}
trap cleanup EXIT
start_trace() {
  : >"$trace"
  strace -f -qq -p "$pid" -e trace=clone,clone3 -o "$trace" 2>/dev/null &
  tracer=$!
  # Attached once its first line about a thread is possible: wait for the attach to show.
  for _ in $(seq 100); do
    grep -q "TracerPid:[[:space:]]*$tracer" "/proc/$pid/status" && return 0
    sleep 0.05
  done
  bench_die "strace did not attach"
}
started() { grep -c CLONE_THREAD "$trace" || true; }
live() { awk '$1 == "Threads:" {print $2}' "/proc/$pid/status"; }

echo "daemon threads, protocol $proto [$(bench_load)]"
echo "live, idle after login: $(live)"
start_trace
sleep 30
stop_trace
echo "started in 30 s idle: $(started)"
per=()
for ((i = 1; i <= cycles; i++)); do
  start_trace
  bench_connect || bench_die "cycle $i: connect failed"
  sleep 2
  connected=$(live)
  bench_disconnect || bench_die "cycle $i: disconnect failed"
  stop_trace
  per+=("$(started)")
  echo "cycle $i: live while connected $connected, started in the cycle ${per[-1]} [$(bench_load)]"
done
sleep 3
echo "live, idle after $cycles cycles: $(live)"
printf '%s\n' "${per[@]}" | bench_median | sed 's/^/started per cycle, median: /'
