/*
 * Resolves a model name to a file in a local cache, downloading and verifying it when it is
 * absent. read_catalog merges the built-in JSON catalogue with an optional user file. fetch_model
 * looks a name up and returns a cached file at once; otherwise, under a lock on the cache folder,
 * download_entry fetches it. A download first asks HEAD for a linked size and SHA-256, then claims
 * or creates a temporary .part file and hashes what that file already holds. It then retries
 * ranged GETs that append to the file and advance the SHA-1 and SHA-256 digests; only a transfer
 * that passes every known check is renamed onto the final name.
 */
#include "tools/models.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/download.h"
#include "platform/host_io.h"

// The built-in catalogue text, read first by read_catalog; entries of the user's file may replace
// its entries.
extern const char model_catalog_json[];  // tools/models.json, built in

namespace fs = std::filesystem;

namespace {

constexpr const char* default_endpoint = "https://huggingface.co";
// GET tries in download_entry; between them it waits 1, 2, then 4 seconds.
constexpr int attempts = 4;
// What a download may reach when no size is announced: more than any model.
constexpr long long unannounced_ceiling = 8LL << 30;

// An unset variable and an empty one both give the empty string, which callers treat as not set.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Only lower-case digits pass, so an upper-case catalogue hash is refused; download_entry
// lower-cases the ETag before this check.
bool is_hex(const std::string& text, std::size_t digits) {
    return text.size() == digits &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Adds the entries of one catalogue text; false after saying what is wrong.
bool add_entries(std::string_view text, const std::string& source, std::vector<model_entry>& entries) {
    // Parsing without exceptions yields a discarded value on bad JSON, which is not an array and
    // so gets the message below.
    const nlohmann::json items = nlohmann::json::parse(text, nullptr, false);
    if (!items.is_array()) {
        std::fprintf(stderr, "whisper-inf: the model catalogue %s is not a JSON array of models\n", source.c_str());
        return false;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const nlohmann::json& item = items[i];
        // A missing key, a non-string value or a non-object item all give the empty string, so the
        // checks below catch them as empty.
        const auto text_of = [&](const char* key) {
            return item.is_object() && item.contains(key) && item[key].is_string() ? item[key].get<std::string>() : "";
        };
        model_entry entry{text_of("name"), text_of("file"), text_of("url"), text_of("sha1"), text_of("sha256"),
                          -1, text_of("disk")};
        // A size that is present but negative, fractional or not a number leaves entry.size at -1;
        // since sized is still true, the check below refuses it, as it does 0.
        const bool sized = item.is_object() && item.contains("size");
        if (sized && item["size"].is_number_unsigned()) {
            entry.size = item["size"].get<std::int64_t>();
        }
        const char* fault = nullptr;
        if (entry.name.empty() || entry.file.empty() || entry.url.empty()) {
            fault = "name, file and url must be non-empty strings";
        } else if (entry.file.find_first_of("/\\") != std::string::npos || entry.file == "." || entry.file == "..") {
            fault = "file must be a plain file name";
        } else if ((item.contains("sha1") && !is_hex(entry.sha1, 40)) ||
                   (item.contains("sha256") && !is_hex(entry.sha256, 64))) {
            fault = "sha1 and sha256 must be lower-case hex of 40 and 64 digits";
        } else if (sized && entry.size <= 0) {
            fault = "size must be a positive number of bytes";
        }
        if (fault != nullptr) {
            std::fprintf(stderr, "whisper-inf: the model catalogue %s, entry %zu: %s\n", source.c_str(), i + 1, fault);
            return false;
        }
        // A later entry of the same name replaces an earlier one, from this text or the built-in
        // one, and moves to the end of the list.
        const auto same = [&](const model_entry& known) { return known.name == entry.name; };
        entries.erase(std::remove_if(entries.begin(), entries.end(), same), entries.end());
        entries.push_back(std::move(entry));
    }
    return true;
}

const model_entry* find_entry(const std::vector<model_entry>& entries, const std::string& name) {
    for (const model_entry& entry : entries) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

// Levenshtein distance kept in one row: row[j] is the cost of turning the first i characters of a
// into the first j of b, and diagonal holds the previous row's row[j-1] before it is overwritten.
// For example tiny and tiny.en are 3 apart, base and bse 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

void explain_unknown(const std::vector<model_entry>& entries, const std::string& name) {
    std::string close;
    for (const model_entry& entry : entries) {
        // The tolerance grows with the name: 2 edits, or a quarter of its length when that is
        // more, so a 12-character name may be 3 edits off. Every close name is listed, in
        // catalogue order.
        if (edit_distance(name, entry.name) <= std::max<std::size_t>(2, name.size() / 4)) {
            close += (close.empty() ? "" : ", ") + entry.name;
        }
    }
    std::fprintf(stderr, "whisper-inf: '%s' is no model name%s%s%s (whisper-inf --list-models shows them all)\n",
                 name.c_str(), close.empty() ? "" : "; did you mean ", close.c_str(), close.empty() ? "" : "?");
}

// Either variable turns downloads off; values are lower-cased first, so TRUE or On count, while
// anything outside the four words does not.
bool offline() {
    for (const char* name : {"WHISPER_INF_OFFLINE", "HF_HUB_OFFLINE"}) {
        std::string value = environment(name);
        std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
        if (value == "1" || value == "true" || value == "yes" || value == "on") {
            return true;
        }
    }
    return false;
}

// WHISPER_INF_MODEL_ENDPOINT wins over HF_ENDPOINT, which wins over the default. Trailing slashes
// are cut so that the slash absolute_url adds never doubles one.
std::string endpoint() {
    std::string chosen = environment("WHISPER_INF_MODEL_ENDPOINT");
    chosen = chosen.empty() ? environment("HF_ENDPOINT") : chosen;
    chosen = chosen.empty() ? default_endpoint : chosen;
    while (!chosen.empty() && chosen.back() == '/') {
        chosen.pop_back();
    }
    return chosen;
}

std::string absolute_url(const std::string& url) {
    const auto scheme = url.find("://");
    const bool absolute = scheme != std::string::npos && scheme > 0 &&
                          url.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") ==
                              scheme;
    return absolute ? url : endpoint() + "/" + url;
}

// token is null exactly when HF_TOKEN is unset or empty, which picks the advice for 401 and 403.
void explain_status(long status, const std::string& url, const char* token) {
    if (status == 401 || status == 403) {
        std::fprintf(stderr, "whisper-inf: %s answered HTTP %ld: %s\n", url.c_str(), status,
                     token == nullptr ? "the repository is gated or private: set HF_TOKEN to an access token that may read it"
                                      : "HF_TOKEN is set but may not read it");
    } else if (status == 404) {
        std::fprintf(stderr, "whisper-inf: %s was not found (HTTP 404): check the catalogue entry's url and the endpoint\n",
                     url.c_str());
    } else {
        std::fprintf(stderr, "whisper-inf: %s answered HTTP %ld\n", url.c_str(), status);
    }
}

void explain_unreachable(const std::string& why) {
    std::fprintf(stderr,
                 "whisper-inf: the model endpoint %s can't be reached (%s): set WHISPER_INF_MODEL_ENDPOINT or "
                 "HF_ENDPOINT to a mirror, or WHISPER_INF_OFFLINE=1 to use only models already in the cache\n",
                 endpoint().c_str(), why.c_str());
}

// Too many requests or any server error is worth another try; other error statuses end the
// attempts.
bool transient(long status) { return status == 429 || status >= 500; }

// The leading decimal number of `text`, -1 when it has none or it overflows.
long long leading_number(std::string_view text, std::string_view::size_type* used = nullptr) {
    long long value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (used != nullptr) {
        *used = static_cast<std::string_view::size_type>(end - text.data());
    }
    return error == std::errc() && value >= 0 ? value : -1;
}

// The first byte a Content-Range ("bytes FIRST-LAST/SIZE") holds, -1 when it holds none.
long long range_start(std::string_view range) {
    constexpr std::string_view unit = "bytes ";
    if (range.substr(0, unit.size()) != unit) {
        return -1;
    }
    range.remove_prefix(unit.size());
    std::string_view::size_type used = 0;
    const long long first = leading_number(range, &used);
    return used < range.size() && range[used] == '-' ? first : -1;
}

// The host (and port) of `url`, without any user name or password.
std::string url_host(std::string_view url) {
    const auto scheme = url.find("://");
    url.remove_prefix(scheme == std::string_view::npos ? 0 : scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    const auto user = url.rfind('@');
    return std::string(user == std::string_view::npos ? url : url.substr(user + 1));
}

// A temporary file of a unique name for `file`: the largest partial file
// that an earlier attempt, no longer running, left, renamed (atomically, so
// one process only gets it), else a new one. The process id in the name
// keeps a running download's file its own where the folder lock does nothing.
fs::path claim_partial(const fs::path& folder, const std::string& file) {
    // The name is FILE.PID-RANDOM.part; two random 32-bit words keep two claims by one process
    // apart.
    std::random_device random;
    char unique[64];
    std::snprintf(unique, sizeof unique, ".%ld-%08x%08x.part", process_id(), random(), random());
    const fs::path temp = folder / (file + unique);
    std::vector<std::pair<std::uintmax_t, fs::path>> partials;
    std::error_code error;
    // A file counts as left over only in this shape and when its process id names no running
    // process; one whose id now belongs to a live process is left alone. A listing error ends the
    // scan quietly.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const std::string rest = name.substr(std::min(name.size(), file.size() + 1));
        char* after = nullptr;
        const long pid = std::strtol(rest.c_str(), &after, 10);
        const bool ours = name.size() > file.size() + 6 && name.compare(0, file.size() + 1, file + ".") == 0 &&
                          name.compare(name.size() - 5, 5, ".part") == 0 && pid > 0 && *after == '-';
        if (ours && !process_running(pid)) {
            partials.emplace_back(it->file_size(error), it->path());
        }
    }
    // Sorting the pairs in reverse puts the largest file first, so the most progress is resumed; a
    // rename that fails, for instance because another process took that file, moves on to the
    // next.
    std::sort(partials.rbegin(), partials.rend());
    for (const auto& partial : partials) {
        if (file_replace(partial.second.string().c_str(), temp.string().c_str()) == 0) {
            return temp;
        }
    }
    // With nothing claimed, an empty file is created so that the r+b open in download_entry finds
    // one.
    std::ofstream(temp, std::ios::binary);
    return temp;
}

// Deleter that lets unique_ptr close the stream.
struct file_close {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The transfer's state: the temporary file, its digests, the counts.
struct download {
    fs::path path;
    std::unique_ptr<std::FILE, file_close> file;
    digest sha1, sha256;
    // held counts the bytes in the temporary file from its start, earlier runs included; fetched
    // counts only this run's, for the rate.
    long long held = 0, fetched = 0;
    long long announced = -1;  // the catalogue's size, else X-Linked-Size
    long long total = -1;      // what the answer's length says the file holds
    long long limit = -1;      // the bytes it may hold: the first of those known, else the ceiling
    int write_errno = 0;
    // progress asks for the final summary line; live also needs error_is_terminal() and draws the
    // running line.
    bool progress = false, live = false;
    bool began = false;       // a body came
    bool overflowed = false;  // the server sent more than `limit`
    std::string name, source;  // the model and the host its body came from
    // shown is when the running line was last drawn; it starts at the clock's epoch, so the first
    // chunk draws it.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now(), shown;
};

// Fresh digests for a file that starts again from byte 0; false when either can't be made.
bool restart_digests(download& d) {
    d.sha1 = digest_new(digest_kind::sha1);
    d.sha256 = digest_new(digest_kind::sha256);
    return d.sha1 && d.sha256;
}

// Empties the temporary file, so that what it holds is always the start of
// the file: a full disk or a cut transfer leaves it to resume from. False,
// with `write_errno` set, when it can't.
bool start_over(download& d) {
    d.held = 0;
    std::error_code error;
    // Buffered bytes are flushed and the position reset before truncating by path, so nothing
    // buffered lands after the new start and the next write goes to byte 0.
    if (std::fflush(d.file.get()) != 0 || std::fseek(d.file.get(), 0, SEEK_SET) != 0) {
        d.write_errno = errno;
    } else if (fs::resize_file(d.path, 0, error); error) {
        d.write_errno = error.value();
    } else if (!restart_digests(d)) {
        d.write_errno = ENOMEM;
    }
    return d.write_errno == 0;
}

double rate(const download& d) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - d.started;
    // Bytes of this run per second; the 1 ms floor keeps an early call from dividing by zero.
    return static_cast<double>(d.fetched) / std::max(took.count(), 1e-3);
}

void show_progress(download& d) {
    const auto now = std::chrono::steady_clock::now();
    // Redrawn at most five times a second; the carriage return goes back to the line start and the
    // erase-to-end escape clears what a longer earlier line left.
    if (!d.live || now - d.shown < std::chrono::milliseconds(200)) {
        return;
    }
    d.shown = now;
    const double per_second = rate(d);
    // For example held 52428800 shows 50.0 and, with total 104857600 at 10 MiB/s, 5 s left.
    std::fprintf(stderr, "\r%s: %.1f", d.name.c_str(), static_cast<double>(d.held) / (1 << 20));
    if (d.total > 0) {
        std::fprintf(stderr, "/%.1f MiB, %.1f MiB/s, %.0f s left\x1b[K", static_cast<double>(d.total) / (1 << 20),
                     per_second / (1 << 20), per_second > 0 ? static_cast<double>(d.total - d.held) / per_second : 0.0);
    } else {
        std::fprintf(stderr, " MiB, %.1f MiB/s\x1b[K", per_second / (1 << 20));
    }
}

// Reads what the temporary file holds into the digests, to resume after it.
bool hash_held(download& d) {
    std::vector<char> buffer(1 << 20);
    // Reading every held byte leaves the position at the end, where the next body is appended, and
    // leaves held at the file's size, the byte fetch_once asks to resume from.
    std::rewind(d.file.get());
    std::size_t count = 0;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), d.file.get())) > 0) {
        digest_update(d.sha1.get(), buffer.data(), count);
        digest_update(d.sha256.get(), buffer.data(), count);
        d.held += static_cast<long long>(count);
    }
    return std::ferror(d.file.get()) == 0;
}

