// libcurl and OpenSSL's libcrypto, loaded on first use, so that whisper-inf
// starts and transcribes on a system without them.
#include "platform/download.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "platform/dynlib.h"

// The part of libcurl's and libcrypto's stable ABIs used here, declared
// rather than included: their headers are per architecture (Debian keeps
// them under /usr/include/<triplet>), and a cross build would otherwise need
// the target's development packages for a few constants and opaque types.
// The values are libcurl 7.x/8.x's and OpenSSL 1.1/3's.
namespace curl_abi {
using handle = void;
using code = int;
using off_t = std::int64_t;
struct slist;
constexpr code ok = 0;
constexpr long global_default = 3;  // CURL_GLOBAL_SSL | CURL_GLOBAL_WIN32
constexpr std::size_t error_size = 256;
// easy_setopt reads its variadic argument by the option's type, so every long option below is
// given a long, such as 1L, and never a plain int.
enum option : int {  // CURLOPTTYPE_LONG 0, OBJECTPOINT 10000, FUNCTIONPOINT 20000
    writedata = 10001, url = 10002, range = 10007, errorbuffer = 10010, writefunction = 20011,
    useragent = 10018, httpheader = 10023, headerdata = 10029, noprogress = 43, nobody = 44,
    followlocation = 52, xferinfodata = 10057, maxredirs = 68, headerfunction = 20079, connecttimeout = 78,
    buffersize = 98, nosignal = 99, xferinfofunction = 20219, protocols_str = 10318, redir_protocols_str = 10319,
};
// easy_getinfo writes through a pointer whose type follows the info kind: the response code into a
// long, the length into an off_t and the URL into a const char*.
enum info : int {  // CURLINFO_STRING 0x100000, CURLINFO_LONG 0x200000, CURLINFO_OFF_T 0x600000
    effective_url = 0x100001, response_code = 0x200002, content_length_download_t = 0x60000F,
};
}  // namespace curl_abi

namespace crypto_abi {
struct md_ctx;
struct md;
// digest_hex finalises into a buffer of this size, which holds SHA-1's 20 bytes and SHA-256's 32.
constexpr std::size_t max_md_size = 64;
}  // namespace crypto_abi

