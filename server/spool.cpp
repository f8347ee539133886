/*
 * Creates one temporary file per upload and removes it when its record is destroyed, and deletes
 * files that exited servers left behind. A spool_file opens its file for binary writing and counts
 * the bytes that write appends. close flushes the file so its path can be handed on. The
 * destructor closes the file if it is still open, then removes it whenever a path was recorded.
 * The shared name prefix is what lets a later server find leftovers.
 */
#include "server/spool.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/host_io.h"

namespace {

// This process's id and a counter keep the names of concurrent uploads and
// of other servers apart; the clock keeps a restarted server's apart from a
// file it left when it was killed.
constexpr std::string_view name_prefix = "whisper-inf-server-";

// Example name: the prefix, the process id, microseconds since the epoch, the counter, then
// ".upload". The id sits right after the prefix because remove_orphaned_spool_files parses it back
// from there.
std::string unique_name() {
    static std::atomic<unsigned long long> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::string(name_prefix) + std::to_string(process_id()) + "-" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) + "-" +
           std::to_string(++counter) + ".upload";
}

}  // namespace

spool_file::spool_file() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    // With no temporary folder, path_ stays empty, so ok() is false and the destructor removes
    // nothing.
    if (error) {
        return;
    }
    const std::string path = (folder / unique_name()).string();
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ != nullptr) {
        path_ = path;
    }
}

spool_file::~spool_file() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
    if (!path_.empty()) {
        std::remove(path_.c_str());
    }
}

bool spool_file::write(const char* data, std::size_t size) {
    // Once one write fails, every later one fails too, and size_ counts only bytes that were
    // written.
    if (file_ == nullptr || failed_ || std::fwrite(data, 1, size, file_) != size) {
        failed_ = true;
        return false;
    }
    size_ += size;
    return true;
}

bool spool_file::close() {
    if (file_ != nullptr) {
        failed_ = std::fclose(file_) != 0 || failed_;
        file_ = nullptr;
        closed_ = true;
    }
    // Before any close this is false; a second close answers as the first did, since file_ is
    // already null.
    return !failed_ && closed_;
}

int remove_orphaned_spool_files() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    int removed = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, name_prefix.size(), name_prefix) != 0) {
            continue;
        }
        // strtol stops at the dash after the id; a name with no digits there gives 0, which is
        // skipped.
        const long owner = std::strtol(name.c_str() + name_prefix.size(), nullptr, 10);
        std::error_code ignored;
        if (owner > 0 && !process_running(owner) && std::filesystem::remove(it->path(), ignored)) {
            ++removed;
        }
    }
    return removed;
}
