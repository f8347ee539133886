/*
 * Checks a model file in the engine's ggml format without loading it, section by section: the
 * magic, eleven header values, the mel filters, the vocabulary and the tensor records, so that a
 * wrong or damaged file is refused with a one-line reason in defect. A model_reader carries the
 * position, the measured length, a buffer and the defect text through every step. Each check
 * returns whole to let the next one begin, or a refusal that ends the chain. The header yields a
 * model_shape of extents and types, and each tensor's name, dimensions, type and byte count are
 * compared against it. Every tensor the header asks for must appear exactly once.
 */
#include "inference/model_check.h"

#include <ggml.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "audio/little_endian.h"
#include "platform/compiler.h"
#include "platform/file.h"

namespace {

// Every tensor type the engine's ggml reads: values per block and bytes per
// block. The numbers removed from ggml are absent, so a file naming one is
// refused, as an unknown number is.
struct type_layout {
    int type;
    std::uint64_t block;
    std::uint64_t bytes;
};

// Searched linearly by layout_of, so order is free. For Q4_0, 32 values take 18 bytes, so a row of
// 384 values is 12 blocks, or 216 bytes.
constexpr type_layout type_layouts[] = {
    {GGML_TYPE_F32, 1, 4},        {GGML_TYPE_F16, 1, 2},         {GGML_TYPE_Q4_0, 32, 18},
    {GGML_TYPE_Q4_1, 32, 20},     {GGML_TYPE_Q5_0, 32, 22},      {GGML_TYPE_Q5_1, 32, 24},
    {GGML_TYPE_Q8_0, 32, 34},     {GGML_TYPE_Q8_1, 32, 36},      {GGML_TYPE_Q2_K, 256, 84},
    {GGML_TYPE_Q3_K, 256, 110},   {GGML_TYPE_Q4_K, 256, 144},    {GGML_TYPE_Q5_K, 256, 176},
    {GGML_TYPE_Q6_K, 256, 210},   {GGML_TYPE_Q8_K, 256, 292},    {GGML_TYPE_IQ2_XXS, 256, 66},
    {GGML_TYPE_IQ2_XS, 256, 74},  {GGML_TYPE_IQ3_XXS, 256, 98},  {GGML_TYPE_IQ1_S, 256, 50},
    {GGML_TYPE_IQ4_NL, 32, 18},   {GGML_TYPE_IQ3_S, 256, 110},   {GGML_TYPE_IQ2_S, 256, 82},
    {GGML_TYPE_IQ4_XS, 256, 136}, {GGML_TYPE_I8, 1, 1},          {GGML_TYPE_I16, 1, 2},
    {GGML_TYPE_I32, 1, 4},        {GGML_TYPE_I64, 1, 8},         {GGML_TYPE_F64, 1, 8},
    {GGML_TYPE_IQ1_M, 256, 56},   {GGML_TYPE_BF16, 1, 2},        {GGML_TYPE_TQ1_0, 256, 54},
    {GGML_TYPE_TQ2_0, 256, 66},   {GGML_TYPE_MXFP4, 32, 17},     {GGML_TYPE_NVFP4, 64, 36},
    {GGML_TYPE_Q1_0, 128, 18},
};

// Null for any number absent from type_layouts, which check_tensor reports as a type the engine
// does not know.
const type_layout* layout_of(std::int64_t type) {
    for (const type_layout& layout : type_layouts) {
        if (layout.type == type) {
            return &layout;
        }
    }
    return nullptr;
}

// The header's file type, less its quantisation version, names the type of
// the large matrices; ggml aborts on any other value.
struct weight_type {
    int ftype;
    int type;
};

// Scanned in full by check_header; a value matching no entry leaves matrix_type at -1 and the file
// is refused.
constexpr weight_type weight_types[] = {
    {GGML_FTYPE_ALL_F32, GGML_TYPE_F32},          {GGML_FTYPE_MOSTLY_F16, GGML_TYPE_F16},
    {GGML_FTYPE_MOSTLY_BF16, GGML_TYPE_BF16},     {GGML_FTYPE_MOSTLY_Q4_0, GGML_TYPE_Q4_0},
    {GGML_FTYPE_MOSTLY_Q4_1, GGML_TYPE_Q4_1},     {GGML_FTYPE_MOSTLY_Q1_0, GGML_TYPE_Q1_0},
    {GGML_FTYPE_MOSTLY_Q5_0, GGML_TYPE_Q5_0},     {GGML_FTYPE_MOSTLY_Q5_1, GGML_TYPE_Q5_1},
    {GGML_FTYPE_MOSTLY_Q8_0, GGML_TYPE_Q8_0},     {GGML_FTYPE_MOSTLY_MXFP4, GGML_TYPE_MXFP4},
    {GGML_FTYPE_MOSTLY_NVFP4, GGML_TYPE_NVFP4},   {GGML_FTYPE_MOSTLY_Q2_K, GGML_TYPE_Q2_K},
    {GGML_FTYPE_MOSTLY_Q3_K, GGML_TYPE_Q3_K},     {GGML_FTYPE_MOSTLY_Q4_K, GGML_TYPE_Q4_K},
    {GGML_FTYPE_MOSTLY_Q5_K, GGML_TYPE_Q5_K},     {GGML_FTYPE_MOSTLY_Q6_K, GGML_TYPE_Q6_K},
    {GGML_FTYPE_MOSTLY_IQ2_XXS, GGML_TYPE_IQ2_XXS}, {GGML_FTYPE_MOSTLY_IQ2_XS, GGML_TYPE_IQ2_XS},
    {GGML_FTYPE_MOSTLY_IQ3_XXS, GGML_TYPE_IQ3_XXS}, {GGML_FTYPE_MOSTLY_IQ1_S, GGML_TYPE_IQ1_S},
    {GGML_FTYPE_MOSTLY_IQ1_M, GGML_TYPE_IQ1_M},   {GGML_FTYPE_MOSTLY_IQ4_NL, GGML_TYPE_IQ4_NL},
    {GGML_FTYPE_MOSTLY_IQ4_XS, GGML_TYPE_IQ4_XS}, {GGML_FTYPE_MOSTLY_IQ3_S, GGML_TYPE_IQ3_S},
    {GGML_FTYPE_MOSTLY_IQ2_S, GGML_TYPE_IQ2_S},
};

constexpr std::int32_t quantisation_version_factor = 1000;

// The header, in file order.
struct hyperparameters {
    std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
    std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};
// Eleven, from eleven int32 fields; check_header copies an array of this many values straight into
// hyperparameters, so the field order, this count and hyperparameter_names must stay in step.
constexpr int hyperparameter_count = sizeof(hyperparameters) / sizeof(std::int32_t);
// Indexed like the header's values, so a refusal names the field that failed.
constexpr const char* hyperparameter_names[hyperparameter_count] = {
    "n_vocab",    "n_audio_ctx",  "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",
    "n_text_state", "n_text_head", "n_text_layer",  "n_mels",       "ftype"};

// The engine's control and timestamp tokens sit at fixed ids, which the
// English-only vocabulary, the smallest, just holds.
constexpr std::int32_t smallest_vocabulary = 51864;
// Bins of the engine's 400-point spectrum: its filter bank must have as many.
constexpr std::int32_t spectrum_bins = 1 + 400 / 2;

// How a tensor is stored: as the large matrices, as the convolution kernels
// (16-bit unless the matrices are 32-bit), or always 32-bit.
enum class storage { matrix, kernel, f32 };

// A tensor dimension, in terms of the header.
enum class extent { one, three, state, four_states, audio_ctx, text_ctx, mels, vocab };

// One expected tensor: its exact name (inside a layer, the part after the layer number), how it is
// stored, and its first three dimensions as extents; check_tensor expects the fourth to be 1.
struct tensor_rule {
    std::string_view name;
    storage kind;
    extent ne[3];
};

// These hold positions 0 to 6 in the numbering that find_tensor and name_of share.
constexpr tensor_rule encoder_tensors[] = {
    {"encoder.positional_embedding", storage::f32, {extent::state, extent::audio_ctx, extent::one}},
    {"encoder.conv1.weight", storage::kernel, {extent::three, extent::mels, extent::state}},
    {"encoder.conv1.bias", storage::f32, {extent::one, extent::state, extent::one}},
    {"encoder.conv2.weight", storage::kernel, {extent::three, extent::state, extent::state}},
    {"encoder.conv2.bias", storage::f32, {extent::one, extent::state, extent::one}},
    {"encoder.ln_post.weight", storage::f32, {extent::state, extent::one, extent::one}},
    {"encoder.ln_post.bias", storage::f32, {extent::state, extent::one, extent::one}},
};

// Positions 7 to 10, right after the encoder's.
constexpr tensor_rule decoder_tensors[] = {
    {"decoder.positional_embedding", storage::f32, {extent::state, extent::text_ctx, extent::one}},
    {"decoder.token_embedding.weight", storage::matrix, {extent::state, extent::vocab, extent::one}},
    {"decoder.ln.weight", storage::f32, {extent::state, extent::one, extent::one}},
    {"decoder.ln.bias", storage::f32, {extent::state, extent::one, extent::one}},
};

// The tensors of every layer, named "<encoder|decoder>.blocks.<n>.<name>";
// decoder layers add the cross-attention ones.
constexpr tensor_rule layer_tensors[] = {
    {"mlp_ln.weight", storage::f32, {extent::state, extent::one, extent::one}},
    {"mlp_ln.bias", storage::f32, {extent::state, extent::one, extent::one}},
    {"mlp.0.weight", storage::matrix, {extent::state, extent::four_states, extent::one}},
    {"mlp.0.bias", storage::f32, {extent::four_states, extent::one, extent::one}},
    {"mlp.2.weight", storage::matrix, {extent::four_states, extent::state, extent::one}},
    {"mlp.2.bias", storage::f32, {extent::state, extent::one, extent::one}},
    {"attn_ln.weight", storage::f32, {extent::state, extent::one, extent::one}},
    {"attn_ln.bias", storage::f32, {extent::state, extent::one, extent::one}},
    {"attn.query.weight", storage::matrix, {extent::state, extent::state, extent::one}},
    {"attn.query.bias", storage::f32, {extent::state, extent::one, extent::one}},
    {"attn.key.weight", storage::matrix, {extent::state, extent::state, extent::one}},
    {"attn.value.weight", storage::matrix, {extent::state, extent::state, extent::one}},
    {"attn.value.bias", storage::f32, {extent::state, extent::one, extent::one}},
    {"attn.out.weight", storage::matrix, {extent::state, extent::state, extent::one}},
    {"attn.out.bias", storage::f32, {extent::state, extent::one, extent::one}},
    {"cross_attn_ln.weight", storage::f32, {extent::state, extent::one, extent::one}},
    {"cross_attn_ln.bias", storage::f32, {extent::state, extent::one, extent::one}},
    {"cross_attn.query.weight", storage::matrix, {extent::state, extent::state, extent::one}},
    {"cross_attn.query.bias", storage::f32, {extent::state, extent::one, extent::one}},
    {"cross_attn.key.weight", storage::matrix, {extent::state, extent::state, extent::one}},
    {"cross_attn.value.weight", storage::matrix, {extent::state, extent::state, extent::one}},
    {"cross_attn.value.bias", storage::f32, {extent::state, extent::one, extent::one}},
    {"cross_attn.out.weight", storage::matrix, {extent::state, extent::state, extent::one}},
    {"cross_attn.out.bias", storage::f32, {extent::state, extent::one, extent::one}},
};
// Encoder layers use only the first 15 rules of layer_tensors, up to attn.out.bias, and decoder
// layers use all 24, so the cross-attention rules must stay at the end of that table.
constexpr std::int64_t encoder_layer_tensors = 15;
constexpr std::int64_t decoder_layer_tensors = 24;
// 7 + 4 = 11 tensors outside any layer; layer tensors are numbered from here, encoder layers
// first.
constexpr std::int64_t fixed_tensors = std::size(encoder_tensors) + std::size(decoder_tensors);

// Beginnings of files that are often saved under a model's name.
struct known_impostor {
    std::string_view start;
    const char* what;
};

// check_magic tries these in order as prefixes of the file's first bytes (at most 24); a lone '{'
// is enough to match the last one.
constexpr known_impostor impostors[] = {
    {"version https://git-lfs", "a Git LFS pointer, not the model: fetch the file itself"},
    {"GGUF", "a GGUF file; the engine reads its own ggml model files (ggml-*.bin)"},
    {"<!DOCTYPE", "a web page, not a model: the download saved an error page"},
    {"<!doctype", "a web page, not a model: the download saved an error page"},
    {"<html", "a web page, not a model: the download saved an error page"},
    {"{", "a JSON text, not a model: the download saved an error response"},
};

// Products of file sizes, clamped so that anything past what a file could
// hold compares as too large rather than wrapping.
constexpr std::uint64_t too_large = UINT64_MAX;

// With a = 2^40 and b = 2^40 the product would pass 2^64, so too_large comes back; b = 0 gives 0
// without dividing.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > too_large / b ? too_large : a * b;
}

