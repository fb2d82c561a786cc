// The fault soak: the real tag-monitor against reader-sim, restarted every few
// seconds with another mix of faults, in a private network namespace. The
// simulator's --log-reports record of what it sent is the reference: every
// frame it sent whole with a right CRC must be printed exactly once and in
// order; nothing may be printed that it did not send as a frame. Two things
// may go either way: a frame that a pause over the byte wait cut (a receiver
// whose open candidate was a false one when the pause came gets it whole),
// and a run of the bytes that happens to pass the CRC (one in 65536), which
// may be printed and lose the frames it overlaps. The monitor must never
// die, print only well-formed lines, keep its memory and descriptors flat and
// use no CPU while the reader is silent or away. The check of the lines
// against the record is soak_oracle.h, tested on its own table.
//
//   soak [--seed S] SECONDS
//
// Without --seed the phases come from a seed drawn for the run, so that runs
// add up to more than one sequence of faults; the seed is printed first, and
// --seed replays that sequence (the faults, not the timing).
//
// Exit status: 0 when every check held, 1 on a violation (named on standard
// error, with the phase's record kept in a file), 2 when it cannot run.
#include "private_network.h"
#include "prng.h"
#include "proc_stats.h"
#include "process.h"
#include "soak_oracle.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char *SOAK = "soak";
constexpr int EXIT_PASSED = 0;
constexpr int EXIT_VIOLATION = 1;
constexpr int EXIT_CANNOT_RUN = 2;

// How long the monitor may take to come back to a restarted reader: its
// reconnect pause grows to 30 s.
constexpr int RECONNECT_BOUND_MS = 40000;
// How long the monitor may go without a sign of progress (a line or CPU
// time) before it notices that the stopped reader closed the connection: a
// reader faster than the monitor leaves megabytes in the sockets' buffers,
// which the monitor works through first. And the simulator's bound to end
// after SIGTERM (it promises 1 s).
constexpr int NOTICE_BOUND_MS = 10000;
constexpr int SIM_STOP_BOUND_MS = 2000;
constexpr int POLL_MS = 20;
// "Near zero": while the reader is silent or away, the monitor's CPU time
// stays under this share of the time, plus a few clock ticks.
constexpr double QUIET_CPU_SHARE = 0.01;
constexpr double QUIET_CPU_TICKS_S = 0.03;
// Flat: the end's figures may exceed the start's by this much at most.
constexpr long RSS_SLACK_KIB = 128;
constexpr int FD_SLACK = 0;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---- Child processes ----

using harness::Child;
using harness::cpu_seconds;
using harness::status_text;
using soak::check_phase;
using soak::Counts;

// Starts argv into process, both outputs on pipes with room for a burst of
// lines while the soak is busy checking, killed with the soak. False when it
// cannot; why says why.
bool start(std::optional<Child> &process, const std::vector<std::string> &argv, std::string &why) {
    constexpr int PIPE_BYTES = 1 << 20;
    harness::ChildOptions options;
    options.err = harness::Stream::pipe;
    options.parent_death_signal = SIGKILL;
    options.pipe_bytes = PIPE_BYTES;
    try {
        process.emplace(Child::exec(argv, options));
        return true;
    } catch (const std::system_error &error) {
        why = error.what();
        return false;
    }
}

// ---- Phases ----

struct Phase {
    bool reader = true;
    int seconds = 0;
    bool silent = false;
    std::vector<std::string> args;
    std::string faults;
};

