/*
 * Turns argv, two environment values and a core count into server_options, or into a help,
 * version, worker or usage-error result. Flags are read left to right, and a later value replaces
 * an earlier one, except --cors and --wyoming, which accumulate. Checks that involve several
 * options run only after the loop, so flag order does not change them. The queue default is
 * derived last, from the final worker count.
 */
#include "server/options.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "server/languages.h"
#include "server/worker.h"

const char server_usage_text[] =
    "usage: whisper-inf-server -m MODEL [options]\n"
    "\n"
    "Serves OpenAI's audio API (transcriptions, translations, models) over HTTP,\n"
    "and the Wyoming protocol (Home Assistant's speech-to-text) with --wyoming.\n"
    "\n"
    "  -m, --model PATH|NAME   model file, or a published model's name (default $WHISPER_MODEL)\n"
    "      --host ADDR         address to listen on (default 127.0.0.1)\n"
    "      --port N            port (default 8000; 0 picks a free one)\n"
    "      --workers N         transcription processes, one model each (default cores / 4, at least 1)\n"
    "      --queue N           requests that may wait for a worker; beyond them, 429 (default 4 x workers)\n"
    "      --max-upload BYTES  largest upload, K, M and G allowed (default 100M)\n"
    "      --api-key KEY       required as 'Authorization: Bearer KEY' (default $WHISPER_INF_API_KEY)\n"
    "  -l, --language CODE     language when a request gives none (default auto: detect it)\n"
    "      --cors ORIGIN       allow browser requests from ORIGIN (repeatable; * for any)\n"
    "      --read-timeout S    seconds an upload may send nothing before 408 (default 30)\n"
    "      --drain-seconds S   on SIGTERM or SIGINT, time to finish requests (default 60)\n"
    "      --wyoming URI       serve Wyoming on tcp://HOST:PORT or unix://PATH (repeatable)\n"
    "      --no-http           serve Wyoming only\n"
    "      --zeroconf NAME     announce the first tcp:// Wyoming endpoint as NAME (needs Avahi)\n"
    "  -np, --no-prints       quiet: no line per request or worker start, only failures\n"
    "      --version           print the version\n"
    "  -h, --help              print this text\n";