// Sums clamp the same way, so once a term is too_large, the total stays too_large.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return a > too_large - b ? too_large : a + b; }

// The file through a buffer of our own: the vocabulary is tens of thousands
// of records of a few bytes, and a call into stdio or a seek for each would
// cost more than the engine's whole load of a small model. Tensor data is
// sought over.
constexpr std::size_t reader_buffer_size = 16384;

// check_model_stream owns the single instance, and every section reads through it, so pos always
// marks where the next section begins.
struct model_reader {
    std::FILE* f;
    std::uint64_t pos;  // bytes consumed
    // Measured once at the start; each 'cut short' test compares against length - pos instead of
    // waiting for a read to fail.
    std::uint64_t length;
    // The caller's buffer of model_defect_size bytes; only refuse writes to it.
    char* defect;
    unsigned char buffer[reader_buffer_size];
    std::size_t start;  // buffer[start, end) holds the file's bytes from pos on
    std::size_t end;
};

// Each caller tests against this before it reads or skips, which keeps pos from passing length and
// this subtraction from wrapping.
std::uint64_t remaining(const model_reader& r) { return r.length - r.pos; }

PRINTF_FORMAT(2, 3)
model_verdict refuse(const model_reader& r, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(r.defect, model_defect_size, format, args);
    va_end(args);
    return model_verdict::damaged;
}

