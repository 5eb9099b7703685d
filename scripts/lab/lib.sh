# shellcheck shell=bash
# The local lab's shared functions, sourced by scripts/lab/lab and by the gateway plug-ins.
#
# A lab is three network namespaces (client, router, gateway) named after the lab's id, a state
# directory /run/skyfarrow-lab/ID and the processes it started, each recorded with its start
# time so that clean-up ends exactly those (even after the lab's owner was killed).

LAB_ROOT=/run/skyfarrow-lab
: "${LAB_TOP:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
: "${LAB_BUILD:=${SF_BUILD_DIR:-$LAB_TOP/build}}"
export LAB_TOP LAB_BUILD

# Fixed addresses: every lab has namespaces of its own, so they never meet.
LAB_CLIENT_IP=10.77.1.2
LAB_ROUTER_CLIENT_IP=10.77.1.1
LAB_ROUTER_GATEWAY_IP=10.77.2.1
LAB_GATEWAY_IP=10.77.2.2
LAB_TEST_HOST=10.77.100.1
# Two hosts outside the private ranges (which a kill switch always lets through): one behind
# the gateway, reachable only through a tunnel, and one on the router, reachable only without.
LAB_PUBLIC_TEST_HOST=198.51.100.1
LAB_INTERNET_HOST=203.0.113.1
export LAB_CLIENT_IP LAB_ROUTER_CLIENT_IP LAB_ROUTER_GATEWAY_IP LAB_GATEWAY_IP LAB_TEST_HOST LAB_PUBLIC_TEST_HOST \
  LAB_INTERNET_HOST

# The user that runs `skyfarrow` in the lab: a member of group skyfarrow, not root.
LAB_MEMBER=sflab
export LAB_MEMBER

lab_log() { echo "lab: $*" >&2; }
lab_die() {
  echo "lab: $*" >&2
  exit 1
}

# Sets every per-lab name from the id.
lab_set_id() {
  local id=$1
  [[ $id =~ ^[a-z0-9][a-z0-9-]{0,19}$ ]] || lab_die "bad lab id '$id' (want [a-z0-9-], at most 20)"
  LAB_ID=$id
  LAB_STATE=$LAB_ROOT/$id
  LAB_NS_CLIENT=sflab-$id-client
  LAB_NS_ROUTER=sflab-$id-router
  LAB_NS_GATEWAY=sflab-$id-gateway
  LAB_GATEWAY_DIR=$LAB_STATE/gateway
  LAB_CLIENT_DIR=$LAB_STATE/client
  LAB_CLIENT_ETC=$LAB_CLIENT_DIR/etc-skyfarrow
  LAB_CLIENT_LIBEXEC=$LAB_CLIENT_DIR/libexec
  export LAB_ID LAB_STATE LAB_NS_CLIENT LAB_NS_ROUTER LAB_NS_GATEWAY LAB_GATEWAY_DIR LAB_CLIENT_ETC \
    LAB_CLIENT_LIBEXEC
}

# The start time of a process (clock ticks since boot), or nothing when it does not exist or has
# ended and waits to be reaped (one read: a zombie reaped meanwhile is never taken as running).
lab_start_time() {
  lab_read_start_time "$1" && echo "$REPLY"
}

# lab_start_time without a process of its own (a command substitution forks, and on a loaded
# machine each fork costs a good part of a second): the start time is left in REPLY.
lab_read_start_time() {
  local stat fields
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ] || return 1
  # Field 22 of the whole line is field 20 after the command name.
  read -ra fields <<<"$stat"
  REPLY=${fields[19]}
}

# True when pid is still the process that had this start time.
lab_alive() {
  lab_read_start_time "$1" && [ "$REPLY" = "$2" ]
}

# True when pid has ended but its parent has not reaped it yet.
lab_zombie() {
  local stat
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}

# Records a process of the lab; `lab down` ends it, also after the owner is gone.
lab_track_pid() {
  local pid=$1 name=${2:-process}
  lab_read_start_time "$pid" || return 0
  echo "$pid $REPLY $name" >>"$LAB_STATE/pids"
}

