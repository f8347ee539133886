/*
 * Announces a _wyoming._tcp service through Avahi's client library, which dynlib loads when an
 * announcement starts instead of the program linking it. One process-wide announcement holds the
 * bound functions and the Avahi objects. zeroconf_announce binds the library, makes a threaded
 * event loop and a client, and starts the loop. on_client_state adds and commits the service once
 * the daemon reports running, and on_group_state logs the outcome. zeroconf_withdraw stops the
 * loop before freeing the client, so no callback runs while the objects are freed.
 */
#include "platform/zeroconf.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>

#include "platform/dynlib.h"

namespace {

// The few parts of Avahi's client interface used here, as its headers
// declare them; the headers themselves are not needed to build.
namespace avahi_abi {
struct threaded_poll;
struct poll;
struct client;
struct entry_group;
// State values Avahi passes to the client and group callbacks; the callbacks act on these alone
// and let any other state pass.
constexpr int client_running = 2;
constexpr int client_collision = 3;
constexpr int client_failure = 100;
constexpr int group_established = 2;
constexpr int group_collision = 3;
constexpr int group_failure = 4;
// Passed to add_service so the service is announced on every interface and both IP protocols.
constexpr int any_interface = -1;
constexpr int any_protocol = -1;
using client_callback = void (*)(client*, int state, void* userdata);
using group_callback = void (*)(entry_group*, int state, void* userdata);
}  // namespace avahi_abi

// Slots that bind_avahi fills, one per symbol; entry_group_add_service is variadic and takes TXT
// strings ended by a null.
struct avahi_functions {
    avahi_abi::threaded_poll* (*threaded_poll_new)();
    const avahi_abi::poll* (*threaded_poll_get)(avahi_abi::threaded_poll*);
    int (*threaded_poll_start)(avahi_abi::threaded_poll*);
    int (*threaded_poll_stop)(avahi_abi::threaded_poll*);
    void (*threaded_poll_free)(avahi_abi::threaded_poll*);
    avahi_abi::client* (*client_new)(const avahi_abi::poll*, int flags, avahi_abi::client_callback, void*, int*);
    void (*client_free)(avahi_abi::client*);
    int (*client_errno)(avahi_abi::client*);
    avahi_abi::entry_group* (*entry_group_new)(avahi_abi::client*, avahi_abi::group_callback, void*);
    int (*entry_group_add_service)(avahi_abi::entry_group*, int interface, int protocol, int flags,
                                   const char* name, const char* type, const char* domain, const char* host,
                                   std::uint16_t port, ...);
    int (*entry_group_commit)(avahi_abi::entry_group*);
    const char* (*strerror)(int);
};

// The one announcement's state: the Avahi pointers are null when nothing is announced, and a
// non-null `client` makes a second zeroconf_announce refuse.
struct announcement {
    avahi_functions fn{};
    avahi_abi::threaded_poll* poll = nullptr;
    avahi_abi::client* client = nullptr;
    avahi_abi::entry_group* group = nullptr;
    std::string name;
    std::uint16_t port = 0;
};

std::mutex guard;
announcement current;  // guarded by `guard` outside Avahi's own thread

// Binds Avahi's client library (which brings its common library along).
// Returns "" or why it can't.
std::string bind_avahi(avahi_functions& fn) {
    struct symbol {
        const char* name;
        void** slot;
    };
    // When opening fails, lib.error is appended to the returned reason.
    dynlib lib{};
    if (dynlib_open("libavahi-client.so.3", &lib) != 0)
        return std::string("Avahi's client library is not installed (Debian: libavahi-client3): ") + lib.error;
    for (const symbol& wanted : std::initializer_list<symbol>{
             {"avahi_threaded_poll_new", reinterpret_cast<void**>(&fn.threaded_poll_new)},
             {"avahi_threaded_poll_get", reinterpret_cast<void**>(&fn.threaded_poll_get)},
             {"avahi_threaded_poll_start", reinterpret_cast<void**>(&fn.threaded_poll_start)},
             {"avahi_threaded_poll_stop", reinterpret_cast<void**>(&fn.threaded_poll_stop)},
             {"avahi_threaded_poll_free", reinterpret_cast<void**>(&fn.threaded_poll_free)},
             {"avahi_client_new", reinterpret_cast<void**>(&fn.client_new)},
             {"avahi_client_free", reinterpret_cast<void**>(&fn.client_free)},
             {"avahi_client_errno", reinterpret_cast<void**>(&fn.client_errno)},
             {"avahi_entry_group_new", reinterpret_cast<void**>(&fn.entry_group_new)},
             {"avahi_entry_group_add_service", reinterpret_cast<void**>(&fn.entry_group_add_service)},
             {"avahi_entry_group_commit", reinterpret_cast<void**>(&fn.entry_group_commit)},
             {"avahi_strerror", reinterpret_cast<void**>(&fn.strerror)}}) {
        // A missing symbol closes the library again; `fn` may keep the symbols bound before it,
        // but zeroconf_announce returns before calling any of them.
        if (dynlib_sym_linked(&lib, wanted.name, wanted.slot) != 0) {
            const std::string why = std::string("Avahi's client library lacks ") + wanted.name;
            dynlib_close(&lib);
            return why;
        }
    }
    // Each zeroconf_announce that gets this far binds again, filling the same slots.
    return "";  // kept loaded for the process's life
}

void on_group_state(avahi_abi::entry_group*, int state, void* userdata) {
    // userdata is &current, passed by on_client_state; this runs on Avahi's thread and only reads
    // the name and port.
    const auto& a = *static_cast<const announcement*>(userdata);
    if (state == avahi_abi::group_established)
        std::fprintf(stderr, "zeroconf: announced %s._wyoming._tcp on port %u\n", a.name.c_str(), unsigned(a.port));
    else if (state == avahi_abi::group_collision)
        std::fprintf(stderr, "zeroconf: the name %s is taken on this network; not announced\n", a.name.c_str());
    else if (state == avahi_abi::group_failure)
        std::fprintf(stderr, "zeroconf: Avahi could not announce %s\n", a.name.c_str());
}

// Avahi calls this while the client is made and on Avahi's own thread after;
// the service is added once the daemon is ready for it.
void on_client_state(avahi_abi::client* client, int state, void* userdata) {
    auto& a = *static_cast<announcement*>(userdata);
    // Testing `group` adds the service once even if the client reports running again. `client` is
    // used instead of a.client because this can run inside client_new, before its result is
    // stored.
    if (state == avahi_abi::client_running && a.group == nullptr) {
        a.group = a.fn.entry_group_new(client, on_group_state, &a);
        const int error = a.group ? a.fn.entry_group_add_service(a.group, avahi_abi::any_interface,
                                                                 avahi_abi::any_protocol, 0, a.name.c_str(),
                                                                 "_wyoming._tcp", nullptr, nullptr, a.port, nullptr)
                                  : a.fn.client_errno(client);
        // A failed add_service reports its own code; otherwise a failed commit takes its reason
        // from the client's errno.
        if (error != 0 || a.fn.entry_group_commit(a.group) != 0)
            std::fprintf(stderr, "zeroconf: can't announce %s: %s\n", a.name.c_str(),
                         a.fn.strerror(error != 0 ? error : a.fn.client_errno(client)));
    } else if (state == avahi_abi::client_collision || state == avahi_abi::client_failure) {
        // Only logs: the client and group stay until zeroconf_withdraw.
        std::fprintf(stderr, "zeroconf: Avahi stopped announcing %s: %s\n", a.name.c_str(),
                     a.fn.strerror(a.fn.client_errno(client)));
    }
}

// Frees the client, with it the group and so the announcement, and the
// event loop, which must have stopped.
void release(announcement& a) {
    // Freeing the client frees its group, so the group pointer is only cleared.
    if (a.client) a.fn.client_free(a.client);
    if (a.poll) a.fn.threaded_poll_free(a.poll);
    a.client = nullptr;
    a.poll = nullptr;
    a.group = nullptr;
}

}  // namespace