// Makes n bytes, which the caller knows the file has, ready in the buffer;
// a failure is the disk's.
bool fill(model_reader& r, std::size_t n) {
    if (r.end - r.start >= n) {
        return true;
    }
    // Moves the unread tail to the front so the rest of the buffer is free; n must not exceed
    // reader_buffer_size, and every caller asks for at most 64 bytes.
    std::memmove(r.buffer, r.buffer + r.start, r.end - r.start);
    r.end -= r.start;
    r.start = 0;
    // Bytes of the file past those already buffered; the read never asks for more, so the buffer
    // never holds anything past the measured length.
    const std::uint64_t unbuffered = remaining(r) - r.end;
    const std::size_t wanted = static_cast<std::size_t>(
        unbuffered < reader_buffer_size - r.end ? unbuffered : reader_buffer_size - r.end);
    r.end += std::fread(r.buffer + r.end, 1, wanted, r.f);
    // After a short read fewer than n bytes are ready, and the caller reports the position as
    // unreadable.
    return r.end >= n;
}

// Copies n bytes into dst and consumes them; when fill fails, pos does not move.
bool read_bytes(model_reader& r, void* dst, std::size_t n) {
    if (!fill(r, n)) {
        return false;
    }
    std::memcpy(dst, r.buffer + r.start, n);
    r.start += n;
    r.pos += n;
    return true;
}

