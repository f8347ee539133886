/*
 * Writes result files whole, through a temporary file and a rename, and can hold standard error in
 * a temporary file to show or drop later. held_stderr points descriptor 2 at that file and keeps a
 * copy of the old one; release puts it back and replays the file through replay_to_stderr.
 */
#include "tools/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host_io.h"

std::string output_path(const char* input, const char* base, output_format format) {
    return std::string(base != nullptr ? base : input) + '.' + std::string(extension_of(format));
}

bool write_whole_file(const std::string& path, std::string_view contents) {
    // The process id keeps two processes writing one path from sharing a temporary file.
    const std::string temporary = path + ".tmp" + std::to_string(process_id());
    // Binary: the formats' line ends are "\n" on every platform.
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    bool written = file != nullptr && std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    // errno is read before fclose can change it.
    int error = errno;
    if (file != nullptr && std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && file_replace(temporary.c_str(), path.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        std::remove(temporary.c_str());
        std::fprintf(stderr, "whisper-inf: can't write %s: %s\n", path.c_str(), std::strerror(error));
    }
    return written;
}

// Carriage returns are dropped; line collects across chunks, so a line split between reads stays
// whole. For a, newline, b, newline it returns b, and the same without the final newline.
std::string replay_to_stderr(int fd, bool show) {
    std::string last;
    std::string line;
    std::string text;
    char chunk[4096];
    for (long n = fd_rewind(fd) == 0 ? fd_read(fd, chunk, sizeof chunk) : 0; n > 0;
         n = fd_read(fd, chunk, sizeof chunk)) {
        text.clear();
        for (const char c : std::string_view(chunk, static_cast<std::size_t>(n))) {
            // A Windows program's line ends: standard error adds its own.
            if (c == '\r') {
                continue;
            }
            text += c;
            if (c != '\n') {
                line += c;
            } else if (!line.empty()) {
                last.swap(line);
                line.clear();
            }
        }
        if (show) {
            std::fwrite(text.data(), 1, text.size(), stderr);
        }
    }
    return line.empty() ? last : line;
}

held_stderr::held_stderr(bool active) {
    if (!active) {
        return;
    }
    // Flushing first sends what is already buffered to the real standard error, not to the held
    // file.
    std::fflush(stderr);
    held_ = fd_temporary();
    saved_ = held_ >= 0 ? fd_duplicate(2) : -1;
    if (saved_ < 0 || fd_redirect(held_, 2) < 0) {
        // Not held: the messages are shown as they come.
        release(false);
    }
}

std::string held_stderr::release(bool show) {
    std::string last_line;
    if (saved_ >= 0) {
        // Flushed before restoring, so what the process buffered lands in the held file and gets
        // replayed.
        std::fflush(stderr);
        fd_redirect(saved_, 2);
        fd_close(saved_);
        saved_ = -1;
        last_line = replay_to_stderr(held_, show);
    }
    if (held_ >= 0) {
        fd_close(held_);
        held_ = -1;
    }
    return last_line;
}
