# Sourced by a gateway plug-in's "selftest": a client and a gateway namespace joined by one veth
# pair, the LAB_* variables a plug-in reads, and everything removed when the shell exits. Lets a
# plug-in be checked with its own client programs, without the daemon or the rest of the lab.

# Without the lab's library (a plug-in checked on its own), plain stand-ins.
if ! declare -F lab_track_pid >/dev/null; then
  lab_log() { echo "lab: $*" >&2; }
  lab_in_gateway() { ip netns exec "$LAB_NS_GATEWAY" "$@"; }
  lab_track_pid() { echo "$1" >>"$LAB_STATE/pids"; }
  lab_wait_for() {
    local i limit=$(($1 * 10))
    shift
    for ((i = 0; i < limit; i++)); do
      if "$@" 2>/dev/null; then return 0; fi
      sleep 0.1
    done
    return 1
  }
fi

# Ends one process: SIGTERM, a bounded wait, then SIGKILL.
selftest_stop_pid() {
  local pid=$1 i
  kill "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

selftest_cleanup() {
  local pid rest
  if [ -f "$LAB_STATE/pids" ]; then
    while read -r pid rest; do selftest_stop_pid "$pid"; done <"$LAB_STATE/pids"
  fi
  ip netns del "$LAB_NS_GATEWAY" 2>/dev/null || true
  ip netns del "$LAB_NS_CLIENT" 2>/dev/null || true
  rm -rf "$LAB_STATE"
}

# selftest_netns DIR TAG: namespaces named after TAG and this shell's pid, state under DIR.
selftest_netns() {
  local dir=$1 tag=$2-$$
  export LAB_STATE=$dir LAB_GATEWAY_DIR=$dir/gateway LAB_CLIENT_ETC=$dir/etc-skyfarrow
  export LAB_NS_CLIENT=$tag-c LAB_NS_GATEWAY=$tag-g LAB_CLIENT_IP=192.0.2.2 LAB_GATEWAY_IP=192.0.2.1
  # Characters that need quoting on the way to each server.
  export LAB_VPN_USERNAME='lab user "1"' LAB_VPN_PASSWORD='p w\d$ #x'
  mkdir -p "$LAB_GATEWAY_DIR" "$LAB_CLIENT_ETC"
  trap selftest_cleanup EXIT
  ip netns add "$LAB_NS_CLIENT"
  ip netns add "$LAB_NS_GATEWAY"
  ip -n "$LAB_NS_CLIENT" link set lo up
  ip -n "$LAB_NS_GATEWAY" link set lo up
  ip -n "$LAB_NS_CLIENT" link add c0 type veth peer name g0 netns "$LAB_NS_GATEWAY"
  ip -n "$LAB_NS_CLIENT" addr add "$LAB_CLIENT_IP/24" dev c0
  ip -n "$LAB_NS_GATEWAY" addr add "$LAB_GATEWAY_IP/24" dev g0
  ip -n "$LAB_NS_CLIENT" link set c0 up
  ip -n "$LAB_NS_GATEWAY" link set g0 up
}
