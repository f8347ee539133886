// What whisper-inf-server needs from the platform beyond host_io.h: worker
// processes on a pair of pipes, and a request to stop (a signal, a console
// event) turned into something a thread can wait for. One source file per
// platform: worker_process_posix.cpp, worker_process_win32.cpp. Reading a
// worker's output and closing descriptors use host_io.h (fd_read, fd_close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A program started by worker_start.
struct worker_process {
    std::intptr_t id = 0;  // the platform's process id (POSIX) or process handle (Windows)
    long pid = 0;          // the process id, for log lines
    int input = -1;        // descriptor writing into the worker's standard input
    int output = -1;       // descriptor reading the worker's standard output
};

// Starts the program at `path` (a full path, not looked for on PATH) with
// `arguments` (argv style: the program's name first, then a null). Its
// standard input and output are pipes to this process; its standard error is
// this process's. No other child inherits either pipe end (close-on-exec;
// not inheritable on Windows), so the worker's end, however it comes, shows
// as end of file on `output`. The worker starts with no signal blocked and
// the default handling of each, whatever this process set for itself.
// Returns 0, or -1 with errno set.
int worker_start(const char* path, const char* const* arguments, worker_process* worker);

// Writes all `size` bytes to `fd`, retrying short writes. Returns false when
// the reader has gone (this never ends the process: see termination_capture)
// or the write fails otherwise.
bool fd_write_all(int fd, const char* data, std::size_t size);

// Ends the worker at once, as a crash would (SIGKILL; TerminateProcess).
// Harmless when it has already ended.
void worker_kill(const worker_process& worker);

// Closes both pipes and waits for the worker to end. Returns how it ended,
// in words for log lines and error messages: "exited with status 1",
// "was killed by signal 9 (Killed)"; on Windows "exited with code 0xC0000005".
std::string worker_finish(worker_process* worker);

// The file of the running program, for starting workers from it; empty when
// it can't be found.
std::string own_executable_path();

// For the front, at the start of main, before any thread starts: from then
// on a request to stop (SIGTERM or SIGINT; on Windows Ctrl+C, Ctrl+Break or
// the console closing) does not end the process but releases
// termination_wait, and a write to a pipe whose reader has gone fails
// instead of ending the process (SIGPIPE ignored).
void termination_capture();

// Blocks until a request to stop arrives; returns at once for one that came
// before the call.
void termination_wait();

// For a worker, at the start: requests to stop are ignored, because a Ctrl+C
// in a terminal or a service manager's signal reaches the whole process group
// and the front must decide when its workers end (it closes their input
// after draining). Standard input and output carry bytes unchanged (binary
// mode on Windows).
void worker_process_setup();