namespace {

// Entry points bound by name on first use by load_libraries; the public functions reach them only
// once loaded() has reported success, or through a digest that digest_new made after such a check.
struct loaded_functions {
    curl_abi::code (*global_init)(long);
    curl_abi::handle* (*easy_init)();
    curl_abi::code (*easy_setopt)(curl_abi::handle*, curl_abi::option, ...);
    curl_abi::code (*easy_perform)(curl_abi::handle*);
    curl_abi::code (*easy_getinfo)(curl_abi::handle*, curl_abi::info, ...);
    void (*easy_cleanup)(curl_abi::handle*);
    const char* (*easy_strerror)(curl_abi::code);
    curl_abi::slist* (*slist_append)(curl_abi::slist*, const char*);
    void (*slist_free_all)(curl_abi::slist*);
    crypto_abi::md_ctx* (*md_ctx_new)();
    void (*md_ctx_free)(crypto_abi::md_ctx*);
    const crypto_abi::md* (*sha1)();
    const crypto_abi::md* (*sha256)();
    int (*digest_init)(crypto_abi::md_ctx*, const crypto_abi::md*, void* engine);
    int (*digest_update)(crypto_abi::md_ctx*, const void*, size_t);
    int (*digest_final)(crypto_abi::md_ctx*, unsigned char*, unsigned int*);
};

// Pairs an exported name with the field of fn that receives its address.
struct symbol {
    const char* name;
    void** slot;
};

// Written only during load_libraries, which call_once runs a single time, so later reads by any
// thread see the finished values.
loaded_functions fn{};
std::string missing;  // empty once loaded

// Opens the first of `names` that loads and binds `symbols` from it; else
// says which package to install.
bool bind(std::initializer_list<const char*> names, const char* package, std::initializer_list<symbol> symbols) {
    // lib is reused for each candidate name; after a failed open its error text is gathered, so
    // the final message lists every name's reason joined by "; ".
    dynlib lib{};
    std::string reasons;
    for (const char* name : names) {
        if (dynlib_open(name, &lib) == 0) {
            for (const symbol& wanted : symbols) {
                // A missing symbol ends the search without trying the next name, and leaves
                // missing non-empty, so slots bound before it are never called.
                if (dynlib_sym(&lib, wanted.name, wanted.slot) != 0) {
                    missing = std::string(name) + " lacks " + wanted.name + ": install " + package;
                    dynlib_close(&lib);
                    return false;
                }
            }
            return true;  // kept loaded for the process's life
        }
        reasons += std::string(reasons.empty() ? "" : "; ") + lib.error;
    }
    missing = std::string("downloading a model needs ") + package + " (" + reasons + ")";
    return false;
}

// libcrypto is tried only when libcurl bound, and curl_global_init runs only when both did; any
// failure leaves its reason in missing, and nothing is retried later in the process.
void load_libraries() {
    const bool curl = bind({"libcurl.so.4", "libcurl-gnutls.so.4"}, "libcurl (Debian: libcurl4)",
                           {{"curl_global_init", reinterpret_cast<void**>(&fn.global_init)},
                            {"curl_easy_init", reinterpret_cast<void**>(&fn.easy_init)},
                            {"curl_easy_setopt", reinterpret_cast<void**>(&fn.easy_setopt)},
                            {"curl_easy_perform", reinterpret_cast<void**>(&fn.easy_perform)},
                            {"curl_easy_getinfo", reinterpret_cast<void**>(&fn.easy_getinfo)},
                            {"curl_easy_cleanup", reinterpret_cast<void**>(&fn.easy_cleanup)},
                            {"curl_easy_strerror", reinterpret_cast<void**>(&fn.easy_strerror)},
                            {"curl_slist_append", reinterpret_cast<void**>(&fn.slist_append)},
                            {"curl_slist_free_all", reinterpret_cast<void**>(&fn.slist_free_all)}});
    const bool crypto = curl && bind({"libcrypto.so.3", "libcrypto.so.1.1"}, "OpenSSL's libcrypto (Debian: libssl3)",
                                     {{"EVP_MD_CTX_new", reinterpret_cast<void**>(&fn.md_ctx_new)},
                                      {"EVP_MD_CTX_free", reinterpret_cast<void**>(&fn.md_ctx_free)},
                                      {"EVP_sha1", reinterpret_cast<void**>(&fn.sha1)},
                                      {"EVP_sha256", reinterpret_cast<void**>(&fn.sha256)},
                                      {"EVP_DigestInit_ex", reinterpret_cast<void**>(&fn.digest_init)},
                                      {"EVP_DigestUpdate", reinterpret_cast<void**>(&fn.digest_update)},
                                      {"EVP_DigestFinal_ex", reinterpret_cast<void**>(&fn.digest_final)}});
    // Global initialisation happens here, once and before any easy handle exists.
    if (crypto && fn.global_init(curl_abi::global_default) != curl_abi::ok) {
        missing = "libcurl can't be initialised";
    }
}

// Every public entry calls this first; the first caller, from any thread, does the loading while
// the others wait for it.
bool loaded() {
    static std::once_flag once;
    std::call_once(once, load_libraries);
    return missing.empty();
}

// An answer with status 0 and only the reason, as the header describes for a request that got no
// answer.
http_answer failed(const std::string& why) {
    http_answer answer;
    answer.failure = why;
    return answer;
}

// One transfer: the handle, its headers and where its answer goes.
struct transfer {
    curl_abi::handle* handle = nullptr;
    curl_abi::slist* headers = nullptr;
    char error[curl_abi::error_size] = "";
    http_answer answer;
    // Set only by http_get, which alone installs on_body, so on_body never finds them null.
    const std::function<bool(const http_answer&)>* begin = nullptr;
    const std::function<bool(const char*, std::size_t)>* body = nullptr;
    // Marks that begin has been called, so it runs once per transfer, and tells http_get
    // afterwards whether an empty body must still be reported.
    bool begun = false;
    // Set by on_progress; perform reads it to report a stall instead of libcurl's abort message.
    bool stalled = false;
    // Starts at -1, which no byte count equals, so the first progress call starts the clock.
    curl_abi::off_t received = -1;  // the body's bytes when last counted,
    std::chrono::steady_clock::time_point received_at;  // and when they changed

