#!/usr/bin/env bash
# Brings a fresh Debian 12 machine to a built project: installs the packages
# it needs (as root, with apt-get), provisions the engine and builds.
#
#   scripts/setup.sh [BUILD_DIR]     (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")

# shellcheck source=lib/packages.sh
. "$root/scripts/lib/packages.sh"
ensure_packages build-essential cmake pkg-config git ca-certificates openssl python3 \
    googletest libgtest-dev nlohmann-json3-dev
# The engine's Vulkan plugin is built here, and tested on lavapipe.
ensure_packages "${vulkan_packages[@]}"
# The Python package's and the C# binding's tests; without these they are skipped.
ensure_packages python3-venv python3-pip python3-setuptools python3-wheel python3-pytest binutils \
    mono-mcs mono-runtime libmono-system-runtime-serialization4.0-cil libmono-system-net-http4.0-cil ||
    echo "setup: the Python package and C# binding tests will be skipped" >&2
# Recordings in formats other than 16-bit PCM WAV, for whisper-inf's and the
# Python package's tests of them; without it those tests are skipped.
ensure_packages ffmpeg || echo "setup: the tests of other recording formats will be skipped" >&2
# The mirror the model download tests serve models from; without it they are skipped.
ensure_packages nginx-light || echo "setup: the model download tests will be skipped" >&2
# Dask, on which whisper-inf-batch runs; its tests start a scheduler and workers.
ensure_packages python3-distributed || echo "setup: the batch transcription tests will be skipped" >&2
# ip, with which a batch test puts one worker in a network namespace of its own.
ensure_packages iproute2 || echo "setup: the batch test across a network namespace will be skipped" >&2
# npm fetches the engine's source and OpenAI's Node client for the server's
# test; Node.js may come from elsewhere than Debian.
command -v npm >/dev/null || ensure_packages npm
# curl drives the server in its test; without it (or Node.js) that test is left out.
ensure_packages curl || echo "setup: the server test will be left out" >&2

"$root/scripts/provision-engine.sh" "$root/build/engine"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DWHISPER_ENGINE_DIR="$root/build/engine" >/dev/null
cmake --build "$build" -j"$(nproc)"
