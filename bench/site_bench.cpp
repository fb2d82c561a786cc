// Many readers on one broker: N chains of reader-sim → tag-monitor →
// tag-monitor-mqtt, all publishing into one mosquitto, and an independent
// subscriber in this program that counts what arrived.
//
// How N readers fit on one machine: the monitor has its reader's address
// built in (127.0.0.1:7086), so each reader-sim runs in a network namespace
// of its own, where it owns 127.0.0.1:7086 as a real reader owns its own
// address. The bridge runs in this program's namespace, beside the broker
// and the subscriber, and reaches the broker on 127.0.0.1 as a bridge on a
// box reaches its site's broker; its --monitor is a two-line script that
// enters the reader's namespace (nsenter) and becomes the one built
// tag-monitor. So every reader uses the same monitor binary and the only
// thing that differs from a site is that the broker's network is a loopback
// and not a LAN. No veth, no monitor built per address.
//
// What it counts, at its own subscriber (QoS 1 on PREFIX/+/sightings,
// PREFIX/+/frames and the retained PREFIX/+/status):
//   sent       each reader-sim sends exactly --rate × --seconds stamped
//              reports on its one connection (--count), numbered from 0;
//   delivered  the distinct (reader, report number) read back from the EPC;
//   lost       sent − delivered (goal 0);
//   duplicates the same (run, seq) received again;
//   seq gaps   numbers missing from 1..highest seq of each run, over the
//              sightings and frames topics (every monitor line is on one);
//   delay      the report's send time (stamped in the EPC, CLOCK_MONOTONIC,
//              one clock for every namespace) to the subscriber's receipt,
//              p50/p99, for the reports sent once every reader had started;
//   CPU        user + system from /proc, summed per kind of process, from
//              the moment every reader had been heard from until the wait
//              for the last sighting ended, as % of one core and per
//              sighting delivered in that time.
// The test broker has max_queued_messages 0 (no limit) so that a subscriber
// that lags behind is not dropped from by the broker: a loss here is one of
// the chain's, never the subscriber's own queue.
//
// Run it as root (namespaces need CAP_SYS_ADMIN):
//   build-bench/bin/site_bench --bin build-bench/bin --readers 5 --rate 100 --seconds 10
#include "private_network.h"
#include "mqtt_peers.h"
#include "proc_stats.h"
#include "process.h"
#include "stamp.h"

#include "option_grammar.h"

#include <mosquitto.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr const char *PROGRAM = "site_bench";
constexpr const char *USAGE =
    "usage: site_bench --bin DIR [--readers N] [--rate R] [--seconds S] [--tags T] [--qos Q]";
constexpr const char *PREFIX = "site-bench";
constexpr long long NS_PER_SECOND = 1000000000;
constexpr int START_TIMEOUT_S = 60;
// After the last report was due: how long the tail may take to arrive (an
// overloaded machine drains a backlog; at least a minute, and as long again
// as the run twice over), and how long without any new sighting ends the wait
// early.
constexpr int TAIL_TIMEOUT_S = 60;
constexpr int TAIL_RUNS = 2;
constexpr int SILENCE_TIMEOUT_S = 15;

struct Options {
    std::string bin;
    int readers = 5;
    int rate = 100;
    int seconds = 10;
    int tags = 20;
    int qos = 1;
};

// The benchmark's temporary folder (broker configuration, monitor scripts,
// spool folders), removed however the benchmark ends.
std::string temp_dir;

[[noreturn]] void fail(const std::string &why) {
    std::fprintf(stderr, "%s: %s\n", PROGRAM, why.c_str());
    if (!temp_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(temp_dir, ignored);
    }
    std::exit(1);
}

using harness::Child;

Child spawn(const std::vector<std::string> &argv, harness::Stream out, harness::Stream err) {
    harness::ChildOptions options = harness::benchmark_child_options();
    options.out = out;
    options.err = err;
    try {
        return Child::exec(argv, options);
    } catch (const std::system_error &error) {
        fail(error.what());
    }
}

std::string reader_name(int index) {
    char name[24];
    std::snprintf(name, sizeof name, "reader-%03d", index);
    return name;
}

