// Announcing the Wyoming service on the local network (NAME._wyoming._tcp),
// so Home Assistant offers it without being told the address. Through
// Avahi's client library, loaded at run time: a machine without it, or
// without its daemon running, serves all the same. One source file per
// platform.
#pragma once

#include <string>

// Starts announcing `name` on `port` for the rest of the process, or until
// zeroconf_withdraw. Returns whether it could; `message` says what happened,
// for the log, either way.
bool zeroconf_announce(const std::string& name, int port, std::string& message);

// Stops the announcement; harmless when there is none.
void zeroconf_withdraw();
