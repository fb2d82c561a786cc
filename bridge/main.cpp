// tag-monitor-mqtt: runs the tag monitor as its child and publishes what its
// lines say to an MQTT broker. One thread, one poll loop over the signals
// (a signalfd), the monitor's pipe and the broker's socket; the run itself
// is the Bridge's (bridge.h). Only here is an exit status decided.
#include "bridge.h"
#include "bridge_waits.h"
#include "exit_status.h"
#include "monitor_child.h"
#include "options.h"
#include "signals.h"

#include <poll.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using bridge::Exit;

// Hands the status back for main to return, so that main's locals are destroyed on the way out;
// the std::exit in die would skip their destructors.
int fail(Exit status, const std::string &message) {
    bridge::say(message);
    return static_cast<int>(status);
}

// Each turn asks the bridge afresh what to wait for and then tells it what came. An exit status
// comes only from before_wait or a failed poll, so whatever woke learns can end the run no sooner
// than the next turn.
Exit run(bridge::Bridge &bridge, const common::Signals &signals) {
    while (true) {
        if (auto exit = bridge.before_wait()) {
            return *exit;
        }
        const bridge::Bridge::Wait wait = bridge.wait();
        std::array<pollfd, 3> fds{};
        fds[0] = {signals.fd(), POLLIN, 0};
        fds[1] = {wait.monitor, POLLIN, 0};
        // POLLOUT is asked for only while there is something to write: a socket is writable most
        // of the time, and poll would return at once on every turn.
        fds[2] = {wait.socket, static_cast<short>(POLLIN | (wait.socket_write ? POLLOUT : 0)), 0};
        // EINTR is not a failure: the revents are then still zero, and woke is called with nothing
        // ready.
        if (poll(fds.data(), fds.size(), wait.timeout_ms) < 0 && errno != EINTR) {
            bridge::say(std::string("poll: ") + std::strerror(errno));
            return Exit::error;
        }
        const std::vector<int> came = (fds[0].revents & POLLIN) != 0 ? signals.take() : std::vector<int>{};
        bridge.woke(came, fds[1].revents, fds[2].revents);
    }
}

} // namespace

int main(int argc, char **argv) {
    const auto parsed = bridge::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        std::cerr << bridge::PROGRAM << ": " << parsed.error << "\n"
                  << "Try '" << bridge::PROGRAM << " --help'." << std::endl;
        return static_cast<int>(Exit::usage);
    }
    const bridge::Options &options = parsed.options;
    // With both options given, help wins. Either is answered before a file is read or a process
    // started.
    if (options.help || options.version) {
        std::cout << (options.help ? bridge::usage() : std::string(bridge::PROGRAM) + " " + bridge::VERSION + "\n");
        return 0;
    }
    auto checked = common::checked_password(options.broker);
    if (!checked) {
        return fail(Exit::usage, checked.error().text);
    }
    const std::string password = std::move(checked).value();

    // Writing to a closed socket or pipe now fails with EPIPE instead of ending the bridge. An
    // ignored signal stays ignored across exec, which is why MonitorChild::start sets SIGPIPE back
    // in the child.
    signal(SIGPIPE, SIG_IGN);
    // SIGTERM, SIGINT and SIGCHLD come through the poll loop, never inside
    // a call.
    const common::Signals signals({SIGTERM, SIGINT, SIGCHLD});
    if (signals.fd() < 0) {
        return fail(Exit::error, std::string("signalfd: ") + std::strerror(errno));
    }
    const std::string dir = bridge::state_dir(options);
    auto spool = bridge::open_spool(options, dir);
    if (!spool) {
        return fail(Exit::usage, spool.error().text);
    }
    // Declared before link and bridge, so it is destroyed after both, since locals go in reverse
    // order.
    const common::MosquittoLibrary mosquitto;
    common::Session session;
    session.give_up_refused_ms = bridge::REFUSED_EXIT_MS;
    auto link = common::BrokerLink::open(options.link_options(), password, session, bridge::say);
    if (!link) {
        return fail(Exit::error, link.error().text);
    }
    // The child inherits the blocked signals through fork and exec, so it is given the set to
    // unblock. Otherwise the SIGTERM of terminate and stop would stay pending in it.
    bridge::MonitorChild monitor(
        options.monitor.empty() ? bridge::default_monitor() : options.monitor, signals.blocked());
    if (auto error = monitor.start()) {
        return fail(Exit::monitor_failed, "cannot start the monitor " + monitor.path() + ": " + *error);
    }
    auto run_id = bridge::new_run_id();
    // The monitor is already running at this point; returning ends the bridge, and the child's
    // PR_SET_PDEATHSIG then ends the monitor.
    if (!run_id) {
        return fail(Exit::error, run_id.error().text);
    }
    bridge::Bridge bridge(options, std::move(link).value(), monitor, std::move(spool).value(), dir, std::move(run_id).value());
    return static_cast<int>(run(bridge, signals));
}
