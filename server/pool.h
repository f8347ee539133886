// The transcription workers and their queue, shared by every front end of
// whisper-inf-server (HTTP, Wyoming). The library keeps one model per process
// and its calls must not overlap, so concurrency comes from processes: each
// worker is this program re-executed with the worker flag, loads the model
// once and then runs one job at a time from its pipe. A worker that dies costs
// only the job it was running; it is restarted, model loaded, before it takes
// another, while the queue is served by the others.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct pool_settings {
    std::string program;                 // the file to start workers from
    std::vector<std::string> arguments;  // a worker's arguments after the program's name
    int workers = 1;
    int queue = 4;  // jobs that may wait for a worker; beyond them, run answers queue_full
    bool quiet = false;  // no log line for a worker that becomes ready
    // Called once, from a pool thread, when a worker's first model load
    // fails: no worker will ever serve, so the front should stop.
    std::function<void(std::string_view why)> unusable;
};

struct job_request {
    std::string audio_path;  // a whole file; the caller keeps it until run returns, then deletes it
    std::string language;    // a language code, or "auto" to detect it
    bool translate = false;  // into English
};

enum class job_outcome {
    done,           // `document` is the library's document
    queue_full,     // not queued: as many jobs as allowed already wait (HTTP 429)
    cancelled,      // dropped from the queue because `gone` said so; never ran
    bad_audio,      // the file is not audio the worker can read or decode; the client's fault (HTTP 400)
    failed,         // the library failed on audio it could read; the server's fault (HTTP 500)
    worker_died,    // the worker running it died (HTTP 500); it is being restarted
    shutting_down,  // the pool is draining or stopped, or the drain's time ran out (HTTP 503)
};

struct job_result {
    job_outcome outcome = job_outcome::failed;
    std::string document;      // for done
    std::string message;       // for every other outcome: why, in one line for a client to read
    double audio_seconds = 0;  // the length of the audio, when the worker read it
};

struct pool_counters {
    int workers = 0;  // configured
    int ready = 0;    // with the model loaded, busy or idle
    int busy = 0;     // running a job
    int queued = 0;   // waiting for a worker
    long long restarts = 0;  // workers started again after dying
};

class worker_pool {
public:
    // Starts the workers; each loads the model in the background.
    explicit worker_pool(pool_settings settings);
    // Ends the workers as drain does, with no time to finish.
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    // Runs one job on the first free worker and blocks the calling thread
    // until it has ended. While the job waits in the queue, `gone` is asked
    // every few tenths of a second; true drops it (cancelled). Once a worker
    // runs it, it runs to the end. Safe to call from any number of threads.
    job_result run(const job_request& job, const std::function<bool()>& gone);

    pool_counters counters() const;

    // Stops taking jobs (run answers shutting_down from then on), lets the
    // queued and running ones finish for up to `limit`, then answers those
    // still queued with shutting_down, kills the workers still running one
    // (their jobs answer shutting_down too) and closes every worker's input,
    // so each ends. Returns once every worker has ended.
    void drain(std::chrono::seconds limit);

private:
    struct state;
    std::unique_ptr<state> state_;
};
