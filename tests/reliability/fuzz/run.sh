#!/usr/bin/env bash
# Builds the fuzz targets with clang (a build of their own) and runs each over the committed
# corpus in tests/reliability/corpus/<target>. New inputs go to BUILD_DIR/corpus, inputs that
# fail to BUILD_DIR/crashes.
#   run.sh BUILD_DIR [libFuzzer options]      e.g.  -runs=20000   or   -max_total_time=600
# Exits 77 when no clang is installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
shift
cxx=${QUORVANE_FUZZ_CXX:-$(command -v clang++-14 || command -v clang++ || true)}
if [ -z "$cxx" ]; then
    echo "clang++ not found: install clang and libclang-rt-14-dev" >&2
    exit 77
fi
cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
mkdir -p "$build/crashes"
# The exchange's inputs are scripts of events: a few hundred steps say all a run can say.
declare -A max_len=([parse_request]=2048 [rx_assembler]=2048 [exchange]=256)
for target in parse_request rx_assembler exchange; do
    mkdir -p "$build/corpus/$target"
    echo "== fuzz_$target $*"
    # A finding exits 1: libFuzzer's own 77 would read as "skipped" to the test runner.
    "$build/fuzz_$target" -artifact_prefix="$build/crashes/$target-" -print_final_stats=1 -error_exitcode=1 \
        -max_len="${max_len[$target]}" "$@" "$build/corpus/$target" "$here/../corpus/$target"
done
