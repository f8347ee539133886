// The Windows whisper-inf does not download models yet: it says so, and takes
// model files by path as before.
#include "platform/download.h"

std::string download_support() {
    return "this Windows build of whisper-inf can't download models yet: download the file and pass its path";
}

http_answer http_head(const char*, const char*) { return http_answer{0, -1, "", "", download_support()}; }

http_answer http_get(const char*, const char*, long long, const std::function<bool(long, long long)>&,
                     const std::function<bool(const char*, std::size_t)>&) {
    return http_answer{0, -1, "", "", download_support()};
}

struct digest_state {};
void digest_free::operator()(digest_state* state) const { delete state; }
digest digest_new(digest_kind) { return nullptr; }
void digest_update(digest_state*, const void*, std::size_t) {}
std::string digest_hex(digest_state*) { return ""; }

long folder_lock(const char*) { return 0; }
void folder_unlock(long) {}

bool error_is_terminal() { return false; }
