// Any bytes as a model file, through the check that stands between a model
// file and the engine. It must read every byte it trusts from the file
// first, hold no more memory than the file's size accounts for, and end on
// a verdict with, for a refusal, the reason.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "inference/model_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;  // no stream holds nothing; the tests cover the empty file
    }
    std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (f == nullptr) {
        std::abort();
    }
    char defect[model_defect_size];
    const model_verdict verdict = check_model_stream(f, defect);
    std::fclose(f);
    const bool explained = defect[0] != '\0' && std::memchr(defect, '\0', sizeof defect) != nullptr;
    if (verdict == model_verdict::unopened || (verdict == model_verdict::damaged) != explained) {
        std::abort();
    }
    return 0;
}
