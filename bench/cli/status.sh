#!/usr/bin/env bash
# Builds and runs the `skyfarrow status` start-to-exit benchmark; prints the median.
# Usage: bench/cli/status.sh [runs [program...]]   (SF_BUILD_DIR overrides the build folder)
# Programs named after the runs are measured in turns with each other (the built one by default),
# for a before-and-after figure under one load.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${SF_BUILD_DIR:-$top/build}
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=true
cmake --build "$build" --target cli_status_bench -j "${SF_JOBS:-3}" >/dev/null
"$build/bench/cli/cli_status_bench" "${1:-50}" "${@:2}"
