// WinHTTP and BCrypt, part of every Windows: nothing to install. Redirects
// are followed here, not by WinHTTP, so that the token goes to the first
// host only.
#include "platform/download.h"

#include <windows.h>
#include <bcrypt.h>
#include <io.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Counts hops, not requests: when hop reaches 10 the redirect answer itself is returned, so at
// most 10 redirects are followed, which is 11 requests in all.
constexpr int max_redirects = 10;

std::wstring wide(const std::string& text) {
    // The size counts the terminating NUL. On failure it is 0, so the string gets one NUL, which
    // the resize below drops, leaving it empty.
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(size > 0 ? static_cast<std::size_t>(size) : 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], size);
    out.resize(out.size() - 1);
    return out;
}

std::string narrow(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], size, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

// The code is looked up in winhttp.dll's message table as well as the system's. The text loses its
// trailing newlines and periods, giving "WinHTTP error <code>: <text>", or just "WinHTTP error
// <code>" when there is no text.
std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        GetModuleHandleW(L"winhttp.dll"), code, 0,
                                        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length > 0 ? narrow(std::wstring(text, length)) : "";
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return "WinHTTP error " + std::to_string(code) + (message.empty() ? "" : ": " + message);
}

// std::unique_ptr calls this deleter only for a non-null handle, so a failed open never reaches
// WinHttpCloseHandle.
struct handle_close {
    void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using internet = std::unique_ptr<void, handle_close>;

// The session: the proxy from https_proxy or http_proxy when set, else the
// system's settings. Every wait, for a connection as for each piece of the
// answer, ends after http_stall_seconds.
internet open_session() {
    // Looked up in this order: https_proxy, HTTPS_PROXY, then http_proxy. The first variable that
    // is set wins, even if it is empty, and an empty value means the system's settings.
    std::string proxy = std::getenv("https_proxy") ? std::getenv("https_proxy")
                        : std::getenv("HTTPS_PROXY") ? std::getenv("HTTPS_PROXY")
                        : std::getenv("http_proxy") ? std::getenv("http_proxy")
                                                     : "";
    // The no_proxy list becomes WinHTTP's bypass list. Without it only local names bypass the
    // named proxy.
    const char* bypass = std::getenv("no_proxy");
    internet session(
        !proxy.empty()
            ? WinHttpOpen(L"whisper-inf", WINHTTP_ACCESS_TYPE_NAMED_PROXY, wide(proxy).c_str(),
                          bypass ? wide(bypass).c_str() : L"<local>", 0)
            : WinHttpOpen(L"whisper-inf", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0));
    // Milliseconds, used for name resolution, connecting, sending and receiving alike.
    constexpr int wait = http_stall_seconds * 1000;
    // A session whose timeouts can't be set is dropped, so the caller reports the failure from
    // GetLastError.
    if (session && !WinHttpSetTimeouts(session.get(), wait, wait, wait, wait)) {
        session.reset();
    }
    return session;
}

// Takes two calls. The first learns the size in bytes, and a missing header fails with another
// error, giving an empty result. The second reports the size without the NUL, and the resize below
// uses it to cut the terminator.
std::wstring query_text(void* request, DWORD what, const wchar_t* name = WINHTTP_HEADER_NAME_BY_INDEX) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, what, name, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
        return L"";
    }
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, what, name, &value[0], &size, WINHTTP_NO_HEADER_INDEX)) {
        return L"";
    }
    value.resize(size / sizeof(wchar_t));
    return value;
}

// One request and its answer's headers; the body, if wanted, is read after.
struct exchange {
    // The request is declared after the connection, so it is destroyed first.
    internet connection, request;
};

