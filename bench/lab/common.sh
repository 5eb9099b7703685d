# shellcheck shell=bash
# Shared by the lab benchmarks (bench/lab/*.sh): builds what they need, brings a lab of their own
# up and down (scripts/lab/lab), and reads figures. Sourced, not run.
#
# SF_BUILD_DIR overrides the build folder; SF_JOBS the build's parallel jobs (default 3).

bench_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bench_build_dir=${SF_BUILD_DIR:-$bench_top/build}
bench_lab=$bench_top/scripts/lab/lab
bench_lab_id=
export SF_BUILD_DIR=$bench_build_dir

bench_die() {
  echo "${0##*/}: $*" >&2
  bench_daemon_log_tail
  exit 1
}

# The end of the lab daemon's log on standard error, when a lab is up.
bench_daemon_log_tail() {
  [ -n "$bench_lab_id" ] && [ -f "${LAB_STATE:-}/daemon.log" ] || return 0
  echo "--- last lines of the daemon's log:" >&2
  tail -n 15 "$LAB_STATE/daemon.log" | cut -c1-300 >&2
}

# The machine's load averages (1, 5 and 15 minutes) and its processors, for every figure printed.
bench_load() {
  local a b c rest
  read -r a b c rest </proc/loadavg
  echo "load $a $b $c on $(nproc) processors"
}

# Builds the programs the lab and the benchmarks run (those of them this tree has).
bench_build() {
  [ "$(id -u)" -eq 0 ] || bench_die "needs root (the lab makes network and mount namespaces)"
  [ -x "$bench_lab" ] || bench_die "no lab here ($bench_lab)"
  if [ ! -f "$bench_build_dir/build.ninja" ]; then
    cmake -S "$bench_top" -B "$bench_build_dir" -G Ninja >/dev/null
  fi
  local known want=() t
  known=$(ninja -C "$bench_build_dir" -t targets all 2>/dev/null | sed -n 's/^\([A-Za-z0-9_.+-]*\): phony$/\1/p')
  for t in daemon skyfarrow skyfarrow-fakebackend skyfarrow-fakedns skyfarrow-ip skyfarrow-resolvconf skyfarrow-charon \
    engine_host engine_uapi address_service lab_connect_timer; do
    grep -qx -- "$t" <<<"$known" && want+=("$t")
  done
  CCACHE_BASEDIR=$bench_top CCACHE_NOHASHDIR=true \
    cmake --build "$bench_build_dir" -j "${SF_JOBS:-3}" --target "${want[@]}" >/dev/null ||
    bench_die "the build failed"
}

# The gateway plug-in file a protocol needs, or nothing for an unknown protocol.
bench_plugin_for() {
  case $1 in
    tarnwisp) echo gateway-tarnwisp ;;
    openvpn_udp | openvpn_tcp) echo gateway-openvpn ;;
    ikev2_ipsec) echo gateway-ikev2 ;;
  esac
}

# Prints why a protocol cannot be measured here and fails, or succeeds silently.
bench_protocol_ready() {
  local plugin
  plugin=$(bench_plugin_for "$1")
  [ -n "$plugin" ] || { echo "unknown protocol"; return 1; }
  [ -x "$bench_top/scripts/lab/$plugin" ] || { echo "no gateway plug-in (scripts/lab/$plugin)"; return 1; }
  local why
  why=$("$bench_top/scripts/lab/$plugin" check "$1" 2>&1) || { echo "${why:-its plug-in cannot serve it here}"; return 1; }
}

# Brings up a lab for one protocol (id bench-<pid>), owned by this script: if the script dies, the
# next `lab up` or `lab gc` removes it; an EXIT trap removes it otherwise.
bench_lab_up() {
  bench_lab_id=bench-$$
  trap bench_lab_down EXIT
  LAB_OWNER_PID=$$ "$bench_lab" --id "$bench_lab_id" up --protocol "$1" >/dev/null 2>"/tmp/$bench_lab_id.up.log" || {
    cat "/tmp/$bench_lab_id.up.log" >&2
    rm -f "/tmp/$bench_lab_id.up.log"
    return 1
  }
  rm -f "/tmp/$bench_lab_id.up.log"
  eval "$("$bench_lab" --id "$bench_lab_id" env)"
}

bench_lab_down() {
  [ -n "$bench_lab_id" ] || return 0
  "$bench_lab" --id "$bench_lab_id" down >/dev/null 2>&1 || true
  bench_lab_id=
}

bench_client() { "$bench_lab" --id "$bench_lab_id" exec-client "$@"; }
bench_gateway() { "$bench_lab" --id "$bench_lab_id" exec-gateway "$@"; }

# Logs the lab's member in through the command-line client (method 1: email and password).
bench_login() {
  local password
  password=$(cat "$LAB_STATE/password")
  bench_client skyfarrow login --silent -o lab -e member@lab.test -p "$password" <<<1 >/dev/null ||
    bench_die "login failed"
}

# The lab's daemon process.
bench_daemon_pid() {
  local pid t name
  while read -r pid t name; do
    [ "$name" = daemon ] || continue
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$bench_build_dir/cmd/daemon/daemon")" ] || continue
    echo "$pid"
    return 0
  done <"$LAB_STATE/pids"
  bench_die "no daemon process in lab $bench_lab_id"
}

# A line of /proc/PID/status in KiB (VmRSS, RssAnon, VmHWM, ...).
bench_status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

bench_mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# The median of the numbers on standard input (one a line); nothing for none.
bench_median() {
  sort -g | awk '{v[NR] = $1} END {if (NR) {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}}'
}

# Connects through the command-line client and waits until it reports connected.
bench_connect() { bench_client skyfarrow connect lab-gw --silent >/dev/null; }
bench_disconnect() { bench_client skyfarrow disconnect --silent >/dev/null; }
