/*
 * Runs inside a worker process and implements both ends of the frame protocol. run_worker points
 * standard error at standard output and keeps a private copy of standard output for replies. It
 * then loads the model, sends one ready frame, and loops until input ends or a reply can't be
 * written: read_frame takes a request from standard input, parse_job splits it, transcribe runs
 * it, and write_frame sends one reply. transcribe checks audio the library reads itself with the
 * WAV reader before passing its path on; it decodes any other audio with ffmpeg and passes the
 * samples.
 */
#include "server/worker.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "audio/wav_reader.h"
#include "platform/host_io.h"
#include "platform/worker_process.h"
#include "tools/decoding.h"
#include "tools/output.h"
#include "whisper_inf.h"

namespace {

struct job {
    bool translate = false;
    std::string language;
    std::string path;
};

bool parse_job(const std::string& body, job& out) {
    const std::size_t first = body.find('\n');
    // Both newlines are needed. Example: "1\nen\n/tmp/x.upload" gives translate true, language
    // "en" and that path. Anything but exactly "1" before the first newline means no translation,
    // and the path runs to the end.
    const std::size_t second = first == std::string::npos ? first : body.find('\n', first + 1);
    if (second == std::string::npos) {
        return false;
    }
    out.translate = body.compare(0, first, "1") == 0;
    out.language = body.substr(first + 1, second - first - 1);
    out.path = body.substr(second + 1);
    return true;
}

// The library's own words name the spool file; the client knows it as the upload.
std::string about_upload(std::string line, const std::string& path) {
    for (std::size_t at; (at = line.find(path)) != std::string::npos;) {
        line.replace(at, path.size(), "the upload");
    }
    return line;
}

frame transcribe(const job& j, bool quiet) {
    const int translate = j.translate ? 1 : 0;
    held_stderr held(true);
    double seconds = 0;
    std::unique_ptr<char, decltype(&whisper_inf_free)> document(nullptr, whisper_inf_free);
    if (library_reads(j.path.c_str())) {
        // The reader's own checks, so a file it refuses is told apart from a
        // failure of the library; they also give the length.
        wav_stream wav{};
        if (wav_stream_open(j.path.c_str(), &wav) != 0) {
            // The reader names most refusals; a data chunk cut short it leaves unsaid.
            std::string why = about_upload(held.release(false), j.path);
            constexpr std::string_view tag = "[audio_io] ";
            // When the reader's message starts with its tag, the rest is the reason; any other
            // text, including none, is reported as missing or cut-short samples.
            why = why.rfind(tag, 0) == 0 ? why.substr(tag.size()) : "its samples are missing or cut short";
            return {"bad_audio", 0, "the WAV file can't be read: " + why};
        }
        // Example: 480000 frames at 16000 Hz give 30 seconds; a zero rate gives 0 instead of a
        // division by zero.
        seconds = wav.sample_rate > 0 ? static_cast<double>(wav.n_frames) / wav.sample_rate : 0;
        // The reader's file handle is closed before the library opens the same path.
        wav.file.reset();
        document.reset(whisper_inf_transcribe(j.path.c_str(), j.language.c_str(), translate, 0));
    } else {
        decoded_audio audio;
        decode_failure failure;
        if (!decode_with_ffmpeg(j.path.c_str(), audio, &failure)) {
            // The decoder's output is passed on only when the server is not quiet and the input
            // was not at fault.
            held.release(!quiet && !failure.input_at_fault);
            return {failure.input_at_fault ? "bad_audio" : "failed", 0, about_upload(failure.reason, j.path)};
        }
        // The sample count is divided by 16000, the rate the decoded samples are taken to have.
        seconds = audio.count / 16000.0;
        document.reset(whisper_inf_transcribe_pcm(audio.samples.get(), audio.count, j.language.c_str(), translate, 0));
    }
    if (document == nullptr) {
        return {"failed", seconds, "the library failed: " + about_upload(held.release(!quiet), j.path)};
    }
    return {"done", seconds, document.get()};
}

}  // namespace

bool write_frame(int fd, std::string_view kind, double seconds, std::string_view body) {
    char header[96];
    // Header example: kind "done", a 5-byte body and 2.5 seconds give "done 5 2.500000\n".
    const int n = std::snprintf(header, sizeof header, "%.*s %zu %.6f\n", static_cast<int>(kind.size()), kind.data(),
                                body.size(), seconds);
    // A header that didn't fit the 96-byte buffer is refused rather than sent cut short.
    return n > 0 && static_cast<std::size_t>(n) < sizeof header &&
           fd_write_all(fd, header, static_cast<std::size_t>(n)) && fd_write_all(fd, body.data(), body.size());
}

bool read_frame(int fd, std::string& pending, frame& out) {
    constexpr std::size_t max_header = 96;
    const auto fill = [&] {
        char chunk[65536];
        const long n = fd_read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t end;
    // Once more than 96 bytes are buffered with no newline, the input is treated as malformed, so
    // unframed input can't grow pending without end.
    while ((end = pending.find('\n')) == std::string::npos) {
        if (pending.size() > max_header || !fill()) {
            return false;
        }
    }
    char kind[32];
    std::size_t length = 0;
    double seconds = 0;
    // %31s stops at the first blank, so a kind can't hold spaces; scanning starts at the front of
    // pending, where the header just found begins.
    if (std::sscanf(pending.c_str(), "%31s %zu %lf", kind, &length, &seconds) != 3) {
        return false;
    }
    // Drops the header and its newline so pending starts at the body; bytes beyond the body stay
    // for the next call.
    pending.erase(0, end + 1);
    while (pending.size() < length) {
        if (!fill()) {
            return false;
        }
    }
    out.kind = kind;
    out.seconds = seconds;
    out.body = pending.substr(0, length);
    pending.erase(0, length);
    return true;
}

int run_worker(const char* model_path, bool quiet) {
    worker_process_setup();
    // Frames go out on a copy of standard output; anything else that writes
    // there (the engine, ffmpeg) reaches standard error instead.
    const int replies = fd_duplicate(1);
    // From here on, standard error goes where standard output went, and frames leave only through
    // replies.
    if (replies < 0 || fd_redirect(2, 1) < 0) {
        std::perror("whisper-inf-server: worker");
        return EXIT_FAILURE;
    }
    {
        held_stderr held(true);
        if (whisper_inf_load(model_path) != 0) {
            held.release(true);
            return EXIT_FAILURE;
        }
    }
    if (!write_frame(replies, "ready", 0, "")) {
        return EXIT_FAILURE;
    }
    std::string pending;
    frame request;
    // End of input or a malformed frame ends the loop; the worker then unloads the model and exits
    // with success.
    while (read_frame(0, pending, request)) {
        job j;
        const frame reply = request.kind == "job" && parse_job(request.body, j)
                                ? transcribe(j, quiet)
                                : frame{"failed", 0, "the worker got a request it can't read"};
        // If a reply can't be written, the worker takes no more jobs.
        if (!write_frame(replies, reply.kind, reply.seconds, reply.body)) {
            break;
        }
    }
    held_stderr held(true);
    whisper_inf_unload();
    return EXIT_SUCCESS;
}
