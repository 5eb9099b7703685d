#!/usr/bin/env bash
# Connect time per protocol in the local lab: from the start of `skyfarrow connect` to the daemon
# reporting connected (its state read every 5 ms beside the command), and to the command's own
# exit (it checks the state once a second, so that figure moves in steps of about a second).
# Medians over RUNS connections per protocol after one first connection reported apart (the first
# also makes and uploads keys). A protocol whose gateway plug-in is missing is skipped, saying so.
#   bench/lab/connect-time.sh [RUNS] [PROTOCOL ...]   (default 7; every protocol; as root)
set -euo pipefail
# shellcheck source=SCRIPTDIR/common.sh
. "$(dirname "$0")/common.sh"
runs=${1:-7}
[[ $runs =~ ^[0-9]+$ ]] && [ "$runs" -ge 1 ] || bench_die "RUNS must be a positive number"
shift || true
protocols=("$@")
[ ${#protocols[@]} -gt 0 ] || protocols=(tarnwisp openvpn_udp openvpn_tcp ikev2_ipsec)
bench_build
timer=$bench_build_dir/bench/lab/lab_connect_timer
[ -x "$timer" ] || bench_die "not built: $timer"

echo "connect time, skyfarrow connect start to connected; medians of $runs runs after a first one"
for proto in "${protocols[@]}"; do
  if ! why=$(bench_protocol_ready "$proto"); then
    echo "$proto: skipped: $why"
    continue
  fi
  if ! bench_lab_up "$proto"; then
    echo "$proto: skipped: the lab did not come up"
    continue
  fi
  bench_login
  daemon=() cli=() first='' failed=''
  for ((i = 0; i <= runs; i++)); do
    # A generous bound: a first connection waits for backend request tokens, and the daemon
    # announces connected only after the kill switch's update, which can wait out a DNS timeout.
    if ! line=$(bench_client "$timer" "$bench_build_dir/cmd/cli/skyfarrow" lab-gw /run/skyfarrow/skyfarrow.sock 180); then
      failed="run $i failed"
      break
    fi
    bench_disconnect || { failed="disconnect after run $i failed"; break; }
    d=$(sed -n 's/.*daemon_ms=\([0-9.]*\).*/\1/p' <<<"$line")
    c=$(sed -n 's/.*cli_ms=\([0-9.]*\).*/\1/p' <<<"$line")
    if [ "$i" -eq 0 ]; then
      first="first: daemon ${d} ms, skyfarrow ${c} ms"
    else
      daemon+=("$d")
      cli+=("$c")
    fi
  done
  load=$(bench_load)
  [ -z "$failed" ] || bench_daemon_log_tail
  bench_lab_down
  if [ -n "$failed" ]; then
    echo "$proto: $failed (see the lab's logs; ${#daemon[@]} runs done)"
    continue
  fi
  printf '%s: daemon reports connected: median %s ms (min %s, max %s); skyfarrow connect exits: median %s ms; %s  [%s]\n' \
    "$proto" "$(printf '%s\n' "${daemon[@]}" | bench_median)" "$(printf '%s\n' "${daemon[@]}" | sort -g | head -1)" \
    "$(printf '%s\n' "${daemon[@]}" | sort -g | tail -1)" "$(printf '%s\n' "${cli[@]}" | bench_median)" "$first" "$load"
done