// One GET from what the file holds on. Returns the final status (0: no
// answer, `failure` set).
long fetch_once(download& d, const std::string& url, const char* token, std::string& failure) {
    long status = 0;
    const long long start = d.held;
    std::string misplaced;  // why a 206 was not taken
    // Sets the transfer up from the answer's status and headers; body relies on the limit set
    // here, and a false return stops the GET.
    const auto begin = [&](const http_answer& answer) {
        status = answer.status;
        if (status != 200 && status != 206) {
            return false;
        }
        d.began = true;
        d.source = url_host(answer.url);
        // A 200 counts as starting at byte 0. Resuming at 1000: a 206 from 1000 appends; a 200
        // empties the file and takes the whole body; a 206 from 500 empties it and stops, so the
        // next attempt asks from 0.
        const long long first = status == 206 ? range_start(answer.content_range) : 0;
        if (first != start) {  // the whole file again, or a part other than asked for: never appended
            if (!start_over(d)) {
                return false;
            }
            if (first != 0) {  // ask again for the whole file
                misplaced = "asked for byte " + std::to_string(start) + " on, it answered " +
                            (first >= 0 ? "from byte " + std::to_string(first) : "an unreadable range");
                return false;
            }
        }
        // answer.length counts only this body, so a 206 from byte 1000 with length 9000 gives
        // total 10000. A catalogue or HEAD size, when known, sets the limit instead of the length
        // the server chose.
        d.total = answer.length >= 0 ? d.held + answer.length : -1;
        d.limit = d.announced >= 0 ? d.announced : d.total >= 0 ? d.total : unannounced_ceiling;
        // A positioning call readies the stream for writing after hash_held's reads; its failure
        // stops the GET.
        return std::fseek(d.file.get(), 0, SEEK_CUR) == 0;
    };
    // Each chunk is checked, written, hashed and counted in that order: with limit 1000 and 900
    // held, a 200-byte chunk is refused whole. A short write keeps errno for the message and ends
    // the GET.
    const auto body = [&](const char* data, std::size_t size) {
        if (d.held + static_cast<long long>(size) > d.limit) {  // never written: the file stays within it
            d.overflowed = true;
            return false;
        }
        if (std::fwrite(data, 1, size, d.file.get()) != size) {
            d.write_errno = errno;
            return false;
        }
        digest_update(d.sha1.get(), data, size);
        digest_update(d.sha256.get(), data, size);
        d.held += static_cast<long long>(size);
        d.fetched += static_cast<long long>(size);
        show_progress(d);
        return true;
    };
    const http_answer answer = http_get(url.c_str(), token, start, begin, body);
    // A refused 206 reports its own reason instead of the transport's.
    failure = misplaced.empty() ? answer.failure : misplaced;
    // begin's status is kept first; answer.status is the fallback when begin never ran.
    return status != 0 ? status : answer.status;
}

