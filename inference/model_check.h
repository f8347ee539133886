// A model file's structure, checked before the engine reads it. The engine
// trusts every length and count in the file: a file cut short, an error page
// saved under a model's name or a header with absurd sizes makes it throw,
// assert or divide by zero inside the host's process, or run on memory it
// never filled. The check walks the file as the engine's loader will, with
// every length weighed against what is left of the file, and seeks over the
// tensor data, so it costs next to nothing beside the load itself.
#pragma once

#include <cstddef>
#include <cstdio>

enum class model_verdict {
    whole,     // the engine may read it
    damaged,   // refused; the defect says why
    unopened,  // can't be opened: the engine reports that itself
};

// Room for any defect text, with the longest tensor name quoted in it.
inline constexpr std::size_t model_defect_size = 512;

// Checks the model file at `path` (UTF-8). On `damaged`, `defect` holds one
// line, without newline, that says what is wrong.
model_verdict check_model_file(const char* path, char (&defect)[model_defect_size]);

// The same over an open file positioned at its start, which it reads to the
// end or to the first defect; for the fuzzer, which checks memory as a file.
model_verdict check_model_stream(std::FILE* f, char (&defect)[model_defect_size]);
