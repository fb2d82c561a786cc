// How the bridge ends and how it says why: one line on stderr per cause.
#pragma once

#include "broker_link.h"
#include "options.h"

#include <cstdlib>
#include <iostream>
#include <string>

namespace bridge {

// The exit statuses, one table in tag-monitor-mqtt(1).
enum class Exit : int {
    stopped = 0,          // SIGTERM or SIGINT: offline published, in-flight acknowledged
    error = 1,            // anything else that ends the bridge
    usage = 2,            // bad options or an unreadable file they name
    // 3 is no longer used: the monitor is started again when it ends.
    monitor_failed = 4,   // the monitor could not be started
    // 5 is no longer used: credentials refused are tried again.
    unresolved = 6,       // the broker's name does not resolve
    publishing_refused = 7, // the broker refused every publish for a minute
};

// What the link's failure means for the bridge's exit.
inline Exit exit_of(common::LinkFailure failure) {
    switch (failure) {
    case common::LinkFailure::unresolved:
        return Exit::unresolved;
    case common::LinkFailure::publishing_refused:
        return Exit::publishing_refused;
    case common::LinkFailure::error:
        break;
    }
    return Exit::error;
}

inline void say(const std::string &message) { std::cerr << PROGRAM << ": " << message << std::endl; }

[[noreturn]] inline void die(Exit status, const std::string &message) {
    say(message);
    std::exit(static_cast<int>(status));
}

} // namespace bridge
