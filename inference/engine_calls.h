// The engine's calls that do work, each behind a guard: the engine is C++
// and throws (a model file it can't parse, memory it can't get), and no
// exception may cross into the host. A caught exception is logged once and
// becomes the failure the call already has. The rest of the library is built
// without exceptions; this is the one place that catches them.
#pragma once

#include "inference/engine.h"

// whisper_init_from_file; null on failure.
whisper_context* engine_load_model(const whisper_api& api, const char* path);

// whisper_free.
void engine_free_model(const whisper_api& api, whisper_context* ctx);

// whisper_full; non-zero on failure.
int engine_transcribe(const whisper_api& api, whisper_context* ctx, const whisper_full_params& params,
                      const float* samples, int n_samples);

// whisper_print_timings.
void engine_print_timings(const whisper_api& api, whisper_context* ctx);

// ggml_backend_load_all_from_path, which the engine's ggml exports.
void engine_load_backends(void (*load_all_from_path)(const char*), const char* folder);
