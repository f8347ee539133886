// What the command-line host needs from the platform to download a model:
// HTTP(S) and the SHA-1 and SHA-256 digests, from the platform's own
// libraries (libcurl and OpenSSL's libcrypto, loaded on first use, on Linux;
// WinHTTP and BCrypt on Windows), and a lock on a folder. One source file per
// platform. Only downloading needs them: whisper-inf starts without them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// Empty when downloading works here; else what is missing, said so that a
// user knows which package to install.
std::string download_support();

struct http_answer {
    long status = 0;            // 0: no answer came, `failure` says why
    long long length = -1;      // the body's byte count, -1 when not given
    std::string linked_etag;    // the hub's X-Linked-Etag and X-Linked-Size,
    std::string linked_size;    // from an answer not followed
    std::string content_range;  // as sent, empty when not
    std::string url;            // where the answer came from, after redirects
    std::string failure;        // why no answer came, or why the body stopped
};

// Seconds without a byte that end a transfer, waiting for the answer or
// for its body: a stalled server is given up on and the download retried.
constexpr int http_stall_seconds = 30;

// The first answer to a HEAD request for `url`, redirects not followed.
// `token`, when not null, goes as "Authorization: Bearer".
http_answer http_head(const char* url, const char* token);

// A GET of `url` following redirects, from byte `start` on when it is above
// 0. `begin` sees the final answer's status, length, Content-Range and URL
// before its body arrives, `body` each piece of it; either stops the transfer
// by returning false. The token goes to `url`'s host only, never to where it
// redirects.
http_answer http_get(const char* url, const char* token, long long start,
                     const std::function<bool(const http_answer& answer)>& begin,
                     const std::function<bool(const char* data, std::size_t size)>& body);

// A running SHA-1 or SHA-256 digest.
struct digest_state;
struct digest_free {
    void operator()(digest_state* state) const;
};
using digest = std::unique_ptr<digest_state, digest_free>;
enum class digest_kind { sha1, sha256 };
digest digest_new(digest_kind kind);  // null when download_support() is not empty
void digest_update(digest_state* state, const void* data, std::size_t size);
std::string digest_hex(digest_state* state);  // lower-case hex; the digest is done

// Holds a lock on `folder` until the returned handle is released, so that
// downloads into one cache take turns; 0 when the system has no such lock.
// Only a help: locks silently do nothing on some network file systems.
long folder_lock(const char* folder);
void folder_unlock(long handle);

// Whether standard error is a terminal, for a progress line that updates.
bool error_is_terminal();