// Compares each check; on a mismatch says which, with both values.
bool verified(download& d, const model_entry& entry, const std::string& url, long long linked_size,
              const std::string& linked_sha256) {
    const std::string sha1 = digest_hex(d.sha1.get()), sha256 = digest_hex(d.sha256.get());
    const std::string held = std::to_string(d.held);
    const struct {
        const char* what;
        std::string expected, actual;
    } checks[] = {
        {"size", linked_size >= 0 ? std::to_string(linked_size) : d.total >= 0 ? std::to_string(d.total) : "", held},
        {"catalogue's size", entry.size >= 0 ? std::to_string(entry.size) : "", held},
        {"SHA-256", linked_sha256, sha256},
        {"catalogue's SHA-256", entry.sha256, sha256},
        {"catalogue's SHA-1", entry.sha1, sha1},
    };
    for (const auto& check : checks) {
        if (!check.expected.empty() && check.expected != check.actual) {
            std::fprintf(stderr,
                         "whisper-inf: %s from %s failed its %s check: expected %s, got %s; nothing was kept: try "
                         "again, or check the mirror\n",
                         entry.file.c_str(), url.c_str(), check.what, check.expected.c_str(), check.actual.c_str());
            return false;
        }
    }
    return true;
}

// Downloads `entry` into `final` through a temporary file; false after saying why.
bool download_entry(const model_entry& entry, const fs::path& folder, const fs::path& final, bool progress) {
    const std::string url = absolute_url(entry.url);
    const std::string token_text = environment("HF_TOKEN");
    const char* token = token_text.empty() ? nullptr : token_text.c_str();
    // HEAD gives the linked size and ETag used as extra checks, and catches an unreachable
    // endpoint or a refused URL before any temporary file is made.
    const http_answer head = http_head(url.c_str(), token);
    if (head.status == 0) {
        explain_unreachable(head.failure);
        return false;
    }
    if (head.status >= 400) {
        explain_status(head.status, url, token);
        return false;
    }
    // The ETag counts as a SHA-256 only once its quotes are gone and it is 64 lower-cased hex
    // digits; any other ETag adds no check.
    std::string linked_sha256 = head.linked_etag;
    linked_sha256.erase(std::remove(linked_sha256.begin(), linked_sha256.end(), '"'), linked_sha256.end());
    std::transform(linked_sha256.begin(), linked_sha256.end(), linked_sha256.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    linked_sha256 = is_hex(linked_sha256, 64) ? linked_sha256 : "";
    std::string_view::size_type used = 0;
    // The linked size is kept only when all of the header is digits: 123 gives 123, while 123abc
    // or an empty header gives -1.
    long long linked_size = leading_number(head.linked_size, &used);
    linked_size = used == head.linked_size.size() ? linked_size : -1;

    const fs::path temp = claim_partial(folder, entry.file);
    download d;
    d.path = temp;
    d.name = entry.name;
    // The catalogue's size wins over HEAD's; either becomes the limit no body may pass.
    d.announced = entry.size >= 0 ? entry.size : linked_size;
    std::error_code error;
    if (d.announced >= 0 && fs::file_size(temp, error) >= static_cast<std::uintmax_t>(d.announced) && !error) {
        fs::resize_file(temp, 0, error);  // no start of this file, and no use hashing it: start over
    }
    d.progress = progress;
    d.live = progress && error_is_terminal();
    d.file.reset(std::fopen(temp.string().c_str(), "r+b"));
    // This buffer becomes the stream's, one MiB like hash_held's reads; the stream is closed
    // below, through release, while the buffer still exists.
    std::vector<char> buffer(1 << 20);
    // Any failure here, the resume hashing included, discards the temporary file and reports
    // errno's reason.
    if (!d.file || std::setvbuf(d.file.get(), buffer.data(), _IOFBF, buffer.size()) != 0 || !restart_digests(d) ||
        !hash_held(d)) {
        std::fprintf(stderr, "whisper-inf: the temporary file %s can't be used: %s\n", temp.string().c_str(),
                     std::strerror(errno));
        fs::remove(temp, error);
        return false;
    }
    long status = 0;
    std::string failure;
    // Each GET resumes from held. A cut transfer (200 or 206 with a failure) or no answer is
    // retried; 416 empties the file first; a non-transient error status ends the loop, as do the
    // break's cases.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        status = fetch_once(d, url, token, failure);
        const bool answered = status == 200 || status == 206;
        if (d.write_errno != 0 || d.overflowed || (answered && failure.empty())) {
            break;  // whole, the disk refused it, or the server can't be trusted
        }
        if (status == 416) {  // what is held is no prefix of this file
            if (!start_over(d)) {
                break;
            }
        } else if (!answered && status != 0 && !transient(status)) {
            break;
        }
        // Waits 1, 2, then 4 s; there is no wait after the last try.
        if (attempt + 1 < attempts) {
            std::this_thread::sleep_for(std::chrono::seconds(1 << attempt));
        }
    }
    if (d.live) {
        std::fputs("\r\x1b[K", stderr);
    }
    // Only a body that arrived whole, with no write error, goes on to verification.
    const bool answered = (status == 200 || status == 206) && failure.empty() && d.write_errno == 0;
    int why = d.write_errno;
    // The first error is kept: a write error, then one from flushing, then one from closing.
    if (std::fflush(d.file.get()) != 0 && why == 0) {
        why = errno;
    }
    if (std::fclose(d.file.release()) != 0 && why == 0) {
        why = errno;
    }
    const bool written = why == 0;
    bool done = false;
    if (!written) {
        std::fprintf(stderr, "whisper-inf: writing %s into %s failed: %s%s\n", entry.file.c_str(),
                     folder.string().c_str(), std::strerror(why),
                     why == ENOSPC ? "; free some space there or set WHISPER_INF_MODELS to another folder" : "");
    } else if (answered) {
        if (verified(d, entry, url, linked_size, linked_sha256)) {
            done = file_replace(temp.string().c_str(), final.string().c_str()) == 0;
            const int replace_errno = errno;
            // Windows refuses to replace a file another process placed a
            // moment ago; that file passed the same checks.
            if (!done && fs::is_regular_file(final, error)) {
                fs::remove(temp, error);
                done = true;
            } else if (!done) {
                std::fprintf(stderr, "whisper-inf: %s can't be renamed to %s: %s\n", temp.string().c_str(),
                             final.string().c_str(), std::strerror(replace_errno));
            }
        }
    } else if (d.overflowed && d.announced < 0 && d.total < 0) {
        std::fprintf(stderr, "whisper-inf: the server sent more than %lld bytes for %s without announcing a size (%s); "
                     "nothing was kept\n", d.limit, entry.name.c_str(), url.c_str());
    } else if (d.overflowed) {
        std::fprintf(stderr, "whisper-inf: the server sent more than the %lld bytes it announced for %s (%s); nothing "
                     "was kept: check the mirror\n", d.limit, entry.name.c_str(), url.c_str());
    } else if (d.began && (status == 0 || status == 200 || status == 206)) {
        const std::string of = d.announced >= 0 || d.total >= 0 ? " of " + std::to_string(d.limit) : "";
        std::fprintf(stderr, "whisper-inf: the download of %s from %s broke off after %lld%s bytes (%s); run again to "
                     "resume\n", entry.name.c_str(), d.source.c_str(), d.held, of.c_str(), failure.c_str());
    } else if (status == 0 || status == 200 || status == 206) {
        explain_unreachable(failure);
    } else {
        explain_status(status, url, token);
    }
    // A cut transfer, or one that filled the disk, keeps what it has for the
    // next attempt to resume.
    const bool resumable =
        !d.overflowed && (why == ENOSPC || (written && !answered && (status == 0 || status == 200 || status == 206)));
    // An empty leftover is removed whatever the outcome.
    if (!done && (!resumable || fs::file_size(temp, error) == 0)) {
        fs::remove(temp, error);
    }
    if (done && progress) {
        std::fprintf(stderr, "%s: %.1f MiB at %.1f MiB/s -> %s\n", entry.name.c_str(),
                     static_cast<double>(d.held) / (1 << 20), rate(d) / (1 << 20), final.string().c_str());
    }
    return done;
}

}  // namespace