bool skip_bytes(model_reader& r, std::uint64_t n) {
    // Inside the buffer, a skip only advances start; otherwise the buffer is emptied and the
    // stream is moved to pos + n. Filters, token text and tensor data are all passed over this way
    // without being read.
    if (n <= r.end - r.start) {
        r.start += static_cast<std::size_t>(n);
        r.pos += n;
        return true;
    }
    r.start = r.end = 0;
    if (file_seek(r.f, static_cast<std::int64_t>(r.pos + n)) != 0) {
        return false;
    }
    r.pos += n;
    return true;
}

// le32 gives the raw bits and the cast makes them signed, so values read this way can be negative,
// and their callers test for that.
std::int32_t to_i32(const unsigned char* p) { return static_cast<std::int32_t>(le32(p)); }

// Used when a read or seek fails after the length checks have passed, so the fault lies in reading
// the file, not in its size.
model_verdict read_failure(const model_reader& r) {
    return refuse(r, "can't be read at byte %llu", static_cast<unsigned long long>(r.pos));
}

// What the engine makes of the header: each extent's value, the type of the
// large matrices and of the kernels.
struct model_shape {
    // Indexed by extent's underlying value, in declaration order: one, three, state, four_states,
    // audio_ctx, text_ctx, mels, vocab.
    std::uint64_t extents[8];
    int matrix_type;
    int kernel_type;
    // Taken from the header, and positive once check_header has passed.
    std::int64_t audio_layers;
    std::int64_t text_layers;
};

std::uint64_t value_of(const model_shape& shape, extent e) { return shape.extents[static_cast<int>(e)]; }

model_verdict check_magic(model_reader& r) {
    // Up to 24 bytes, which covers the four magic bytes and the longest impostor prefix of 23; a
    // shorter file is examined as it is.
    const std::size_t n = static_cast<std::size_t>(remaining(r) < 24 ? remaining(r) : 24);
    if (!fill(r, n)) {
        return read_failure(r);
    }
    const unsigned char* start = r.buffer + r.start;
    // The magic is compared as a little-endian 32-bit word, and only on a match are its four bytes
    // consumed.
    if (n >= 4 && le32(start) == GGML_FILE_MAGIC) {
        return skip_bytes(r, 4) ? model_verdict::whole : read_failure(r);
    }
    // This comes after the magic test, which needs four bytes, and before the prefix scan.
    if (n == 0) {
        return refuse(r, "the file is empty");
    }
    const std::string_view head(reinterpret_cast<const char*>(start), n);
    for (const known_impostor& impostor : impostors) {
        if (head.substr(0, impostor.start.size()) == impostor.start) {
            return refuse(r, "%s", impostor.what);
        }
    }
    // In a file shorter than four bytes, the missing bytes show as 00.
    return refuse(r, "not a model in the engine's format: it starts with %02x %02x %02x %02x, not \"lmgg\"",
                  start[0], n > 1 ? start[1] : 0, n > 2 ? start[2] : 0, n > 3 ? start[3] : 0);
}

