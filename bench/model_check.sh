#!/usr/bin/env bash
# Weighs the model file check against the engine's own load, size by size,
# and prints a Markdown table. The check must cost under 1% of the load.
# Both run with the file in the page cache, as right after a download.
#
#   bench/model_check.sh [BUILD_DIR] [SIZE...]   (default: build-bench; every size)
#
# Generating large-v3 writes 3.1 GB into BUILD_DIR/bench-data.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-bench}")
shift || true
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(tiny base small medium large-v3 large-v3-turbo)
data="$build/bench-data"

# shellcheck source=../scripts/lib/packages.sh
. "$root/scripts/lib/packages.sh"
ensure_packages libbenchmark-dev python3
"$root/scripts/setup.sh" "$build" >/dev/null
cmake -S "$root" -B "$build" -DWHISPER_INF_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_micro make_test_model whisper_inf_cli >/dev/null
mkdir -p "$data"
# One second of silence: the engine's load and one short run.
second="$data/silence-1s.wav"
printf 'RIFF\x24\x7d\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00data\x00\x7d\x00\x00' >"$second"
head -c 32000 /dev/zero >>"$second"

echo "| model | file | check (median of 5) | engine load | check ÷ load |"
echo "|---|---|---|---|---|"
for size in "${sizes[@]}"; do
    model="$data/model-$size-check.bin"
    if [ ! -f "$model" ]; then
        "$build/tests/make_test_model" --size "$size" "$model.part" >/dev/null
        mv "$model.part" "$model"
    fi
    check_ms=$(BENCH_MODEL="$model" "$build/bench-micro" --benchmark_filter='^check_model$' \
        --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=json |
        python3 -c 'import json,sys; print(next(b["real_time"] for b in json.load(sys.stdin)["benchmarks"] if b["aggregate_name"] == "median"))')
    load_ms=$(LD_LIBRARY_PATH="$root/build/engine/lib" "$build/whisper-inf" -m "$model" "$second" 2>&1 >/dev/null |
        sed -n 's/.*load time = *\([0-9.]*\) ms.*/\1/p')
    python3 -c "import sys; c, l, s, b = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3], int(sys.argv[4]);
print(f'| {s} | {b / 1e6:,.0f} MB | {c:.2f} ms | {l:,.0f} ms | {100 * c / l:.3f}% |')" \
        "$check_ms" "$load_ms" "$size" "$(stat -c %s "$model")"
done
