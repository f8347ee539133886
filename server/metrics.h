// What /metrics reports, in Prometheus' text format: requests by route and
// status, their durations, the audio transcribed, and the pool's state.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/pool.h"

class server_metrics {
public:
    // `route` is a fixed name (the path pattern), never a client's path.
    void record_request(std::string_view route, int status, double seconds, double audio_seconds);
    std::string render(const pool_counters& pool) const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, long long> requests_;
    std::vector<long long> duration_buckets_ = std::vector<long long>(bucket_count, 0);
    long long duration_count_ = 0;
    double duration_sum_ = 0;
    double audio_seconds_ = 0;
    static constexpr std::size_t bucket_count = 12;
};
