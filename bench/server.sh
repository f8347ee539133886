#!/usr/bin/env bash
# Measures whisper-inf-server (bench/server.py does the measuring) and writes
# bench/SERVER-RESULTS.md:
#
#   bench/server.sh [BUILD_DIR] [PART...]     (default: build-bench; every part)
#
# PART is overhead (request latency minus the worker's own time, which
# strace gives), fairness (short requests while a 10-minute one runs,
# against the engine's own example server), throughput (against
# whisper-inf-batch), memory (the front over 1,000 requests and a 1 GiB
# upload) or workers (a worker's memory per model); each keeps its raw figures
# in BUILD_DIR/bench-server/out, so parts can be measured at different times
# and the report rewritten from them all. Some 30 to 60 minutes on 2 cores,
# most of it fairness and throughput; check the load average first.
# THROUGHPUT_MODEL (default model-tiny.bin; or test-model.bin,
# model-base.bin) sets the model of the throughput part, THROUGHPUT_ROUNDS
# (default 3) its rounds; each model keeps its own figures.
#
# It builds what it needs: the server in BUILD_DIR (configured from this
# checkout against build/engine), the engine's example server from the
# pinned engine source against the same engine libraries, the Python wheel
# for whisper-inf-batch, generated models and audio.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-bench}")
shift || true
work="$build/bench-server"
data="$work/data"
engine=$(realpath -m "${WHISPER_ENGINE_DIR:-$root/build/engine}")

# shellcheck source=../scripts/lib/packages.sh
. "$root/scripts/lib/packages.sh"
ensure_packages ffmpeg python3-dask python3-distributed python3-venv strace
command -v npm >/dev/null || { echo "npm is needed to fetch the engine source" >&2; exit 1; }
[ -f "$engine/lib/libwhisper.so" ] || "$root/scripts/provision-engine.sh" "$engine"
mkdir -p "$data"
log="$work/setup.log"
: >"$log"
step() { "$@" >>"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }; }

echo "building the server in $build (log: $log)"
[ -f "$build/CMakeCache.txt" ] ||
    step cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWHISPER_ENGINE_DIR="$engine" -DBUILD_TESTING=OFF
step cmake --build "$build" -j"$(nproc)" --target whisper_inf_server whisper_inf

# The engine's example server, from the engine source the engine was built
# from, linked against the same engine libraries, so that both servers run
# the same engine code with the same CPU plugin.
theirs="$work/whisper-server"
if [ ! -x "$theirs" ]; then
    package=$(sed -n 's/^readonly NPM_PACKAGE=//p' "$root/scripts/provision-engine.sh")
    integrity=$(sed -n "s/^readonly NPM_INTEGRITY='\(.*\)'/\1/p" "$root/scripts/provision-engine.sh")
    rm -rf "$work/engine-src" && mkdir -p "$work/engine-src"
    tarball=$(cd "$work/engine-src" && npm pack --silent "$package")
    [ "sha512-$(openssl dgst -sha512 -binary "$work/engine-src/$tarball" | base64 -w0)" = "$integrity" ] ||
        { echo "integrity mismatch for $package" >&2; exit 1; }
    tar -xzf "$work/engine-src/$tarball" -C "$work/engine-src"
    examples="$work/engine-src/package/cpp/whisper.cpp/examples"
    echo "building the engine's example server"
    step c++ -std=c++17 -O2 -DNDEBUG -I"$examples" -I"$examples/server" -I"$engine/include" \
        "$examples/server/server.cpp" "$examples/common.cpp" "$examples/common-ggml.cpp" \
        "$examples/common-whisper.cpp" "$examples/grammar-parser.cpp" \
        -L"$engine/lib" -lwhisper -lwhisper-inf-ggml -lwhisper-inf-ggml-base -lpthread \
        -Wl,-rpath,"$engine/lib" -o "$theirs"
fi

# whisper-inf-batch from this build's wheel, in a virtual environment that
# sees the system's Dask.
if [ ! -x "$work/venv/bin/whisper-inf-batch" ]; then
    echo "installing whisper-inf-batch"
    wheel=$("$root/scripts/build-python-wheel.sh" --from "$build" --output "$work/wheel" | tail -1)
    step /usr/bin/python3 -m venv --system-site-packages "$work/venv"
    step "$work/venv/bin/pip" install --no-index --force-reinstall "$wheel"
fi

[ -x "$work/make_test_model" ] || step c++ -std=c++17 -O2 "$root/tests/model/make_test_model.cpp" -o "$work/make_test_model"
[ -s "$data/test-model.bin" ] || step "$work/make_test_model" "$data/test-model.bin"
for size in tiny base; do
    [ -s "$data/model-$size.bin" ] || step "$work/make_test_model" --size "$size" --text-tokens 75 "$data/model-$size.bin"
done
# The sample said over and over, as 16 kHz mono 16-bit WAV: 5 s, 10 s and 10
# minutes, and 40 files of 5 s for the throughput part.
for clip in 5s:5 10s:10 10min:600; do
    [ -s "$data/${clip%%:*}.wav" ] ||
        step ffmpeg -nostdin -loglevel error -y -stream_loop -1 -i "$root/samples/hello.wav" -t "${clip#*:}" \
            -ac 1 -ar 16000 -c:a pcm_s16le "$data/${clip%%:*}.wav"
done
mkdir -p "$data/many"
for i in $(seq -w 1 40); do cp -n "$data/5s.wav" "$data/many/clip$i.wav"; done

python3 "$root/bench/server.py" --build "$build" --data "$data" --out "$work/out" --engine "$engine" \
    --theirs "$theirs" --batch "$work/venv/bin/whisper-inf-batch" "$@"
echo "results in $root/bench/SERVER-RESULTS.md"
