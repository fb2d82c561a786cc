// tag-monitor-inventory: the site inventory's service, or one answer from
// its store. One thread, one poll loop over the signals (a signalfd) and
// the broker's socket; the run itself is ingest.h's. Only here is an
// exit status decided.
#include "clock.h"
#include "copy_store.h"
#include "edge.h"
#include "ingest.h"
#include "options.h"
#include "questions.h"
#include "open_store.h"
#include "signals.h"
#include "when.h"
#include "zones.h"

#include <mosquitto.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using inventory::Exit;

// Messages go to stderr, which leaves stdout to the answers, so a command's JSON can be piped.
void say(const std::string &line) { std::cerr << inventory::PROGRAM << ": " << line << std::endl; }

int fail(Exit status, const std::string &message) {
    say(message);
    return static_cast<int>(status);
}

// Wall time serves stamps and the times a user types; the poll loop measures its waits with
// monotonic_ms() instead, which a clock change does not move.
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string db_path(const inventory::Options &options) {
    return options.db.empty() ? inventory::default_db(std::getenv("STATE_DIRECTORY")) : options.db;
}

// Answers one query: the times are parsed first, so a bad one ends with the usage status before
// the store is touched; then the store is opened read-only and the command picks the question.
int answer(const inventory::Options &options) {
    const std::int64_t now = wall_ms();
    // A time not given takes its fallback: the widest possible range for history, now for at. One
    // now serves all three, so -2h and -1h in the same call are measured from the same instant.
    const auto time_of = [now](const std::optional<std::string> &text,
                               std::int64_t otherwise) -> common::Result<std::int64_t> {
        return text ? inventory::parse_time(*text, now) : common::Result<std::int64_t>(otherwise);
    };
    const auto since = time_of(options.since, std::numeric_limits<std::int64_t>::min());
    const auto until = time_of(options.until, std::numeric_limits<std::int64_t>::max());
    const auto at = time_of(options.time, now);
    for (const auto *time : {&since, &until, &at}) {
        if (!*time) {
            return fail(Exit::usage, time->error().text);
        }
    }
    auto store = inventory::open_store(db_path(options), inventory::Access::read_only);
    if (!store) {
        return fail(Exit::store, store.error().text);
    }
    inventory::Store &s = *store.value();
    const inventory::Format format = options.json ? inventory::Format::json : inventory::Format::table;
    common::Result<inventory::Answer> result = inventory::Answer{};
    switch (options.command) {
    case inventory::Command::where:
        result = inventory::where(s, options.operand, format);
        break;
    case inventory::Command::history:
        result = inventory::history(s, options.operand, since.value(), until.value(), format);
        break;
    case inventory::Command::at:
        result = inventory::at(s, options.operand, at.value(), format);
        break;
    // run_main() sends serve and copy elsewhere, so only zones arrives here; the other two labels
    // keep the switch complete without a default.
    case inventory::Command::zones:
    case inventory::Command::serve:
    case inventory::Command::copy:
        result = inventory::zones(s, format);
        break;
    }
    if (!result) {
        return fail(Exit::store, result.error().text);
    }
    std::cout << result.value().text << std::flush;
    // An answer shares the status of a clean stop, while finding nothing has its own, so a script
    // can tell the two apart without reading the text.
    return static_cast<int>(result.value().found == inventory::Found::answered ? Exit::stopped : Exit::nothing);
}

// Opens the source read-only and before the target, so a mistyped source fails before the target
// is opened for writing.
int copy(const inventory::Options &options) {
    const std::string to = db_path(options);
    // Compared with the resolved name, so naming the default path while leaving out --db is caught
    // too.
    if (options.operand == to) {
        return fail(Exit::usage, "copy: the store to copy from is the store --db names (" + to + ")");
    }
    auto from = inventory::open_store(options.operand, inventory::Access::read_only);
    if (!from) {
        return fail(Exit::store, from.error().text);
    }
    auto target = inventory::open_store(to, inventory::Access::read_write);
    if (!target) {
        return fail(Exit::store, target.error().text);
    }
    const auto copied = inventory::copy_store(*from.value(), *target.value());
    if (!copied) {
        return fail(Exit::store, "copy into " + to + ": " + copied.error().text);
    }
    std::cout << "copied " << copied.value().stays << " stays, " << copied.value().cursors << " cursors and "
              << copied.value().events << " kept site events from " << options.operand << " to " << to << std::endl;
    return static_cast<int>(Exit::stopped);
}

// No path is not an error: an empty text goes through the same parser, so the service gets a zone
// map either way. The second argument names the source of the text. A file that cannot be opened
// is an error, not an empty map.
common::Result<inventory::ZoneMap> read_zones(const std::string &path) {
    if (path.empty()) {
        return inventory::parse_zone_map("", "(none)");
    }
    std::ifstream file(path);
    if (!file) {
        return common::Error{"cannot read the zone map " + path + ": " + std::strerror(errno)};
    }
    std::ostringstream text;
    text << file.rdbuf();
    return inventory::parse_zone_map(text.str(), path);
}