// Sends `verb` to `url`, following redirects when `follow`; fills `answer`
// with the final status and headers. The request stays open for its body.
exchange send(void* session, const wchar_t* verb, std::string url, const char* token, long long start, bool follow,
              http_answer& answer) {
    for (int hop = 0;; ++hop) {
        exchange x;
        const std::wstring target = wide(url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        // Lengths of -1 make WinHttpCrackUrl point into `target` instead of copying. The parts
        // stay valid only while `target` lives, which is this iteration.
        parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
        if (!WinHttpCrackUrl(target.c_str(), 0, 0, &parts)) {
            answer.failure = "the URL " + url + " can't be read (" + system_message(GetLastError()) + ")";
            return x;
        }
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        const std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                                  std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        // If the connection fails, the request stays null, `sent` below is false, and the failure
        // comes from GetLastError.
        x.connection.reset(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
        if (x.connection) {
            x.request.reset(WinHttpOpenRequest(x.connection.get(), verb, path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                               WINHTTP_DEFAULT_ACCEPT_TYPES,
                                               parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
        }
        std::wstring headers;
        // The token goes only on the first hop, so hosts reached by redirect never see it. The
        // Range header is sent again on every hop.
        if (token != nullptr && hop == 0) {
            headers += L"Authorization: Bearer " + wide(token) + L"\r\n";
        }
        if (start > 0) {
            headers += L"Range: bytes=" + std::to_wstring(start) + L"-\r\n";
        }
        // With WinHTTP's own redirects off, a 3xx reaches the code below, which decides whether to
        // follow it.
        DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
        const bool sent =
            x.request &&
            WinHttpSetOption(x.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects) &&
            WinHttpSendRequest(x.request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                               static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
            WinHttpReceiveResponse(x.request.get(), nullptr);
        if (!sent) {
            answer.failure = system_message(GetLastError());
            return x;
        }
        // The status stays 0 if it can't be read, and 0 is then returned as not a redirect.
        DWORD status = 0, size = sizeof status;
        WinHttpQueryHeaders(x.request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
        answer.status = static_cast<long>(status);
        // The linked ETag and size are taken only from the first answer, before any redirect, so a
        // later host's headers never replace them.
        if (hop == 0) {
            answer.linked_etag = narrow(query_text(x.request.get(), WINHTTP_QUERY_CUSTOM, L"X-Linked-Etag"));
            answer.linked_size = narrow(query_text(x.request.get(), WINHTTP_QUERY_CUSTOM, L"X-Linked-Size"));
        }
        const std::wstring length = query_text(x.request.get(), WINHTTP_QUERY_CONTENT_LENGTH);
        // -1 means the answer gave no Content-Length.
        answer.length = length.empty() ? -1 : std::wcstoll(length.c_str(), nullptr, 10);
        answer.content_range = narrow(query_text(x.request.get(), WINHTTP_QUERY_CONTENT_RANGE));
        answer.url = url;
        const std::wstring location = query_text(x.request.get(), WINHTTP_QUERY_LOCATION);
        // The current answer is returned when redirects aren't followed, the status isn't 3xx,
        // there is no Location, or the hop limit is reached.
        if (!follow || status < 300 || status >= 400 || location.empty() || hop == max_redirects) {
            return x;
        }
        // A relative Location is resolved against this URL's scheme and host.
        const std::string next = narrow(location);
        url = next.find("://") != std::string::npos
                  ? next
                  : narrow(std::wstring(parts.lpszScheme, parts.dwSchemeLength) + L"://" + host + L":" +
                           std::to_wstring(parts.nPort)) +
                        (next.empty() || next[0] != '/' ? "/" : "") + next;
    }
}

// Loaded on first use, so that a program that never downloads never maps them.
struct bcrypt_algorithms {
    // A handle stays null when its provider can't be opened. download_support and digest_new check
    // for that.
    BCRYPT_ALG_HANDLE sha1 = nullptr, sha256 = nullptr;
};

const bcrypt_algorithms& algorithms() {
    // Opened once, thread-safely, by the static's first use. The handles are never closed.
    static const bcrypt_algorithms opened = [] {
        bcrypt_algorithms a;
        BCryptOpenAlgorithmProvider(&a.sha1, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
        BCryptOpenAlgorithmProvider(&a.sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        return a;
    }();
    return opened;
}

}  // namespace

std::string download_support() {
    // An empty string means both hashes are available.
    return algorithms().sha1 && algorithms().sha256 ? "" : "BCrypt can't give SHA-1 and SHA-256 here";
}

http_answer http_head(const char* url, const char* token) {
    http_answer answer;
    const internet session = open_session();
    if (!session) {
        answer.failure = system_message(GetLastError());
        return answer;
    }
    // The HEAD is sent from offset 0 and doesn't follow redirects. The returned exchange is
    // discarded, closing its handles at once.
    send(session.get(), L"HEAD", url, token, 0, false, answer);
    return answer;
}

http_answer http_get(const char* url, const char* token, long long start,
                     const std::function<bool(const http_answer&)>& begin,
                     const std::function<bool(const char*, std::size_t)>& body) {
    http_answer answer;
    const internet session = open_session();
    if (!session) {
        answer.failure = system_message(GetLastError());
        return answer;
    }
    // The order is: send the request, let `begin` inspect the final status and headers, then pass
    // the body to `body` chunk by chunk.
    const exchange x = send(session.get(), L"GET", url, token, start, true, answer);
    // When `begin` declines, the answer is returned without a failure and the body is never read.
    if (!answer.failure.empty() || !begin(answer)) {
        return answer;
    }
    // Reads take at most 1 MiB at a time.
    std::vector<char> buffer(1 << 20);
    long long received = 0;
    for (;;) {
        // Only what has arrived is asked for: a read of more waits for the
        // rest, and a stall would lose what came before it.
        DWORD available = 0, read = 0;
        if (!WinHttpQueryDataAvailable(x.request.get(), &available) ||
            !WinHttpReadData(x.request.get(), buffer.data(),
                             std::min(available, static_cast<DWORD>(buffer.size())), &read)) {
            answer.failure = system_message(GetLastError());
            return answer;
        }
        // A read of 0 bytes is how WinHTTP reports the end of the body.
        if (read == 0) {
            // WinHTTP may end a body cut short as it ends a whole one.
            if (answer.length > received) {
                answer.failure = "the connection closed with " + std::to_string(answer.length - received) +
                                 " bytes remaining to read";
            }
            return answer;
        }
        received += read;
        if (!body(buffer.data(), read)) {
            // A `body` callback that returns false ends the download with this failure.
            answer.failure = "stopped";
            return answer;
        }
    }
}

struct digest_state {
    BCRYPT_HASH_HANDLE hash;
    // This is the digest's length in bytes: 20 for SHA-1, 32 for SHA-256.
    ULONG size;
};

void digest_free::operator()(digest_state* state) const {
    // The BCrypt hash object is destroyed before the state that holds its handle is freed.
    BCryptDestroyHash(state->hash);
    delete state;
}

digest digest_new(digest_kind kind) {
    const BCRYPT_ALG_HANDLE algorithm = kind == digest_kind::sha1 ? algorithms().sha1 : algorithms().sha256;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Null when the algorithm couldn't be opened or the hash couldn't be created.
    if (algorithm == nullptr || !BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
        return nullptr;
    }
    return digest(new digest_state{hash, kind == digest_kind::sha1 ? 20u : 32u});
}

void digest_update(digest_state* state, const void* data, std::size_t size) {
    // BCryptHashData takes a non-const pointer, hence the const_cast. It only reads the data.
    BCryptHashData(state->hash, static_cast<PUCHAR>(const_cast<void*>(data)), static_cast<ULONG>(size), 0);
}

std::string digest_hex(digest_state* state) {
    unsigned char value[32];
    // Finishing ends this hash: the state can take no further updates. `value` has room for the
    // longest digest, 32 bytes.
    BCryptFinishHash(state->hash, value, state->size, 0);
    std::string hex;
    for (ULONG i = 0; i < state->size; ++i) {
        char pair[3];
        // Each byte becomes two lowercase hex digits, so SHA-1 gives 40 characters and SHA-256
        // gives 64.
        std::snprintf(pair, sizeof pair, "%02x", value[i]);
        hex += pair;
    }
    return hex;
}

// Windows locks no folder; the temporary files' names keep downloads apart.
long folder_lock(const char*) { return 0; }
// Ignores the 0 token that folder_lock returns.
void folder_unlock(long) {}

// True when standard error is a console or other character device rather than a file or pipe.
bool error_is_terminal() { return _isatty(_fileno(stderr)) != 0; }
