#!/usr/bin/env bash
# TCP throughput in the local lab with iperf3, client namespace to gateway namespace, in one run:
# over the plain veth path (client -> router -> gateway, not connected) and through the daemon's
# WireGuard tunnel (connected with tarnwisp, to the test host behind the gateway's end of the
# tunnel), in both directions, ROUNDS times in turn; prints the medians and the ratio.
# The gateway's end of the tunnel is the lab's engine host (the same userspace engine), so the
# tunnel figure is bounded by both ends sharing this machine's processors.
#   bench/lab/throughput.sh [SECONDS] [ROUNDS]   (default 5 s, 3 rounds; as root)
set -euo pipefail
# shellcheck source=SCRIPTDIR/common.sh
. "$(dirname "$0")/common.sh"
seconds=${1:-5}
rounds=${2:-3}
[[ $seconds =~ ^[0-9]+$ ]] && [ "$seconds" -ge 1 ] && [ "$seconds" -le 60 ] || bench_die "SECONDS: 1 to 60"
[[ $rounds =~ ^[0-9]+$ ]] && [ "$rounds" -ge 1 ] && [ "$rounds" -le 20 ] || bench_die "ROUNDS: 1 to 20"
command -v iperf3 >/dev/null || bench_die "needs iperf3 (scripts/setup installs it)"
bench_build
bench_lab_up tarnwisp
bench_login

iperf_pid=
stop_iperf() {
  if [ -n "$iperf_pid" ]; then
    kill "$iperf_pid" 2>/dev/null || true
    wait "$iperf_pid" 2>/dev/null || true
    iperf_pid=
  fi
  bench_lab_down
}
trap stop_iperf EXIT
# One server in the gateway namespace answers on the gateway's address and on the test host's.
bench_gateway iperf3 --server --port 5201 >"$LAB_STATE/iperf3.log" 2>&1 &
iperf_pid=$!
for ((i = 0; i < 50; i++)); do
  bench_gateway ss -Hltn 'sport = :5201' 2>/dev/null | grep -q . && break
  sleep 0.1
done

# Mbit/s received, for one direction (-R: gateway to client).
measure() {  # target [-R]
  local out target=$1
  shift
  out=$(bench_client iperf3 --client "$target" --port 5201 --time "$seconds" --format m "$@" 2>&1) ||
    bench_die "iperf3 to $target $* failed: $(tail -2 <<<"$out")"
  awk '/receiver/ {for (i = 1; i < NF; i++) if ($(i + 1) == "Mbits/sec") v = $i} END {print v}' <<<"$out"
}

declare -a plain_up plain_down tunnel_up tunnel_down
echo "TCP throughput, client namespace to gateway namespace, iperf3 ${seconds} s a measure, $rounds rounds"
for ((r = 1; r <= rounds; r++)); do
  plain_up+=("$(measure "$LAB_GATEWAY_IP")")
  plain_down+=("$(measure "$LAB_GATEWAY_IP" -R)")
  bench_connect || bench_die "connect failed"
  tunnel_up+=("$(measure "$LAB_TEST_HOST")")
  tunnel_down+=("$(measure "$LAB_TEST_HOST" -R)")
  bench_disconnect || bench_die "disconnect failed"
  echo "round $r: plain veth ${plain_up[-1]} / ${plain_down[-1]} Mbit/s, tunnel ${tunnel_up[-1]} / ${tunnel_down[-1]} Mbit/s (up / down)  [$(bench_load)]"
done
med() { printf '%s\n' "$@" | bench_median; }
pu=$(med "${plain_up[@]}") pd=$(med "${plain_down[@]}") tu=$(med "${tunnel_up[@]}") td=$(med "${tunnel_down[@]}")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}'; }
echo "client to gateway (up):   plain veth $pu Mbit/s, WireGuard tunnel $tu Mbit/s, tunnel/plain $(ratio "$tu" "$pu")"
echo "gateway to client (down): plain veth $pd Mbit/s, WireGuard tunnel $td Mbit/s, tunnel/plain $(ratio "$td" "$pd")"
bench_load
