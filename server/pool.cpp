/*
 * Runs a fixed number of worker processes, each owned by one slot with its own thread. A caller of
 * run puts a job kept on its own stack on a shared queue. A slot thread takes it, sends one "job"
 * frame and reads one reply frame. All shared fields are guarded by state::mutex: work wakes
 * slots, and answered wakes waiting callers and drain. A dead worker is restarted with a growing
 * delay, and a job it never received returns to the head of the queue. drain stops new jobs,
 * waits, fails what is left, kills busy or loading workers, and joins every thread.
 */
#include "server/pool.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/worker_process.h"
#include "server/worker.h"

namespace {

// A job between run and its answer; lives on the caller's stack.
struct pending_job {
    // Borrowed from run's caller; it stays valid because run does not return while a slot holds
    // the job.
    const job_request* request;
    job_result result;
    // Once taken, run no longer cancels the job. finished is set together with the result, under
    // the mutex.
    bool taken = false;
    bool finished = false;
};

struct slot {
    int number = 0;
    worker_process process;
    bool killable = false;  // a started process not yet waited for: worker_kill may target it
    bool ready = false;
    bool busy = false;
    // Cleared on each start, so bytes left by a dead worker never reach its successor.
    std::string pending;  // bytes read from the worker past the last frame
};

// Sets how often a waiting run wakes to ask whether its client has left.
constexpr auto queue_poll = std::chrono::milliseconds(200);
constexpr auto first_restart_delay = std::chrono::seconds(1);
// The delay doubles from the first value up to this cap: 1, 2, 4, 8, 16, then 30 seconds.
constexpr auto longest_restart_delay = std::chrono::seconds(30);

// Three lines: translate as 1 or 0, the language, then the audio path, for example
// "0\nen\n/tmp/a.wav".
std::string job_body(const job_request& job) {
    return std::string(job.translate ? "1" : "0") + '\n' + job.language + '\n' + job.audio_path;
}

// Any unrecognised reply kind counts as failed.
job_outcome outcome_of(const std::string& kind) {
    constexpr std::pair<std::string_view, job_outcome> kinds[] = {
        {"done", job_outcome::done}, {"bad_audio", job_outcome::bad_audio}, {"failed", job_outcome::failed}};
    for (const auto& [name, outcome] : kinds) {
        if (kind == name) {
            return outcome;
        }
    }
    return job_outcome::failed;
}

}  // namespace

struct worker_pool::state {
    pool_settings settings;
    mutable std::mutex mutex;
    std::condition_variable work;      // slots wait for jobs, or for closing
    std::condition_variable answered;  // callers and drain wait for jobs to end
    std::deque<pending_job*> queue;
    std::vector<std::unique_ptr<slot>> slots;
    std::vector<std::thread> threads;
    bool stopping = false;  // no new jobs
    bool closing = false;   // slots end their workers and return
    // Ensures the unusable callback runs at most once across all slots.
    bool unusable_said = false;
    long long restarts = 0;
    // Serialises drain calls, so an explicit drain and the destructor's drain never overlap.
    std::mutex drain_mutex;

    void log(const char* what, const slot& s, const std::string& detail) const {
        std::fprintf(stderr, "whisper-inf-server: worker %d (pid %ld) %s%s\n", s.number, s.process.pid, what,
                     detail.c_str());
    }

    // The caller must hold mutex. Idle means the model is loaded and no job is held.
    int idle_workers() const {
        return static_cast<int>(std::count_if(slots.begin(), slots.end(),
                                              [](const auto& s) { return s->ready && !s->busy; }));
    }