model_verdict check_header(model_reader& r, model_shape& shape) {
    unsigned char raw[hyperparameter_count * 4];
    // The eleven values take 44 bytes, checked before reading so that a short file is refused with
    // its size instead of as unreadable.
    if (remaining(r) < sizeof raw) {
        return refuse(r, "cut short in the header: %d bytes expected, %llu present", static_cast<int>(sizeof raw),
                      static_cast<unsigned long long>(remaining(r)));
    }
    if (!read_bytes(r, raw, sizeof raw)) {
        return read_failure(r);
    }
    std::int32_t values[hyperparameter_count];
    for (int i = 0; i < hyperparameter_count; ++i) {
        values[i] = to_i32(raw + 4 * i);
        // Every value but the last, ftype, must be positive; ftype is judged below by the weight
        // type it names.
        if (i != hyperparameter_count - 1 && values[i] <= 0) {
            return refuse(r, "header value %s is %d", hyperparameter_names[i], values[i]);
        }
    }
    hyperparameters h{};
    std::memcpy(&h, values, sizeof h);
    // Both halves must share one state width, because the extents below take it from n_audio_state
    // alone.
    if (h.n_text_state != h.n_audio_state) {
        return refuse(r, "header values n_audio_state %d and n_text_state %d differ", h.n_audio_state,
                      h.n_text_state);
    }
    if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0) {
        return refuse(r, "header values n_audio_head %d and n_text_head %d must divide the state width %d",
                      h.n_audio_head, h.n_text_head, h.n_audio_state);
    }
    if (h.n_vocab < smallest_vocabulary) {
        return refuse(r, "header value n_vocab is %d; the engine's tokens need at least %d", h.n_vocab,
                      smallest_vocabulary);
    }
    // The quantisation version sits in the thousands: ftype 2001 and ftype 1 both give weights 1
    // and name the same matrix type.
    const std::int32_t weights = h.ftype % quantisation_version_factor;
    shape.matrix_type = -1;
    for (const weight_type& entry : weight_types) {
        if (entry.ftype == weights) {
            shape.matrix_type = entry.type;
        }
    }
    if (shape.matrix_type < 0) {
        return refuse(r, "header value ftype %d names no weight type the engine knows", h.ftype);
    }
    // Kernels match the matrices only for 32-bit weights; every other weight type gets 16-bit
    // kernels.
    shape.kernel_type = shape.matrix_type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    // Positions follow extent's order; for a state width of 384, four_states is 1536.
    const std::uint64_t state = static_cast<std::uint64_t>(h.n_audio_state);
    const std::uint64_t extents[] = {1,
                                     3,
                                     state,
                                     4 * state,
                                     static_cast<std::uint64_t>(h.n_audio_ctx),
                                     static_cast<std::uint64_t>(h.n_text_ctx),
                                     static_cast<std::uint64_t>(h.n_mels),
                                     static_cast<std::uint64_t>(h.n_vocab)};
    std::memcpy(shape.extents, extents, sizeof extents);
    shape.audio_layers = h.n_audio_layer;
    shape.text_layers = h.n_text_layer;
    return model_verdict::whole;
}

model_verdict check_filters(model_reader& r, const model_shape& shape) {
    unsigned char raw[8];
    if (remaining(r) < sizeof raw) {
        return refuse(r, "cut short before the mel filters");
    }
    if (!read_bytes(r, raw, sizeof raw)) {
        return read_failure(r);
    }
    // Two counts, mel bands and then spectrum bins, come before the filter floats.
    const std::int32_t n_mel = to_i32(raw);
    const std::int32_t n_fft = to_i32(raw + 4);
    if (n_mel < 0 || static_cast<std::uint64_t>(n_mel) != value_of(shape, extent::mels) ||
        n_fft != spectrum_bins) {
        return refuse(r, "the mel filters are %d x %d; the header asks for %llu x %d", n_mel, n_fft,
                      static_cast<unsigned long long>(value_of(shape, extent::mels)), spectrum_bins);
    }
    // 80 bands take 80 × 201 × 4 = 64320 bytes, which are skipped without being read; n_mel is
    // non-negative here, so the cast keeps its value.
    const std::uint64_t bytes = times(static_cast<std::uint64_t>(n_mel) * spectrum_bins, 4);
    if (bytes > remaining(r)) {
        return refuse(r, "cut short in the mel filters: %llu bytes expected, %llu present",
                      static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(remaining(r)));
    }
    return skip_bytes(r, bytes) ? model_verdict::whole : read_failure(r);
}

model_verdict check_vocabulary(model_reader& r) {
    unsigned char raw[4];
    if (remaining(r) < sizeof raw) {
        return refuse(r, "cut short before the vocabulary");
    }
    if (!read_bytes(r, raw, sizeof raw)) {
        return read_failure(r);
    }
    const std::int32_t count = to_i32(raw);
    // Each token takes at least its 4-byte length field, so a count that couldn't fit is refused
    // before the loop, and the file's size bounds the loop's iterations.
    if (count < 0 || times(static_cast<std::uint64_t>(count), 4) > remaining(r)) {
        return refuse(r, "the vocabulary's %d tokens can't fit in the %llu bytes left", count,
                      static_cast<unsigned long long>(remaining(r)));
    }
    for (std::int32_t i = 0; i < count; ++i) {
        if (remaining(r) < sizeof raw) {
            return refuse(r, "cut short in the vocabulary at token %d of %d", i, count);
        }
        if (!read_bytes(r, raw, sizeof raw)) {
            return read_failure(r);
        }
        // Token lengths are read as unsigned; a huge one is caught by the comparison with what
        // remains, and the text is skipped, not read.
        const std::uint64_t length = le32(raw);
        if (length > remaining(r)) {
            return refuse(r, "cut short in the vocabulary at token %d of %d: %llu bytes expected, %llu present",
                          i, count, static_cast<unsigned long long>(length),
                          static_cast<unsigned long long>(remaining(r)));
        }
        if (!skip_bytes(r, length)) {
            return read_failure(r);
        }
    }
    return model_verdict::whole;
}

