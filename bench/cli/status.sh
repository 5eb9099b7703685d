#!/usr/bin/env bash
# Builds and runs the `skyfarrow status` start-to-exit benchmark; prints the median.
# Usage: bench/cli/status.sh [runs]   (SF_BUILD_DIR overrides the build folder)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${SF_BUILD_DIR:-$top/build}
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=true
cmake --build "$build" --target cli_status_bench -j "${SF_JOBS:-3}" >/dev/null
"$build/bench/cli/cli_status_bench" "${1:-50}"