    // Not copyable: libcurl keeps &t as callback data, and the destructor frees the handle and
    // header list, so a copy would free them twice.
    transfer() = default;
    transfer(const transfer&) = delete;
    transfer& operator=(const transfer&) = delete;
    // The handle is cleaned up before the header list is freed, as libcurl may use the list until
    // then.
    ~transfer() {
        if (handle != nullptr) {
            fn.easy_cleanup(handle);
        }
        if (headers != nullptr) {
            fn.slist_free_all(headers);
        }
    }
};

// Matches name case-insensitively at the line's start and stores the value with blanks and the
// line ending trimmed; another header, or a line no longer than the name, leaves into unchanged.
// E.g. "content-range: bytes 5-9/10\r\n" stores "bytes 5-9/10", and a value of only blanks stores
// an empty string.
void take_header(std::string& into, std::string_view line, std::string_view name) {
    if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
        line.remove_prefix(name.size());
        const auto first = line.find_first_not_of(" \t");
        const auto last = line.find_last_not_of(" \t\r\n");
        into = first == std::string_view::npos ? "" : std::string(line.substr(first, last - first + 1));
    }
}

// libcurl calls this for each header line, status lines included; returning anything but the bytes
// given would stop the transfer.
size_t on_header(char* data, size_t size, size_t count, void* context) {
    auto* t = static_cast<transfer*>(context);
    const std::string_view line(data, size * count);
    // Only content_range is cleared: linked values found on an earlier answer of the chain stay.
    if (line.compare(0, 5, "HTTP/") == 0) {  // each answer of a redirect chain starts afresh
        t->answer.content_range.clear();
    }
    take_header(t->answer.linked_etag, line, "X-Linked-Etag:");
    take_header(t->answer.linked_size, line, "X-Linked-Size:");
    take_header(t->answer.content_range, line, "Content-Range:");
    return size * count;
}

// The first piece of body marks the final answer: its status, length and URL are read then and
// handed to begin before any byte reaches body. Returning 0 makes libcurl stop with a write error,
// which perform reports as the failure.
size_t on_body(char* data, size_t size, size_t count, void* context) {
    auto* t = static_cast<transfer*>(context);
    if (!t->begun) {
        t->begun = true;
        // Stays -1 when libcurl knows no length, the same mark http_answer uses.
        curl_abi::off_t length = -1;
        const char* url = nullptr;
        fn.easy_getinfo(t->handle, curl_abi::response_code, &t->answer.status);
        fn.easy_getinfo(t->handle, curl_abi::content_length_download_t, &length);
        fn.easy_getinfo(t->handle, curl_abi::effective_url, &url);
        t->answer.length = static_cast<long long>(length);
        t->answer.url = url != nullptr ? url : "";
        if (!(*t->begin)(t->answer)) {
            return 0;
        }
    }
    return (*t->body)(data, size * count) ? size * count : 0;
}

