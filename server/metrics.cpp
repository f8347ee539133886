/*
 * Counts each answered request under one mutex: a total per route and status pair, a cumulative
 * duration histogram with its count and sum, and the seconds of audio transcribed. render takes
 * the same lock, so a scrape never sees one request half recorded. It writes everything in
 * Prometheus' text format, then adds gauges and a counter from the pool snapshot the caller passes
 * in.
 */
#include "server/metrics.h"

#include <nlohmann/json.hpp>

namespace {

// Seconds: a short clip on a small model takes tenths, an hour of audio minutes.
constexpr double duration_bounds[] = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 900};

// The shortest text that reads back as the same number.
std::string number(double value) { return nlohmann::json(value).dump(); }

// Writes the HELP and TYPE lines that must come before a family's samples.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

void server_metrics::record_request(std::string_view route, int status, double seconds, double audio_seconds) {
    // Ties the bounds table to bucket_count, so the loop below never reads past either array.
    static_assert(std::size(duration_bounds) == bucket_count);
    const std::lock_guard<std::mutex> lock(mutex_);
    ++requests_[{std::string(route), status}];
    for (std::size_t i = 0; i < bucket_count; ++i) {
        // Buckets are cumulative. A request of 0.3 seconds adds one to each of the nine buckets
        // from 0.5 through 900, and to none of 0.05, 0.1 or 0.25. One over 900 seconds lands in no
        // bucket here and is counted only by the +Inf line.
        duration_buckets_[i] += seconds <= duration_bounds[i];
    }
    ++duration_count_;
    duration_sum_ += seconds;
    audio_seconds_ += audio_seconds;
}

std::string server_metrics::render(const pool_counters& pool) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    family(out, "whisper_inf_requests_total", "counter", "HTTP requests answered, by route and status.");
    // The map orders by route, then status, so samples come out in the same order on every scrape.
    for (const auto& [key, count] : requests_) {
        out += "whisper_inf_requests_total{route=\"" + key.first + "\",status=\"" + std::to_string(key.second) +
               "\"} " + std::to_string(count) + "\n";
    }
    family(out, "whisper_inf_request_duration_seconds", "histogram",
           "Time from a request's headers to its answer, upload included.");
    for (std::size_t i = 0; i < bucket_count; ++i) {
        out += "whisper_inf_request_duration_seconds_bucket{le=\"" + number(duration_bounds[i]) + "\"} " +
               std::to_string(duration_buckets_[i]) + "\n";
    }
    // Every request falls under +Inf, so that bucket is the request count.
    out += "whisper_inf_request_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(duration_count_) + "\n";
    out += "whisper_inf_request_duration_seconds_sum " + number(duration_sum_) + "\n";
    out += "whisper_inf_request_duration_seconds_count " + std::to_string(duration_count_) + "\n";
    family(out, "whisper_inf_audio_seconds_total", "counter", "Seconds of audio transcribed.");
    out += "whisper_inf_audio_seconds_total " + number(audio_seconds_) + "\n";
    family(out, "whisper_inf_queue_depth", "gauge", "Requests waiting for a worker.");
    // These values come from the snapshot given in. Only this object's lock is held here, not the
    // pool's.
    out += "whisper_inf_queue_depth " + std::to_string(pool.queued) + "\n";
    family(out, "whisper_inf_busy_workers", "gauge", "Workers transcribing.");
    out += "whisper_inf_busy_workers " + std::to_string(pool.busy) + "\n";
    family(out, "whisper_inf_ready_workers", "gauge", "Workers with the model loaded.");
    out += "whisper_inf_ready_workers " + std::to_string(pool.ready) + "\n";
    family(out, "whisper_inf_worker_restarts_total", "counter", "Workers started again after dying.");
    out += "whisper_inf_worker_restarts_total " + std::to_string(pool.restarts) + "\n";
    return out;
}