// Bytes the engine reads for a tensor of this type and shape: ggml's own
// arithmetic, rows of whole blocks.
std::uint64_t tensor_bytes(const type_layout& layout, const std::uint64_t (&ne)[4]) {
    // For Q4_0 and [384, 1536, 1, 1]: row and the starting bytes are both 216, the second
    // dimension adds 1535 × 216 for 331776 in all, and dimensions of 1 add nothing. Expected
    // extents are at least 1, so ne[i] - 1 never wraps.
    const std::uint64_t row = times(ne[0] / layout.block, layout.bytes);
    std::uint64_t bytes = times(ne[0], layout.bytes) / layout.block;
    std::uint64_t stride = row;
    for (int i = 1; i < 4; ++i) {
        bytes = plus(bytes, times(ne[i] - 1, stride));
        stride = times(stride, ne[i]);
    }
    return bytes;
}

// Where the tensor of that name sits among those the header asks for, with
// its rule and its layer's width; -1 for a name the engine does not know.
struct tensor_slot {
    // Index into check_tensors' seen flags; -1 with a null rule marks a name the engine does not
    // know.
    std::int64_t index;
    const tensor_rule* rule;
};

bool parse_layer(std::string_view& rest, std::int64_t layers, std::int64_t& layer) {
    std::size_t digits = 0;
    layer = 0;
    // Accumulation stops once the value reaches the layer count, so a long run of digits can't
    // overflow, and the value is then refused as too large.
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && layer < layers) {
        layer = layer * 10 + (rest[digits] - '0');
        ++digits;
    }
    // The engine writes layer numbers with %d: no sign, no leading zero.
    if (digits == 0 || digits >= rest.size() || rest[digits] != '.' || layer >= layers ||
        (rest[0] == '0' && digits > 1)) {
        return false;
    }
    // Leaves rest at the name inside the layer, such as attn.key.weight from 3.attn.key.weight.
    rest.remove_prefix(digits + 1);
    return true;
}

tensor_slot find_tensor(std::string_view name, const model_shape& shape) {
    for (std::size_t i = 0; i < std::size(encoder_tensors); ++i) {
        if (encoder_tensors[i].name == name) {
            return {static_cast<std::int64_t>(i), &encoder_tensors[i]};
        }
    }
    for (std::size_t i = 0; i < std::size(decoder_tensors); ++i) {
        if (decoder_tensors[i].name == name) {
            return {static_cast<std::int64_t>(std::size(encoder_tensors) + i), &decoder_tensors[i]};
        }
    }
    constexpr std::string_view encoder_layer = "encoder.blocks.";
    constexpr std::string_view decoder_layer = "decoder.blocks.";
    const bool encoder = name.substr(0, encoder_layer.size()) == encoder_layer;
    if (!encoder && name.substr(0, decoder_layer.size()) != decoder_layer) {
        return {-1, nullptr};
    }
    // Both prefixes are 15 bytes long, so this one cut works for either.
    std::string_view rest = name.substr(encoder_layer.size());
    std::int64_t layer = 0;
    if (!parse_layer(rest, encoder ? shape.audio_layers : shape.text_layers, layer)) {
        return {-1, nullptr};
    }
    const std::int64_t per_layer = encoder ? encoder_layer_tensors : decoder_layer_tensors;
    // An encoder layer searches only its first 15 rules, so a cross-attention name there is
    // unknown.
    for (std::int64_t i = 0; i < per_layer; ++i) {
        if (layer_tensors[i].name == rest) {
            // With 4 audio layers, decoder.blocks.1.attn.key.weight lands at 11 + 4 × 15 + 1 × 24
            // + 10 = 105.
            const std::int64_t first = encoder ? fixed_tensors
                                               : fixed_tensors + encoder_layer_tensors * shape.audio_layers;
            return {first + layer * per_layer + i, &layer_tensors[i]};
        }
    }
    return {-1, nullptr};
}

// The name of the tensor at `index` among those the header asks for.
void name_of(std::int64_t index, const model_shape& shape, char* out, std::size_t size) {
    // Reverses find_tensor's numbering: with 4 audio layers, index 105 minus 11 fixed and 60
    // encoder slots leaves 34, which is decoder layer 1, rule 10, attn.key.weight.
    if (index < static_cast<std::int64_t>(std::size(encoder_tensors))) {
        std::snprintf(out, size, "%s", encoder_tensors[index].name.data());
        return;
    }
    index -= std::size(encoder_tensors);
    if (index < static_cast<std::int64_t>(std::size(decoder_tensors))) {
        std::snprintf(out, size, "%s", decoder_tensors[index].name.data());
        return;
    }
    index -= std::size(decoder_tensors);
    const bool encoder = index < encoder_layer_tensors * shape.audio_layers;
    if (!encoder) {
        index -= encoder_layer_tensors * shape.audio_layers;
    }
    const std::int64_t per_layer = encoder ? encoder_layer_tensors : decoder_layer_tensors;
    std::snprintf(out, size, "%s.blocks.%lld.%s", encoder ? "encoder" : "decoder",
                  static_cast<long long>(index / per_layer), layer_tensors[index % per_layer].name.data());
}

