/*
 * Starts worker programs with posix_spawn on two pipes, writes to them, and reaps them, and turns
 * SIGTERM and SIGINT into a blocking wait. worker_start leaves worker->input writing to the
 * child's standard input and worker->output reading its standard output; worker_finish closes
 * both, waits, and describes the ending. termination_capture must run before any thread starts,
 * because threads inherit the blocked mask from the thread that creates them; termination_wait
 * then takes a signal with sigwait. worker_process_setup is the worker's side and ignores the same
 * signals.
 */
#include "platform/worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

extern char** environ;

namespace {

// One list serves four uses: the signals termination_capture blocks, termination_wait accepts,
// worker_start resets to default in the child, and worker_process_setup ignores.
constexpr int termination_signals[] = {SIGTERM, SIGINT};

sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : termination_signals) {
        sigaddset(&set, signal_number);
    }
    return set;
}

void close_pair(int fds[2]) {
    close(fds[0]);
    close(fds[1]);
}

}  // namespace

int worker_start(const char* path, const char* const* arguments, worker_process* worker) {
    // Close-on-exec, so that no other worker inherits an end; dup2 in the
    // child clears it on the copies it makes.
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) {
        return -1;
    }
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        // errno is saved across close_pair, whose close calls could overwrite it.
        const int error = errno;
        close_pair(to_child);
        errno = error;
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int error = posix_spawn_file_actions_init(&actions);
    // If the attribute init fails, the file actions already made are destroyed here and the block
    // below is skipped, so neither is destroyed twice.
    if (error == 0 && (error = posix_spawnattr_init(&attributes)) != 0) {
        posix_spawn_file_actions_destroy(&actions);
    }
    if (error == 0) {
        // The front blocks the termination signals and ignores SIGPIPE; the
        // worker starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults = termination_set();
        sigaddset(&defaults, SIGPIPE);
        error = posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        error = error != 0 ? error : posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        // An empty mask with SETSIGMASK unblocks everything in the child, and SETSIGDEF restores
        // default handling for the signals in `defaults`; without it the ignored SIGPIPE and the
        // blocked termination signals would carry across exec.
        error = error != 0 ? error : posix_spawnattr_setsigmask(&attributes, &none);
        error = error != 0 ? error : posix_spawnattr_setsigdefault(&attributes, &defaults);
        error = error != 0 ? error
                           : posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        error = error != 0 ? error
                           : posix_spawn(&pid, path, &actions, &attributes, const_cast<char* const*>(arguments),
                                         environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        worker->id = pid;
        worker->pid = static_cast<long>(pid);
    }
    // The child's ends are closed here on every path; the child holds its own copies through dup2.
    close(to_child[0]);
    close(from_child[1]);
    if (error != 0) {
        close(to_child[1]);
        close(from_child[0]);
        errno = error;
        return -1;
    }
    worker->input = to_child[1];
    worker->output = from_child[0];
    return 0;
}

bool fd_write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // Each write is capped at SSIZE_MAX so the count fits ssize_t; with SIGPIPE ignored, a
        // reader that has gone shows as a negative result and returns false.
        const ssize_t n = write(fd, data, size < SSIZE_MAX ? size : SSIZE_MAX);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void worker_kill(const worker_process& worker) {
    // An id of 0 means the worker was never started or was already reaped, so no signal goes to
    // pid 0, which would reach the whole process group.
    if (worker.id > 0) {
        kill(static_cast<pid_t>(worker.id), SIGKILL);
    }
}

std::string worker_finish(worker_process* worker) {
    // Closing input lets a worker reading its standard input see end of file and exit, so the wait
    // below can return.
    for (int* fd : {&worker->input, &worker->output}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    if (worker->id <= 0) {
        return "was never started";
    }
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(static_cast<pid_t>(worker->id), &status, 0)) < 0 && errno == EINTR) {
    }
    // Cleared even when waitpid failed, so a later worker_kill or worker_finish does nothing.
    worker->id = 0;
    if (waited < 0) {
        return std::string("can't be waited for: ") + std::strerror(errno);
    }
    if (WIFSIGNALED(status)) {
        const int signal_number = WTERMSIG(status);
        return "was killed by signal " + std::to_string(signal_number) + " (" + strsignal(signal_number) + ")";
    }
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

std::string own_executable_path() {
    char path[PATH_MAX];
    // readlink adds no NUL and truncates silently, so a result that fills the whole buffer is
    // treated as cut short and gives an empty string, as a failure does.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    return n > 0 && static_cast<std::size_t>(n) < sizeof path ? std::string(path, static_cast<std::size_t>(n))
                                                               : std::string();
}

void termination_capture() {
    // Blocked in every thread (they inherit the mask), so only sigwait sees
    // them and no handler runs in the middle of anything.
    const sigset_t set = termination_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void termination_wait() {
    const sigset_t set = termination_set();
    int received = 0;
    // sigwait returns an error number instead of setting errno; the loop repeats until one of the
    // blocked signals is taken.
    while (sigwait(&set, &received) != 0) {
    }
}

void worker_process_setup() {
    for (const int signal_number : termination_signals) {
        signal(signal_number, SIG_IGN);
    }
}
