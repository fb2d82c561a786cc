// tag-monitor-mqtt: runs the tag monitor as its child and publishes what its
// lines say to an MQTT broker. One thread, one poll loop over the signals
// (a signalfd), the monitor's pipe and the broker's socket; the run itself
// is the Bridge's (bridge.h). Only here is an exit status decided.
#include "bridge.h"
#include "exit_status.h"
#include "bridge_waits.h"
#include "monitor_child.h"
#include "options.h"

#include <mosquitto.h>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using bridge::Exit;

// SIGTERM, SIGINT and SIGCHLD blocked and read from a descriptor of their
// own, so that they arrive in the poll loop, never inside a call.
class Signals {
  public:
    Signals() {
        sigemptyset(&blocked_);
        for (const int signal : {SIGTERM, SIGINT, SIGCHLD}) {
            sigaddset(&blocked_, signal);
        }
        sigprocmask(SIG_BLOCK, &blocked_, nullptr);
        fd_ = signalfd(-1, &blocked_, SFD_NONBLOCK | SFD_CLOEXEC);
    }
    Signals(const Signals &) = delete;
    Signals &operator=(const Signals &) = delete;
    ~Signals() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int fd() const { return fd_; } // -1: signalfd failed, errno says why
    const sigset_t &blocked() const { return blocked_; }
    // The signals that came since the last call.
    std::vector<int> take() const {
        std::vector<int> signals;
        signalfd_siginfo info{};
        while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            signals.push_back(static_cast<int>(info.ssi_signo));
        }
        return signals;
    }

  private:
    sigset_t blocked_{};
    int fd_ = -1;
};

// libmosquitto's global state, for the program's lifetime.
struct MosquittoLibrary {
    MosquittoLibrary() { mosquitto_lib_init(); }
    MosquittoLibrary(const MosquittoLibrary &) = delete;
    MosquittoLibrary &operator=(const MosquittoLibrary &) = delete;
    ~MosquittoLibrary() { mosquitto_lib_cleanup(); }
};

std::string default_monitor() {
    std::array<char, 4096> path{};
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) {
        return "tag-monitor";
    }
    std::string self(path.data(), static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + "tag-monitor";
}

// The spool's folder, which holds status.json too.
std::string state_dir(const bridge::Options &options) {
    return options.spool_dir.empty() ? bridge::default_spool_dir(std::getenv("STATE_DIRECTORY"),
                                                                 std::getenv("XDG_STATE_HOME"), std::getenv("HOME"))
                                     : options.spool_dir;
}

int fail(Exit status, const std::string &message) {
    bridge::say(message);
    return static_cast<int>(status);
}

Exit run(bridge::Bridge &bridge, const Signals &signals) {
    while (true) {
        if (auto exit = bridge.before_wait()) {
            return *exit;
        }
        const bridge::Bridge::Wait wait = bridge.wait();
        std::array<pollfd, 3> fds{};
        fds[0] = {signals.fd(), POLLIN, 0};
        fds[1] = {wait.monitor, POLLIN, 0};
        fds[2] = {wait.socket, static_cast<short>(POLLIN | (wait.socket_write ? POLLOUT : 0)), 0};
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
    if (options.help || options.version) {
        std::cout << (options.help ? bridge::usage() : std::string(bridge::PROGRAM) + " " + bridge::VERSION + "\n");
        return 0;
    }
    std::string password;
    if (!options.broker.password_file.empty()) {
        auto read = common::read_password(options.broker.password_file);
        if (!read) {
            return fail(Exit::usage, read.error().text);
        }
        password = std::move(read).value();
    }
    if (auto checked = common::check_credentials(options.broker, password); !checked) {
        return fail(Exit::usage, checked.error().text);
    }
    if (auto checked = common::check_tls_files(options.broker); !checked) {
        return fail(Exit::usage, checked.error().text);
    }

    signal(SIGPIPE, SIG_IGN);
    const Signals signals;
    if (signals.fd() < 0) {
        return fail(Exit::error, std::string("signalfd: ") + std::strerror(errno));
    }
    const std::string dir = state_dir(options);
    auto spool = bridge::open_spool(options, dir);
    if (!spool) {
        return fail(Exit::usage, spool.error().text);
    }
    const MosquittoLibrary mosquitto;
    common::Session session;
    session.give_up_refused_ms = bridge::REFUSED_EXIT_MS;
    auto link = common::BrokerLink::open(options.link_options(), password, session, bridge::say);
    if (!link) {
        return fail(Exit::error, link.error().text);
    }
    bridge::MonitorChild monitor(options.monitor.empty() ? default_monitor() : options.monitor, signals.blocked());
    if (auto error = monitor.start()) {
        return fail(Exit::monitor_failed, "cannot start the monitor " + monitor.path() + ": " + *error);
    }
    auto run_id = bridge::new_run_id();
    if (!run_id) {
        return fail(Exit::error, run_id.error().text);
    }
    bridge::Bridge bridge(options, std::move(link).value(), monitor, std::move(spool).value(), dir, std::move(run_id).value());
    return static_cast<int>(run(bridge, signals));
}