// The value of "key": in a JSON text our bridge wrote: the string's
// characters, or a number's digits.
std::string_view field(std::string_view text, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\":";
    auto at = text.find(quoted);
    if (at == std::string_view::npos) {
        return {};
    }
    at += quoted.size();
    if (at < text.size() && text[at] == '"') {
        const auto end = text.find('"', at + 1);
        return end == std::string_view::npos ? std::string_view{}
                                             : text.substr(at + 1, end - at - 1);
    }
    const auto end = text.find_first_of(",}", at);
    return end == std::string_view::npos ? std::string_view{} : text.substr(at, end - at);
}

long long number(std::string_view digits) {
    long long value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return digits.empty() ? -1 : value;
}

// What one reader's messages came to.
struct Tally {
    std::vector<bool> numbers;                     // report numbers seen
    std::map<std::string, std::vector<bool>> seqs; // by run: seqs seen
    std::size_t delivered = 0;
    std::size_t repeats = 0; // a report number seen again under a new seq
    std::size_t duplicates = 0;
    std::size_t unreadable = 0;
    long long dropped = 0; // the bridge's own count, from its status
    long long queued = 0;
};

class Subscriber {
  public:
    Subscriber(int readers, std::size_t reports_each)
        : tallies_(empty_tallies(readers, reports_each)),
          receiver_("site-bench-subscriber",
                    {std::string(PREFIX) + "/+/sightings", std::string(PREFIX) + "/+/frames",
                     std::string(PREFIX) + "/+/status"},
                    [this](std::string_view topic, std::string_view payload) { received(topic, payload); }) {}
    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;

    // Delays are kept for reports sent from this time on.
    void keep_delays_from(long long ns) { delays_from_ = ns; }
    std::size_t delivered() const { return delivered_; }
    long long last_ns() const { return last_ns_; }
    int readers_heard() {
        const std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(tallies_.begin(), tallies_.end(), [](const auto &t) {
            return t.second.delivered > 0;
        }));
    }
    std::map<std::string, Tally> tallies() {
        const std::lock_guard lock(mutex_);
        return tallies_;
    }
    std::vector<double> delays_us() {
        const std::lock_guard lock(mutex_);
        return delays_us_;
    }

  private:
    void received(std::string_view topic, std::string_view payload) {
        const long long at = harness::monotonic_ns();
        const auto first = topic.find('/');
        const auto last = topic.rfind('/');
        if (first == std::string_view::npos || last <= first) {
            return;
        }
        const std::string name(topic.substr(first + 1, last - first - 1));
        const std::string_view kind = topic.substr(last + 1);
        const std::lock_guard lock(mutex_);
        const auto found = tallies_.find(name);
        if (found == tallies_.end()) {
            return;
        }
        Tally &t = found->second;
        if (kind == "status") {
            t.dropped = number(field(payload, "dropped"));
            t.queued = number(field(payload, "queued"));
            return;
        }
        const std::string_view run = field(payload, "run");
        const long long seq = number(field(payload, "seq"));
        if (run.empty() || seq < 1) {
            ++t.unreadable;
            return;
        }
        auto &seen = t.seqs[std::string(run)];
        if (seen.size() <= static_cast<std::size_t>(seq)) {
            seen.resize(static_cast<std::size_t>(seq) * 2, false);
        }
        if (seen[static_cast<std::size_t>(seq)]) {
            ++t.duplicates;
            return;
        }
        seen[static_cast<std::size_t>(seq)] = true;
        if (kind != "sightings") {
            return;
        }
        const std::string_view epc = field(payload, "epc");
        const auto sent = stamp::sent_ns_after(payload, "\"epc\":\"");
        const auto report =
            epc.size() == stamp::TIME_DIGITS + stamp::NUMBER_DIGITS
                ? stamp::hex_value(epc.substr(stamp::TIME_DIGITS, stamp::NUMBER_DIGITS))
                : std::nullopt;
        if (!sent || !report || *report >= t.numbers.size()) {
            ++t.unreadable;
            return;
        }
        if (t.numbers[*report]) {
            ++t.repeats;
            return;
        }
        t.numbers[*report] = true;
        ++t.delivered;
        ++delivered_;
        last_ns_ = at;
        if (*sent >= delays_from_) {
            delays_us_.push_back(static_cast<double>(at - *sent) / 1e3);
        }
    }

    static std::map<std::string, Tally> empty_tallies(int readers, std::size_t reports_each) {
        std::map<std::string, Tally> tallies;
        for (int i = 0; i < readers; ++i) {
            tallies[reader_name(i)].numbers.assign(reports_each, false);
        }
        return tallies;
    }

    std::atomic<std::size_t> delivered_ = 0;
    std::atomic<long long> last_ns_ = 0;
    // None until the last reader has started: the start-up is not the
    // steady state.
    std::atomic<long long> delays_from_ = std::numeric_limits<long long>::max();
    std::mutex mutex_;
    std::map<std::string, Tally> tallies_;
    std::vector<double> delays_us_;
    // Last: it is subscribed once the tallies are there, and its thread stops
    // before they go.
    bench::MqttReceiver receiver_;
};

