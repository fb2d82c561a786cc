// The MQTT bridge's cost: reader-sim → tag-monitor → tag-monitor-mqtt → a
// real mosquitto → a subscriber in this program, on one loopback.
//   1. Sightings per second through the whole chain, unpaced, and the CPU
//      per sighting of the bridge beside the monitor's, in the same run.
//   2. At a real reader's pace (--rate, 1500/s): the delay from reader-sim's
//      send (the time stamped in each report's EPC) to the subscriber's
//      receipt, p50 and p99, beside the monitor's own delay from send to its
//      line on a pipe, measured in this run with the monitor alone.
//   3. The bytes the bridge writes to storage per sighting (/proc/PID/io
//      write_bytes: its spool), at the same pace, with the broker there and
//      with none (--spool-only runs this part alone).
// Run it in a network namespace of its own (the reader's and the broker's
// ports are fixed):
//   tests/private_loopback.sh /tmp/bench.lock build-bench/bin/bridge_bench --bin build-bench/bin
#include "mqtt_peers.h"
#include "proc_stats.h"
#include "process.h"
#include "stamp.h"

#include "option_grammar.h"

#include <mosquitto.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr const char *PROGRAM = "bridge_bench";
constexpr long long NS_PER_SECOND = 1000000000;
constexpr const char *USAGE = "usage: bridge_bench --bin DIR [--reports N] [--rate R] [--seconds S] [--tags T] "
                              "[--spool-only yes] [--paced-only yes]";

struct Options {
    std::string bin;
    long reports = 50000;
    int rate = 1500;
    int seconds = 20;
    int tags = 20;
    bool spool_only = false;
    bool paced_only = false;
};

[[noreturn]] void fail(const std::string &why) {
    std::fprintf(stderr, "%s: %s\n", PROGRAM, why.c_str());
    std::exit(1);
}

using harness::Child;

// Standard output on a pipe when asked for, else on /dev/null.
Child spawn(const std::vector<std::string> &argv, bool pipe_out) {
    harness::ChildOptions options = harness::benchmark_child_options();
    options.out = pipe_out ? harness::Stream::pipe : harness::Stream::null;
    try {
        return Child::exec(argv, options);
    } catch (const std::system_error &error) {
        fail(error.what());
    }
}

// Long enough for every tag to stay present between its sightings (the
// reports go round the tags in turn), as at a site whose tags stay; with
// --leave-after 10 and 100,000 tags at 2,000/s each sighting would be an
// arrival and a departure.
int leave_after_s(const Options &o) { return std::max(10, 2 * o.tags / o.rate + 10); }

Child start_sim(const Options &o, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {o.bin + "/reader-sim", "--tags", std::to_string(o.tags)};
    argv.insert(argv.end(), args.begin(), args.end());
    Child sim = spawn(argv, true);
    char c = 0;
    if (read(sim.out_fd(), &c, 1) != 1) { // "listening on ..."
        fail("reader-sim did not start");
    }
    return sim;
}

// A folder of its own under base, removed at the end.
class TempDir {
  public:
    explicit TempDir(const std::string &base) {
        std::string name = base + "/bridge-bench-XXXXXX";
        if (mkdtemp(name.data()) == nullptr) {
            fail("mkdtemp");
        }
        dir_ = name;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return dir_; }

  private:
    std::string dir_;
};

// The broker, its configuration in a folder of its own.
class Broker {
  public:
    Broker() : broker_(dir_.path()) {}

  private:
    TempDir dir_{"/tmp"};
    bench::BenchBroker broker_;
};

// Receives everything the bridge publishes: for each sighting, when it came
// and when its report was sent; of every message, the largest.
class Subscriber {
  public:
    Subscriber()
        : receiver_("bridge-bench", {"tag-monitor/#"},
                    [this](std::string_view topic, std::string_view payload) { received(topic, payload); }) {}

    std::size_t count() const { return count_; }
    void reset() {
        const std::lock_guard lock(mutex_);
        receipts_.clear();
        delays_us_.clear();
        count_ = 0;
        largest_ = 0;
        largest_topic_.clear();
    }
    std::vector<long long> receipts() {
        const std::lock_guard lock(mutex_);
        return receipts_;
    }
    std::vector<double> delays_us() {
        const std::lock_guard lock(mutex_);
        return delays_us_;
    }

    // The largest message since the last reset, and its topic.
    std::pair<std::size_t, std::string> largest() {
        const std::lock_guard lock(mutex_);
        return {largest_, largest_topic_};
    }

  private:
    void received(std::string_view topic, std::string_view payload) {
        const long long at = harness::monotonic_ns();
        const std::lock_guard lock(mutex_);
        if (payload.size() > largest_) {
            largest_ = payload.size();
            largest_topic_ = topic;
        }
        if (!topic.ends_with("/sightings")) {
            return;
        }
        const auto sent = stamp::sent_ns_after(payload, "\"epc\":\"");
        receipts_.push_back(at);
        delays_us_.push_back(sent ? static_cast<double>(at - *sent) / 1e3 : -1);
        count_ = receipts_.size();
    }

