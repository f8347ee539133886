// A worker process and how the front talks to it over its pipes: frames of
// a header line, "KIND LENGTH SECONDS\n", then LENGTH bytes. Lengths, not
// delimiters, because a document or a path may hold any byte.
//
//   front -> worker  "job"        body: translate ("0"/"1"), "\n", language, "\n", audio path
//   worker -> front  "ready"      once, when the model has loaded
//                    "done"       body: the library's document; SECONDS: the audio's length
//                    "bad_audio"  body: why the file can't be read or decoded
//                    "failed"     body: why the library failed on audio it read
#pragma once

#include <string>
#include <string_view>

struct frame {
    std::string kind;
    double seconds = 0;
    std::string body;
};

bool write_frame(int fd, std::string_view kind, double seconds, std::string_view body);

// Reads the next frame from `fd`; `pending` carries bytes read past it to
// the next call. False at end of file or on a malformed frame.
bool read_frame(int fd, std::string& pending, frame& out);

// The worker's flag, which the front passes first to start one.
constexpr std::string_view worker_flag = "--internal-worker";

// The worker's whole life: `whisper-inf-server --internal-worker MODEL [-np]`.
// Loads the model, says ready, then answers jobs from standard input until it
// ends. Returns the exit status.
int run_worker(const char* model_path, bool quiet);
