#include "server/wyoming.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/http_library.h"
#include "server/languages.h"
#include "server/lingering.h"
#include "server/metrics.h"
#include "server/pool.h"
#include "server/spool.h"
#include "server/transcript.h"

using nlohmann::json;
using httplib::detail::close_socket;
using socket_handle = socket_t;  // the platform's, as cpp-httplib names it

namespace {

// Limits on what a client may make the front hold. A header line and a data
// block are small JSON; audio goes to the spool as it arrives, a block at a
// time, so no length is ever used to size memory.
constexpr std::size_t max_header_line = 64 * 1024;
constexpr std::uint64_t max_data_block = 64 * 1024;
constexpr int max_connections = 64;
constexpr int poll_interval_ms = 200;

// Models trained on English alone carry ".en" in their names (tiny.en,
// base.en-q5_1, ggml-small.en.bin).
bool english_only(std::string_view model_name) {
    for (auto at = model_name.find(".en"); at != std::string_view::npos; at = model_name.find(".en", at + 1)) {
        const auto next = at + 3;
        if (next == model_name.size() || model_name[next] == '-' || model_name[next] == '.') return true;
    }
    return false;
}

std::vector<std::string_view> model_languages(std::string_view model_name) {
    if (english_only(model_name)) return {engine_languages[0]};
    return {std::begin(engine_languages), std::end(engine_languages)};
}

json info_document(const wyoming_settings& settings) {
    const json model_attribution = {{"name", "OpenAI"}, {"url", "https://github.com/openai/whisper"}};
    const json model = {
        {"name", settings.model_name},
        {"description", "Whisper " + settings.model_name + " on whisper.cpp " + settings.engine_version},
        {"attribution", model_attribution},
        {"installed", true},
        {"version", settings.engine_version},
        {"languages", model_languages(settings.model_name)},
    };
    const json program = {
        {"name", "whisper-inf"},
        {"description", "Speech-to-text with whisper.cpp in isolated worker processes"},
        {"attribution", {{"name", "whisper.cpp"}, {"url", "https://github.com/ggml-org/whisper.cpp"}}},
        {"installed", true},
        {"version", settings.version},
        {"models", json::array({model})},
        {"supports_transcript_streaming", true},
    };
    return {{"asr", json::array({program})}};
}

// A language as clients give it (en, en-US, de_DE) reduced to the engine's
// code, or "" when the served model does not know it.
std::string served_language(std::string_view requested, std::string_view model_name) {
    std::string code(requested.substr(0, requested.find_first_of("-_")));
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (code == "auto") return english_only(model_name) ? "en" : code;
    const auto known = model_languages(model_name);
    return std::find(known.begin(), known.end(), code) != known.end() ? code : "";
}

// --- the connection: buffered reads with a time limit, whole writes -------

// Once the server stops, connections close between events at once, and
// within an utterance when the drain's time has run out.
struct stop_signal {
    std::atomic<bool> requested{false};
    std::atomic<std::chrono::steady_clock::time_point> deadline{std::chrono::steady_clock::time_point::max()};
};

struct connection {
    socket_handle socket;
    const stop_signal& stop;
    int read_timeout_seconds;
    bool in_utterance = false;  // between audio-start (or a first chunk) and audio-stop
    std::array<char, 16 * 1024> buffer{};
    std::size_t begin = 0, end = 0;
};

// Waits for bytes and buffers them. False when the client has gone or sent
// nothing for the read timeout, or when the server stops (see stop_signal).
bool fill(connection& c, bool between_events) {
    for (int waited_ms = 0;; waited_ms += poll_interval_ms) {
        if (c.stop.requested && ((between_events && !c.in_utterance) ||
                                 std::chrono::steady_clock::now() >= c.stop.deadline.load()))
            return false;
        const auto ready = httplib::detail::select_read(c.socket, 0, poll_interval_ms * 1000);
        if (ready < 0) return false;
        if (ready > 0) break;
        if (waited_ms >= c.read_timeout_seconds * 1000) return false;
    }
    const auto n = httplib::detail::read_socket(c.socket, c.buffer.data(), c.buffer.size(), 0);
    if (n <= 0) return false;
    c.begin = 0;
    c.end = static_cast<std::size_t>(n);
    return true;
}

enum class read_result { ok, gone, malformed };

// Reads one line, without its end, into `line`; more than max_header_line
// bytes without one is malformed.
read_result read_line(connection& c, std::string& line) {
    line.clear();
    for (;;) {
        if (c.begin == c.end && !fill(c, line.empty())) return read_result::gone;
        const char* start = c.buffer.data() + c.begin;
        const auto available = c.end - c.begin;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
        const auto take = newline ? std::size_t(newline - start) : available;
        if (line.size() + take > max_header_line) return read_result::malformed;
        line.append(start, take);
        c.begin += take + (newline ? 1 : 0);
        if (newline) return read_result::ok;
    }
}

// Hands the next `count` bytes to `sink` piece by piece, as they arrive.
template <typename Sink>
bool read_bytes(connection& c, std::uint64_t count, Sink&& sink) {
    while (count > 0) {
        if (c.begin == c.end && !fill(c, false)) return false;
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, c.end - c.begin));
        sink(c.buffer.data() + c.begin, take);
        c.begin += take;
        count -= take;
    }
    return true;
}