// A bad built-in catalogue fails before the user's file is read; an unset variable leaves the
// built-in entries as they are.
bool read_catalog(std::vector<model_entry>& entries) {
    entries.clear();
    if (!add_entries(model_catalog_json, "built into whisper-inf", entries)) {
        return false;
    }
    const std::string user = environment("WHISPER_INF_MODEL_CATALOG");
    if (user.empty()) {
        return true;
    }
    std::ifstream in(user, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that can't be opened fails the stream and is reported with errno's reason.
    if (!in) {
        std::fprintf(stderr, "whisper-inf: the model catalogue %s (WHISPER_INF_MODEL_CATALOG) can't be read: %s\n",
                     user.c_str(), std::strerror(errno));
        return false;
    }
    return add_entries(text.str(), user, entries);
}

// On Windows the folder sits under LOCALAPPDATA; elsewhere under XDG_CACHE_HOME, else HOME/.cache,
// in a whisper-inf folder. It is not created here.
std::string model_cache_folder() {
    std::string chosen = environment("WHISPER_INF_MODELS");
    if (!chosen.empty()) {
        return chosen;
    }
#if defined(_WIN32)
    return (fs::path(environment("LOCALAPPDATA")) / "whisper-inf").string();
#else
    const std::string cache = environment("XDG_CACHE_HOME");
    return (cache.empty() ? fs::path(environment("HOME")) / ".cache" / "whisper-inf"
                          : fs::path(cache) / "whisper-inf")
        .string();
#endif
}

bool is_model_name(const std::vector<model_entry>& entries, const std::string& name) {
    return find_entry(entries, name) != nullptr;
}

std::string fetch_model(const std::vector<model_entry>& entries, const std::string& name, bool progress) {
    const model_entry* entry = find_entry(entries, name);
    if (entry == nullptr) {
        explain_unknown(entries, name);
        return "";
    }
    const fs::path folder = model_cache_folder();
    const fs::path final = folder / entry->file;
    std::error_code error;
    // A cached file is returned as it stands, with no network use and no hash check, offline or
    // not.
    if (fs::is_regular_file(final, error)) {
        return final.string();
    }
    if (offline()) {
        std::fprintf(stderr,
                     "whisper-inf: %s is not in the cache %s and offline mode (WHISPER_INF_OFFLINE or "
                     "HF_HUB_OFFLINE) forbids downloading it: download it where the network is reachable and copy "
                     "it there\n",
                     entry->file.c_str(), folder.string().c_str());
        return "";
    }
    // A non-empty answer from download_support is printed as the reason no download can happen.
    const std::string missing = download_support();
    if (!missing.empty()) {
        std::fprintf(stderr, "whisper-inf: %s\n", missing.c_str());
        return "";
    }
    fs::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "whisper-inf: the model cache %s can't be made: %s; set WHISPER_INF_MODELS to another "
                     "folder\n", folder.string().c_str(), error.message().c_str());
        return "";
    }
    // The lock keeps processes sharing this folder from downloading into it at once; it is
    // released whatever the outcome.
    const long lock = folder_lock(folder.string().c_str());
    // Another process may have finished it while this one waited.
    const bool had = fs::is_regular_file(final, error) || download_entry(*entry, folder, final, progress);
    folder_unlock(lock);
    return had ? final.string() : "";
}

// Marks each entry whose file is in the cache folder; a failed flush of standard output gives
// EXIT_FAILURE.
int list_models(const std::vector<model_entry>& entries) {
    const fs::path folder = model_cache_folder();
    std::printf("models (* cached in %s):\n", folder.string().c_str());
    for (const model_entry& entry : entries) {
        std::error_code error;
        const bool cached = fs::is_regular_file(folder / entry.file, error);
        std::printf("%c %-22s %-9s %s\n", cached ? '*' : ' ', entry.name.c_str(), entry.disk.c_str(),
                    entry.sha1.empty() ? "" : "SHA-1 published");
    }
    return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

// A file that opens for reading wins over a model name; a name the catalogue lacks comes back
// unchanged, so only catalogue or download failures give an empty string.
std::string model_file(const std::string& model, bool progress) {
    if (std::FILE* file = std::fopen(model.c_str(), "rb")) {
        std::fclose(file);
        return model;
    }
    std::vector<model_entry> entries;
    if (!read_catalog(entries)) {
        return "";
    }
    return is_model_name(entries, model) ? fetch_model(entries, model, progress) : model;
}
