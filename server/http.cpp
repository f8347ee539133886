/*
 * Serves OpenAI's audio transcription and translation routes, model listing, health and metrics on
 * cpp-httplib. An upload first passes refuse_upload (key, multipart type, declared length). Then
 * read_upload streams the file part into a spool file and keeps small known fields in memory, and
 * check_fields validates the choices. The worker pool runs the job, and render_transcript turns
 * the result into the body. Errors use OpenAI's JSON envelope, and an error sent before the body
 * was read makes answer_error set a thread_local flag that process_and_close_socket acts on;
 * per-request timing lives in thread_local state set by the pre-routing and 100-continue handlers
 * and read and reset by the logger.
 */
#include "server/http.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "server/lingering.h"
#include "server/spool.h"
#include "server/transcript.h"

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

// Used by both the early Content-Length check and the running byte count, so both 413 answers read
// the same.
std::string upload_limit_message(std::uint64_t limit) {
    return "The upload is larger than this server's limit of " + std::to_string(limit) + " bytes.";
}

// prompt, temperature and timestamp_granularities[] can only ask for what
// the library does anyway.
bool accepted_fixed_setting(std::string_view name, std::string_view value) {
    // An empty value counts as left out, for every field checked here.
    if (value.empty()) {
        return true;
    }
    // temperature passes only when the whole value parses as zero: "0" and "0.0" pass; "0.2" fails
    // because strtod returns nonzero, and "0abc" fails because end stops at 'a'.
    if (name == "temperature") {
        char* end = nullptr;
        // strtod needs a null-terminated string, which a string_view does not promise.
        const std::string copy(value);
        return std::strtod(copy.c_str(), &end) == 0 && *end == '\0';
    }
    // Any other name, prompt included, passes only when empty; timestamp_granularities[] also
    // accepts segment.
    return name == "timestamp_granularities[]" && value == "segment";
}

// OpenAI's error envelope; an empty param or code is null.
struct api_error {
    // The HTTP status, which also picks the envelope's type.
    int status;
    std::string message;
    // The form field at fault, if any.
    std::string param;
    std::string code;
};

// 401 becomes authentication_error, 500 and above server_error, and everything else (400, 404,
// 408, 413, 429, 499) invalid_request_error.
std::string_view error_type(int status) {
    return status == 401 ? "authentication_error" : status >= 500 ? "server_error" : "invalid_request_error";
}

// Nests the fields under "error", the shape OpenAI's clients parse, with the type derived from the
// status.
std::string envelope(const api_error& e) {
    const auto or_null = [](const std::string& s) { return s.empty() ? json(nullptr) : json(s); };
    const json body = {{"error",
                        {{"message", e.message}, {"type", error_type(e.status)}, {"param", or_null(e.param)},
                         {"code", or_null(e.code)}}}};
    return dump(body);
}

// Set when this thread's connection answered before reading the body.
thread_local bool body_left_unread = false;

// How long a connection answered early keeps taking the client's upload.
constexpr auto lingering_time = std::chrono::seconds(2);

// Sets the error's answer. With `close`, the connection ends after it,
// because the rest of the request's body was never read: the provider
// writes the whole answer and then reports failure, which is what makes
// cpp-httplib drop the connection instead of reading the leftover body as
// the next request.
void answer_error(httplib::Response& res, const api_error& e, bool close) {
    res.status = e.status;
    if (!close) {
        res.set_content(envelope(e), "application/json");
        return;
    }
    // Tells the client not to reuse the connection.
    res.set_header("Connection", "close");
    // Read and cleared by process_and_close_socket on this same thread once the connection ends,
    // which starts the lingering read.
    body_left_unread = true;
    // Shared ownership keeps the text alive for the provider, which runs after this function has
    // returned.
    auto body = std::make_shared<std::string>(envelope(e));
    res.set_content_provider(body->size(), "application/json",
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // Writes the requested slice; returning false afterwards is the
                                 // failure report described above.
                                 sink.write(body->data() + offset, length);
                                 return false;
                             });
}

