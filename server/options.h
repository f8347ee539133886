// The command line of whisper-inf-server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/wyoming.h"

struct server_options {
    std::string model;  // a file, or a catalogue name no file has
    std::string host = "127.0.0.1";
    int port = 8000;    // 0: any free port, which the start-up line names
    int workers = 1;
    int queue = 4;
    std::uint64_t max_upload = std::uint64_t{100} << 20;
    std::string api_key;            // empty: none required
    std::string language = "auto";  // when a request gives none
    bool quiet = false;
    std::vector<std::string> cors_origins;
    int read_timeout = 30;    // seconds an upload may send nothing
    int drain_seconds = 60;   // for requests in flight after SIGTERM
    bool http = true;         // false: --no-http, Wyoming alone
    std::vector<wyoming_endpoint> wyoming;
    std::string zeroconf_name;  // announce the first TCP Wyoming endpoint under it
};

enum class server_command { serve, worker, help, version, usage_error };

struct parsed_server_arguments {
    server_command what = server_command::serve;
    std::string problem;  // for a usage error
    server_options opts;  // for a worker: model (a file) and quiet
};

extern const char server_usage_text[];

// Reads argv[1..argc-1]; the defaults of -m and --api-key come from
// $WHISPER_MODEL and $WHISPER_INF_API_KEY (null when unset), the default
// worker count from `cores`.
parsed_server_arguments parse_server_arguments(int argc, const char* const* argv, const char* env_model,
                                               const char* env_api_key, unsigned cores);

// "100M" and the like: digits, then K, M or G (powers of 1024). False for
// anything else.
bool parse_size(const std::string& text, std::uint64_t& bytes);

// "auto", or one of the engine's language codes.
bool is_language_code(std::string_view code);