// Pauses inside frames keep clear of the byte wait: 1000 ms or less, or 3000
// ms or more, so that "cut" never depends on how late a process was woken.
// The phases take turns, so that a short run meets every kind: a plain
// reader first, then close-after, silent, no reader, a plain reader, reset;
// the stream faults of each reader are drawn.
Phase draw_phase(sim::SplitMix64 &draws, std::uint64_t index) {
    enum Turn { plain, close_after, silent, away, plain_again, reset, turns };
    const auto turn = static_cast<Turn>(index % turns);
    Phase phase;
    if (turn == away) {
        phase.reader = false;
        phase.seconds = 1 + static_cast<int>(draws.below(4));
        return phase;
    }
    phase.seconds = 3 + static_cast<int>(draws.below(6));
    constexpr std::array<int, 6> RATES = {2, 10, 50, 100, 200, 500};
    phase.args = {"--seed",       std::to_string(draws.below(1000000)),
                  "--rate",       std::to_string(RATES[draws.below(RATES.size())]),
                  "--tags",       std::to_string(1 + draws.below(20)),
                  "--log-reports"};
    std::vector<std::string> faults;
    if (turn == silent) {
        faults.emplace_back("silent");
        phase.silent = true;
    } else if (turn == reset) {
        faults.emplace_back("reset");
        phase.seconds = 1 + static_cast<int>(draws.below(3));
    } else if (turn == close_after) {
        faults.push_back("close-after=" + std::to_string(1 + draws.below(30)));
    }
    for (const char *fault :
         {"garbage", "noise", "zero-length", "oversize", "long-frame", "bad-crc"}) {
        if (draws.below(2) == 0) {
            faults.emplace_back(fault);
        }
    }
    if (draws.below(3) == 0) {
        constexpr std::array<int, 4> CUTS = {100, 800, 3000, 3400};
        faults.push_back("cut=" + std::to_string(CUTS[draws.below(CUTS.size())]));
    }
    if (draws.below(3) == 0) {
        constexpr std::array<int, 4> STALLS = {50, 400, 1000, 3000};
        faults.push_back("stall=" + std::to_string(STALLS[draws.below(STALLS.size())]));
    }
    if (draws.below(6) == 0) {
        constexpr std::array<int, 4> DRIPS = {1, 3, 10, 3000};
        faults.push_back("drip=" + std::to_string(DRIPS[draws.below(DRIPS.size())]));
    }
    for (const std::string &fault : faults) {
        phase.args.push_back("--fault=" + fault);
        phase.faults += (phase.faults.empty() ? "" : " ") + fault;
    }
    return phase;
}

std::string bin_dir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

class Soak {
  public:
    Soak(int seconds, std::uint64_t seed) : seconds_(seconds), seed_(seed), draws_(seed) {}

    int run();

  private:
    bool fail(const std::string &what);
    // Reads both programs' output; false when the monitor died.
    bool pump(std::optional<Child> &sim, std::vector<std::string> &sim_log);
    bool wait_for_connection(std::optional<Child> &sim, std::vector<std::string> &sim_log);
    bool run_for(std::optional<Child> &sim, std::vector<std::string> &sim_log, int ms);
    bool stop_sim(std::optional<Child> &sim, std::vector<std::string> &sim_log);
    bool wait_until_disconnected(std::vector<std::string> &sim_log);
    bool check_lines(const std::vector<std::string> &sim_log);
    bool sample();
    bool quiet_cpu(double cpu_before, Clock::time_point since, const char *reader);
    bool start_sim(std::optional<Child> &sim, const Phase &phase);
    bool run_phase(const Phase &phase, bool first);
    void keep_record() const;

    int seconds_;
    std::uint64_t seed_;
    sim::SplitMix64 draws_;
    std::optional<Child> monitor_;
    std::vector<std::string> lines_;         // the monitor's, this phase
    int sends_due_ = soak::STARTUP_COMMANDS; // SEND lines of the start-up sequence to come
    Counts counts_;
    Phase phase_;
    std::string violation_;
    std::vector<std::string> sim_log_; // this phase's
    std::optional<long> rss_start_, rss_end_;
    std::optional<int> fds_start_, fds_end_;
    long long sim_stop_max_ms_ = 0;
    double quiet_cpu_max_share_ = 0;
};

bool Soak::fail(const std::string &what) {
    if (violation_.empty()) {
        violation_ = what;
    }
    return false;
}

bool Soak::pump(std::optional<Child> &sim, std::vector<std::string> &sim_log) {
    std::vector<pollfd> fds = {{monitor_->out().fd(), POLLIN, 0},
                               {monitor_->err().fd(), POLLIN, 0}};
    if (sim) {
        fds.push_back({sim->out().fd(), POLLIN, 0});
        fds.push_back({sim->err().fd(), POLLIN, 0});
    }
    poll(fds.data(), fds.size(), POLL_MS);
    monitor_->out().pump(lines_);
    std::vector<std::string> errors;
    monitor_->err().pump(errors);
    if (!errors.empty() || !monitor_->err().pending().empty()) {
        return fail("the monitor wrote to standard error: " +
                    (errors.empty() ? monitor_->err().pending() : errors[0]));
    }
    if (sim) {
        std::vector<std::string> ignored;
        sim->out().pump(ignored);
        sim->err().pump(sim_log);
    }
    if (const auto status = monitor_->status()) {
        return fail("the monitor died: " + status_text(*status));
    }
    return true;
}