// The log line's and the metrics' view of the request on this thread:
// cpp-httplib runs each connection's requests on one thread.
struct request_record {
    // Stays at its zero value until the pre-routing or 100-continue handler sets it; the logger
    // then reports 0 seconds.
    steady::time_point start{};
    // Set only after a transcription succeeds, so failed and non-audio requests log audio=0.
    double audio_seconds = 0;
};
thread_local request_record current_request;

constexpr std::string_view transcriptions_path = "/v1/audio/transcriptions";
constexpr std::string_view translations_path = "/v1/audio/translations";

// Maps a path to a fixed label for the metrics, keeping the labels to a known set: /v1/models/base
// becomes /v1/models/{id}, and /foo becomes other.
std::string_view route_of(const std::string& path) {
    constexpr std::string_view routes[] = {transcriptions_path, translations_path, "/v1/models", "/health",
                                           "/metrics"};
    for (const std::string_view route : routes) {
        if (path == route) {
            return route;
        }
    }
    // rfind from position 0 can match only at the start, so this is a prefix test; "/v1/models/"
    // itself also maps to {id}.
    return path.rfind("/v1/models/", 0) == 0 ? "/v1/models/{id}" : "other";
}

bool same_secret(std::string_view given, std::string_view expected) {
    // Compares every byte whatever differs first, so the time taken tells
    // nothing about the key but its length.
    unsigned differs = given.size() != expected.size();
    // Only the common prefix is compared; a length mismatch is already recorded in differs.
    for (std::size_t i = 0; i < std::min(given.size(), expected.size()); ++i) {
        differs |= static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    return differs == 0;
}

// An empty configured key turns authentication off. Otherwise the whole Authorization header must
// equal "Bearer " plus the key, so another scheme spelling or extra spaces are refused.
std::optional<api_error> refuse_key(const httplib::Request& req, const std::string& key) {
    if (key.empty()) {
        return std::nullopt;
    }
    const std::string given = req.get_header_value("Authorization");
    // A missing header and a wrong one get different messages but the same 401 and code.
    if (given.empty()) {
        return api_error{401, "You didn't provide an API key: send it as 'Authorization: Bearer KEY'.", "",
                         "invalid_api_key"};
    }
    if (!same_secret(given, "Bearer " + key)) {
        return api_error{401, "Incorrect API key provided.", "", "invalid_api_key"};
    }
    return std::nullopt;
}

// What an upload is refused for before its body is read.
std::optional<api_error> refuse_upload(const httplib::Request& req, const http_front& front) {
    // The key is checked before anything else, so a request without it gets 401 even when it is
    // also too large or not multipart.
    if (auto refused = refuse_key(req, front.opts.api_key)) {
        return refused;
    }
    if (!req.is_multipart_form_data()) {
        return api_error{400, "The body must be multipart/form-data, with the recording in the 'file' field.", "",
                         ""};
    }
    // Only a declared length is checked here; a chunked body has none and is limited while it is
    // read. Example: max_upload 100 with Content-Length 101 gives 413.
    if (req.has_header("Content-Length") &&
        req.get_header_value_u64("Content-Length") > front.opts.max_upload) {
        return api_error{413, upload_limit_message(front.opts.max_upload), "file", "file_too_large"};
    }
    return std::nullopt;
}

// Names the form may carry: file is spooled and the rest are kept in memory, while any other name
// is recorded in unknown and refused later by check_fields.
constexpr std::string_view known_fields[] = {"file",   "model",       "language", "prompt", "response_format",
                                             "stream", "temperature", "timestamp_granularities[]"};

// The form as it arrives: the file to a spool file, the other known fields
// in memory (each value up to a small size; a field may repeat), the rest
// only by name, so memory stays small whatever the body holds.
struct upload {
    // Decides what happens to the current part's data: it is written to the spool, appended to its
    // field's newest value, or ignored.
    enum class part_kind { spooled, kept, dropped };
    // Created by the first part named file; null means no file part arrived.
    std::unique_ptr<spool_file> file;
    // Each occurrence of a field adds a new value, so a repeat keeps both and field() later uses
    // the last.
    std::map<std::string, std::vector<std::string>> fields;
    std::vector<std::string> unknown;
    // The kind of the part being read, consulted for every data chunk.
    part_kind part = part_kind::dropped;
    // Name of the current part, used to find its value in fields.
    std::string part_name;
    // Set when a part named file arrives after the first one; that part's data is dropped.
    bool second_file = false;
    // Counts every part's data, not just the file's, against max_upload.
    std::uint64_t bytes = 0;
    bool too_large = false;
    bool spool_failed = false;
    // Name of the field that grew past longest_field; empty otherwise.
    std::string field_too_long;
    bool read_whole = false;  // the body was read to its end
    // Starts at construction, so a body that sends nothing is timed from when reading began.
    steady::time_point last_data = steady::now();
};

// 65536 bytes per value: a value of exactly 65536 bytes is kept, and one more byte is refused.
constexpr std::size_t longest_field = 64 * 1024;
// Margin taken off the read timeout when deciding whether a stopped read was a timeout.
constexpr auto read_timeout_slack = std::chrono::milliseconds(200);

bool known_field(std::string_view name) {
    return std::find(std::begin(known_fields), std::end(known_fields), name) != std::end(known_fields);
}

// Streams the multipart body through two callbacks: the first runs at each part's headers and
// chooses where that part's data goes, and the second gets the data chunks. Returning false from
// either stops the read, and the flags left in up then choose the error.
std::optional<api_error> read_upload(const httplib::ContentReader& reader, const http_front& front, upload& up) {
    using kind = upload::part_kind;
    const bool read = reader(
        [&](const httplib::MultipartFormData& part) {
            up.part_name = part.name;
            // Only the first file part is spooled; if the spool file can't be created, the read
            // stops at once.
            if (part.name == "file" && !up.file) {
                up.part = kind::spooled;
                up.file = std::make_unique<spool_file>();
                up.spool_failed = !up.file->ok();
                return !up.spool_failed;
            }
            // A later file part is only noted; its data then falls under dropped.
            up.second_file = up.second_file || part.name == "file";
            up.part = known_field(part.name) && part.name != "file" ? kind::kept : kind::dropped;
            if (up.part == kind::kept) {
                // A fresh empty value for each occurrence, which the part's chunks then extend.
                up.fields[part.name].emplace_back();
            } else if (part.name != "file") {
                up.unknown.push_back(part.name);
            }
            return true;
        },
        [&](const char* data, std::size_t size) {
            // Every chunk refreshes the time used below to tell a timeout from a malformed body.
            up.last_data = steady::now();
            // Example: with max_upload 1000, chunks totalling 1001 bytes across any parts stop the
            // read with too_large.
            up.bytes += size;
            if (up.bytes > front.opts.max_upload) {
                up.too_large = true;
                return false;
            }
            if (up.part == kind::spooled) {
                up.spool_failed = !up.file->write(data, size);
                return !up.spool_failed;
            }
            if (up.part == kind::kept) {
                // The newest value of the current field, the one added when its part began.
                std::string& value = up.fields[up.part_name].back();
                if (value.size() + size > longest_field) {
                    up.field_too_long = up.part_name;
                    return false;
                }
                value.append(data, size);
            }
            return true;
        });
    // Recorded before the checks, so transcribe knows whether the connection can still carry
    // another request.
    up.read_whole = read;
    // Success needs all three: the body read to its end, a file part present, and the spool file
    // closed without error.
    if (read && up.file && up.file->close()) {
        return std::nullopt;
    }
    if (up.too_large) {
        return api_error{413, upload_limit_message(front.opts.max_upload), "file", "file_too_large"};
    }
    if (!up.field_too_long.empty()) {
        return api_error{400, "The field '" + up.field_too_long + "' is longer than " +
                                  std::to_string(longest_field) + " bytes.",
                         up.field_too_long, ""};
    }
    // A complete read that has a file gets here only when closing the spool file failed.
    if (up.spool_failed || (read && up.file)) {
        return api_error{500, "The upload can't be stored in the temporary folder.", "", ""};
    }
    // A complete read with no file part.
    if (read) {
        return api_error{400, "No file: send the recording in the 'file' field.", "file", ""};
    }
    // cpp-httplib gives up on a read after the timeout; a little less has
    // passed when the last bytes came with the headers.
    if (steady::now() - up.last_data >= std::chrono::seconds(front.opts.read_timeout) - read_timeout_slack) {
        // Example: with read_timeout 10, a gap of 9.8 s or more since the last chunk counts as a
        // timeout; a shorter one means the reader stopped for another reason.
        return api_error{408,
                         "The upload sent nothing for " + std::to_string(front.opts.read_timeout) + " seconds.", "",
                         ""};
    }
    // Anything else that stopped the reader early is reported as a malformed or truncated body.
    return api_error{400, "The multipart body is malformed or ended early.", "", ""};
}

bool is_model_id(const served_model& model, std::string_view id) {
    // whisper-1 is accepted as an alias besides the model's two own names.
    return id == model.name || id == model.file_name || id == "whisper-1";
}

json model_object(const served_model& model, std::string_view id) {
    // The id echoes the name the request used, so the same model can appear under each alias.
    return {{"id", id}, {"object", "model"}, {"created", model.created}, {"owned_by", "whisper-inf"}};
}

// The field's last value, or an empty one.
std::string field(const upload& up, std::string_view name) {
    const auto it = up.fields.find(std::string(name));
    // Repeated fields resolve to the last value sent.
    return it == up.fields.end() ? std::string() : it->second.back();
}

// The request's choices, checked against what this server can do.
struct transcription_request {
    // Kept when response_format is absent or empty.
    response_format format = response_format::json;
    bool stream = false;
    std::string language;
};

// Checks the form in a fixed order and reports only the first problem. On success, out holds the
// format, stream flag and language; on failure it may be partly filled.
std::optional<api_error> check_fields(const upload& up, const http_front& front, bool translate,
                                      transcription_request& out) {
    // Only the first unknown name is reported.
    if (!up.unknown.empty()) {
        const std::string& name = up.unknown.front();
        return api_error{400, "Unsupported parameter: '" + name + "'.", name, "unsupported_parameter"};
    }
    // Translations refuse stream and timestamp_granularities[] whenever they are present, even
    // with empty values, because only presence is tested.
    for (const std::string_view name : {"stream", "timestamp_granularities[]"}) {
        if (translate && up.fields.count(std::string(name)) != 0) {
            return api_error{400, "Unsupported parameter for translations: '" + std::string(name) + "'.",
                             std::string(name), "unsupported_parameter"};
        }
    }
    if (up.second_file) {
        return api_error{400, "More than one file: send one recording in the 'file' field.", "file", ""};
    }
    const std::string model = field(up, "model");
    if (model.empty()) {
        return api_error{400, "You must provide a model parameter.", "model", ""};
    }
    // A wrong model gives 404 with model_not_found, and the message names every accepted id.
    if (!is_model_id(front.model, model)) {
        return api_error{404,
                         "The model '" + model + "' does not exist. This server serves '" + front.model.name +
                             "' (also as '" + front.model.file_name + "' and 'whisper-1').",
                         "model", "model_not_found"};
    }
    const std::string format = field(up, "response_format");
    if (!format.empty() && !parse_response_format(format, out.format)) {
        return api_error{400,
                         "Unknown response_format '" + format + "': use json, text, srt, verbose_json or vtt.",
                         "response_format", ""};
    }
    // Every value of a repeated field must pass, not only the last one.
    for (const std::string_view name : {"prompt", "temperature", "timestamp_granularities[]"}) {
        const auto values = up.fields.find(std::string(name));
        if (values != up.fields.end() &&
            !std::all_of(values->second.begin(), values->second.end(),
                         [&](const std::string& value) { return accepted_fixed_setting(name, value); })) {
            return api_error{400,
                             "Unsupported value for '" + std::string(name) +
                                 "': the library's decoding settings are fixed (leave it out, empty, 0 or "
                                 "segment).",
                             std::string(name), "unsupported_value"};
        }
    }
    const std::string stream = field(up, "stream");
    // Only the exact strings true and false, or an empty value, are accepted: "True" or "1" are
    // refused.
    if (stream != "" && stream != "true" && stream != "false") {
        return api_error{400, "stream must be true or false.", "stream", ""};
    }
    out.stream = stream == "true";
    // Streaming is allowed only with json or text; srt, vtt and verbose_json are refused.
    if (out.stream && out.format != response_format::json && out.format != response_format::text) {
        return api_error{400, "Streaming gives text: use response_format json or text with stream.", "stream",
                         ""};
    }
    out.language = field(up, "language");
    // An empty language field falls back to the server's default, which is then checked as well.
    if (out.language.empty()) {
        out.language = front.opts.language;
    }
    if (!is_language_code(out.language)) {
        return api_error{400, "Unknown language '" + out.language + "': give an ISO-639-1 code such as 'en'.",
                         "language", ""};
    }
    // up.file is non-null here, because read_upload returns an error when no file part arrived.
    if (up.file->size() == 0) {
        return api_error{400, "The file is empty.", "file", ""};
    }
    return std::nullopt;
}

// Maps a failed job outcome to its answer: bad audio gives 400, a full queue 429, cancelled 499, a
// dead worker 500 and shutting down 503; failed and done fall through to a generic 500.
api_error job_error(const job_result& result) {
    switch (result.outcome) {
    case job_outcome::bad_audio:
        return {400, "The file is not audio that can be decoded: " + result.message, "file", "invalid_audio"};
    case job_outcome::queue_full: return {429, "Too many requests: " + result.message, "", "queue_full"};
    case job_outcome::cancelled: return {499, result.message, "", ""};
    case job_outcome::worker_died: return {500, result.message, "", "worker_died"};
    case job_outcome::shutting_down: return {503, result.message, "", "shutting_down"};
    case job_outcome::done:
    case job_outcome::failed: break;
    }
    return {500, "The transcription failed: " + result.message, "", "transcription_failed"};
}

// Takes one upload through its stages in order: early refusal, reading, field checks, the pool and
// rendering. Each failure answers and returns at once.
void transcribe(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                const http_front& front, bool translate) {
    if (const auto refused = refuse_upload(req, front)) {
        // Refused before reading, so the body is still unread and the connection has to close.
        return answer_error(res, *refused, true);
    }
    upload up;
    if (const auto failed = read_upload(reader, front, up)) {
        // A body that was read whole leaves the connection usable.
        return answer_error(res, *failed, !up.read_whole);
    }
    transcription_request choices;
    if (const auto refused = check_fields(up, front, translate, choices)) {
        return answer_error(res, *refused, false);
    }
    // up stays alive until after run returns, so the spooled file is in place for the whole job.
    const job_request job{up.file->path(), choices.language, translate};
    // The pool is given a way to ask whether the client's connection has closed.
    const job_result result = front.pool.run(job, [&req] { return req.is_connection_closed(); });
    if (result.outcome == job_outcome::queue_full) {
        // A one-second Retry-After goes with the 429 from a full queue.
        res.set_header("Retry-After", "1");
    }
    if (result.outcome != job_outcome::done) {
        return answer_error(res, job_error(result), false);
    }
    // Recorded only for successful jobs, for the log line and the metrics.
    current_request.audio_seconds = result.audio_seconds;
    const auto body = render_transcript(result.document, choices.format, choices.stream,
                                        translate ? "translate" : "transcribe", result.audio_seconds);
    // An empty result means the worker's document couldn't be read, which becomes a 500.
    if (!body) {
        return answer_error(res, {500, "The worker's document can't be read.", "", ""}, false);
    }
    res.set_content(body->text, body->content_type);
}

// A configured "*" matches any origin; otherwise the origin must equal an entry exactly, and an
// empty list allows none.
bool allowed_origin(const server_options& opts, const std::string& origin) {
    return std::any_of(opts.cors_origins.begin(), opts.cors_origins.end(),
                       [&](const std::string& allowed) { return allowed == "*" || allowed == origin; });
}

}  // namespace

