#!/usr/bin/env bash
# Times the Windows engine under Wine on lavapipe, Mesa's software Vulkan
# device, through its Vulkan plugin, against its CPU plugins, and prints a
# Markdown table. Lavapipe computes on the CPU, so this shows that the Windows
# Vulkan path works and what it costs here, not what a GPU would do.
#
#   bench/wine_vulkan.sh [BUILD_DIR]     (default: build-windows)
#
# It sets up and builds the Windows cross build (scripts/setup-windows.sh),
# installs it, and runs whisper-inf.exe with the generated test model on
# samples/hello.wav (6 s, one 30-second window) and on that sample ten times
# over (59 s, two windows). A model of a published size is out of reach:
# lavapipe under Wine takes minutes for one window of the tiny one. RUNS
# (default 5) sets the timed runs of each, which go round-robin after one
# untimed round that fills Mesa's shader cache.
set -euo pipefail
export LC_ALL=C  # EPOCHREALTIME and printf need a decimal point

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-windows}")
runs=${RUNS:-5}
data="$build/bench-wine"

# shellcheck source=../scripts/lib/packages.sh
. "$root/scripts/lib/packages.sh"
ensure_packages xvfb xauth sox python3
# One virtual display for every run, so that none pays for starting one.
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a "$0" "$@"; fi

mkdir -p "$data"
"$root/scripts/setup-windows.sh" "$build" >"$data/setup.log" 2>&1 || { tail -30 "$data/setup.log" >&2; exit 1; }
export WINEPREFIX="$build/wine"
# A Wine started without this display would lend the runs its desktop.
wineserver -w
tree="$data/tree"
rm -rf "$tree"
cmake --install "$build" --prefix "$tree" >/dev/null
wine=("$root/cmake/wine-run.sh")
model="$data/model-test.bin"
"${wine[@]}" "$build/tests/make_test_model.exe" "$model" >/dev/null
sox "$root/samples/hello.wav" "$data/hello-59s.wav" repeat 9

lavapipe=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
# ggml leaves CPU-type devices such as lavapipe out unless they are named;
# lavapipe's shader compiler needs libm in the global scope, where Wine's
# loader does not put it.
vulkan=(env LD_PRELOAD=libm.so.6 "VK_ICD_FILENAMES=$lavapipe" GGML_VK_VISIBLE_DEVICES=0)
cpu=(env VK_ICD_FILENAMES=/nonexistent/icd.json VK_DRIVER_FILES=/nonexistent/icd.json)

# run NAME WAV: one run of NAME (vulkan or cpu); appends its wall time and
# the engine's encode time to $data/NAME-WAV.
run() {
    local prefix=("${cpu[@]}") started log="$data/run.log"
    [ "$1" = cpu ] || prefix=("${vulkan[@]}")
    started=$EPOCHREALTIME
    "${prefix[@]}" "${wine[@]}" "$tree/bin/whisper-inf.exe" -m "$model" "$2" >/dev/null 2>"$log" ||
        { cat "$log" >&2; exit 1; }
    if [ "$1" = vulkan ]; then grep -qF "using Vulkan0 backend" "$log"; else grep -qF "no GPU found" "$log"; fi ||
        { cat "$log" >&2; echo "the $1 run computed elsewhere" >&2; exit 1; }
    echo "$started $EPOCHREALTIME $(sed -n 's/.*encode time = *\([0-9.]*\) ms.*/\1/p' "$log")" |
        awk '{ print $2 - $1, $3 }' >>"$data/$1-$(basename "$2" .wav)"
}
wavs=("$root/samples/hello.wav" "$data/hello-59s.wav")
rm -f "$data"/vulkan-* "$data"/cpu-*
for round in $(seq 0 "$runs"); do
    for wav in "${wavs[@]}"; do
        for backend in cpu vulkan; do run "$backend" "$wav"; done
    done
    # The untimed round fills the shader cache and the page cache.
    [ "$round" -gt 0 ] || rm -f "$data"/vulkan-* "$data"/cpu-*
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "| audio | CPU plugin | Vulkan on lavapipe | encode, CPU | encode, lavapipe |"
echo "|---|---|---|---|---|"
for wav in "${wavs[@]}"; do
    name=$(basename "$wav" .wav)
    printf '| %s | %.2f s | %.2f s | %.0f ms | %.0f ms |\n' "$(printf %.0f "$(soxi -D "$wav")") s" \
        "$(cut -d' ' -f1 "$data/cpu-$name" | median)" "$(cut -d' ' -f1 "$data/vulkan-$name" | median)" \
        "$(cut -d' ' -f2 "$data/cpu-$name" | median)" "$(cut -d' ' -f2 "$data/vulkan-$name" | median)"
done
echo
echo "Medians of $runs runs each, under Wine $(wine --version | sed 's/^wine-//'), load average $(cut -d' ' -f1-3 /proc/loadavg)."
