// The model file check against the generated test model, whole and damaged
// in the ways downloads and copies damage files, and with each header value
// made absurd. No engine is involved: every damaged file here would make it
// throw, abort or run on memory it never filled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "inference/model_check.h"
#include "tests/test_support.h"

namespace {

using bytes = std::vector<unsigned char>;

// The file is read whole. An unopenable file yields an empty vector, and the test asserts against
// that, so a missing model fails with its path instead of every case passing as damaged.
bytes test_model() {
    std::FILE* f = std::fopen(TEST_MODEL_PATH, "rb");
    if (f == nullptr) {
        return {};
    }
    const std::string content = read_stream(f);
    std::fclose(f);
    return bytes(content.begin(), content.end());
}

std::int32_t i32_at(const bytes& b, std::size_t at) {
    // The value is assembled little-endian. The top byte is widened to unsigned before shifting by
    // 24 so it never shifts into an int's sign bit. For example, bytes 10 00 00 00 give 16, and ff
    // ff ff ff give -1.
    return static_cast<std::int32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void put_i32(bytes& b, std::size_t at, std::int32_t value) {
    for (int i = 0; i < 4; ++i) {
        // Bytes are written low byte first, the inverse of i32_at. For example, -1 becomes four
        // 0xff bytes.
        b[at + i] = static_cast<unsigned char>(static_cast<std::uint32_t>(value) >> (8 * i));
    }
}

// Where the record of the tensor called `name` starts: its name follows
// three numbers and one number per dimension.
std::size_t record_of(const bytes& b, const std::string& name) {
    // The bytes are copied to a string only to search them. Only the first occurrence of the name
    // is tried.
    const std::string text(b.begin(), b.end());
    const std::size_t at = text.find(name);
    // Each dimension count from 1 to 4 is tried. A record is accepted when its first number equals
    // that count and its second equals the name's length. For a one-dimensional tensor whose name
    // starts at p, the record starts at p - 16.
    for (std::size_t dims = 1; at != std::string::npos && dims <= 4; ++dims) {
        const std::size_t start = at - 12 - 4 * dims;
        if (i32_at(b, start) == static_cast<std::int32_t>(dims) &&
            i32_at(b, start + 4) == static_cast<std::int32_t>(name.size())) {
            return start;
        }
    }
    // ADD_FAILURE marks the test failed but lets it go on. Returning 0 keeps the damage function
    // producing some file.
    ADD_FAILURE() << "no record of " << name;
    return 0;
}

// The generated model's layout: the header and the 80 x 201 filter bank,
// then the vocabulary, then the tensors, encoder.positional_embedding first
// and decoder.ln.bias last.
constexpr std::size_t header_end = 48;
// The sum is 48 + 8 + 64320 = 64376. The 64320 filter bytes are the figure the "one before the
// filters' end" case expects in its reason.
constexpr std::size_t filters_end = header_end + 8 + 80 * 201 * 4;

// The what text becomes the test's name. make receives its own copy of the whole model and returns
// the bytes to write.
struct damage {
    const char* what;
    bytes (*make)(bytes);
    const char* defect;  // a part of the defect; null: the file is whole
};

bytes cut(bytes b, std::size_t length) {
    b.resize(length);
    return b;
}

// The vocabulary ends where the first tensor record begins.
std::size_t vocabulary_end(const bytes& b) { return record_of(b, "encoder.positional_embedding"); }
std::size_t last_record(const bytes& b) { return record_of(b, "decoder.ln.bias"); }

// Index 0 to 10 maps to byte offset 4 to 44, just after the 4-byte magic, which is why the header
// ends at 48. For example, index 4 is written at offset 20.
template <int index, std::int32_t value>
bytes header_value(bytes b) {
    put_i32(b, 4 + 4 * index, value);
    return b;
}

bytes text(const char* content) { return bytes(content, content + std::strlen(content)); }

// The field offsets used by the cases are taken from the record start: 0 is the dimension count, 4
// the name length, 8 the type, and 12 the first dimension.
template <std::size_t field, std::int32_t value>
bytes first_tensor_field(bytes b) {
    put_i32(b, vocabulary_end(b) + field, value);
    return b;
}

bytes renamed(bytes b, const std::string& from, const std::string& to) {
    // This assumes a one-dimensional record, whose name starts 16 bytes in. The name is
    // overwritten in place with to.size() bytes, so both renames below use names of equal length
    // and every later record stays where it was.
    const std::size_t at = record_of(b, from) + 12 + 4;  // one dimension
    std::memcpy(b.data() + at, to.data(), to.size());
    return b;
}

constexpr std::int32_t absurd = 100000;

// Positions such as vocabulary_end and last_record are found on the whole model before it is cut.
// Each cut case expects its own reason fragment, including exact byte counts where the check
// reports them.
const damage damages[] = {
    {"whole", [](bytes b) { return b; }, nullptr},
    // Cut at every section boundary and a byte to either side.
    {"empty", [](bytes b) { return cut(b, 0); }, "the file is empty"},
    {"in the magic", [](bytes b) { return cut(b, 3); }, "not a model in the engine's format"},
    {"after the magic", [](bytes b) { return cut(b, 4); }, "cut short in the header: 44 bytes expected, 0"},
    {"one into the header", [](bytes b) { return cut(b, 5); }, "cut short in the header"},
    {"one before the header's end", [](bytes b) { return cut(b, header_end - 1); }, "cut short in the header"},
    {"after the header", [](bytes b) { return cut(b, header_end); }, "cut short before the mel filters"},
    {"one after the header", [](bytes b) { return cut(b, header_end + 1); }, "cut short before the mel filters"},
    {"one before the filters' end", [](bytes b) { return cut(b, filters_end - 1); },
     "cut short in the mel filters: 64320 bytes expected, 64319 present"},
    {"after the filters", [](bytes b) { return cut(b, filters_end); }, "cut short before the vocabulary"},
    {"one after the filters", [](bytes b) { return cut(b, filters_end + 1); }, "cut short before the vocabulary"},
    {"after the token count", [](bytes b) { return cut(b, filters_end + 4); },
     "the vocabulary's 50257 tokens can't fit"},
    {"one before the vocabulary's end", [](bytes b) { return cut(b, vocabulary_end(b) - 1); },
     "cut short in the vocabulary at token 50256 of 50257"},
    {"after the vocabulary", [](bytes b) { return cut(b, vocabulary_end(b)); },
     "the header asks for 50 tensors (1 encoder and 1 decoder layers); the 0 bytes left"},
    {"one after the vocabulary", [](bytes b) { return cut(b, vocabulary_end(b) + 1); }, "the 1 bytes left"},
    {"in the first tensor's data", [](bytes b) { return cut(b, vocabulary_end(b) + 2000); },
     "cut short in tensor encoder.positional_embedding: 96000 bytes expected"},
    {"before the last tensor", [](bytes b) { return cut(b, last_record(b)); },
     "1 of its 50 tensors missing, the first decoder.ln.bias"},
    {"one into the last tensor", [](bytes b) { return cut(b, last_record(b) + 1); },
     "cut short in a tensor record"},
    {"one before the end", [](bytes b) { return cut(b, b.size() - 1); },
     "cut short in tensor decoder.ln.bias: 64 bytes expected, 63 present"},
    {"a byte too many", [](bytes b) { b.push_back(0); return b; }, "cut short in a tensor record"},
    {"a record of zeros too many", [](bytes b) { b.resize(b.size() + 16); return b; }, "has 0 dimensions"},
    // Each header value zero, negative and absurd.
    {"no vocabulary", header_value<0, 0>, "header value n_vocab is 0"},
    {"too small a vocabulary", header_value<0, 1000>, "the engine's tokens need at least 51864"},
    {"huge vocabulary", header_value<0, 0x7fffffff>, "tensor decoder.token_embedding.weight has shape"},
    {"no audio context", header_value<1, 0>, "header value n_audio_ctx is 0"},
    {"negative audio context", header_value<1, -1>, "header value n_audio_ctx is -1"},
    {"huge audio context", header_value<1, absurd>, "encoder.positional_embedding has shape"},
    {"no state", header_value<2, 0>, "header value n_audio_state is 0"},
    {"audio and text states differ", header_value<2, absurd>, "n_audio_state 100000 and n_text_state 16 differ"},
    {"no audio heads", header_value<3, 0>, "header value n_audio_head is 0"},
    {"audio heads not dividing", header_value<3, 3>, "must divide the state width 16"},
    {"negative audio layers", header_value<4, -1>, "header value n_audio_layer is -1"},
    {"huge encoder", header_value<4, absurd>, "the header asks for 1500035 tensors"},
    {"no text context", header_value<5, 0>, "header value n_text_ctx is 0"},
    {"huge text context", header_value<5, absurd>, "decoder.positional_embedding has shape"},
    {"negative text state", header_value<6, -5>, "header value n_text_state is -5"},
    {"no text heads", header_value<7, 0>, "header value n_text_head is 0"},
    {"no decoder", header_value<8, 0>, "header value n_text_layer is 0"},
    {"huge decoder", header_value<8, absurd>, "the header asks for 2400026 tensors"},
    {"no mel bins", header_value<9, 0>, "header value n_mels is 0"},
    {"128 mel bins", header_value<9, 128>, "the mel filters are 80 x 201; the header asks for 128 x 201"},
    {"unknown file type", header_value<10, -1>, "ftype -1 names no weight type"},
    {"file type 4, which ggml refuses", header_value<10, 4>, "ftype 4 names no weight type"},
    {"32-bit matrices", header_value<10, 0>, "has type 1; the header asks for type 0"},
    // Tensor records that don't match what the header makes the engine allocate.
    {"unknown tensor type", first_tensor_field<8, 77>, "has type 77, which the engine does not know"},
    {"removed tensor type", first_tensor_field<8, 4>, "has type 4, which the engine does not know"},
    {"five dimensions", first_tensor_field<0, 5>, "has 5 dimensions"},
    {"negative name length", first_tensor_field<4, -1>, "has a name of -1 bytes"},
    {"wrong shape", first_tensor_field<12, 17>, "has shape [17, 1500, 1, 1]; the header asks for [16, 1500, 1]"},
    {"a layer the header lacks",
     [](bytes b) { return renamed(b, "encoder.blocks.0.attn.value.bias", "encoder.blocks.9.attn.value.bias"); },
     "tensor \"encoder.blocks.9.attn.value.bias\" is not one the header asks for"},
    {"a tensor twice",
     [](bytes b) { return renamed(b, "encoder.blocks.0.attn.value.bias", "encoder.blocks.0.attn.query.bias"); },
     "tensor encoder.blocks.0.attn.query.bias appears twice"},
    // What is saved under a model's name instead of a model.
    {"a GGUF file", [](bytes) { return text("GGUF\3\0\0\0"); }, "a GGUF file"},
    {"a Git LFS pointer",
     [](bytes) { return text("version https://git-lfs.github.com/\noid sha256:4d\nsize 147951465\n"); },
     "a Git LFS pointer"},
    {"an error page", [](bytes) { return text("<!DOCTYPE html><title>Not Found</title>"); }, "a web page"},
    {"a text file", [](bytes) { return text("hello"); }, "it starts with 68 65 6c 6c"},
    {"random bytes behind the magic",
     [](bytes b) {
         // The fixed seed makes the bytes identical on every run, so a failure repeats. Starting
         // at index 4 keeps the magic intact.
         std::mt19937 random(7);
         for (std::size_t i = 4; i < b.size(); ++i) {
             b[i] = static_cast<unsigned char>(random());
         }
         return b;
     },
     ""},
};

class ModelCheck : public testing::TestWithParam<damage> {};

TEST_P(ModelCheck, RefusesEveryDamageWithItsReason) {
    const bytes model = test_model();
    ASSERT_FALSE(model.empty()) << TEST_MODEL_PATH;
    const bytes file = GetParam().make(model);
    // CTest runs the cases side by side, so each has a file of its own.
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parameterized test names contain '/', which would make the path name a subdirectory, so it
    // is replaced with '-'.
    std::replace(name.begin(), name.end(), '/', '-');
    const std::string path =
        (std::filesystem::temp_directory_path() / ("whisper-inf-model-check-" + name + ".bin")).u8string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);

    char defect[model_defect_size];
    // The temporary file is removed right after the check, before the verdict is judged.
    const model_verdict verdict = check_model_file(path.c_str(), defect);
    std::remove(path.c_str());
    if (GetParam().defect == nullptr) {
        EXPECT_EQ(verdict, model_verdict::whole) << defect;
    } else {
        EXPECT_EQ(verdict, model_verdict::damaged);
        // The expected defect is matched as a substring of the reported reason, and the full
        // reason is printed when it is absent.
        EXPECT_NE(std::string(defect).find(GetParam().defect), std::string::npos) << defect;
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, ModelCheck, testing::ValuesIn(damages),
                         [](const testing::TestParamInfo<damage>& param) {
                             std::string name;
                             // Test names may hold only letters, digits and '_', so everything
                             // else becomes '_'. For example, "one before the header's end"
                             // becomes one_before_the_header_s_end.
                             for (const char* c = param.param.what; *c != '\0'; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

TEST(ModelCheck, LeavesAMissingFileToTheEngineAndRefusesAFolder) {
    char defect[model_defect_size];
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    // A missing file is reported as unopened rather than damaged, leaving its report to the
    // engine.
    EXPECT_EQ(check_model_file((folder / "whisper-inf-no-such-model.bin").u8string().c_str(), defect),
              model_verdict::unopened);
    const model_verdict verdict = check_model_file(folder.u8string().c_str(), defect);
    // Only "not whole" is required for a folder, since whether it opens differs by system.
    EXPECT_NE(verdict, model_verdict::whole) << "a folder opens on some systems, but never reads as a model";
}

}  // namespace