// Each turn lets the run do what is due, asks it what to wait for, polls, and hands back what
// happened. The loop ends when before_wait() gives a status or poll() fails.
Exit run(inventory::Run &run, const common::Signals &signals) {
    while (true) {
        const std::int64_t now = monotonic_ms();
        if (auto exit = run.before_wait(now, wall_ms())) {
            return *exit;
        }
        const inventory::Run::Wait wait = run.wait(now);
        std::array<pollfd, 2> fds{};
        fds[0] = {signals.fd(), POLLIN, 0};
        // poll() skips an entry with a negative descriptor and reports no events for it, so the
        // signals are watched even when there is no socket.
        fds[1] = {wait.socket, wait.events, 0};
        // An interrupted poll() is no failure: revents were set to 0 above, so the turn goes on as
        // if nothing had happened.
        if (poll(fds.data(), fds.size(), wait.timeout_ms) < 0 && errno != EINTR) {
            say(std::string("poll: ") + std::strerror(errno));
            return Exit::error;
        }
        // The clock is read again because poll() may have slept for the whole timeout, which makes
        // now stale.
        const std::int64_t after = monotonic_ms();
        // A signal only asks for the stop. The loop keeps turning, so the run can finish its work
        // and return its status from before_wait().
        if ((fds[0].revents & POLLIN) != 0 && !signals.take().empty()) {
            run.stop(after);
        }
        run.woke(fds[1].revents, after);
    }
}

// Starts the service in order of what can fail cheaply: password and zone map first (usage
// status), then signals, store and broker link. The locals are used by the run until it returns,
// so their order of declaration matters.
int serve(const inventory::Options &options) {
    auto checked = common::checked_password(options.broker);
    if (!checked) {
        return fail(Exit::usage, checked.error().text);
    }
    const std::string password = std::move(checked).value();
    auto zones = read_zones(options.zones);
    if (!zones) {
        return fail(Exit::usage, zones.error().text);
    }

    // Writing to a connection the peer has closed raises SIGPIPE, which by default kills the
    // process; ignored, the write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);
    const common::Signals signals({SIGTERM, SIGINT});
    if (signals.fd() < 0) {
        return fail(Exit::error, std::string("signalfd: ") + std::strerror(errno));
    }
    const std::string path = db_path(options);
    auto opened = inventory::open_store(path, inventory::Access::read_write);
    if (!opened) {
        return fail(Exit::store, opened.error().text);
    }
    // Only a reference: opened owns the store and must live until the run has ended.
    inventory::Store &store = *opened.value();
    auto open_stays = store.open_stays();
    if (!open_stays) {
        return fail(Exit::store, open_stays.error().text);
    }
    auto cursors = store.cursors();
    if (!cursors) {
        return fail(Exit::store, cursors.error().text);
    }
    auto unpublished = store.unpublished_events();
    if (!unpublished) {
        return fail(Exit::store, unpublished.error().text);
    }
    inventory::Site site(std::move(zones).value());
    // The site takes up the stored open stays and cursors before the run exists, so no message can
    // reach a site that has forgotten where its tags were.
    site.restore(open_stays.value(), cursors.value());

    // Declared before the link and the run, so it is destroyed after them: the library must not be
    // cleaned up while a client still uses it.
    const common::MosquittoLibrary mosquitto;
    auto link = inventory::open_edge({options.link_options(), password, options.topic_prefix}, say);
    if (!link) {
        return fail(Exit::error, link.error().text);
    }
    inventory::Run ingest({options.topic_prefix, options.keep_days, path}, std::move(site), store,
                          std::move(unpublished).value(), std::move(link).value(), say);
    return static_cast<int>(run(ingest, signals));
}

// Parse errors come first, then help and version, which need neither store nor broker; only then
// is a command run.
int run_main(const std::vector<std::string> &args) {
    const auto parsed = inventory::parse_options(args);
    if (!parsed.error.empty()) {
        std::cerr << inventory::PROGRAM << ": " << parsed.error << "\n"
                  << "Try '" << inventory::PROGRAM << " --help'." << std::endl;
        return static_cast<int>(Exit::usage);
    }
    const inventory::Options &options = parsed.options;
    if (options.help || options.version) {
        std::cout << (options.help ? inventory::usage()
                                   : std::string(inventory::PROGRAM) + " " + inventory::VERSION + "\n");
        return 0;
    }
    switch (options.command) {
    case inventory::Command::serve:
        return serve(options);
    case inventory::Command::copy:
        return copy(options);
    case inventory::Command::where:
    case inventory::Command::history:
    case inventory::Command::at:
    case inventory::Command::zones:
        break;
    }
    return answer(options);
}

} // namespace

// argv[0] is the program's name and is left out, so the parser sees only what the user typed.
int main(int argc, char **argv) {
    // What the rooms throw is a bug or no memory: one line and status 1,
    // not an abort.
    try {
        return run_main(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception &error) {
        return fail(Exit::error, error.what());
    } catch (...) {
        return fail(Exit::error, "unexpected error");
    }
}