// libcurl's own low-speed limit judges an average over several seconds and
// so lets a stall run on for seconds past its limit; this counts from the
// last byte. libcurl calls it at least once a second.
int on_progress(void* context, curl_abi::off_t, curl_abi::off_t now, curl_abi::off_t, curl_abi::off_t) {
    // Counts from the last change in received bytes, including the wait for the answer, when the
    // count stays 0. E.g. bytes stop growing at 5 s; the call at 35 s sees 30 s without change and
    // aborts, while a new byte at 20 s would have restarted the count. Upload figures are ignored.
    auto* t = static_cast<transfer*>(context);
    const auto time = std::chrono::steady_clock::now();
    if (now != t->received) {
        t->received = now;
        t->received_at = time;
    }
    t->stalled = time - t->received_at >= std::chrono::seconds(http_stall_seconds);
    // A non-zero return makes libcurl abort the transfer.
    return t->stalled ? 1 : 0;
}

// Sets what HEAD and GET share. When no handle can be made it returns at once, and perform then
// reports the failure.
void prepare(transfer& t, const char* url, const char* token) {
    t.handle = fn.easy_init();
    if (t.handle == nullptr) {
        return;
    }
    if (token != nullptr) {
        // The header text is a temporary; slist_append copies it into the list, which lives in t
        // until the transfer is destroyed.
        t.headers = fn.slist_append(nullptr, (std::string("Authorization: Bearer ") + token).c_str());
    }
    fn.easy_setopt(t.handle, curl_abi::url, url);
    fn.easy_setopt(t.handle, curl_abi::httpheader, t.headers);  // libcurl sends it to this host only
    fn.easy_setopt(t.handle, curl_abi::useragent, "whisper-inf");
    fn.easy_setopt(t.handle, curl_abi::errorbuffer, t.error);
    // Keeps libcurl from using signals for its timeouts, which a threaded process can't share.
    fn.easy_setopt(t.handle, curl_abi::nosignal, 1L);
    // The connect limit reuses the stall limit; once connected, on_progress watches for stalls.
    fn.easy_setopt(t.handle, curl_abi::connecttimeout, static_cast<long>(http_stall_seconds));
    // Progress reports must be turned on, or on_progress is never called.
    fn.easy_setopt(t.handle, curl_abi::noprogress, 0L);
    fn.easy_setopt(t.handle, curl_abi::xferinfofunction, on_progress);
    fn.easy_setopt(t.handle, curl_abi::xferinfodata, &t);
    // Only http and https are accepted, for the first URL and for every redirect.
    fn.easy_setopt(t.handle, curl_abi::protocols_str, "http,https");
    fn.easy_setopt(t.handle, curl_abi::redir_protocols_str, "http,https");
    fn.easy_setopt(t.handle, curl_abi::headerfunction, on_header);
    fn.easy_setopt(t.handle, curl_abi::headerdata, &t);
}

// easy_perform blocks until the transfer ends. The status is read even after a failure and stays 0
// when no answer came; the stall is checked first, since an abort from on_progress also yields a
// non-ok code.
void perform(transfer& t) {
    if (t.handle == nullptr) {
        t.answer.failure = "libcurl can't start a transfer";
        return;
    }
    const curl_abi::code code = fn.easy_perform(t.handle);
    fn.easy_getinfo(t.handle, curl_abi::response_code, &t.answer.status);
    if (t.stalled) {
        t.answer.failure = "nothing arrived for " + std::to_string(http_stall_seconds) + " s";
    } else if (code != curl_abi::ok) {
        // The error buffer holds libcurl's specific text for this transfer; the code's generic
        // text is used only when it is empty.
        t.answer.failure = t.error[0] != '\0' ? t.error : fn.easy_strerror(code);
    }
}

}  // namespace

std::string download_support() { return loaded() ? std::string() : missing; }

// nobody turns the request into a HEAD; with followlocation never set, the first answer is the one
// returned.
http_answer http_head(const char* url, const char* token) {
    if (!loaded()) {
        return failed(missing);
    }
    transfer t;
    prepare(t, url, token);
    if (t.handle != nullptr) {
        fn.easy_setopt(t.handle, curl_abi::nobody, 1L);
    }
    perform(t);
    return t.answer;
}