bool Soak::run_for(std::optional<Child> &sim, std::vector<std::string> &sim_log, int ms) {
    const auto start = Clock::now();
    while (ms_since(start) < ms) {
        if (!pump(sim, sim_log)) {
            return false;
        }
    }
    return true;
}

bool Soak::wait_for_connection(std::optional<Child> &sim, std::vector<std::string> &sim_log) {
    const auto start = Clock::now();
    for (;;) {
        for (const std::string &line : sim_log) {
            if (line.starts_with("reader-sim: connection ") &&
                line.find(" from ") != std::string::npos) {
                return true;
            }
        }
        if (ms_since(start) > RECONNECT_BOUND_MS) {
            return fail("the monitor did not connect to the restarted reader within " +
                        std::to_string(RECONNECT_BOUND_MS / 1000) + " s");
        }
        if (!pump(sim, sim_log)) {
            return false;
        }
    }
}

bool Soak::stop_sim(std::optional<Child> &sim, std::vector<std::string> &sim_log) {
    const auto start = Clock::now();
    sim->signal(SIGTERM);
    while (!sim->status()) {
        if (ms_since(start) > SIM_STOP_BOUND_MS) {
            return fail("reader-sim did not stop within " + std::to_string(SIM_STOP_BOUND_MS) +
                        " ms of SIGTERM");
        }
        if (!pump(sim, sim_log)) {
            return false;
        }
    }
    sim_stop_max_ms_ = std::max(sim_stop_max_ms_, ms_since(start));
    while (!sim->err().ended() || !sim->out().ended()) {
        if (!pump(sim, sim_log)) {
            return false;
        }
    }
    const int status = *sim->status();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail("reader-sim ended with " + status_text(status));
    }
    sim.reset();
    return true;
}

// Once the monitor holds no socket, every line of its last connection is in
// the pipe: it prints CONNECTION LOST before it closes the socket.
bool Soak::wait_until_disconnected(std::vector<std::string> &sim_log) {
    std::optional<Child> no_sim;
    auto progress = Clock::now();
    std::size_t lines = lines_.size();
    double cpu = cpu_seconds(monitor_->pid());
    while (harness::open_descriptors(monitor_->pid()).sockets > 0) {
        if (lines_.size() > lines || cpu_seconds(monitor_->pid()) > cpu) {
            progress = Clock::now();
            lines = lines_.size();
            cpu = cpu_seconds(monitor_->pid());
        } else if (ms_since(progress) > NOTICE_BOUND_MS) {
            return fail("the monitor still holds a socket, idle for " +
                        std::to_string(NOTICE_BOUND_MS / 1000) + " s, after the reader stopped");
        }
        if (!pump(no_sim, sim_log)) {
            return false;
        }
    }
    return pump(no_sim, sim_log);
}

// The phase's lines against the simulator's record (soak_oracle.h).
bool Soak::check_lines(const std::vector<std::string> &sim_log) {
    if (const auto violation = check_phase(sim_log, lines_, sends_due_, counts_)) {
        return fail(*violation);
    }
    lines_.clear();
    return true;
}

bool Soak::sample() {
    const pid_t pid = monitor_->pid();
    const long rss = harness::rss_kib(pid);
    const int fds = harness::open_descriptors(pid).open;
    if (!rss_start_) {
        rss_start_ = rss;
        fds_start_ = fds;
    }
    rss_end_ = rss;
    fds_end_ = fds;
    if (rss > *rss_start_ + RSS_SLACK_KIB) {
        return fail("resident memory grew from " + std::to_string(*rss_start_) + " KiB to " +
                    std::to_string(rss) + " KiB");
    }
    if (fds > *fds_start_ + FD_SLACK) {
        return fail("open descriptors grew from " + std::to_string(*fds_start_) + " to " +
                    std::to_string(fds));
    }
    return true;
}