// One reader: its simulator in a namespace of its own, and the bridge that
// runs a monitor there.
struct Reader {
    Child sim;
    Child bridge;
    pid_t monitor = -1;
};

Child start_sim(const Options &o, std::size_t reports) {
    // unshare without --fork executes in place: the child's pid is
    // reader-sim's, and its namespace is the one the monitor enters.
    Child sim = spawn({"/usr/bin/unshare", "--net", "sh", "-c", "ip link set lo up && exec \"$@\"",
                       "sh", o.bin + "/reader-sim", "--tags", std::to_string(o.tags), "--rate",
                       std::to_string(o.rate), "--count", std::to_string(reports), "--stamp"},
                      harness::Stream::pipe, harness::Stream::pipe);
    if (!sim.out().next(10000)) { // "listening on 127.0.0.1:7086"
        fail("reader-sim did not start: " + sim.err().pending());
    }
    return sim;
}

std::string monitor_script(const std::string &dir, const std::string &monitor, pid_t sim) {
    std::string path = dir + "/monitor-" + std::to_string(sim);
    std::ofstream script(path);
    script << "#!/bin/sh\nexec /usr/bin/nsenter --net=/proc/" << sim << "/ns/net -- " << monitor
           << "\n";
    script.close();
    chmod(path.c_str(), 0755);
    return path;
}