# The seconds since a time read from EPOCHREALTIME, to the hundredth ("1.25").
lab_seconds_since() {
  local from=${1/[.,]/} now=${EPOCHREALTIME/[.,]/}
  local cs=$(((now - from) / 10000))
  printf '%d.%02d' $((cs / 100)) $((cs % 100))
}

# Waits a tenth of a second without a process of its own: a read that times out on a pipe
# this shell holds both ends of, opened once.
lab_nap() {
  if [ -z "${lab_nap_fd:-}" ]; then exec {lab_nap_fd}<> <(:); fi
  read -r -t 0.1 -u "$lab_nap_fd" _ || true
}

# How many times the lab's own waits (below, and the bound on `lab up` in the tests) may last:
# LAB_WAIT_SCALE, 1 to 10, for a lab under an emulated CPU (scripts/kernel-test), where each
# program starts many times slower than on the host; 1 otherwise.
lab_wait_scale() {
  case ${LAB_WAIT_SCALE:-1} in
    [1-9] | 10) echo "${LAB_WAIT_SCALE:-1}" ;;
    *) echo 1 ;;
  esac
}
LAB_WAIT_FACTOR=$(lab_wait_scale)

# Retries a command every 0.1 s for up to the given seconds (of time passed, not of tries, so a
# loaded machine does not stretch the bound); fails when it never succeeded.
lab_wait_for() {
  local until=$((${EPOCHREALTIME/[.,]/} + $1 * LAB_WAIT_FACTOR * 1000000))
  shift
  while :; do
    "$@" >/dev/null 2>&1 && return 0
    [ "${EPOCHREALTIME/[.,]/}" -lt "$until" ] || return 1
    lab_nap
  done
}

# True when the file has the line (read here, without a grep of its own).
lab_has_line() {
  local l
  while IFS= read -r l || [ -n "$l" ]; do
    [ "$l" = "$2" ] && return 0
  done <"$1"
  return 1
} 2>/dev/null

# Waits for a line in a file written by a process that must stay alive meanwhile.
lab_wait_line() {
  local until=$((${EPOCHREALTIME/[.,]/} + $1 * LAB_WAIT_FACTOR * 1000000)) file=$2 line=$3 pid=$4
  while :; do
    lab_has_line "$file" "$line" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    [ "${EPOCHREALTIME/[.,]/}" -lt "$until" ] || return 1
    lab_nap
  done
}

# Starts a long-running command in a namespace in the background, output to a file, and tracks
# it; its pid is left in LAB_LAST_PID. (ip execs the command, so the pid is the command's.)
lab_start() {
  local ns=$1 name=$2 out=$3
  shift 3
  ip netns exec "$ns" "$@" >"$out" 2>&1 9>&- &
  LAB_LAST_PID=$!
  lab_track_pid "$LAB_LAST_PID" "$name"
}

lab_in_client() { ip netns exec "$LAB_NS_CLIENT" "$@"; }
lab_in_router() { ip netns exec "$LAB_NS_ROUTER" "$@"; }
lab_in_gateway() { ip netns exec "$LAB_NS_GATEWAY" "$@"; }

# The gateway plug-in that serves a protocol.
lab_plugin_for() {
  case $1 in
    tarnwisp) echo gateway-tarnwisp ;;
    openvpn_udp | openvpn_tcp) echo gateway-openvpn ;;
    ikev2_ipsec) echo gateway-ikev2 ;;
    *) return 1 ;;
  esac
}

# What a lab runs, as build targets (scripts/run builds them; the end-to-end test depends on them).
# shellcheck disable=SC2034
LAB_BUILD_TARGETS=(daemon skyfarrow skyfarrow-ip skyfarrow-resolvconf skyfarrow-charon skyfarrow-fakebackend
  skyfarrow-fakedns engine_host engine_uapi address_service)
