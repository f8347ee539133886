/*
 * Runs each engine entry point through guarded, which calls a lambda inside a try block and turns
 * any thrown exception into one log line and the call's failure value: null for a model load, -1
 * for a transcription.
 */
#include "inference/engine_calls.h"

#include <exception>
#include <utility>

namespace {

// Calls `call`, answering `failure` should the engine throw.
template <typename Result, typename Call>
Result guarded(Result failure, Call&& call) noexcept {
    try {
        return std::forward<Call>(call)();
    } catch (const std::exception& e) {
        INF_LOG("The engine failed: %s\n", e.what());
    } catch (...) {
        INF_LOG("The engine failed: unknown exception\n");
    }
    // Reached only after a catch; a call that returns normally leaves from inside the try.
    return failure;
}

}  // namespace

whisper_context* engine_load_model(const whisper_api& api, const char* path) {
    return guarded<whisper_context*>(nullptr, [&] { return api.whisper_init_from_file(path); });
}

void engine_free_model(const whisper_api& api, whisper_context* ctx) {
    // The void calls return a throwaway 0 so they fit guarded's Result type; for them an exception
    // is only logged.
    guarded(0, [&] {
        api.whisper_free(ctx);
        return 0;
    });
}

int engine_transcribe(const whisper_api& api, whisper_context* ctx, const whisper_full_params& params,
                      const float* samples, int n_samples) {
    return guarded(-1, [&] { return api.whisper_full(ctx, params, samples, n_samples); });
}

void engine_print_timings(const whisper_api& api, whisper_context* ctx) {
    guarded(0, [&] {
        api.whisper_print_timings(ctx);
        return 0;
    });
}

void engine_load_backends(void (*load_all_from_path)(const char*), const char* folder) {
    guarded(0, [&] {
        load_all_from_path(folder);
        return 0;
    });
}