// Whether the built bridge takes an option (a spool folder, say).
bool bridge_takes(const std::string &bin, const std::string &option) {
    Child help =
        spawn({bin + "/tag-monitor-mqtt", "--help"}, harness::Stream::pipe, harness::Stream::null);
    for (const auto &line : help.out().rest(5000)) {
        if (line.find(option + " ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values.at(static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1)));
}

bool wait_for(const std::function<bool()> &done, long long deadline_ns) {
    while (!done()) {
        if (harness::monotonic_ns() > deadline_ns) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// CPU seconds so far of the bridges, the monitors, the simulators, the
// broker and this program (the subscriber).
struct Cpu {
    double bridge = 0, monitor = 0, sim = 0, broker = 0, subscriber = 0;
};

Cpu cpu_now(const std::vector<Reader> &readers, pid_t broker) {
    Cpu c;
    for (const auto &r : readers) {
        c.bridge += harness::cpu_seconds(r.bridge.pid());
        c.monitor += harness::cpu_seconds(r.monitor);
        c.sim += harness::cpu_seconds(r.sim.pid());
    }
    c.broker = harness::cpu_seconds(broker);
    c.subscriber = harness::cpu_seconds(getpid());
    return c;
}

Options parse(int argc, char **argv) {
    Options o;
    bool help = false;
    const auto number = [](const char *name, int *out, std::uint64_t min, std::uint64_t max) {
        return common::OptionRow{name, "N", [name, out, min, max](const std::string &v) {
                                     return common::set_number(name, v, min, max, out);
                                 }};
    };
    const std::vector<common::OptionRow> rows = {
        {"--bin", "DIR", [&o](const std::string &v) -> common::Outcome {
             o.bin = v;
             return common::Ok{};
         }},
        number("--readers", &o.readers, 1, 999),
        number("--rate", &o.rate, 1, INT32_MAX),
        number("--seconds", &o.seconds, 1, INT32_MAX),
        number("--tags", &o.tags, 1, INT32_MAX),
        number("--qos", &o.qos, 1, 2),
        common::switch_row("--help", &help),
    };
    if (const auto parsed = common::parse_options(rows, std::vector<std::string>(argv + 1, argv + argc)); !parsed) {
        fail(parsed.error().text + "\n" + USAGE);
    }
    if (help) {
        fail(USAGE);
    }
    if (o.bin.empty() || o.readers < 1 || o.readers > 999 || o.rate < 1 || o.seconds < 1 ||
        o.tags < 1 || o.qos < 1 || o.qos > 2) {
        fail(USAGE);
    }
    o.bin = std::filesystem::absolute(o.bin).string();
    return o;
}

} // namespace

// The broker or the subscriber not starting ends it here.
int main(int argc, char **argv) try {
    const Options o = parse(argc, argv);
    if (const auto why = harness::enter_private_network()) {
        fail("no network namespace of its own: " + *why);
    }
    char dir_template[] = "/tmp/site-bench-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        fail("mkdtemp");
    }
    const std::string dir = dir_template;
    temp_dir = dir;
    const auto reports = static_cast<std::size_t>(o.rate) * static_cast<std::size_t>(o.seconds);
    const bool spool = bridge_takes(o.bin, "--spool-dir");
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf(
        "%s: %d readers × %d reports/s for %d s (%zu each, %d tags), QoS %d, load average %.1f%s\n",
        PROGRAM, o.readers, o.rate, o.seconds, reports, o.tags, o.qos, load[0],
        spool ? ", a spool folder per bridge" : "");
    std::fflush(stdout);

    bool lost = false;
    mosquitto_lib_init();
    {
        bench::BenchBroker broker(dir);
        Subscriber subscriber(o.readers, reports);
        std::vector<Reader> readers;
        readers.reserve(static_cast<std::size_t>(o.readers));
        const long long started = harness::monotonic_ns();
        for (int i = 0; i < o.readers; ++i) {
            Child sim = start_sim(o, reports);
            std::vector<std::string> command = {
                o.bin + "/tag-monitor-mqtt",
                "--broker",
                "127.0.0.1",
                "--topic-prefix",
                PREFIX,
                "--reader-name",
                reader_name(i),
                "--qos",
                std::to_string(o.qos),
                "--monitor",
                monitor_script(dir, o.bin + "/tag-monitor", sim.pid())};
            if (spool) {
                const std::string folder = dir + "/spool-" + reader_name(i);
                std::filesystem::create_directory(folder);
                command.insert(command.end(), {"--spool-dir", folder});
            }
            Child bridge = spawn(command, harness::Stream::null, harness::Stream::null);
            readers.push_back({std::move(sim), std::move(bridge)});
        }
        const long long all_started = harness::monotonic_ns();
        subscriber.keep_delays_from(all_started);
        // An overloaded machine may start some chains late or never: the run
        // goes on, and what they did not deliver counts as lost.
        if (!wait_for([&] { return subscriber.readers_heard() == o.readers; },
                      all_started + START_TIMEOUT_S * NS_PER_SECOND)) {
            std::printf("%s: only %d of %d readers were heard from within %d s; going on\n",
                        PROGRAM, subscriber.readers_heard(), o.readers, START_TIMEOUT_S);
        }
        for (auto &r : readers) {
            r.monitor = harness::first_child(r.bridge.pid());
        }
        const long long t0 = harness::monotonic_ns();
        const std::size_t delivered0 = subscriber.delivered();
        const Cpu cpu0 = cpu_now(readers, broker.pid());
        std::printf("%s: %d readers started in %.1f s, heard from after %.1f s more\n",
                    PROGRAM, o.readers, static_cast<double>(all_started - started) / NS_PER_SECOND,
                    static_cast<double>(t0 - all_started) / NS_PER_SECOND);
        std::fflush(stdout);

        const std::size_t sent = reports * static_cast<std::size_t>(o.readers);
        const long long due = all_started + o.seconds * NS_PER_SECOND;
        const long long give_up =
            due + std::max(TAIL_TIMEOUT_S, TAIL_RUNS * o.seconds) * NS_PER_SECOND;
        const char *ended = "every sighting arrived";
        while (subscriber.delivered() < sent) {
            const long long now = harness::monotonic_ns();
            if (now > give_up) {
                ended = "the wait for the rest ran out";
                break;
            }
            if (now > due &&
                now - std::max(subscriber.last_ns(), due) > SILENCE_TIMEOUT_S * NS_PER_SECOND) {
                ended = "no sighting came for a while";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const long long t1 = harness::monotonic_ns();
        const double waited_s = static_cast<double>(t1 - due) / NS_PER_SECOND;
        const std::size_t delivered1 = subscriber.delivered();
        const Cpu cpu1 = cpu_now(readers, broker.pid());

        std::size_t connections = 0;
        for (auto &r : readers) { // all at once: each takes a moment to end
            r.bridge.signal(SIGTERM);
            r.sim.signal(SIGTERM);
        }
        for (auto &r : readers) {
            r.bridge.stop();
            r.sim.stop();
            for (const auto &line : r.sim.err().rest(2000)) {
                // "reader-sim: 1 connections, 9 commands received, ..."
                const auto at = line.find(": ");
                if (line.find(" connections, ") != std::string::npos && at != std::string::npos) {
                    connections += static_cast<std::size_t>(std::stoul(line.substr(at + 2)));
                }
            }
        }
        // The status each bridge published on SIGTERM ("offline") has its
        // final queued and dropped counts; the broker passes it on at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));

        std::size_t delivered = 0, duplicates = 0, repeats = 0, unreadable = 0, gaps = 0;
        std::size_t fewest = reports;
        long long dropped = 0, queued = 0;
        for (const auto &[name, t] : subscriber.tallies()) {
            delivered += t.delivered;
            duplicates += t.duplicates;
            repeats += t.repeats;
            unreadable += t.unreadable;
            fewest = std::min(fewest, t.delivered);
            dropped += std::max(0LL, t.dropped);
            queued += std::max(0LL, t.queued);
            for (const auto &[run, seen] : t.seqs) {
                const auto highest = std::find(seen.rbegin(), seen.rend(), true);
                const auto top =
                    static_cast<std::size_t>(seen.rend() - highest); // one past the highest seq
                gaps += static_cast<std::size_t>(std::count(
                    seen.begin() + 1, seen.begin() + static_cast<std::ptrdiff_t>(top), false));
            }
        }
        const auto delays = subscriber.delays_us();
        const double wall = static_cast<double>(t1 - t0) / NS_PER_SECOND;
        const double in_window =
            static_cast<double>(std::max<std::size_t>(delivered1 - delivered0, 1));
        auto share = [&](double a, double b) { return (b - a) / wall * 100; };
        auto per = [&](double a, double b) { return (b - a) / in_window * 1e6; };

        std::printf("\n| readers | rate/s | sent | delivered | lost | duplicates | bridges | "
                    "monitors | sims | "
                    "broker | subscriber | p50 | p99 |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
        std::printf(
            "| %d | %d | %zu | %zu | %zu | %zu | %.0f %% | %.0f %% | %.0f %% | %.0f %% | %.0f %% | "
            "%.1f ms | %.1f ms |\n",
            o.readers, o.rate, sent, delivered, sent - delivered, duplicates,
            share(cpu0.bridge, cpu1.bridge), share(cpu0.monitor, cpu1.monitor),
            share(cpu0.sim, cpu1.sim), share(cpu0.broker, cpu1.broker),
            share(cpu0.subscriber, cpu1.subscriber), percentile(delays, 0.5) / 1e3,
            percentile(delays, 0.99) / 1e3);
        std::printf(
            "\nCPU as %% of one core over %.1f s (%zu sightings, %.0f/s); per sighting: bridge "
            "%.0f us, monitor "
            "%.0f us, sim %.0f us, broker %.0f us, subscriber %.0f us\n",
            wall, delivered1 - delivered0, static_cast<double>(delivered1 - delivered0) / wall,
            per(cpu0.bridge, cpu1.bridge), per(cpu0.monitor, cpu1.monitor), per(cpu0.sim, cpu1.sim),
            per(cpu0.broker, cpu1.broker), per(cpu0.subscriber, cpu1.subscriber));
        std::printf("delay send → subscriber over %zu sightings sent after every reader had "
                    "started: p50 %.1f ms, "
                    "p99 %.1f ms, max %.1f ms\n",
                    delays.size(), percentile(delays, 0.5) / 1e3, percentile(delays, 0.99) / 1e3,
                    percentile(delays, 1.0) / 1e3);
        std::printf(
            "fewest delivered by one reader %zu of %zu; seq gaps %zu; report numbers repeated %zu; "
            "unreadable %zu; reader connections %zu (one each: %s); bridges' own count: queued "
            "%lld, "
            "dropped %lld\n",
            fewest, reports, gaps, repeats, unreadable, connections,
            connections == static_cast<std::size_t>(o.readers) ? "yes" : "NO", queued, dropped);
        std::printf("the wait ended %.1f s after the last report was due: %s\n", waited_s, ended);
        if (delivered < sent) {
            std::printf("%s: %zu sightings lost\n", PROGRAM, sent - delivered);
            lost = true;
        }
    }
    mosquitto_lib_cleanup();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return lost ? 1 : 0;
} catch (const std::exception &error) {
    fail(error.what());
}