bool send_all(connection& c, std::string_view bytes) {
    while (!bytes.empty()) {
        if (httplib::detail::select_write(c.socket, c.read_timeout_seconds, 0) <= 0) return false;
        const auto n = httplib::detail::send_socket(c.socket, bytes.data(), bytes.size(), 0);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The end is said first, so that a client still sending learns of it.
void close_connection(socket_handle socket) {
    constexpr int send_side = 1;  // SHUT_WR, SD_SEND
    ::shutdown(socket, send_side);
    drop_what_still_comes(socket, std::chrono::seconds(1));
    close_socket(socket);
}

// Events go out with their data inline, which every reader accepts.
std::string event_line(std::string_view type, const json& data = json::object()) {
    json header = {{"type", type}};
    if (!data.empty()) header["data"] = data;
    return dump(header) + "\n";
}

bool send_event(connection& c, std::string_view type, const json& data = json::object()) {
    return send_all(c, event_line(type, data));
}

bool send_error(connection& c, std::string_view text, std::string_view code) {
    return send_event(c, "error", {{"text", text}, {"code", code}});
}

// --- events ----------------------------------------------------------------

struct event {
    std::string type;
    json data = json::object();
    std::uint64_t payload_length = 0;
};

// A length field: absent, or a whole number no larger than `limit`.
std::string read_length(const json& header, const char* key, std::uint64_t limit, std::uint64_t& length) {
    length = 0;
    const auto found = header.find(key);
    if (found == header.end() || found->is_null()) return "";
    if (!found->is_number_unsigned() && !(found->is_number_integer() && found->get<std::int64_t>() >= 0))
        return std::string(key) + " is not a whole number";
    length = found->get<std::uint64_t>();
    if (length > limit)
        return std::string(key) + " " + std::to_string(length) + " is over the limit of " + std::to_string(limit) +
               " bytes";
    return "";
}

// Reads an event's header line and data block (the payload stays unread).
// Returns "" or why the stream can't be trusted any more.
std::string read_event(connection& c, std::uint64_t payload_limit, event& e, bool& gone) {
    gone = false;
    std::string line;
    for (;;) {
        const auto result = read_line(c, line);
        if (result == read_result::gone) return gone = true, "";
        if (result == read_result::malformed)
            return "an event line longer than " + std::to_string(max_header_line) + " bytes";
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) break;  // blank lines carry nothing
    }
    json header = json::parse(line, nullptr, false);
    if (header.is_discarded() || !header.is_object()) return "an event line that is not a JSON object";
    const auto type = header.find("type");
    if (type == header.end() || !type->is_string() || type->get_ref<const std::string&>().empty())
        return "an event without a type";
    e.type = type->get<std::string>();
    const auto data = header.find("data");
    if (data != header.end() && !data->is_null()) {
        if (!data->is_object()) return "event data that is not a JSON object";
        e.data = *data;
    }
    std::uint64_t data_length = 0;
    if (auto why = read_length(header, "data_length", max_data_block, data_length); !why.empty()) return why;
    if (auto why = read_length(header, "payload_length", payload_limit, e.payload_length); !why.empty()) return why;
    if (data_length == 0) return "";
    std::string block;
    if (!read_bytes(c, data_length, [&](const char* bytes, std::size_t n) { block.append(bytes, n); }))
        return gone = true, "";
    json extra = json::parse(block, nullptr, false);
    if (extra.is_discarded() || !extra.is_object()) return "an event data block that is not a JSON object";
    e.data.update(extra);
    return "";
}

// A positive whole number from event data, or 0.
std::uint32_t positive_field(const json& data, const char* key, std::uint32_t largest) {
    const auto found = data.find(key);
    if (found == data.end() || !found->is_number_integer()) return 0;
    const auto value = found->get<std::int64_t>();
    return value > 0 && value <= std::int64_t(largest) ? std::uint32_t(value) : 0;
}

// --- the spool: a 16-bit PCM WAV file written as the audio arrives ---------

struct audio_format {
    std::uint32_t rate = 0, width = 0, channels = 0;
};

std::string read_format(const json& data, audio_format& format) {
    format.rate = positive_field(data, "rate", 1'000'000);
    format.width = positive_field(data, "width", 4);
    format.channels = positive_field(data, "channels", 64);
    if (format.rate == 0) return "rate must be a sample rate in Hz";
    if (format.width == 0) return "width must be 1, 2, 3 or 4 bytes a sample";
    if (format.channels == 0) return "channels must be between 1 and 64";
    return "";
}

void put_le(unsigned char* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

constexpr std::uint32_t wav_header_size = 44;

std::array<unsigned char, wav_header_size> wav_header(std::uint32_t rate, std::uint32_t channels,
                                                      std::uint32_t data_bytes) {
    std::array<unsigned char, wav_header_size> h{};
    std::memcpy(&h[0], "RIFF", 4);
    put_le(&h[4], wav_header_size - 8 + data_bytes, 4);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    put_le(&h[16], 16, 4);
    put_le(&h[20], 1, 2);  // PCM
    put_le(&h[22], channels, 2);
    put_le(&h[24], rate, 4);
    put_le(&h[28], rate * channels * 2, 4);
    put_le(&h[32], channels * 2, 2);
    put_le(&h[34], 16, 2);
    std::memcpy(&h[36], "data", 4);
    put_le(&h[40], data_bytes, 4);
    return h;
}

// One utterance on its way to a worker, in a spool file (which goes when
// the spool does, whichever way the utterance ends). The header's sizes are
// known only at the end, so it is written again then.
struct wav_spool {
    spool_file file;
    audio_format format;
    std::uint64_t limit = 0;  // of sample bytes, within the header's 4 GiB
    std::array<unsigned char, 3> carry{};  // a sample split across two pieces
    std::uint32_t carried = 0;

    std::uint64_t data_bytes() const { return file.size() - wav_header_size; }
};

std::string open_spool(wav_spool& spool, const audio_format& format, std::uint64_t max_upload) {
    spool.format = format;
    spool.limit = std::min<std::uint64_t>(max_upload > wav_header_size ? max_upload - wav_header_size : 0,
                                          0xFFFFFFFFu - wav_header_size);
    const auto header = wav_header(format.rate, format.channels, 0);
    if (!spool.file.ok() || !spool.file.write(reinterpret_cast<const char*>(header.data()), header.size()))
        return "can't create a spool file in the temporary folder";
    return "";
}

// Appends samples of `spool.format.width` bytes as 16-bit ones: the two most
// significant bytes of wider samples, 8-bit samples (signed, as the
// protocol's own converter takes them) shifted up.
bool append_samples(wav_spool& spool, const char* bytes, std::size_t n) {
    const auto width = spool.format.width;
    std::array<char, 16 * 1024> out;
    std::size_t used = 0;
    auto put_sample = [&](const unsigned char* sample) {
        out[used++] = width == 1 ? 0 : char(sample[width - 2]);
        out[used++] = char(sample[width - 1]);
    };
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    if (spool.carried > 0) {
        while (spool.carried < width && n > 0) spool.carry[spool.carried++] = *in++, --n;
        if (spool.carried < width) return true;
        put_sample(spool.carry.data());
        spool.carried = 0;
    }
    for (; n >= width; in += width, n -= width) {
        put_sample(in);
        if (used == out.size() && !spool.file.write(out.data(), std::exchange(used, 0))) return false;
    }
    std::memcpy(spool.carry.data(), in, n);
    spool.carried = std::uint32_t(n);
    return spool.file.write(out.data(), used);
}

// Closes the file with its header's sizes filled in, ready for a worker.
bool finish_spool(wav_spool& spool) {
    const auto header = wav_header(spool.format.rate, spool.format.channels, std::uint32_t(spool.data_bytes()));
    if (!spool.file.close()) return false;
    std::FILE* f = std::fopen(spool.file.path().c_str(), "r+b");
    const bool written = f && std::fwrite(header.data(), 1, header.size(), f) == header.size();
    return f && std::fclose(f) == 0 && written;
}

// --- one client's events ---------------------------------------------------

// What went wrong: the error event's code, and the HTTP status the metrics
// count it under, as they count the HTTP API's requests.
struct problem {
    std::string_view code;
    int status;
};
constexpr problem bad_audio_format{"bad-audio-format", 400};
constexpr problem audio_format_changed{"audio-format-changed", 400};
constexpr problem too_large{"too-large", 413};
constexpr problem spool_failed{"spool-failed", 500};
constexpr problem unsupported_language{"unsupported-language", 400};

std::string unknown_language_text(std::string_view model_name, std::string_view language) {
    return "the model " + std::string(model_name) + " does not know the language \"" + std::string(language) + "\"";
}

struct failure {
    std::string text;
    problem kind;
};

struct session {
    connection& c;
    const wyoming_settings& settings;
    std::string language;  // from `transcribe`, for the next utterance
    std::unique_ptr<wav_spool> spool;  // open once audio has come
    std::optional<failure> utterance_failure;
};

void fail_utterance(session& s, std::string text, problem kind) {
    if (!s.utterance_failure) s.utterance_failure = failure{std::move(text), kind};
    s.spool.reset();
}

void start_utterance(session& s) {
    s.c.in_utterance = true;
    s.spool.reset();
    s.utterance_failure.reset();
}

// Spools one chunk's payload, or reads past it once the utterance has failed.
bool take_chunk(session& s, const event& e) {
    auto skip = [](const char*, std::size_t) {};
    if (!s.c.in_utterance) start_utterance(s);  // a chunk without audio-start opens the utterance
    audio_format format;
    if (!s.utterance_failure) {
        if (auto why = read_format(e.data, format); !why.empty()) {
            fail_utterance(s, "audio-chunk: " + why, bad_audio_format);
        } else if (e.payload_length % (format.width * format.channels) != 0) {
            fail_utterance(s, "audio-chunk: the payload is not a whole number of samples for every channel",
                           bad_audio_format);
        } else if (s.spool && (format.rate != s.spool->format.rate || format.channels != s.spool->format.channels)) {
            fail_utterance(s, "audio-chunk: the rate or channel count changed within the utterance",
                           audio_format_changed);
        }
    }
    if (!s.utterance_failure && !s.spool) {
        s.spool = std::make_unique<wav_spool>();
        if (auto why = open_spool(*s.spool, format, s.settings.max_upload); !why.empty()) fail_utterance(s, why, spool_failed);
    }
    if (s.utterance_failure) return read_bytes(s.c, e.payload_length, skip);
    auto& spool = *s.spool;
    spool.format.width = format.width;  // each chunk may have its own width
    const auto converted = e.payload_length / format.width * 2;
    if (spool.data_bytes() + converted > spool.limit) {
        fail_utterance(s, "the utterance is over the limit of " + std::to_string(s.settings.max_upload) + " bytes",
                       too_large);
        return read_bytes(s.c, e.payload_length, skip);
    }
    bool written = true;
    const bool read = read_bytes(s.c, e.payload_length, [&](const char* bytes, std::size_t n) {
        written = written && append_samples(spool, bytes, n);
    });
    if (!written) fail_utterance(s, "can't write the spool file", spool_failed);
    return read;
}

// Streaming clients read transcript-start, a chunk per segment, then
// transcript-stop around the transcript; the others skip what they don't
// know. The chunks join to the transcript's text, which is the HTTP API's.
// All in one write, as the segments are all there at once.
bool send_transcript(connection& c, const std::vector<segment>& segments, const std::string& language) {
    json with_language = json::object();
    if (!language.empty()) with_language["language"] = language;
    std::string events = event_line("transcript-start", with_language);
    for (const auto& piece : transcript_pieces(segments)) events += event_line("transcript-chunk", {{"text", piece}});
    json transcript = with_language;
    transcript["text"] = transcript_text(segments);
    return send_all(c, events + event_line("transcript", transcript) + event_line("transcript-stop"));
}

// How a job that gave no document is told; a job dropped because its
// client left has nobody to tell (client_closed).
constexpr int client_closed = 499;
problem job_problem(job_outcome outcome) {
    switch (outcome) {
    case job_outcome::queue_full: return {"queue-full", 429};
    case job_outcome::bad_audio: return {"bad-audio", 400};
    case job_outcome::worker_died: return {"worker-died", 500};
    case job_outcome::shutting_down: return {"shutting-down", 503};
    case job_outcome::cancelled: return {"", client_closed};
    case job_outcome::done:
    case job_outcome::failed: break;
    }
    return {"transcription-failed", 500};
}

// Answers audio-stop with the transcript or the error, and counts the
// utterance in the metrics, timed from audio-stop. The log line also gives
// the time in the pool (queue and worker), which the rest is measured against.
bool stop_utterance(session& s) {
    using seconds = std::chrono::duration<double>;
    const auto stopped = std::chrono::steady_clock::now();
    seconds in_pool{0};
    auto record = [&](int status, double audio_seconds) {
        const seconds took = std::chrono::steady_clock::now() - stopped;
        s.settings.metrics->record_request("wyoming", status, took.count(), audio_seconds);
        if (!s.settings.quiet)
            std::fprintf(stderr, "WYOMING audio-stop %d %.4fs audio=%.1fs pool=%.4fs\n", status, took.count(),
                         audio_seconds, in_pool.count());
    };
    const auto requested = s.language.empty() ? s.settings.default_language : s.language;
    s.language.clear();
    s.c.in_utterance = false;
    auto spool = std::move(s.spool);
    std::optional<failure> failed = std::exchange(s.utterance_failure, std::nullopt);
    const auto language = served_language(requested, s.settings.model_name);
    if (!failed && language.empty())  // -l names a language the model lacks
        failed = failure{unknown_language_text(s.settings.model_name, requested), unsupported_language};
    if (!failed && (!spool || spool->data_bytes() == 0)) {
        const bool sent = send_transcript(s.c, {}, language == "auto" ? "" : language);
        record(200, 0);
        return sent;
    }
    if (!failed && !finish_spool(*spool)) failed = failure{"can't write the spool file", spool_failed};
    if (failed) {
        const bool sent = send_error(s.c, failed->text, failed->kind.code);
        record(failed->kind.status, 0);
        return sent;
    }
    const auto socket = s.c.socket;
    const auto submitted = std::chrono::steady_clock::now();
    const auto result = s.settings.pool->run(job_request{spool->file.path(), language, false}, [socket] {
        return !httplib::detail::is_socket_alive(socket);
    });
    in_pool = std::chrono::steady_clock::now() - submitted;
    spool.reset();
    if (result.outcome != job_outcome::done) {
        const auto kind = job_problem(result.outcome);
        const bool sent = !kind.code.empty() && send_error(s.c, result.message, kind.code);
        record(kind.status, result.audio_seconds);
        return sent;
    }
    std::vector<segment> segments;
    read_segments(result.document, segments);  // the library's own document
    const json document = json::parse(result.document, nullptr, false);
    const auto detected = document.is_object() ? document.value(json::json_pointer("/result/language"), language) : language;
    const bool sent = send_transcript(s.c, segments, detected);
    record(200, result.audio_seconds);
    return sent;
}

// Handles one event. False when the connection is to close.
bool handle(session& s, const event& e) {
    auto skip = [](const char*, std::size_t) {};
    if (e.type == "audio-chunk") return take_chunk(s, e);
    if (!read_bytes(s.c, e.payload_length, skip)) return false;  // no other event needs one
    if (e.type == "describe") return send_event(s.c, "info", info_document(s.settings));
    if (e.type == "ping") return send_event(s.c, "pong", e.data.contains("text") ? json{{"text", e.data["text"]}} : json::object());
    if (e.type == "audio-stop") return stop_utterance(s);
    if (e.type == "audio-start") {
        start_utterance(s);
        audio_format format;
        if (auto why = read_format(e.data, format); !why.empty())
            fail_utterance(s, "audio-start: " + why, bad_audio_format);
        return true;
    }
    if (e.type == "transcribe") {
        const auto name = e.data.find("name");
        if (name != e.data.end() && !name->is_null() && *name != s.settings.model_name &&
            *name != s.settings.model_file_name)
            return send_error(s.c, "no model " + name->dump() + " here; this server serves " + s.settings.model_name,
                              "model-not-found");
        const auto language = e.data.find("language");
        if (language == e.data.end() || language->is_null()) return true;
        if (!language->is_string() || served_language(language->get<std::string>(), s.settings.model_name).empty())
            return send_error(s.c,
                              unknown_language_text(s.settings.model_name, language->is_string()
                                                                               ? language->get<std::string>()
                                                                               : language->dump()),
                              unsupported_language.code);
        s.language = language->get<std::string>();
        return true;
    }
    return send_error(s.c, "unknown event type \"" + e.type + "\"", "unknown-event");
}

void serve_connection(socket_handle socket, const wyoming_settings& settings, const stop_signal& stop) {
    connection c{socket, stop, settings.read_timeout_seconds};
    session s{c, settings, {}, nullptr, std::nullopt};
    const auto payload_limit = settings.max_upload;
    for (;;) {
        event e;
        bool gone = false;
        if (auto why = read_event(c, payload_limit, e, gone); !why.empty()) {
            send_error(c, "malformed event: " + why, "malformed-event");
            return;  // the rest of the stream can't be framed
        }
        if (gone || !handle(s, e)) return;
    }
}

}  // namespace

std::string parse_wyoming_endpoint(std::string_view uri, wyoming_endpoint& endpoint) {
    constexpr std::string_view tcp = "tcp://", unix_socket = "unix://";
    endpoint = {};
    if (uri.substr(0, unix_socket.size()) == unix_socket) {
        endpoint.is_unix = true;
        endpoint.host = std::string(uri.substr(unix_socket.size()));
        return endpoint.host.empty() ? "unix:// needs a socket path" : "";
    }
    if (uri.substr(0, tcp.size()) != tcp) return "expected tcp://HOST:PORT or unix://PATH, not " + std::string(uri);
    auto rest = uri.substr(tcp.size());
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return "expected tcp://HOST:PORT, not " + std::string(uri);
    auto host = rest.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto port = rest.substr(colon + 1);
    int value = 0;
    for (const char digit : port) {
        if (digit < '0' || digit > '9' || value > 65535) return "bad port in " + std::string(uri);
        value = value * 10 + (digit - '0');
    }
    if (port.empty() || value > 65535) return "bad port in " + std::string(uri);
    endpoint.host = std::string(host);
    endpoint.port = value;
    return "";
}

struct wyoming_front {
    wyoming_settings settings;
    std::vector<socket_handle> listeners;
    std::vector<int> ports;
    std::vector<std::thread> acceptors;
    stop_signal stop;
    std::mutex mutex;
    std::condition_variable all_closed;
    int open_connections = 0;  // guarded by mutex
};

namespace {

socket_handle listen_on(const wyoming_endpoint& endpoint, int& port) {
    const auto path = std::filesystem::u8path(endpoint.host);
    std::error_code ignored;
    if (endpoint.is_unix && std::filesystem::is_socket(path, ignored))
        std::filesystem::remove(path, ignored);  // left by a server that was killed
    const auto socket = httplib::detail::create_socket(
        endpoint.host, std::string(), endpoint.port, endpoint.is_unix ? AF_UNIX : AF_UNSPEC, AI_PASSIVE, true, false,
        exclusive_listener_options, [](socket_handle s, struct addrinfo& ai, bool&) {
            return ::bind(s, ai.ai_addr, static_cast<socklen_t>(ai.ai_addrlen)) == 0 && ::listen(s, 16) == 0;
        });
    port = 0;
    if (socket != INVALID_SOCKET && !endpoint.is_unix) {
        std::string ip;
        httplib::detail::get_local_ip_and_port(socket, ip, port);
    }
    return socket;
}

void accept_connections(wyoming_front& front, socket_handle listener) {
    while (!front.stop.requested) {
        if (httplib::detail::select_read(listener, 0, poll_interval_ms * 1000) <= 0) continue;
        const socket_handle client = ::accept(listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        bool admitted = false;
        {
            std::lock_guard<std::mutex> lock(front.mutex);
            admitted = front.open_connections < max_connections;
            front.open_connections += admitted ? 1 : 0;
        }
        if (!admitted) {
            connection c{client, front.stop, 1};
            send_error(c, "too many connections; try again shortly", "busy");
            close_connection(client);
            continue;
        }
        std::thread([&front, client] {
            serve_connection(client, front.settings, front.stop);
            close_connection(client);
            std::lock_guard<std::mutex> lock(front.mutex);
            if (--front.open_connections == 0) front.all_closed.notify_all();
        }).detach();
    }
}

void stop_wyoming(wyoming_front* front) {
    wyoming_stop(*front, std::chrono::seconds(0));
    for (auto& acceptor : front->acceptors) acceptor.join();
    for (std::size_t i = 0; i < front->listeners.size(); ++i) {
        close_socket(front->listeners[i]);
        std::error_code ignored;
        if (front->settings.endpoints[i].is_unix)
            std::filesystem::remove(std::filesystem::u8path(front->settings.endpoints[i].host), ignored);
    }
    std::unique_lock<std::mutex> lock(front->mutex);
    front->all_closed.wait(lock, [front] { return front->open_connections == 0; });
    lock.unlock();
    delete front;
}

}  // namespace

std::unique_ptr<wyoming_front, void (*)(wyoming_front*)> start_wyoming(wyoming_settings settings,
                                                                      std::string& error) {
    std::unique_ptr<wyoming_front, void (*)(wyoming_front*)> front(new wyoming_front{}, stop_wyoming);
    front->settings = std::move(settings);
    for (const auto& endpoint : front->settings.endpoints) {
        int port = 0;
        const auto listener = listen_on(endpoint, port);
        if (listener == INVALID_SOCKET) {
            error = "can't listen for Wyoming clients on " + wyoming_uri(endpoint);
            return {nullptr, stop_wyoming};
        }
        front->listeners.push_back(listener);
        front->ports.push_back(port);
    }
    for (const auto listener : front->listeners)
        front->acceptors.emplace_back(accept_connections, std::ref(*front), listener);
    return front;
}

void wyoming_stop(wyoming_front& front, std::chrono::seconds utterance_limit) {
    if (front.stop.requested.exchange(true)) return;
    front.stop.deadline = std::chrono::steady_clock::now() + utterance_limit;
}

std::vector<wyoming_endpoint> wyoming_listening(const wyoming_front& front) {
    auto endpoints = front.settings.endpoints;
    for (std::size_t i = 0; i < endpoints.size(); ++i) endpoints[i].port = front.ports[i];
    return endpoints;
}

std::string wyoming_uri(const wyoming_endpoint& endpoint) {
    if (endpoint.is_unix) return "unix://" + endpoint.host;
    const bool ipv6 = endpoint.host.find(':') != std::string::npos;
    return "tcp://" + (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}