    // Starts the slot's worker and waits for its model to load. Returns an
    // empty string, or how the worker ended instead.
    std::string start(slot& s) {
        // The argument array is null-terminated, and its pointers point into settings, which
        // outlives the call.
        std::vector<const char*> argv = {settings.program.c_str()};
        for (const std::string& argument : settings.arguments) {
            argv.push_back(argument.c_str());
        }
        argv.push_back(nullptr);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            // Testing closing and starting under the same lock as drain's kill sweep means either
            // drain sees this process as killable, or the process is never started.
            if (closing) {
                return "was not started: the server is stopping";
            }
            if (worker_start(settings.program.c_str(), argv.data(), &s.process) != 0) {
                return "could not be started: " + std::string(std::strerror(errno));
            }
            s.killable = true;
        }
        s.pending.clear();
        frame ready;
        // The first frame must be "ready". The read blocks, so it runs without the lock; end of
        // stream or any other frame leads to a forced finish.
        if (read_frame(s.process.output, s.pending, ready) && ready.kind == "ready") {
            const std::lock_guard<std::mutex> lock(mutex);
            s.ready = true;
            return {};
        }
        return finish(s, true);
    }

    // Ends the slot's worker: `force` for one that broke off mid-frame or
    // said something else than expected, which may still be running.
    std::string finish(slot& s, bool force) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (force) {
                // The kill and the clearing of killable happen under the lock, so drain never
                // kills a process that is being waited for. The wait itself runs unlocked.
                worker_kill(s.process);
            }
            s.killable = false;
            s.ready = false;
        }
        return worker_finish(&s.process);
    }

    // Takes the next job, or null when the slot should end its worker.
    pending_job* next_job(slot& s) {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns null only when closing with an empty queue. drain empties the queue before
        // setting closing.
        work.wait(lock, [&] { return closing || !queue.empty(); });
        if (queue.empty()) {
            return nullptr;
        }
        pending_job* job = queue.front();
        queue.pop_front();
        // taken and busy change together, so run stops offering cancellation and drain waits for
        // this job.
        job->taken = true;
        s.busy = true;
        return job;
    }

    void answer(slot& s, pending_job* job, job_result result) {
        const std::lock_guard<std::mutex> lock(mutex);
        s.busy = false;
        job->result = std::move(result);
        job->finished = true;
        answered.notify_all();
    }

    // One slot's life: start a worker, serve jobs, start it again when it dies.
    void serve(slot& s) {
        // A slot that has never loaded the model reports the pool unusable and stops. One that
        // loaded before keeps retrying.
        bool ever_ready = false;
        auto delay = first_restart_delay;
        for (;;) {
            const std::string failure = start(s);
            if (!failure.empty()) {
                // A start that fails while closing is expected, so it is not logged.
                if (closing_now()) {
                    return;
                }
                log("failed to load the model: it ", s, failure);
                if (!ever_ready) {
                    say_unusable("the model can't be loaded: the worker " + failure);
                    return;
                }
                std::unique_lock<std::mutex> lock(mutex);
                // Waiting on work lets drain's notify_all cut the delay short; a true result means
                // closing, so the thread ends.
                if (work.wait_for(lock, delay, [&] { return closing; })) {
                    return;
                }
                // The cast only matches types: both values are already seconds.
                delay = std::min(delay * 2, std::chrono::duration_cast<std::chrono::seconds>(longest_restart_delay));
                continue;
            }
            ever_ready = true;
            // A successful load resets the back-off for the next death.
            delay = first_restart_delay;
            if (!settings.quiet) {
                log("is ready", s, "");
            }
            if (!serve_jobs(s)) {
                return;
            }
        }
    }

    // Serves jobs until closing (false) or the worker dies (true: start it again).
    bool serve_jobs(slot& s) {
        while (pending_job* job = next_job(s)) {
            // A worker that died while idle has closed its input: the job
            // never reached it and goes back to the head of the queue.
            const bool sent = write_frame(s.process.input, "job", 0, job_body(*job->request));
            frame reply;
            // Exactly one reply frame is read for each job sent.
            if (sent && read_frame(s.process.output, s.pending, reply)) {
                // A done reply's body becomes the result text; any other kind's body becomes the
                // message.
                answer(s, job, {outcome_of(reply.kind), reply.kind == "done" ? std::move(reply.body) : "",
                                reply.kind == "done" ? "" : std::move(reply.body), reply.seconds});
                continue;
            }
            // Forced, because a worker that broke off mid-frame may still be running.
            const std::string ended = finish(s, true);
            // While closing, the job is answered as shutting down instead of requeued, and the
            // slot thread ends.
            if (closing_now()) {
                answer(s, job, {job_outcome::shutting_down, "", "the server stopped before the transcription ended",
                                0});
                return false;
            }
            log("died: it ", s, ended + "; starting it again");
            const std::lock_guard<std::mutex> lock(mutex);
            // Only deaths outside closing count as restarts.
            ++restarts;
            s.busy = false;
            // A job that never reached the worker goes back to the front, and taken is cleared so
            // its caller may cancel it again.
            if (!sent) {
                job->taken = false;
                queue.push_front(job);
                work.notify_one();
                return true;
            }
            // A job that was sent but got no reply is not retried; its caller gets worker_died.
            job->result = {job_outcome::worker_died, "",
                           "the worker transcribing this request died (it " + ended +
                               "); other requests are not affected",
                           0};
            job->finished = true;
            answered.notify_all();
            return true;
        }
        finish(s, false);  // its input closes, so it ends
        return false;
    }

    bool closing_now() const {
        const std::lock_guard<std::mutex> lock(mutex);
        return closing;
    }

    // Only the first call goes on to the callback; later ones return early.
    void say_unusable(const std::string& why) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (unusable_said) {
                return;
            }
            unusable_said = true;
        }
        // The callback is optional.
        if (settings.unusable) {
            settings.unusable(why);
        }
    }
};