    std::atomic<std::size_t> count_ = 0;
    std::mutex mutex_;
    std::vector<long long> receipts_;
    std::vector<double> delays_us_;
    std::size_t largest_ = 0;
    std::string largest_topic_;
    // Last: its thread stops before what it fills goes.
    bench::MqttReceiver receiver_;
};

bool wait_for(const std::function<bool()> &done, int timeout_s) {
    const long long deadline = harness::monotonic_ns() + timeout_s * NS_PER_SECOND;
    while (!done()) {
        if (harness::monotonic_ns() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The bytes a process has caused to be written to storage.
long long write_bytes(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "write_bytes:") {
            return value;
        }
    }
    fail("cannot read /proc/" + std::to_string(pid) + "/io");
}

// A spool folder of the benchmark's own on a disk (not tmpfs, where nothing
// counts as written).
// 3. Bytes written per sighting: paced reports, a fixed count, the bridge's
// write_bytes from its start until every report is read (and, with the
// broker, delivered); its SIGTERM's final writes are not counted.
void spool_writes(const Options &o, Subscriber &subscriber) {
    const long count = static_cast<long>(o.rate) * o.seconds;
    for (const bool broker_there : {true, false}) {
        TempDir dir("/var/tmp");
        subscriber.reset();
        Child sim = start_sim(o, {"--rate", std::to_string(o.rate), "--count", std::to_string(count), "--stamp"});
        // Nothing listens on the port next to the broker's.
        const std::string broker = broker_there ? "127.0.0.1" : "127.0.0.1:" + std::to_string(bench::BROKER_PORT + 1);
        Child bridge = spawn({o.bin + "/tag-monitor-mqtt", "--broker", broker, "--spool-dir", dir.path()}, false);
        if (broker_there) {
            if (!wait_for([&] { return subscriber.count() >= static_cast<std::size_t>(count); }, o.seconds + 60)) {
                fail("only " + std::to_string(subscriber.count()) + " of " + std::to_string(count) +
                     " sightings arrived");
            }
        } else {
            // The reports' time, and a second for the last to be read.
            std::this_thread::sleep_for(std::chrono::seconds(o.seconds + 1));
        }
        const long long written = write_bytes(bridge.pid());
        bridge.stop();
        sim.stop();
        std::printf("spool, broker %s, %d/s for %d s: %lld bytes written, %.1f bytes per sighting\n",
                    broker_there ? "there" : "absent", o.rate, o.seconds, written,
                    static_cast<double>(written) / static_cast<double>(count));
    }
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values.at(static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1)));
}

Options parse(int argc, char **argv) {
    Options o;
    const auto yes = [](bool *out) {
        return [out](const std::string &v) -> common::Outcome {
            *out = v == "yes";
            return common::Ok{};
        };
    };
    const std::vector<common::OptionRow> rows = {
        {"--bin", "DIR", [&o](const std::string &v) -> common::Outcome {
             o.bin = v;
             return common::Ok{};
         }},
        {"--reports", "N", [&o](const std::string &v) { return common::set_number("--reports", v, 2, common::NO_MAXIMUM / 2, &o.reports); }},
        {"--rate", "R", [&o](const std::string &v) { return common::set_number("--rate", v, 1, INT32_MAX, &o.rate); }},
        {"--seconds", "S", [&o](const std::string &v) { return common::set_number("--seconds", v, 1, INT32_MAX, &o.seconds); }},
        {"--tags", "N", [&o](const std::string &v) { return common::set_number("--tags", v, 1, 100000, &o.tags); }},
        {"--spool-only", "yes|no", yes(&o.spool_only)},
        {"--paced-only", "yes|no", yes(&o.paced_only)},
    };
    if (const auto parsed = common::parse_options(rows, std::vector<std::string>(argv + 1, argv + argc)); !parsed) {
        fail(parsed.error().text + "\n" + USAGE);
    }
    if (o.bin.empty() || o.reports < 2 || o.rate < 1 || o.seconds < 1 || o.tags < 1 || o.tags > 100000) {
        fail(USAGE);
    }
    return o;
}