// The smallest tensor record: its three numbers, one dimension, a one-byte
// name and one 32-bit value.
constexpr std::uint64_t smallest_tensor_record = 12 + 4 + 1 + 4;
// Matches the four slots of found and expected in check_tensor.
constexpr std::int32_t most_dimensions = 4;
// Longer than any name the engine gives a tensor, with ten layer digits.
constexpr int longest_tensor_name = 64;

model_verdict check_tensor(model_reader& r, const model_shape& shape, std::vector<bool>& seen) {
    unsigned char raw[12 + 4 * most_dimensions];
    // A record opens with three int32 values: the dimension count, the name length and the stored
    // type. The dimensions and then the name bytes follow.
    if (remaining(r) < 12) {
        return refuse(r, "cut short in a tensor record at byte %llu", static_cast<unsigned long long>(r.pos));
    }
    if (!read_bytes(r, raw, 12)) {
        return read_failure(r);
    }
    const std::int32_t n_dims = to_i32(raw);
    const std::int32_t name_length = to_i32(raw + 4);
    const std::int32_t type = to_i32(raw + 8);
    if (n_dims < 1 || n_dims > most_dimensions) {
        return refuse(r, "a tensor record at byte %llu has %d dimensions",
                      static_cast<unsigned long long>(r.pos - 12), n_dims);
    }
    if (name_length < 1) {
        return refuse(r, "a tensor record at byte %llu has a name of %d bytes",
                      static_cast<unsigned long long>(r.pos - 12), name_length);
    }
    // The dimensions and the name must both fit in what remains before either is read; name_length
    // is already positive, so the sum can't wrap.
    if (static_cast<std::uint64_t>(name_length) + 4u * n_dims > remaining(r)) {
        return refuse(r, "cut short in a tensor record at byte %llu", static_cast<unsigned long long>(r.pos - 12));
    }
    if (!read_bytes(r, raw + 12, 4u * n_dims)) {
        return read_failure(r);
    }
    // Longer names are none the engine knows; only their start is read.
    char name_bytes[longest_tensor_name];
    // A name of 64 bytes is read whole and looked up. For a longer one, the first 64 bytes are
    // read, the rest is skipped, and the record is refused without a lookup, with '...' in the
    // message.
    const int shown = name_length < longest_tensor_name ? name_length : longest_tensor_name;
    if (!read_bytes(r, name_bytes, static_cast<std::size_t>(shown)) ||
        !skip_bytes(r, static_cast<std::uint64_t>(name_length - shown))) {
        return read_failure(r);
    }
    const std::string_view name(name_bytes, static_cast<std::size_t>(shown));
    const tensor_slot slot = name_length > shown ? tensor_slot{-1, nullptr} : find_tensor(name, shape);
    if (slot.rule == nullptr) {
        return refuse(r, "tensor \"%.*s%s\" is not one the header asks for", shown, name.data(),
                      name_length > shown ? "..." : "");
    }
    // A second record for the same tensor is refused, which keeps present in check_tensors equal
    // to the number of flags set.
    if (seen[static_cast<std::size_t>(slot.index)]) {
        return refuse(r, "tensor %.*s appears twice", shown, name.data());
    }
    seen[static_cast<std::size_t>(slot.index)] = true;

    std::uint64_t found[4] = {1, 1, 1, 1};
    std::uint64_t expected[4] = {1, 1, 1, 1};
    for (int i = 0; i < n_dims; ++i) {
        const std::int32_t ne = to_i32(raw + 12 + 4 * i);
        // A negative dimension becomes too_large, which no expected extent equals, so it fails the
        // comparison below.
        found[i] = ne < 0 ? too_large : static_cast<std::uint64_t>(ne);
    }
    for (int i = 0; i < 3; ++i) {
        expected[i] = value_of(shape, slot.rule->ne[i]);
    }
    // All four slots are compared, the fourth against 1, so a record may list fewer dimensions
    // than the rule only when the missing ones are 1.
    if (std::memcmp(found, expected, sizeof found) != 0) {
        return refuse(r, "tensor %.*s has shape [%lld, %lld, %lld, %lld]; the header asks for [%llu, %llu, %llu]",
                      shown, name.data(), static_cast<long long>(to_i32(raw + 12)),
                      static_cast<long long>(n_dims > 1 ? to_i32(raw + 16) : 1),
                      static_cast<long long>(n_dims > 2 ? to_i32(raw + 20) : 1),
                      static_cast<long long>(n_dims > 3 ? to_i32(raw + 24) : 1),
                      static_cast<unsigned long long>(expected[0]), static_cast<unsigned long long>(expected[1]),
                      static_cast<unsigned long long>(expected[2]));
    }
    const type_layout* stored = layout_of(type);
    if (stored == nullptr) {
        return refuse(r, "tensor %.*s has type %d, which the engine does not know", shown, name.data(), type);
    }
    // The engine allocates the tensor in the type the header gives it and
    // reads that many bytes, having checked that the stored type adds up to
    // the same size.
    const int allocated_type = slot.rule->kind == storage::matrix   ? shape.matrix_type
                               : slot.rule->kind == storage::kernel ? shape.kernel_type
                                                                    : GGML_TYPE_F32;
    // The dereference always finds an entry: matrix_type comes from weight_types, every type named
    // there is in type_layouts, and so are F16 and F32.
    const type_layout& allocated = *layout_of(allocated_type);
    const std::uint64_t bytes = tensor_bytes(allocated, expected);
    const std::uint64_t elements = times(times(expected[0], expected[1]), expected[2]);
    // The stored type's bytes per block are divided by the allocated type's block size. A kernel
    // allocated as F16 but stored as F32 gives elements × 4 against elements × 2 and is refused.
    if (times(elements, stored->bytes) / allocated.block != bytes) {
        return refuse(r, "tensor %.*s has type %d; the header asks for type %d", shown, name.data(), type,
                      allocated_type);
    }
    // The next record is expected right after this tensor's data.
    if (bytes > remaining(r)) {
        return refuse(r, "cut short in tensor %.*s: %llu bytes expected, %llu present", shown, name.data(),
                      static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(remaining(r)));
    }
    return skip_bytes(r, bytes) ? model_verdict::whole : read_failure(r);
}