void Soak::keep_record() const {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("soak-" + std::to_string(getpid()) + ".log"))
            .string();
    std::ofstream record(path);
    record << "# reader-sim " << (phase_.reader ? phase_.faults : "(away)") << "\n";
    for (const std::string &arg : phase_.args) {
        record << "#   " << arg << "\n";
    }
    record << "# the simulator's log\n";
    for (const std::string &line : sim_log_) {
        record << line << "\n";
    }
    record << "# the monitor's lines in this phase\n";
    for (const std::string &line : lines_) {
        record << line << "\n";
    }
    std::fprintf(stderr, "%s: the phase's record is in %s\n", SOAK, path.c_str());
}

// The monitor's CPU time since cpu_before, at since, must be near zero.
bool Soak::quiet_cpu(double cpu_before, Clock::time_point since, const char *reader) {
    const double used = cpu_seconds(monitor_->pid()) - cpu_before;
    const double seconds = static_cast<double>(ms_since(since)) / 1000.0;
    quiet_cpu_max_share_ = std::max(quiet_cpu_max_share_, used / seconds);
    if (used > QUIET_CPU_TICKS_S + QUIET_CPU_SHARE * seconds) {
        return fail("the monitor used " + std::to_string(used) + " s of CPU in " +
                    std::to_string(seconds) + " s with " + reader);
    }
    return true;
}

bool Soak::start_sim(std::optional<Child> &sim, const Phase &phase) {
    std::vector<std::string> argv = {bin_dir() + "/reader-sim", "--bind", READER_HOST, "--port",
                                     std::to_string(READER_PORT)};
    argv.insert(argv.end(), phase.args.begin(), phase.args.end());
    if (std::string why; !start(sim, argv, why)) {
        return fail("cannot start reader-sim: " + why);
    }
    std::vector<std::string> out;
    const auto start = Clock::now();
    while (out.empty() && !sim->out().ended() && ms_since(start) < NOTICE_BOUND_MS) {
        pollfd p{sim->out().fd(), POLLIN, 0};
        poll(&p, 1, POLL_MS);
        sim->out().pump(out);
        sim->err().pump(sim_log_);
    }
    if (out.empty() || !out[0].starts_with("listening on ")) {
        return fail("reader-sim did not start: " +
                    (sim_log_.empty() ? std::string("no message") : sim_log_[0]));
    }
    return true;
}

bool Soak::run_phase(const Phase &phase, bool first) {
    phase_ = phase;
    ++counts_.phases;
    sim_log_.clear();
    std::vector<std::string> &sim_log = sim_log_;
    std::optional<Child> sim;
    if (!phase.reader) {
        ++counts_.faults["pauses with no reader"];
        const double cpu_before = cpu_seconds(monitor_->pid());
        const auto start = Clock::now();
        if (!run_for(sim, sim_log, phase.seconds * 1000) ||
            !quiet_cpu(cpu_before, start, "no reader")) {
            return false;
        }
    } else {
        if (!start_sim(sim, phase)) {
            return false;
        }
        if (std::string why; first && !start(monitor_, {bin_dir() + "/tag-monitor"}, why)) {
            return fail("cannot start tag-monitor: " + why);
        }
        ++counts_.faults["reader restarts"];
        for (const std::string &arg : phase.args) {
            if (arg.starts_with("--fault=")) {
                ++counts_.phases_with[arg.substr(8, arg.find('=', 8) - 8)];
            }
        }
        if (!wait_for_connection(sim, sim_log)) {
            return false;
        }
        const double cpu_connected = cpu_seconds(monitor_->pid());
        const auto connected = Clock::now();
        if (!run_for(sim, sim_log, phase.seconds * 1000) ||
            (phase.silent && !quiet_cpu(cpu_connected, connected, "a silent reader")) ||
            !stop_sim(sim, sim_log)) {
            return false;
        }
    }
    return wait_until_disconnected(sim_log) && check_lines(sim_log) && sample();
}