// All slots are created before any thread starts. Each thread keeps a raw pointer to a slot owned
// by the vector.
worker_pool::worker_pool(pool_settings settings) : state_(std::make_unique<state>()) {
    state_->settings = std::move(settings);
    for (int i = 0; i < state_->settings.workers; ++i) {
        state_->slots.push_back(std::make_unique<slot>());
        state_->slots.back()->number = i + 1;
    }
    for (const auto& s : state_->slots) {
        // The threads use state_, so it must outlive them; the destructor's drain joins them
        // first.
        state_->threads.emplace_back([this, s = s.get()] { state_->serve(*s); });
    }
}

// With a zero limit nothing waits: queued jobs fail, busy workers are killed, and threads are
// joined. After an earlier drain, the joinable check skips threads already joined.
worker_pool::~worker_pool() { drain(std::chrono::seconds(0)); }

job_result worker_pool::run(const job_request& request, const std::function<bool()>& gone) {
    // The job lives on this frame. The function returns only once it is finished or was removed
    // before any slot took it.
    pending_job job{&request, {}, false, false};
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->stopping) {
        return {job_outcome::shutting_down, "", "the server is shutting down", 0};
    }
    const auto waiting = static_cast<int>(state_->queue.size());
    // Capacity is the queue setting plus idle workers. With queue 4 and 2 idle workers, a request
    // is admitted while fewer than 6 wait.
    if (waiting >= state_->settings.queue + state_->idle_workers()) {
        return {job_outcome::queue_full, "",
                "all " + std::to_string(state_->settings.workers) + " workers are busy and " +
                    std::to_string(waiting) + " requests wait already; try again shortly",
                0};
    }
    state_->queue.push_back(&job);
    state_->work.notify_one();
    while (!job.finished) {
        // The timeout makes gone run every 200 ms even when nothing notifies.
        state_->answered.wait_for(lock, queue_poll);
        if (job.finished || job.taken) {
            continue;
        }
        // gone runs without the lock, so a slow check does not stall the pool.
        lock.unlock();
        const bool left = gone && gone();
        lock.lock();
        // taken is tested again after relocking, because a slot may have taken the job meanwhile.
        if (left && !job.taken && !job.finished) {
            // Not taken and not finished means the job is still queued, so find locates it.
            state_->queue.erase(std::find(state_->queue.begin(), state_->queue.end(), &job));
            // Lets drain re-evaluate its empty-queue condition.
            state_->answered.notify_all();
            return {job_outcome::cancelled, "", "the client left while the request waited", 0};
        }
    }
    return std::move(job.result);
}

pool_counters worker_pool::counters() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    pool_counters c;
    c.workers = state_->settings.workers;
    for (const auto& s : state_->slots) {
        // Each flag adds 0 or 1.
        c.ready += s->ready;
        c.busy += s->busy;
    }
    c.queued = static_cast<int>(state_->queue.size());
    c.restarts = state_->restarts;
    return c;
}

void worker_pool::drain(std::chrono::seconds limit) {
    const std::lock_guard<std::mutex> serial(state_->drain_mutex);
    state& st = *state_;
    std::unique_lock<std::mutex> lock(st.mutex);
    st.stopping = true;
    // Jobs already queued keep being served during the wait; stopping only turns away new ones.
    st.answered.wait_for(lock, limit, [&] {
        return st.queue.empty() && std::none_of(st.slots.begin(), st.slots.end(), [](const auto& s) { return s->busy; });
    });
    // These callers see finished the next time they check, after the notify below or their 200 ms
    // timeout.
    for (pending_job* job : st.queue) {
        job->result = {job_outcome::shutting_down, "", "the server stopped before a worker was free", 0};
        job->finished = true;
    }
    st.queue.clear();
    st.closing = true;
    // Busy workers have run out of time; loading ones would only delay the end.
    for (const auto& s : st.slots) {
        // Ready idle workers are not killed; their slots finish them normally once woken by
        // closing.
        if (s->killable && (s->busy || !s->ready)) {
            worker_kill(s->process);
        }
    }
    st.answered.notify_all();
    st.work.notify_all();
    // The lock is released before joining, because slot threads need the mutex to end.
    lock.unlock();
    for (std::thread& t : st.threads) {
        if (t.joinable()) {
            t.join();
        }
    }
}