bool zeroconf_announce(const std::string& name, int port, std::string& message) {
    std::lock_guard<std::mutex> lock(guard);
    const std::string not_announcing = "; not announcing " + name + ", Home Assistant can still add this server by "
                                       "its host and port";
    // While a client exists a second announcement is refused, so a new name or port needs
    // zeroconf_withdraw first.
    if (current.client != nullptr) {
        message = "zeroconf: already announcing " + current.name;
        return false;
    }
    if (const auto why = bind_avahi(current.fn); !why.empty()) {
        message = "zeroconf: " + why + not_announcing;
        return false;
    }
    // Set before the client is made, since on_client_state may read them during client_new.
    current.name = name;
    current.port = static_cast<std::uint16_t>(port);
    current.poll = current.fn.threaded_poll_new();
    int error = 0;
    if (current.poll != nullptr)
        current.client = current.fn.client_new(current.fn.threaded_poll_get(current.poll), 0, on_client_state,
                                               &current, &error);
    // Whatever was made is freed on failure; if no event loop could be made, error stays 0 and the
    // message says so.
    if (current.client == nullptr || current.fn.threaded_poll_start(current.poll) != 0) {
        message = std::string("zeroconf: can't reach the Avahi daemon (") +
                  (error != 0 ? current.fn.strerror(error) : "no event loop") + ")" + not_announcing;
        release(current);
        return false;
    }
    // True means the client exists and its loop runs; whether the name is really taken on the
    // network shows later, in on_group_state's log lines.
    message = "zeroconf: announcing " + name + "._wyoming._tcp.local. on port " + std::to_string(port);
    return true;
}

void zeroconf_withdraw() {
    std::lock_guard<std::mutex> lock(guard);
    // No loop means nothing was announced, or it was already withdrawn.
    if (current.poll == nullptr) return;
    // Stopped first, as release requires, so Avahi's thread is in no callback when the client is
    // freed.
    current.fn.threaded_poll_stop(current.poll);
    release(current);
}