int Soak::run() {
    std::printf("soak: seed %llu\n", static_cast<unsigned long long>(seed_));
    const auto start = Clock::now();
    bool first = true;
    while (first || ms_since(start) < static_cast<long long>(seconds_) * 1000) {
        const Phase phase = draw_phase(draws_, counts_.phases);
        if (!run_phase(phase, first)) {
            if (!monitor_) {
                std::fprintf(stderr, "%s: cannot run: %s\n", SOAK, violation_.c_str());
                return EXIT_CANNOT_RUN;
            }
            std::fprintf(stderr, "%s: VIOLATION in phase %llu (%s): %s\n", SOAK,
                         static_cast<unsigned long long>(counts_.phases),
                         phase.reader ? ("reader-sim " + phase.faults).c_str() : "no reader",
                         violation_.c_str());
            keep_record();
            std::fprintf(stderr, "%s: replay the run's faults with: soak --seed %llu %d\n", SOAK,
                         static_cast<unsigned long long>(seed_), seconds_);
            return EXIT_VIOLATION;
        }
        first = false;
    }
    std::uint64_t faults = 0;
    for (const auto &[kind, count] : counts_.faults) {
        faults += count;
    }
    std::printf("soak passed: %.1f s, %llu phases\n", static_cast<double>(ms_since(start)) / 1000.0,
                static_cast<unsigned long long>(counts_.phases));
    std::printf("  frames sent: %llu (reports sent whole with a right CRC: %llu)\n",
                static_cast<unsigned long long>(counts_.frames),
                static_cast<unsigned long long>(counts_.reports_whole));
    std::printf("  faults injected: %llu\n", static_cast<unsigned long long>(faults));
    for (const auto &[kind, count] : counts_.faults) {
        std::printf("    %s: %llu\n", kind.c_str(), static_cast<unsigned long long>(count));
    }
    std::printf("  reader phases with each fault:");
    for (const auto &[fault, count] : counts_.phases_with) {
        std::printf(" %s %llu", fault.c_str(), static_cast<unsigned long long>(count));
    }
    std::printf("\n  monitor lines checked: %llu\n",
                static_cast<unsigned long long>(counts_.lines));
    std::printf("  monitor RSS: %ld KiB at the start, %ld KiB at the end\n",
                rss_start_.value_or(-1), rss_end_.value_or(-1));
    std::printf("  monitor descriptors: %d at the start, %d at the end\n", fds_start_.value_or(-1),
                fds_end_.value_or(-1));
    std::printf("  monitor CPU while the reader was silent or away: at most %.2f %%\n",
                100.0 * quiet_cpu_max_share_);
    std::printf("  reader-sim stopped within %lld ms of SIGTERM at the most\n", sim_stop_max_ms_);
    return EXIT_PASSED;
}

// A decimal number of at most max_digits digits.
std::optional<std::uint64_t> decimal(const std::string &text, std::size_t max_digits) {
    if (text.empty() || text.size() > max_digits ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    errno = 0;
    const std::uint64_t value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 ? std::optional<std::uint64_t>(value) : std::nullopt;
}

} // namespace

int main(int argc, char **argv) {
    constexpr std::size_t SEED_DIGITS = 20;
    constexpr std::size_t SECONDS_DIGITS = 6;
    // A seed of the run's own unless one is given.
    std::uint64_t seed = (std::uint64_t{std::random_device{}()} << 32U) | std::random_device{}();
    std::optional<int> seconds;
    bool usable = true;
    for (int i = 1; i < argc && usable; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seed" && i + 1 < argc) {
            const auto given = decimal(argv[++i], SEED_DIGITS);
            usable = given.has_value();
            seed = given.value_or(seed);
        } else if (const auto count = decimal(arg, SECONDS_DIGITS)) {
            seconds = static_cast<int>(*count);
        } else {
            usable = false;
        }
    }
    if (!usable) {
        seconds.reset();
    }
    if (!seconds || *seconds <= 0) {
        std::fprintf(stderr, "usage: %s [--seed S] SECONDS\n", SOAK);
        return EXIT_CANNOT_RUN;
    }
    if (!std::string(READER_HOST).starts_with("127.")) {
        std::fprintf(stderr, "%s: the monitor is built for %s; the soak needs a loopback address\n",
                     SOAK, READER_HOST);
        return EXIT_CANNOT_RUN;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (const auto why = harness::enter_private_network()) {
        std::fprintf(stderr,
                     "%s: no private network namespace (%s); using this machine's %s:%d, "
                     "which must be free\n",
                     SOAK, why->c_str(), READER_HOST, READER_PORT);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return Soak(*seconds, seed).run();
}
