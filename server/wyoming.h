// The Wyoming front: Home Assistant's voice pipeline (and any other Wyoming
// client) streams speech here as events over TCP or a Unix-domain socket and
// gets the transcript back, from the same workers and queue as the HTTP API.
// The front never loads the engine: audio is spooled to a WAV file, which a
// worker transcribes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct wyoming_endpoint {
    bool is_unix = false;
    std::string host;  // the address to listen on, or the socket's path
    int port = 0;
};

// Reads tcp://HOST:PORT or unix://PATH into `endpoint`. Returns why it
// can't, or "".
std::string parse_wyoming_endpoint(std::string_view uri, wyoming_endpoint& endpoint);

class server_metrics;
class worker_pool;

struct wyoming_settings {
    std::vector<wyoming_endpoint> endpoints;
    std::string model_name;        // as published (tiny.en-q5_1) or the file's stem
    std::string model_file_name;   // also accepted as the model's name
    std::string default_language;  // -l; "auto" detects
    std::uint64_t max_upload = 0;  // the spool's limit in bytes, WAV header included
    int read_timeout_seconds = 30;
    bool quiet = false;            // no log line per utterance
    std::string version;           // this program's version, for `info`
    std::string engine_version;
    worker_pool* pool = nullptr;   // runs the transcriptions; outlives the front
    server_metrics* metrics = nullptr;  // counts them under the route "wyoming"; outlives the front
};

struct wyoming_front;

// Listens on every endpoint and serves each connection on a thread of its
// own. Returns null with `error` set when an endpoint can't be listened on.
// Releasing the front stops it (below) if nothing did, and waits for every
// connection to end.
std::unique_ptr<wyoming_front, void (*)(wyoming_front*)> start_wyoming(wyoming_settings settings,
                                                                      std::string& error);

// Stops accepting connections. Those waiting for an event close at once;
// those within an utterance take its audio-stop for up to `utterance_limit`
// and get their answer.
void wyoming_stop(wyoming_front& front, std::chrono::seconds utterance_limit);

// The endpoints listened on, in the order given, with the port the system
// chose for a TCP port 0.
std::vector<wyoming_endpoint> wyoming_listening(const wyoming_front& front);

// tcp://HOST:PORT or unix://PATH.
std::string wyoming_uri(const wyoming_endpoint& endpoint);
