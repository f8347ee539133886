// Built once per variant; OMIT_<name> leaves that entry point out,
// DOUBLE_VERSION adds whisper_version answering that text, DOUBLE_ABORT_MARKER
// makes whisper_full abort on samples that open with the marker, and
// DOUBLE_BACKENDS links the ggml double, as an engine with plugin backends.
#include "tests/engine_double/engine_double.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifdef DOUBLE_BACKENDS
#    include <ggml-backend.h>
#endif

namespace {

// The initializer follows the field order of engine_double_script: result 0, no segments, language
// code "en", every counter and observation zero or null, strategy greedy, and full_throws off.
// This single instance is shared by every entry point below and is never reset here, so counters
// accumulate across calls within one process.
engine_double_script script = {0, 0, {}, {}, {}, 0, "en", 0, 0, 0, 0, nullptr,
                               WHISPER_SAMPLING_GREEDY, {}, nullptr, 0, {}, 0};
}  // namespace

// Tests reach the shared script only through this pointer. They set answers before calling the
// library and read the observations afterwards.
ENGINE_DOUBLE_API engine_double_script* engine_double_script_get() { return &script; }

#ifdef DOUBLE_VERSION
ENGINE_DOUBLE_API const char* whisper_version() { return DOUBLE_VERSION; }
#endif

#ifndef OMIT_whisper_init_from_file
ENGINE_DOUBLE_API whisper_context* whisper_init_from_file(const char* path) {
    // The checks run in this order, so a path containing both "refuse" and "throw" is refused with
    // null rather than throwing.
    if (std::strstr(path, "refuse") != nullptr) {
        return nullptr;
    }
    if (std::strstr(path, "throw") != nullptr) {
        throw std::out_of_range("double: no such token");
    }
#ifdef DOUBLE_BACKENDS
    // The device count comes from the ggml double. It is nonzero only after
    // ggml_backend_load_all_from_path was given a folder holding the engine file, so a library
    // that skips that load, or passes the wrong folder, ends the process here.
    if (ggml_backend_dev_count() == 0) {
        std::abort();  // as the engine does with no device to run on
    }
#endif
    // The handles are never dereferenced. init_calls alternates the slot: the first load returns
    // &contexts[0], the second &contexts[1], and the third &contexts[0] again, so two live models
    // compare unequal.
    static char contexts[2];  // distinct addresses stand for two loaded models
    return reinterpret_cast<whisper_context*>(&contexts[script.init_calls++ % 2]);
}
#endif

#ifndef OMIT_whisper_free
ENGINE_DOUBLE_API void whisper_free(whisper_context* ctx) {
    // Nothing is released. The call is only counted and its pointer kept, so a test can check
    // which context went back and how often.
    ++script.free_calls;
    script.last_freed = ctx;
}
#endif

#ifndef OMIT_whisper_full_default_params
ENGINE_DOUBLE_API whisper_full_params whisper_full_default_params(whisper_sampling_strategy strategy) {
    // Value-initializing makes every field left unset zero. The ones set get distinctive values (1
    // thread, max_len 123, language "xx", temperature 0.25, all print flags and no_context true),
    // so comparing last_params against them shows which fields the library overwrote.
    whisper_full_params params{};
    params.strategy = strategy;
    params.n_threads = engine_double_default_threads;
    params.max_len = engine_double_default_max_len;
    params.language = engine_double_default_language;
    params.print_special = true;
    params.print_progress = true;
    params.print_realtime = true;
    params.print_timestamps = true;
    params.no_context = true;
    params.temperature = 0.25f;
    script.last_strategy = strategy;
    return params;
}
#endif

#ifndef OMIT_whisper_full
ENGINE_DOUBLE_API int whisper_full(whisper_context*, whisper_full_params params, const float* samples,
                                   int n_samples) {
    ++script.full_calls;
    // Everything is recorded before the abort check and the throw, so even a throwing run leaves
    // its observations. At most engine_double_kept_samples (32000) samples are copied: a
    // 48000-sample call keeps only its first 32000. The copy lets a test inspect the data after
    // the caller's buffer is gone.
    script.last_params = params;
    script.last_samples = samples;
    script.last_n_samples = n_samples;
    std::copy(samples, samples + std::min(n_samples, engine_double_kept_samples), script.kept_samples);
#ifdef DOUBLE_ABORT_MARKER
    // A recording that opens with the marker stands for one the engine dies on.
    if (n_samples >= engine_double_abort_marker_length &&
        std::all_of(samples, samples + engine_double_abort_marker_length,
                    [](float sample) { return sample == engine_double_abort_marker; })) {
        std::abort();
    }
#endif
    // When full_throws is nonzero, the call throws instead of returning full_result.
    if (script.full_throws != 0) {
        throw std::runtime_error("double: failed to allocate the compute buffer");
    }
    return script.full_result;
}
#endif

#ifndef OMIT_whisper_full_n_segments
// The segment getters below index the script's arrays directly. Those arrays hold
// engine_double_max_segments (8) entries, so i must stay below both that and n_segments.
ENGINE_DOUBLE_API int whisper_full_n_segments(whisper_context*) { return script.n_segments; }
#endif

#ifndef OMIT_whisper_full_get_segment_t0
ENGINE_DOUBLE_API int64_t whisper_full_get_segment_t0(whisper_context*, int i) { return script.t0[i]; }
#endif

#ifndef OMIT_whisper_full_get_segment_t1
ENGINE_DOUBLE_API int64_t whisper_full_get_segment_t1(whisper_context*, int i) { return script.t1[i]; }
#endif

#ifndef OMIT_whisper_full_get_segment_text
ENGINE_DOUBLE_API const char* whisper_full_get_segment_text(whisper_context*, int i) {
    return script.text[i];
}
#endif

#ifndef OMIT_whisper_full_lang_id
ENGINE_DOUBLE_API int whisper_full_lang_id(whisper_context*) { return script.lang_id; }
#endif

#ifndef OMIT_whisper_lang_str
// The id is ignored. The answer is whatever lang_code holds, which the script allows to be null.
ENGINE_DOUBLE_API const char* whisper_lang_str(int) { return script.lang_code; }
#endif

#ifndef OMIT_whisper_lang_id
// Every language code maps to id 0.
ENGINE_DOUBLE_API int whisper_lang_id(const char*) { return 0; }
#endif

#ifndef OMIT_whisper_print_timings
// The call is only counted, so a test can tell whether the library asked for timings.
ENGINE_DOUBLE_API void whisper_print_timings(whisper_context*) { ++script.timings_calls; }
#endif