namespace {

// Accepts a base-10 integer from low up to INT_MAX. The copy gives strtol the terminating NUL that
// a string_view lacks.
bool parse_int(std::string_view text, int low, int& out) {
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(copy.c_str(), &end, 10);
    // The empty test is needed because strtol on "" returns 0 with no error, leaving end on the
    // terminator. Trailing characters, overflow and values out of range also fail.
    if (copy.empty() || *end != '\0' || errno != 0 || value < low || value > INT_MAX) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

}  // namespace

// Given a code it does not know, the engine does not fail but decodes with a
// wrong language token, so the front refuses one before any worker sees it.
bool is_language_code(std::string_view code) {
    // "auto" is accepted alongside the engine's own list.
    return code == "auto" || std::find(std::begin(engine_languages), std::end(engine_languages), code) !=
                                 std::end(engine_languages);
}

bool parse_size(const std::string& text, std::uint64_t& bytes) {
    // Each suffix is a shift: "100M" gives 100 << 20 = 104857600 bytes.
    constexpr std::pair<char, int> suffixes[] = {{'K', 10}, {'M', 20}, {'G', 30}};
    std::string digits = text;
    int shift = 0;
    for (const auto& [suffix, bits] : suffixes) {
        // Adding 'a' - 'A' gives the lowercase letter, so "100m" and "4k" are accepted too.
        if (!digits.empty() && (digits.back() == suffix || digits.back() == suffix + ('a' - 'A'))) {
            digits.pop_back();
            shift = bits;
        }
    }
    // Only plain digits may remain, which rejects the signs and leading spaces that strtoull would
    // otherwise take.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
    // Zero is refused. The shift limit ensures no bits are lost: with G, anything above UINT64_MAX
    // >> 30 fails.
    if (errno != 0 || value == 0 || value > (UINT64_MAX >> shift)) {
        return false;
    }
    bytes = static_cast<std::uint64_t>(value) << shift;
    return true;
}

parsed_server_arguments parse_server_arguments(int argc, const char* const* argv, const char* env_model,
                                               const char* env_api_key, unsigned cores) {
    parsed_server_arguments parsed;
    server_options& opts = parsed.opts;
    // Unset variables become empty strings, so later checks only test for emptiness.
    opts.model = env_model != nullptr ? env_model : "";
    opts.api_key = env_api_key != nullptr ? env_api_key : "";
    // 3 cores gives 0, raised to 1; 16 cores gives 4.
    opts.workers = std::max(1, static_cast<int>(cores / 4));
    // Records whether --queue was given, so the default can follow the final --workers value.
    bool queue_given = false;
    // Marks the result a usage error with its message and returns it.
    const auto fail = [&](std::string problem) {
        parsed.what = server_command::usage_error;
        parsed.problem = std::move(problem);
        return parsed;
    };
    // Worker mode is recognised before any other flag. It takes the model only from argv[2], and
    // quiet only from "-np" in argv[3]. Every other option keeps its default, and the
    // environment's model is replaced.
    if (argc >= 3 && argv[1] == worker_flag) {
        parsed.what = server_command::worker;
        opts.model = argv[2];
        opts.quiet = argc >= 4 && std::string_view(argv[3]) == "-np";
        return parsed;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        // Matches the current flag against one spelling, or two when b is given.
        const auto is = [&](std::string_view a, std::string_view b = {}) { return flag == a || (!b.empty() && flag == b); };
        // Help and version return at once, so arguments after them are never checked. An unknown
        // argument before them still fails first.
        if (is("-h", "--help")) {
            parsed.what = server_command::help;
            return parsed;
        }
        if (is("--version")) {
            parsed.what = server_command::version;
            return parsed;
        }
        if (is("--no-http")) {
            opts.http = false;
            continue;
        }
        if (is("-np", "--no-prints")) {
            opts.quiet = true;
            continue;
        }
        constexpr std::string_view valued[] = {"-m", "--model", "--host", "--port", "--workers", "--queue",
                                               "--max-upload", "--api-key", "-l", "--language", "--cors",
                                               "--read-timeout", "--drain-seconds", "--wyoming", "--zeroconf"};
        // Any argument that is not one of the four bare flags above must take a value.
        if (std::find(std::begin(valued), std::end(valued), flag) == std::end(valued)) {
            return fail("unknown argument: " + std::string(flag));
        }
        if (i + 1 >= argc) {
            return fail(std::string(flag) + " needs a value");
        }
        // The next argument is always consumed as the value, even one that looks like a flag:
        // "--host --port" sets host to "--port".
        const std::string value = argv[++i];
        const auto bad = [&] { return fail("bad value for " + std::string(flag) + ": " + value); };
        if (is("-m", "--model")) {
            opts.model = value;
        } else if (is("--host")) {
            opts.host = value;
        } else if (is("--port")) {
            // 0 through 65535; 0 lets the system pick a port.
            if (!parse_int(value, 0, opts.port) || opts.port > 65535) {
                return bad();
            }
        } else if (is("--workers")) {
            if (!parse_int(value, 1, opts.workers)) {
                return bad();
            }
        } else if (is("--queue")) {
            // 0 is allowed. The pool then admits a request only while a worker is idle.
            if (!parse_int(value, 0, opts.queue)) {
                return bad();
            }
            queue_given = true;
        } else if (is("--max-upload")) {
            if (!parse_size(value, opts.max_upload)) {
                return bad();
            }
        } else if (is("--api-key")) {
            opts.api_key = value;
        } else if (is("-l", "--language")) {
            opts.language = value;
        } else if (is("--cors")) {
            opts.cors_origins.push_back(value);
        } else if (is("--read-timeout")) {
            if (!parse_int(value, 1, opts.read_timeout)) {
                return bad();
            }
        } else if (is("--wyoming")) {
            wyoming_endpoint endpoint;
            // The parser returns an empty string on success, or the reason it refused.
            if (const auto why = parse_wyoming_endpoint(value, endpoint); !why.empty()) {
                return fail("bad value for --wyoming: " + why);
            }
            opts.wyoming.push_back(endpoint);
        } else if (is("--zeroconf")) {
            opts.zeroconf_name = value;
        } else if (!parse_int(value, 0, opts.drain_seconds)) {  // --drain-seconds
            return bad();
        }
    }
    // The model may come from -m or from WHISPER_MODEL; with neither, nothing can be served.
    if (opts.model.empty()) {
        return fail("no model: give -m MODEL or set WHISPER_MODEL");
    }
    // Checked after the loop so the default "auto" is tested too. It passes.
    if (!is_language_code(opts.language)) {
        return fail("bad value for --language: " + opts.language + " (a code such as en, or auto)");
    }
    if (!opts.http && opts.wyoming.empty()) {
        return fail("--no-http leaves nothing to serve without --wyoming");
    }
    if (!opts.zeroconf_name.empty() &&
        std::none_of(opts.wyoming.begin(), opts.wyoming.end(), [](const wyoming_endpoint& e) { return !e.is_unix; })) {
        return fail("--zeroconf announces a tcp:// Wyoming endpoint, and none is given");
    }
    if (!queue_given) {
        // For example, --workers 3 without --queue gives a queue of 12.
        opts.queue = 4 * opts.workers;
    }
    return parsed;
}