// Runs all of one connection's requests on this thread, which is why the thread_local flag set by
// answer_error is visible here.
bool http_server::process_and_close_socket(socket_t sock) {
    // As cpp-httplib's own, with the lingering added before the close.
    std::string remote_addr;
    int remote_port = 0;
    httplib::detail::get_remote_ip_and_port(sock, remote_addr, remote_port);
    std::string local_addr;
    int local_port = 0;
    httplib::detail::get_local_ip_and_port(sock, local_addr, local_port);
    const bool processed = httplib::detail::process_server_socket(
        svr_sock_, sock, keep_alive_max_count_, keep_alive_timeout_sec_, read_timeout_sec_, read_timeout_usec_,
        write_timeout_sec_, write_timeout_usec_,
        [&](httplib::Stream& strm, bool close_connection, bool& connection_closed) {
            return process_request(strm, remote_addr, remote_port, local_addr, local_port, close_connection,
                                   connection_closed, nullptr);
        });
    // exchange reads and clears the flag together, so the next connection on this pool thread
    // starts without it.
    if (std::exchange(body_left_unread, false)) {
        drop_what_still_comes(sock, lingering_time);
    }
    // Shutdown and close come only after the drain, so an answer already sent is not lost to a
    // reset.
    httplib::detail::shutdown_socket(sock);
    httplib::detail::close_socket(sock);
    return processed;
}

