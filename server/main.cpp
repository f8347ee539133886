// whisper-inf-server: OpenAI's audio API over HTTP, and the Wyoming protocol
// for Home Assistant. This process (the front) takes requests, spools
// uploads and queues them; worker processes, this program started again with
// the worker flag, each hold the model and transcribe. A request to stop
// (SIGTERM, SIGINT) stops accepting, lets the requests in flight and in the
// queue finish for up to --drain-seconds, ends the workers and exits 0.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/worker_process.h"
#include "platform/zeroconf.h"
#include "server/http.h"
#include "server/spool.h"
#include "server/worker.h"
#include "server/wyoming.h"
#include "tools/models.h"

namespace {

constexpr int exit_failure = 1;
// Exit status for bad arguments, distinct from a general failure.
constexpr int exit_usage = 2;

// Why the front should stop: a request to stop (empty), or a fault.
class stop_request {
public:
    // Only the first reason is kept, so a fault after a stop request, or the reverse, doesn't
    // change the outcome; waiters are woken each time.
    void request(std::string why) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!requested_) {
            requested_ = true;
            why_ = std::move(why);
        }
        changed_.notify_all();
    }
    // Blocks until the first request and returns its reason; an empty reason means an ordinary
    // stop.
    std::string wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return requested_; });
        return why_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    std::string why_;
};

// When the argument was a path (it equals the resolved path), the name is the file's stem without
// a leading ggml-: /m/ggml-base.en.bin gives base.en. A catalogue name is kept as given.
served_model describe_model(const std::string& given, const std::string& path) {
    const std::filesystem::path file(path);
    served_model model;
    model.file_name = file.filename().string();
    model.name = given;
    if (given == path) {  // a file, not a catalogue name
        model.name = file.stem().string();
        if (model.name.rfind("ggml-", 0) == 0) {
            model.name.erase(0, 5);
        }
    }
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(file, error);
    if (!error) {
        // file_time_type's clock need not be system_clock, so the file time is moved over by its
        // distance from now; on error created stays 0.
        const auto system = std::chrono::system_clock::now() +
                            (modified - std::filesystem::file_time_type::clock::now());
        model.created = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
    }
    return model;
}