void run(const Options &o) {
    Broker broker;
    Subscriber subscriber;
    TempDir spool("/var/tmp");
    if (o.spool_only) {
        spool_writes(o, subscriber);
        return;
    }

    // 1. Unpaced.
    if (!o.paced_only) {
        Child sim = start_sim(o, {"--rate", "0", "--count", std::to_string(o.reports), "--stamp"});
        Child bridge = spawn({o.bin + "/tag-monitor-mqtt", "--broker", "127.0.0.1", "--spool-dir", spool.path()}, false);
        if (!wait_for([&] { return subscriber.count() >= static_cast<std::size_t>(o.reports); }, 600)) {
            fail("only " + std::to_string(subscriber.count()) + " of " + std::to_string(o.reports) +
                 " sightings arrived");
        }
        const pid_t monitor = harness::first_child(bridge.pid());
        const double bridge_cpu = harness::cpu_seconds(bridge.pid());
        const double monitor_cpu = harness::cpu_seconds(monitor);
        const auto receipts = subscriber.receipts();
        const double seconds = static_cast<double>(receipts.back() - receipts.front()) / NS_PER_SECOND;
        bridge.stop();
        sim.stop();
        const double n = static_cast<double>(o.reports);
        std::printf("unpaced: %ld sightings in %.2f s: %.0f sightings/s through the bridge to the subscriber\n",
                    o.reports, seconds, static_cast<double>(o.reports - 1) / seconds);
        std::printf("unpaced: CPU per sighting: bridge %.2f us, monitor %.2f us (ratio %.2f)\n",
                    bridge_cpu / n * 1e6, monitor_cpu / n * 1e6, bridge_cpu / monitor_cpu);
    }

    // 2a. The monitor alone at the pace: send to its line on a pipe.
    std::vector<double> monitor_delays;
    {
        Child paced = start_sim(o, {"--rate", std::to_string(o.rate), "--stamp"});
        Child alone = spawn({o.bin + "/tag-monitor"}, true);
        const long long end = harness::monotonic_ns() + (o.seconds + 1) * NS_PER_SECOND;
        while (harness::monotonic_ns() < end && !alone.out().ended()) {
            alone.out().each(1000, [&](std::string_view line, long long at) {
                const auto sent = stamp::sent_ns_after(line, "EPC:");
                if (sent) {
                    monitor_delays.push_back(static_cast<double>(at - *sent) / 1e3);
                }
                return at < end;
            });
        }
        alone.stop();
        paced.stop();
    }
    // Drop the first second: the start-up.
    monitor_delays.erase(monitor_delays.begin(),
                         monitor_delays.begin() +
                             static_cast<std::ptrdiff_t>(std::min<std::size_t>(monitor_delays.size(), o.rate)));

    // 2b. The bridge at the same pace: send to the subscriber's receipt.
    subscriber.reset();
    Child paced = start_sim(o, {"--rate", std::to_string(o.rate), "--stamp"});
    Child paced_bridge = spawn({o.bin + "/tag-monitor-mqtt", "--broker", "127.0.0.1", "--spool-dir", spool.path(),
                                "--leave-after", std::to_string(leave_after_s(o))},
                               false);
    // The window opens once every tag was seen (and at least a second
    // went by): the present set is full, as at a site in its steady state.
    const auto full = static_cast<std::size_t>(std::max(o.rate, o.tags));
    if (!wait_for([&] { return subscriber.count() >= full; }, 60 + 3 * o.tags / o.rate)) {
        fail("every tag was not seen: " + std::to_string(subscriber.count()) + " sightings");
    }
    subscriber.reset();
    const pid_t paced_monitor = harness::first_child(paced_bridge.pid());
    const std::size_t skip = subscriber.count();
    const double bridge_cpu0 = harness::cpu_seconds(paced_bridge.pid());
    const double monitor_cpu0 = harness::cpu_seconds(paced_monitor);
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    const double bridge_cpu1 = harness::cpu_seconds(paced_bridge.pid());
    const double monitor_cpu1 = harness::cpu_seconds(paced_monitor);
    const long rss_kib = harness::rss_kib(paced_bridge.pid());
    const auto [largest, largest_topic] = subscriber.largest();
    auto delays = subscriber.delays_us();
    paced_bridge.stop();
    paced.stop();
    delays.erase(delays.begin(), delays.begin() + static_cast<std::ptrdiff_t>(std::min(skip, delays.size())));
    if (delays.size() < 2 || monitor_delays.size() < 2) {
        fail("too few paced sightings");
    }
    const double paced_n = static_cast<double>(delays.size());
    std::printf("paced at %d/s for %d s: %zu sightings; send to subscriber p50 %.0f us, p99 %.0f us, max %.0f us\n",
                o.rate, o.seconds, delays.size(), percentile(delays, 0.5), percentile(delays, 0.99),
                percentile(delays, 1.0));
    std::printf("paced at %d/s: the monitor alone, send to its line: p50 %.0f us, p99 %.0f us (%zu lines)\n",
                o.rate, percentile(monitor_delays, 0.5), percentile(monitor_delays, 0.99),
                monitor_delays.size());
    std::printf("paced at %d/s: CPU per sighting: bridge %.2f us, monitor %.2f us (ratio %.2f)\n", o.rate,
                (bridge_cpu1 - bridge_cpu0) / paced_n * 1e6, (monitor_cpu1 - monitor_cpu0) / paced_n * 1e6,
                (bridge_cpu1 - bridge_cpu0) / (monitor_cpu1 - monitor_cpu0));
    std::printf("paced at %d/s, %d tags present (--leave-after %d): bridge RSS %.1f MiB; largest message %zu "
                "bytes (%s)\n",
                o.rate, o.tags, leave_after_s(o), static_cast<double>(rss_kib) / 1024, largest,
                largest_topic.c_str());
    if (o.paced_only) {
        return;
    }
    spool_writes(o, subscriber);
}

} // namespace

int main(int argc, char **argv) {
    const Options o = parse(argc, argv);
    mosquitto_lib_init();
    try {
        run(o);
    } catch (const std::exception &error) { // the broker or the subscriber did not start
        fail(error.what());
    }
    mosquitto_lib_cleanup();
    return 0;
}
