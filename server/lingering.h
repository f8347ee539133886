// Closing a socket with bytes still unread makes the system reset the
// connection, and the reset can cost the client an answer it has not read
// yet. A front that answers before reading all the client sent reads and
// drops the rest for a moment first.
#pragma once

#include <array>
#include <chrono>

#include "platform/http_library.h"

// Reads and drops what arrives on `sock` until the client closes its side,
// or for up to `limit`.
inline void drop_what_still_comes(socket_t sock, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::array<char, 65536> dropped;
    while (std::chrono::steady_clock::now() < until) {
        const auto ready = httplib::detail::select_read(sock, 0, 100000);
        if (ready < 0 || (ready > 0 && httplib::detail::read_socket(sock, dropped.data(), dropped.size(), 0) <= 0)) {
            return;
        }
    }
}