// Installs every handler and route. The handlers capture a pointer to front_ref, so it must
// outlive the server.
void set_up_http(http_server& server, const http_front& front_ref) {
    const http_front* front = &front_ref;
    // One thread per worker and queue slot, plus eight more for other requests. Example: 2 workers
    // and a queue of 4 give 14 threads.
    const auto threads = static_cast<std::size_t>(front->opts.workers + front->opts.queue + 8);
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_read_timeout(front->opts.read_timeout, 0);
    server.set_socket_options(exclusive_listener_options);
    // The limit is enforced while reading, for chunked bodies too.
    server.set_payload_max_length(std::numeric_limits<std::size_t>::max());

    // Starts the clock for each routed request; returning Unhandled lets routing go on.
    server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        current_request = {steady::now(), 0};
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // With Expect: 100-continue, an upload can be refused on its headers alone before the client
    // sends the body; the returned status is sent instead of 100.
    server.set_expect_100_continue_handler([front](const httplib::Request& req, httplib::Response& res) {
        current_request = {steady::now(), 0};
        const std::string_view route = route_of(req.path);
        if (route == transcriptions_path || route == translations_path) {
            if (const auto refused = refuse_upload(req, *front)) {
                res.status = refused->status;
                res.set_content(envelope(*refused), "application/json");
                return refused->status;
            }
        }
        return 100;
    });
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        // A response that already has a content type, such as one built by answer_error, is left
        // as it is.
        if (res.has_header("Content-Type")) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        // A 404 names the method and path; any other status uses the library's standard reason
        // text.
        const std::string message = res.status == 404 ? "Unknown request URL: " + req.method + " " + req.path
                                                      : std::string(httplib::status_message(res.status));
        res.set_content(envelope({res.status, message, "", ""}), "application/json");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_post_routing_handler([front](const httplib::Request& req, httplib::Response& res) {
        const std::string origin = req.get_header_value("Origin");
        // CORS headers go only to an allowed Origin, and they echo that origin rather than "*".
        if (!origin.empty() && allowed_origin(front->opts, origin)) {
            res.set_header("Access-Control-Allow-Origin", origin);
            // Tells caches that the answer differs by Origin.
            res.set_header("Vary", "Origin");
            // Lets browser scripts read Retry-After on 429 answers.
            res.set_header("Access-Control-Expose-Headers", "Retry-After");
        }
    });
    server.set_logger([front](const httplib::Request& req, const httplib::Response& res) {
        // A request that never passed the pre-routing or 100-continue handler logs a duration of
        // 0.
        const double seconds =
            current_request.start == steady::time_point{}
                ? 0
                : std::chrono::duration<double>(steady::now() - current_request.start).count();
        front->metrics.record_request(route_of(req.path), res.status, seconds, current_request.audio_seconds);
        if (!front->opts.quiet) {
            std::fprintf(stderr, "%s %s %d %.3fs audio=%.1fs\n", req.method.c_str(), req.path.c_str(), res.status,
                         seconds, current_request.audio_seconds);
        }
        // Cleared so the next request on this thread can't inherit this one's start or audio
        // length.
        current_request = {};
    });

    // Answers every preflight with 204; the allow headers are added only for an allowed origin,
    // and browsers may cache them for 600 seconds.
    server.Options(".*", [front](const httplib::Request& req, httplib::Response& res) {
        res.status = 204;
        if (allowed_origin(front->opts, req.get_header_value("Origin"))) {
            res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
            res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type, Accept");
            res.set_header("Access-Control-Max-Age", "600");
        }
    });
    // Both routes share one handler that differs only in translate; the content-reader form leaves
    // the body unread until transcribe reads it.
    for (const bool translate : {false, true}) {
        server.Post(std::string(translate ? translations_path : transcriptions_path),
                    [front, translate](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
                        transcribe(req, res, reader, *front, translate);
                    });
    }
    // Lists the model twice, under its name and as whisper-1; the file name is accepted on lookup
    // but not listed.
    server.Get("/v1/models", [front](const httplib::Request& req, httplib::Response& res) {
        if (const auto refused = refuse_key(req, front->opts.api_key)) {
            return answer_error(res, *refused, false);
        }
        const json list = {{"object", "list"},
                           {"data", {model_object(front->model, front->model.name),
                                     model_object(front->model, "whisper-1")}}};
        res.set_content(dump(list), "application/json");
    });
    server.Get(R"(/v1/models/(.+))", [front](const httplib::Request& req, httplib::Response& res) {
        if (const auto refused = refuse_key(req, front->opts.api_key)) {
            return answer_error(res, *refused, false);
        }
        // matches[1] is the rest of the path after /v1/models/.
        const std::string id = req.matches[1];
        if (!is_model_id(front->model, id)) {
            return answer_error(res, {404, "The model '" + id + "' does not exist.", "model", "model_not_found"},
                                false);
        }
        res.set_content(dump(model_object(front->model, id)), "application/json");
    });
    server.Get("/health", [front](const httplib::Request&, httplib::Response& res) {
        // Ready once at least one worker reports ready; until then the answer is 503 with status
        // loading.
        const bool ready = front->pool.counters().ready > 0;
        res.status = ready ? 200 : 503;
        res.set_content(ready ? R"({"status":"ok"})" : R"({"status":"loading"})", "application/json");
    });
    server.Get("/metrics", [front](const httplib::Request&, httplib::Response& res) {
        // The content type of Prometheus's text exposition format.
        res.set_content(front->metrics.render(front->pool.counters()), "text/plain; version=0.0.4");
    });
}