model_verdict check_tensors(model_reader& r, const model_shape& shape) {
    // The header's layer counts fix the total at 11 + 15 × audio layers + 24 × text layers; 4 and
    // 4 layers give 167.
    const std::int64_t count = static_cast<std::int64_t>(fixed_tensors) + encoder_layer_tensors * shape.audio_layers +
                               decoder_layer_tensors * shape.text_layers;
    // Before anything is sized by the header's numbers: a file too small
    // for that many tensors is refused here.
    if (times(static_cast<std::uint64_t>(count), smallest_tensor_record) > remaining(r)) {
        return refuse(r, "the header asks for %lld tensors (%lld encoder and %lld decoder layers); "
                         "the %llu bytes left can't hold them",
                      static_cast<long long>(count), static_cast<long long>(shape.audio_layers),
                      static_cast<long long>(shape.text_layers), static_cast<unsigned long long>(remaining(r)));
    }
    // One flag per expected tensor, numbered as find_tensor numbers them.
    std::vector<bool> seen(static_cast<std::size_t>(count), false);
    std::int64_t present = 0;
    // Records are read until the file's last byte; any failure ends the check with that record's
    // verdict, so trailing bytes are read as another record.
    while (remaining(r) > 0) {
        if (const model_verdict verdict = check_tensor(r, shape, seen); verdict != model_verdict::whole) {
            return verdict;
        }
        ++present;
    }
    if (present == count) {
        return model_verdict::whole;
    }
    // Accepted records set distinct flags, so when present falls short some flag is still false
    // and this scan stops inside the vector.
    std::int64_t first_missing = 0;
    while (seen[static_cast<std::size_t>(first_missing)]) {
        ++first_missing;
    }
    // Holds the longest name name_of can build, a decoder layer name with ten layer digits
    // included.
    char name[128];
    name_of(first_missing, shape, name, sizeof name);
    return refuse(r, "%lld of its %lld tensors missing, the first %s", static_cast<long long>(count - present),
                  static_cast<long long>(count), name);
}

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

model_verdict check_model_stream(std::FILE* f, char (&defect)[model_defect_size]) {
    // Cleared first so that a whole verdict leaves an empty reason; every refusal fills it through
    // refuse.
    defect[0] = '\0';
    const std::int64_t length = file_length(f);
    // Too large for the stack of a host's thread.
    std::unique_ptr<model_reader> reader(new model_reader{f, 0, length < 0 ? 0 : static_cast<std::uint64_t>(length),
                                                          defect, {}, 0, 0});
    model_reader& r = *reader;
    // The reader is still built, with length 0, so that refuse has a defect to write into.
    if (length < 0) {
        return refuse(r, "its length can't be measured");
    }
    // The sections in file order; each starts where the one before ended.
    model_shape shape{};
    model_verdict verdict = check_magic(r);
    if (verdict == model_verdict::whole) {
        verdict = check_header(r, shape);
    }
    if (verdict == model_verdict::whole) {
        verdict = check_filters(r, shape);
    }
    if (verdict == model_verdict::whole) {
        verdict = check_vocabulary(r);
    }
    if (verdict == model_verdict::whole) {
        verdict = check_tensors(r, shape);
    }
    return verdict;
}

model_verdict check_model_file(const char* path, char (&defect)[model_defect_size]) {
    defect[0] = '\0';
    // Opened as the engine opens it, by the narrow name.
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(path, "rb"));
    if (file == nullptr) {
        // unopened leaves defect empty, as cleared above; only a file that opens gets a reason.
        return model_verdict::unopened;
    }
    // file_closer closes the file when this returns, after the check is done.
    return check_model_stream(file.get(), defect);
}
