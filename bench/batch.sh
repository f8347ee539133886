#!/usr/bin/env bash
# Measures whisper-inf-batch against whisper-inf over the same 20 recordings
# with a generated model of the base size, then writes bench/BATCH-RESULTS.md:
# the batch's wall time with one worker against the CLI's in one process, the
# batch's overhead per file, and throughput against the number of workers.
#
#   bench/batch.sh [BUILD_DIR]     (default: build; must be built, with Dask installed)
#
# WORKERS (default "1 2") lists the worker counts of the throughput table;
# TEXT_TOKENS (default 75) the text tokens each window decodes, as speech does.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
worker_counts=${WORKERS:-1 2}
text_tokens=${TEXT_TOKENS:-75}
work="$build/bench-batch"
engine_lib="$(sed -n 's/^WHISPER_ENGINE_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")/lib"
mkdir -p "$work"

# The wheel in a virtual environment that sees the system's Dask.
wheel=$("$root/scripts/build-python-wheel.sh" --from "$build" --output "$work/wheel" | tail -1)
rm -rf "$work/venv"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-index --force-reinstall "$wheel"

model="$work/base.bin"
[ -e "$model" ] || "$build/tests/make_test_model" --size base --text-tokens "$text_tokens" "$model"
# 20 recordings of 30 s, one engine window each, in two folders.
if [ ! -e "$work/in/b/rec19.wav" ]; then
    mkdir -p "$work/in/a" "$work/in/b"
    for i in $(seq -w 0 19); do
        folder=$([ $((10#$i % 2)) -eq 0 ] && echo a || echo b)
        ffmpeg -nostdin -loglevel error -y -stream_loop 4 -i "$root/samples/hello.wav" -t 30 -ac 1 -ar 16000 \
            -c:a pcm_s16le "$work/in/$folder/rec$i.wav"
    done
fi
mapfile -t files < <(find "$work/in" -name '*.wav' | sort)
audio_seconds=$((30 * ${#files[@]}))

seconds_of() {  # COMMAND...: runs it and prints its wall time in seconds
    local start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'
}

cli=$(seconds_of env LD_LIBRARY_PATH="$engine_lib" "$build/whisper-inf" -m "$model" -np -osrt -oj "${files[@]}")
declare -A wall task
for workers in $worker_counts; do
    rm -rf "$work/out-$workers"
    wall[$workers]=$(seconds_of "$work/venv/bin/whisper-inf-batch" --workers "$workers" -m "$model" -osrt -oj \
        -o "$work/out-$workers" "$work/in")
    task[$workers]=$(/usr/bin/python3 -c 'import json, sys
print("%.2f" % sum(json.loads(l)["seconds"] for l in open(sys.argv[1])))' "$work/out-$workers/results.jsonl")
done
# Starting and stopping a local cluster, without files.
mkdir -p "$work/empty"
startup=$(seconds_of "$work/venv/bin/whisper-inf-batch" --workers 1 -m "$model" -o "$work/out-empty" "$work/empty")

first=${worker_counts%% *}
cores=$(nproc)
calc() { awk -v w="${wall[$first]}" -v c="$cli" -v s="$startup" -v t="${task[$first]}" "BEGIN { printf $1 }"; }
{
    echo "# Batch transcription: whisper-inf-batch against whisper-inf"
    echo
    echo "Written by \`bench/batch.sh\` on $(date -u '+%Y-%m-%d %H:%M') UTC: 20 recordings of 30 s (16-bit PCM"
    echo "WAV), a generated model of the base size decoding $text_tokens text tokens a window, SRT and JSON"
    echo "outputs, one run each, on $cores cores (load average $(cut -d' ' -f1-3 /proc/loadavg) after; other"
    echo "work shares the machine)."
    echo
    echo "| | seconds |"
    echo "| --- | --- |"
    echo "| whisper-inf, one process, 20 files | $cli |"
    echo "| whisper-inf-batch, local cluster of $first worker | ${wall[$first]} |"
    echo "| ratio batch ÷ CLI (goal ≤ 1.05) | $(calc '"%.3f", w / c') |"
    echo "| starting and stopping the local cluster, no files | $startup |"
    echo
    echo "Overhead per file: $(calc '"%.0f", (w - s - t) / 20 * 1000') ms beyond cluster start and the time in the"
    echo "tasks ((batch wall − start and stop − Σ task seconds) ÷ 20); $(calc '"%.0f", (w - c) / 20 * 1000') ms"
    echo "against the CLI, start included ((batch wall − CLI wall) ÷ 20)."
    echo
    echo "| workers | wall s | audio hours per hour | per 4 cores used |"
    echo "| --- | --- | --- | --- |"
    for workers in $worker_counts; do
        awk -v n="$workers" -v w="${wall[$workers]}" -v a="$audio_seconds" -v c="$cores" 'BEGIN {
            used = n * 4 < c ? n * 4 : c; rate = a / w
            printf "| %d | %.1f | %.1f | %.1f |\n", n, w, rate, rate / (used / 4) }'
    done
    echo
    echo "Each worker runs 4 engine threads, so a worker is sized at 4 cores; \"per 4 cores used\" divides by"
    echo "the cores the workers could use (all of them once the workers' threads outnumber the cores). To size a"
    echo "cluster: audio hours to do ÷ (that figure × hours available) = 4-core workers needed."
} >"$root/bench/BATCH-RESULTS.md"
cat "$root/bench/BATCH-RESULTS.md"
