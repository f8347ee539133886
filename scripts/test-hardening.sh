#!/usr/bin/env bash
# Hardening checks from nothing: the whole suite under AddressSanitizer and
# UBSan (build-asan/), the libFuzzer targets for a bounded time (build-fuzz/),
# the failure paths under valgrind memcheck and the memory stress tests
# (build/). Prints a summary and exits non-zero on any failure.
#
#   scripts/test-hardening.sh          FUZZ_SECONDS=60 by default, per target
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
fuzz_seconds=${FUZZ_SECONDS:-60}
jobs=2
engine="$root/build/engine"

# shellcheck source=lib/packages.sh
. "$root/scripts/lib/packages.sh"
ensure_packages clang-14 libclang-rt-14-dev valgrind || exit 1
"$root/scripts/setup.sh" "$root/build" >/dev/null || { echo "set-up failed" >&2; exit 1; }

declare -a summary
failed=0
step() {  # step NAME COMMAND...: runs it, logs it, records the outcome
    local name=$1 log="$root/build/hardening-$1.log"
    shift
    echo "== $name"
    if "$@" >"$log" 2>&1; then
        summary+=("PASS  $name")
    else
        summary+=("FAIL  $name (log: ${log#"$root"/})")
        failed=1
        tail -40 "$log"
    fi
}

# 1. Everything built with -fsanitize=address,undefined; leaks are errors.
#    The real engine tests run too, and LeakSanitizer finds no leak in engine
#    1.9.1, so nothing is suppressed.
#    A Python host can load the instrumented library only with the runtime
#    preloaded, and the interpreter's own allocations are then no concern of
#    ours: that one test runs apart, without leak detection.
asan_build() {
    cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DWHISPER_ENGINE_DIR="$engine" -DWHISPER_INF_SANITIZE=ON &&
        cmake --build "$root/build-asan" -j"$jobs"
}
asan_ctest() {
    cd "$root/build-asan" &&
        UBSAN_OPTIONS=print_stacktrace=1 ctest -j"$jobs" --output-on-failure -E '^host_programs$' &&
        if ctest -N -R '^host_programs$' | grep -q 'Total Tests: 1'; then
            LD_PRELOAD=$(g++ -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 \
                ctest --output-on-failure -R '^host_programs$'
        fi
}
step asan-build asan_build && step asan-ctest asan_ctest

# 2. libFuzzer, each target from its committed corpus for a fixed time and
#    seed. A crash, leak, timeout (10 s) or single allocation over 256 MiB
#    fails the run; the input is left in build-fuzz/artifacts-<target>/ and
#    belongs in fuzz/corpus/<target>/ once fixed, where every build replays it.
fuzz_build() {
    CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$root/build-fuzz" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWHISPER_ENGINE_DIR="$engine" -DWHISPER_INF_FUZZ=ON &&
        cmake --build "$root/build-fuzz" -j"$jobs" --target fuzz_wav_file fuzz_json_text fuzz_model_file \
            make_test_model
}
# The model check starts from a whole generated model as well, so that the
# mutations reach the tensor records behind its 2.4 MB.
fuzz_run() {
    local target=$1 dir="$root/build-fuzz" max_len=4096
    rm -rf "$dir/corpus-$target" "$dir/artifacts-$target"
    mkdir -p "$dir/corpus-$target" "$dir/artifacts-$target"
    if [ "$target" = model_file ]; then
        "$dir/tests/make_test_model" "$dir/corpus-$target/generated-model" || return 1
        max_len=$(stat -c %s "$dir/corpus-$target/generated-model")
    fi
    "$dir/fuzz/fuzz_$target" -seed=1 -max_total_time="$fuzz_seconds" -timeout=10 \
        -malloc_limit_mb=256 -max_len="$max_len" -close_fd_mask=2 -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts-$target/" \
        "$dir/corpus-$target" "$root/fuzz/corpus/$target"
}
if step fuzz-build fuzz_build; then
    for target in wav_file json_text model_file; do
        step "fuzz-$target" fuzz_run "$target"
        grep -hE 'stat::(number_of_executed_units|peak_rss_mb)' \
            "$root/build/hardening-fuzz-$target.log" | sed "s/^/   $target /"
    done
fi

# 3. The failure paths under valgrind: every test of the unit, engine-double
#    and bad-input binaries and the corpus replays, in the plain build.
memcheck() {
    cd "$root/build" || return 1
    local names
    names=$(for binary in unit_tests engine_double_tests bad_input_tests; do
        "tests/$binary" --gtest_list_tests
    done | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' | sed 's/[][().*+?^$|\\]/\\&/g' |
        paste -sd'|')
    ctest -j"$jobs" -T memcheck -R "^(${names}|fuzz_replay_.*)\$" \
        --overwrite MemoryCheckCommand="$(command -v valgrind)" \
        --overwrite MemoryCheckCommandOptions="--error-exitcode=1 --leak-check=full \
--errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
--suppressions=$root/tests/valgrind.supp"
}
step valgrind memcheck

# 4. Memory stress: 1000 transcriptions and 200 reloads with the engine double
#    (asserted flat), 50 transcriptions and 10 reloads with the real engine
#    (measured).
stress() {
    cd "$root/build" && ctest -L stress -V
}
step stress stress
grep -h ': resident' "$root/build/hardening-stress.log" | sed 's/^[0-9]*: /   /'

echo
printf '%s\n' "${summary[@]}"
exit "$failed"
