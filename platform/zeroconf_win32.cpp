/*
 * On Windows, announcing always fails with a message saying why, and withdrawing does nothing.
 */
#include "platform/zeroconf.h"

bool zeroconf_announce(const std::string& name, int, std::string& message) {
    message = "zeroconf: announcing " + name + " needs Avahi, which Windows lacks; Home Assistant can still add "
              "this server by its host and port";
    return false;
}

void zeroconf_withdraw() {}
