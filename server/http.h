// The HTTP front: OpenAI's audio API (transcriptions, translations, models),
// /health and /metrics, on cpp-httplib. Uploads are spooled to files as they
// arrive and handed to the worker pool; nothing here loads the engine.
#pragma once

#include "platform/http_library.h"

#include <string>

#include "server/metrics.h"
#include "server/options.h"
#include "server/pool.h"

// cpp-httplib's server, but a connection answered before its upload was
// read (401, 413, 408) is not closed at once: closing a socket with unread
// data resets the connection, and the client could lose the answer it has
// not read yet. It reads and drops what still comes for a moment first.
class http_server final : public httplib::Server {
    bool process_and_close_socket(socket_t sock) override;
};

// The model this server serves, under the names a request may give.
struct served_model {
    std::string name;       // the catalogue name, or the file's name without "ggml-" and ".bin"
    std::string file_name;  // the file's own name
    long long created = 0;  // the file's modification time, Unix seconds
};

// Everything the routes use; outlives the server.
struct http_front {
    const server_options& opts;
    served_model model;
    worker_pool& pool;
    server_metrics& metrics;
};

// Adds the routes, the checks every request passes and the log line each
// one gets, and sizes the server's threads for the pool's queue.
void set_up_http(http_server& server, const http_front& front);