// Copies what the Wyoming side needs and points it at the shared pool and metrics, which live in
// main until it returns.
wyoming_settings wyoming_settings_of(const server_options& opts, const served_model& model, worker_pool& pool,
                                     server_metrics& metrics) {
    wyoming_settings settings;
    settings.endpoints = opts.wyoming;
    settings.model_name = model.name;
    settings.model_file_name = model.file_name;
    settings.default_language = opts.language;
    settings.max_upload = opts.max_upload;
    settings.read_timeout_seconds = opts.read_timeout;
    settings.quiet = opts.quiet;
    settings.version = WHISPER_INF_VERSION;
    settings.engine_version = WHISPER_INF_ENGINE_VERSION;
    settings.pool = &pool;
    settings.metrics = &metrics;
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    const parsed_server_arguments arguments = parse_server_arguments(
        argc, argv, std::getenv("WHISPER_MODEL"), std::getenv("WHISPER_INF_API_KEY"),
        std::thread::hardware_concurrency());
    switch (arguments.what) {
    case server_command::worker: return run_worker(arguments.opts.model.c_str(), arguments.opts.quiet);
    case server_command::help: std::fputs(server_usage_text, stdout); return EXIT_SUCCESS;
    case server_command::version:
        std::printf("whisper-inf-server %s (whisper.cpp %s)\n", WHISPER_INF_VERSION, WHISPER_INF_ENGINE_VERSION);
        return EXIT_SUCCESS;
    case server_command::usage_error:
        std::fprintf(stderr, "whisper-inf-server: %s\n\n%s", arguments.problem.c_str(), server_usage_text);
        return exit_usage;
    case server_command::serve: break;
    }
    termination_capture();  // before any thread starts, so that every one inherits it
    if (const int removed = remove_orphaned_spool_files(); removed > 0) {
        std::fprintf(stderr, "whisper-inf-server: removed %d uploads left by servers that were killed\n", removed);
    }
    const server_options& opts = arguments.opts;
    const std::string model_path = model_file(opts.model, !opts.quiet);
    // An empty model path ends the program with a failure status.
    if (model_path.empty()) {
        return exit_failure;
    }
    std::error_code error;
    const std::string absolute_model = std::filesystem::absolute(model_path, error).string();
    const std::string program = own_executable_path();
    if (program.empty()) {
        std::fprintf(stderr, "whisper-inf-server: can't find this program's file to start workers from\n");
        return exit_failure;
    }

    // Static so that the capture-less lambdas below can reach it.
    static stop_request stop;
    pool_settings settings;
    settings.program = program;
    // Workers get the absolute model path when one could be made, so their working folder doesn't
    // matter; otherwise they get the path as given.
    settings.arguments = {std::string(worker_flag), error ? model_path : absolute_model};
    if (opts.quiet) {
        settings.arguments.push_back("-np");
    }
    settings.workers = opts.workers;
    settings.queue = opts.queue;
    settings.quiet = opts.quiet;
    // A pool that becomes unusable stops the server, with its reason treated as a fault.
    settings.unusable = [](std::string_view why) { stop.request(std::string(why)); };
    worker_pool pool(settings);
    server_metrics metrics;
    http_server server;
    const http_front front{opts, describe_model(opts.model, model_path), pool, metrics};
    set_up_http(server, front);

    if (opts.http) {
        // Port 0 asks for any free port and yields the one chosen; a failed bind to a fixed port
        // gives -1.
        const int port = opts.port == 0 ? server.bind_to_any_port(opts.host)
                                        : (server.bind_to_port(opts.host, opts.port) ? opts.port : -1);
        if (port <= 0) {
            std::fprintf(stderr, "whisper-inf-server: can't listen on %s:%d\n", opts.host.c_str(), opts.port);
            // The pool is drained at once before this early exit.
            pool.drain(std::chrono::seconds(0));
            return exit_failure;
        }
        std::fprintf(stderr, "whisper-inf-server: listening on http://%s:%d with %d worker%s for model %s\n",
                     opts.host.c_str(), port, opts.workers, opts.workers == 1 ? "" : "s", front.model.name.c_str());
    }
    std::string wyoming_error;
    auto wyoming = start_wyoming(wyoming_settings_of(opts, front.model, pool, metrics), wyoming_error);
    if (!wyoming) {
        std::fprintf(stderr, "whisper-inf-server: %s\n", wyoming_error.c_str());
        pool.drain(std::chrono::seconds(0));
        return exit_failure;
    }
    const auto listening = wyoming_listening(*wyoming);
    for (const auto& endpoint : listening) {
        std::fprintf(stderr, "whisper-inf-server: listening for Wyoming clients on %s with %d worker%s for model %s\n",
                     wyoming_uri(endpoint).c_str(), opts.workers, opts.workers == 1 ? "" : "s",
                     front.model.name.c_str());
    }
    if (!opts.zeroconf_name.empty()) {
        const auto tcp = std::find_if(listening.begin(), listening.end(), [](const auto& e) { return !e.is_unix; });
        std::string message;
        zeroconf_announce(opts.zeroconf_name, tcp->port, message);  // a tcp:// endpoint is checked for
        // The message is printed whether or not the announcement worked.
        std::fprintf(stderr, "whisper-inf-server: %s\n", message.c_str());
    }
    // Listening runs on its own thread while main waits for a stop; with HTTP off the thread ends
    // at once, so the join below still returns.
    std::thread http([&] {
        if (opts.http) {
            server.listen_after_bind();
        }
    });
    // Turns a termination signal into an ordinary stop request with an empty reason.
    std::thread([] {
        termination_wait();
        stop.request("");
    }).detach();

    const std::string fault = stop.wait();
    // A fault skips the drain: with a limit of 0, queued requests are answered at once.
    const auto limit = std::chrono::seconds(fault.empty() ? opts.drain_seconds : 0);
    server.stop();  // refuses new connections before the line below says so
    // The Wyoming side gets the same limit to finish with its clients.
    wyoming_stop(*wyoming, limit);
    if (!fault.empty()) {
        std::fprintf(stderr, "whisper-inf-server: %s\n", fault.c_str());
    } else {
        std::fprintf(stderr, "whisper-inf-server: stopping: finishing the requests in flight (up to %d s)\n",
                     opts.drain_seconds);
    }
    zeroconf_withdraw();
    // The requests in flight end as the pool answers them; past the drain's
    // time the pool answers the rest at once.
    std::mutex mutex;
    std::condition_variable changed;
    bool http_done = false;
    // If HTTP hasn't finished within the limit, draining the pool answers the remaining requests
    // at once, so the join below can end.
    std::thread deadline([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, limit, [&] { return http_done; })) {
            lock.unlock();
            pool.drain(std::chrono::seconds(0));
        }
    });
    http.join();
    wyoming.reset();  // once its connections have their answers
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex so the deadline thread can't miss it between its check and its wait.
        http_done = true;
    }
    changed.notify_all();
    deadline.join();
    // Drains the pool here as well, for when everything finished before the deadline.
    pool.drain(std::chrono::seconds(0));
    std::fprintf(stderr, "whisper-inf-server: stopped\n");
    // A fault exits with failure even after an orderly shutdown.
    return fault.empty() ? EXIT_SUCCESS : exit_failure;
}