http_answer http_get(const char* url, const char* token, long long start,
                     const std::function<bool(const http_answer&)>& begin,
                     const std::function<bool(const char*, std::size_t)>& body) {
    if (!loaded()) {
        return failed(missing);
    }
    transfer t;
    t.begin = &begin;
    t.body = &body;
    prepare(t, url, token);
    if (t.handle != nullptr) {
        // E.g. start 1000 gives "1000-", every byte from 1000 to the end.
        const std::string range = std::to_string(start) + "-";
        fn.easy_setopt(t.handle, curl_abi::followlocation, 1L);
        // More than 10 redirects end the transfer with a failure.
        fn.easy_setopt(t.handle, curl_abi::maxredirs, 10L);
        // Asks libcurl for pieces of up to 512 KiB, so body is called fewer times.
        fn.easy_setopt(t.handle, curl_abi::buffersize, 512L * 1024);
        fn.easy_setopt(t.handle, curl_abi::writefunction, on_body);
        fn.easy_setopt(t.handle, curl_abi::writedata, &t);
        // At 0 no Range is sent and the whole body is requested.
        if (start > 0) {
            fn.easy_setopt(t.handle, curl_abi::range, range.c_str());
        }
        perform(t);
    }
    // A successful transfer with no body never calls on_body, so begin is called here once, with
    // length 0 and the status perform read. After a failure begin is not called.
    if (!t.begun && t.answer.failure.empty()) {
        t.answer.length = 0;  // an empty body
        begin(t.answer);
    }
    return t.answer;
}

// Owns one libcrypto digest context; digest_free releases the context, then the struct.
struct digest_state {
    crypto_abi::md_ctx* context;
};

void digest_free::operator()(digest_state* state) const {
    fn.md_ctx_free(state->context);
    delete state;
}

// The unique_ptr owns the context before initialisation, so a failed init frees it through
// digest_free on return.
digest digest_new(digest_kind kind) {
    if (!loaded()) {
        return nullptr;
    }
    crypto_abi::md_ctx* context = fn.md_ctx_new();
    if (context == nullptr) {
        return nullptr;
    }
    digest made(new digest_state{context});
    // EVP_DigestInit_ex returns 1 on success; the null engine selects the default implementation.
    if (fn.digest_init(context, kind == digest_kind::sha1 ? fn.sha1() : fn.sha256(), nullptr) != 1) {
        return nullptr;
    }
    return made;
}

void digest_update(digest_state* state, const void* data, std::size_t size) {
    fn.digest_update(state->context, data, size);
}

// Finalises the context, so it belongs after the last update and is called once. Each byte becomes
// two lower-case digits, e.g. 0x0a gives "0a", so SHA-1's 20 bytes give 40 characters and
// SHA-256's 32 give 64.
std::string digest_hex(digest_state* state) {
    unsigned char value[crypto_abi::max_md_size];
    unsigned int size = 0;
    fn.digest_final(state->context, value, &size);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", value[i]);
        hex += pair;
    }
    return hex;
}

// The open descriptor is the lock: flock blocks until no other process holds the folder, and
// closing the descriptor releases it. The handle is fd + 1 so that descriptor 0 still gives a
// non-zero handle; e.g. fd 7 is handle 8, and folder_unlock closes 8 - 1. A folder that can't be
// opened or locked gives 0.
long folder_lock(const char* folder) {
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
        close(fd);
        return 0;
    }
    return fd < 0 ? 0 : fd + 1;  // 0 stays "no lock"
}

// Handles of 0 or below were never locks and are ignored.
void folder_unlock(long handle) {
    if (handle > 0) {
        close(static_cast<int>(handle - 1));
    }
}

bool error_is_terminal() { return isatty(STDERR_FILENO) == 1; }
