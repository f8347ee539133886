// cpp-httplib, as the server includes it everywhere. Its functions keep
// compiled patterns and a set of method names in function-local
// thread_local objects. With mingw-w64's GCC those objects are destroyed
// after their thread's storage has been freed, so every thread of the HTTP
// pool writes into freed memory as it ends, and the server faults while it
// drains. On Windows they are plain locals instead, made on each call.
#pragma once

#if defined(_WIN32)
// The standard headers it includes come first, so that the keyword is
// redefined for its own code alone.
#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <iomanip>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#define thread_local
#include <httplib.h>
#undef thread_local
#else
#include <httplib.h>
#endif

// Listening sockets that refuse a port another server already listens on.
// cpp-httplib's own option is SO_REUSEPORT where it exists, with which a
// second server on the same port starts silently and the kernel shares the
// connections between the two; Windows' SO_REUSEADDR would let it take the
// port over. Exclusive use there; on POSIX SO_REUSEADDR, so that a restart
// need not wait for the last connections' TIME_WAIT.
inline void exclusive_listener_options(socket_t sock) {
#if defined(_WIN32)
    httplib::detail::set_socket_opt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#else
    httplib::detail::set_socket_opt(sock, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
}
