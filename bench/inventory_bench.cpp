// The site inventory's cost (BENCHMARKS.md, "The site inventory"), beside
// floors measured in the same run:
//
//   inventory_bench core [--rate R] [--seconds S] [--db PATH]
//       The core as library calls on the replay (inventory_replay.h):
//       parse_input + Site::take per message against a bare nlohmann-json
//       parse of the same payloads; the stays it decides committed through
//       SqliteStore once a second of stamps, against a bare batched insert of
//       the same rows; the store's size per million sightings.
//   inventory_bench ingest --bin DIR [--rate R] [--seconds S] [--probe-ms P]
//       The built tag-monitor-inventory fed by the replay through a real
//       mosquitto, beside a bare libmosquitto subscriber that only parses the
//       same messages (this program, as "floor-subscriber"): its lag over
//       the run (site/status), CPU per sighting against the floor's, CPU per
//       stored row against a bare batched insert of its store's rows, and a
//       handover's `arrived` (publish) to the site's `moved` (receipt).
//       `--rate 5000` is the latency run. Run it in a network namespace of
//       its own (the broker's port is fixed):
//         tests/private_loopback.sh /tmp/bench.lock build/bin/inventory_bench ingest --bin build/bin
//   inventory_bench queries --bin DIR --db PATH [--queries Q]
//       `tag-monitor-inventory where/history/at` as whole processes over a
//       store (inventory_store_bench --keep makes one): wall time p50/p99.
//   inventory_bench asks --bin DIR --db PATH|URI [--queries Q] [--rate R] [--seconds S]
//       The page's questions through the broker: the built service over a
//       store (SQLite or PostgreSQL), asked as the live view's Find box asks
//       them, where and history (today) at once, four Finds a second, MQTT 5
//       request and response (and an `at` every fourth); the time from
//       publishing a question to its answer's receipt, p50/p99, while the
//       replay's ingest runs beside them at --rate (0: none). Q rounds. In
//       a network namespace of its own, as ingest.
//   ingest takes --db too: the service's store then (a PostgreSQL URI: the
//       rows' floor is SQLite's and is not measured).
#include "bare_insert.h"
#include "inventory_replay.h"
#include "mqtt_peers.h"
#include "process.h"

#include "ingest.h"
#include "input.h"
#include "open_store.h"
#include "sqlite_store.h"
#include "site.h"
#include "times.h"
#include "zones.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char *USAGE =
    "usage: inventory_bench core [--rate R] [--seconds S] [--db PATH]\n"
    "       inventory_bench ingest --bin DIR [--rate R] [--seconds S] [--probe-ms P]\n"
    "       inventory_bench queries --bin DIR --db PATH [--queries Q]\n"
    "       inventory_bench asks --bin DIR --db PATH|URI [--queries Q] [--rate R] [--seconds S]\n";
constexpr std::int64_t NS_PER_MS = 1'000'000;
constexpr unsigned PUBLISH_WINDOW = 100;
constexpr long long STEADY_AFTER_NS = 5'000'000'000;
// A consumer that falls behind on a crowded machine may need minutes to
// take what was sent; its CPU per message counts only once it has.
constexpr int IDLE_WAIT_MS = 240'000;

struct Options {
    std::string mode;
    std::string bin;
    std::string db;
    int rate = 20'000;
    double seconds = 60;
    std::int64_t probe_ms = 200;
    std::size_t queries = 200;
};

double percentile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string stay_key(const inventory::Stay &stay) { return stay.tid + "/" + std::to_string(stay.arrived_ms); }

// A folder of its own, removed at the end.
class TempDir {
  public:
    TempDir() {
        std::string name = "/tmp/inventory-bench-XXXXXX";
        if (mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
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

std::uintmax_t store_bytes(const std::string &path) {
    std::uintmax_t bytes = 0;
    for (const char *suffix : {"", "-wal"}) {
        std::error_code ignored;
        const auto size = std::filesystem::file_size(path + suffix, ignored);
        bytes += ignored ? 0 : size;
    }
    return bytes;
}

// The core, as library calls: what the service's loop does per message,
// without the MQTT client and the clock.
int core(const Options &o) {
    const std::string db = o.db.empty() ? "/tmp/inventory-bench-core.db" : o.db;
    replay::Plan plan;
    plan.rate = o.rate;
    plan.seconds = o.seconds;
    plan.start_ms = wall_ms();
    plan.probe_period_ms = o.probe_ms;
    const std::vector<replay::Message> messages = replay::make(plan);
    std::uint64_t sightings = 0;
    for (const replay::Message &m : messages) {
        sightings += m.sighting ? 1 : 0;
    }
    std::printf("replay: %zu messages, %" PRIu64 " sightings, %d readers, %d tags\n", messages.size(), sightings,
                replay::READERS, replay::READERS * replay::TAGS_PER_READER);

    // Floor: a bare parse of every payload.
    std::size_t parsed = 0;
    const double floor_before = bench::process_cpu_seconds();
    for (const replay::Message &m : messages) {
        const nlohmann::json json = nlohmann::json::parse(m.payload, nullptr, false);
        parsed += json.size();
    }
    const double floor_cpu = bench::process_cpu_seconds() - floor_before;

    auto zones = inventory::parse_zone_map(replay::zone_map(), "zones");
    if (!zones) {
        std::fprintf(stderr, "%s\n", zones.error().text.c_str());
        return 1;
    }
    for (const char *suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(db + suffix);
    }
    auto opened = inventory::SqliteStore::open(db);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().text.c_str());
        return 1;
    }
    inventory::SqliteStore &store = *opened.value();
    bench::BareInsert bare(db + ".floor");
    inventory::Site site(std::move(zones.value()));

    double take_cpu = 0;
    double commit_cpu = 0;
    double bare_cpu = 0;
    std::uint64_t rows = 0;
    std::uint64_t events = 0;
    std::uint64_t moved = 0;
    // As the service batches (ingest.h): what a sighting alone changed
    // waits up to COUNTS_MS, the rest goes every BATCH_MS; each stay once
    // a batch, its latest version.
    inventory::Batch batch;
    std::unordered_map<std::string, std::size_t> in_batch;
    std::unordered_map<std::string, inventory::Stay> counted;
    std::int64_t batch_from_ms = 0;
    std::int64_t counts_from_ms = 0;
    // The clock is read around each batch's messages, not each message:
    // reading a process's CPU time is a system call of its own.
    double segment_from = bench::process_cpu_seconds();
    const auto flush = [&](bool counts) {
        if (counts) {
            for (auto &[key, stay] : counted) {
                batch.stays.push_back(std::move(stay));
            }
            counted.clear();
        }
        const double before = bench::process_cpu_seconds();
        take_cpu += before - segment_from;
        if (auto committed = store.commit(batch); !committed) {
            throw std::runtime_error(committed.error().text);
        }
        commit_cpu += bench::process_cpu_seconds() - before;
        bare_cpu += bare.insert(batch.stays);
        rows += batch.stays.size();
        batch.stays.clear();
        batch.cursors.clear();
        in_batch.clear();
        segment_from = bench::process_cpu_seconds();
    };
    for (const replay::Message &m : messages) {
        const std::int64_t mono_ms = m.due_ns / NS_PER_MS;
        const inventory::Input input = inventory::parse_input(replay::PREFIX, m.topic, m.payload);
        inventory::Decisions decided = site.take(input, mono_ms);
        // One row per stay a batch: the latest version of each.
        for (inventory::Stay &stay : decided.stays) {
            std::string key = stay_key(stay);
            counted.erase(key);
            const auto [where, fresh] = in_batch.try_emplace(std::move(key), batch.stays.size());
            if (fresh) {
                batch.stays.push_back(std::move(stay));
            } else {
                batch.stays[where->second] = std::move(stay);
            }
        }
        for (inventory::Stay &stay : decided.counted) {
            std::string key = stay_key(stay);
            if (const auto where = in_batch.find(key); where != in_batch.end()) {
                batch.stays[where->second] = std::move(stay);
            } else {
                counted.insert_or_assign(std::move(key), std::move(stay));
            }
        }
        batch.cursors.insert(batch.cursors.end(), decided.cursors.begin(), decided.cursors.end());
        events += decided.events.size();
        for (const inventory::SiteEvent &event : decided.events) {
            moved += event.kind == inventory::SiteEventKind::moved ? 1 : 0;
        }
        const bool counts = mono_ms - counts_from_ms >= inventory::COUNTS_MS ||
                            counted.size() >= inventory::COUNTS_STAYS;
        if (counts || mono_ms - batch_from_ms >= inventory::BATCH_MS ||
            batch.stays.size() >= inventory::BATCH_STAYS) {
            flush(counts);
            batch_from_ms = mono_ms;
            if (counts) {
                counts_from_ms = mono_ms;
            }
        }
    }
    flush(true);
    const auto n = static_cast<double>(messages.size());
    std::printf("floor (bare nlohmann-json parse): %.2f us CPU per message (%zu fields)\n", floor_cpu / n * 1e6,
                parsed);
    std::printf("parse_input + Site::take:         %.2f us CPU per message: %.2fx the floor\n", take_cpu / n * 1e6,
                take_cpu / floor_cpu);
    std::printf("site events: %" PRIu64 " (%" PRIu64 " moved)\n", events, moved);
    std::printf("rows written: %" PRIu64 " (%.3f a sighting), batches of %" PRId64 " ms of stamps or %zu stays (a sighting's count alone: %" PRId64 " ms)\n",
                rows, static_cast<double>(rows) / static_cast<double>(sightings), inventory::BATCH_MS,
                inventory::BATCH_STAYS, inventory::COUNTS_MS);
    std::printf("SqliteStore::commit: %.2f us CPU per row; bare batched insert %.2f us: %.2fx the floor\n",
                commit_cpu / static_cast<double>(rows) * 1e6, bare_cpu / static_cast<double>(rows) * 1e6,
                commit_cpu / bare_cpu);
    std::printf("whole (parse, take, commit): %.2f us CPU per sighting\n",
                (take_cpu + commit_cpu) / static_cast<double>(sightings) * 1e6);
    opened.value().reset();
    const std::uintmax_t bytes = store_bytes(db);
    std::printf("store: %.2f MB, %.1f MB per million sightings\n", static_cast<double>(bytes) / 1e6,
                static_cast<double>(bytes) / static_cast<double>(sightings));
    if (o.db.empty()) {
        for (const char *suffix : {"", "-wal", "-shm"}) {
            std::filesystem::remove(db + suffix);
        }
    }
    return 0;
}

// The floor of the process run: a libmosquitto subscriber of what the
// inventory subscribes to, at the same QoS (sightings best effort, the
// rest at QoS 1), that parses each payload and nothing else. Says how many
// it parsed when SIGTERM ends it.
struct FloorCounts {
    std::atomic<std::uint64_t> messages = 0;
    std::atomic<std::uint64_t> fields = 0;
};

int floor_subscriber() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr); // before libmosquitto's thread, which inherits it
    FloorCounts counts;
    mosquitto_lib_init();
    mosquitto *mosq = mosquitto_new("inventory-floor", true, &counts);
    mosquitto_connect_callback_set(mosq, [](mosquitto *m, void *, int rc) {
        if (rc != 0) {
            return;
        }
        const std::string prefix = replay::PREFIX;
        for (const std::string &topic : {prefix + "/+/events", prefix + "/+/status", prefix + "/+/present",
                                         prefix + "/+/present/+"}) {
            mosquitto_subscribe(m, nullptr, topic.c_str(), 1);
        }
        mosquitto_subscribe(m, nullptr, (prefix + "/+/sightings").c_str(), 0);
    });
    mosquitto_message_callback_set(mosq, [](mosquitto *, void *self, const mosquitto_message *m) {
        auto &c = *static_cast<FloorCounts *>(self);
        const nlohmann::json json = nlohmann::json::parse(
            std::string_view(static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen)),
            nullptr, false);
        c.fields += json.size();
        ++c.messages;
    });
    if (mosq == nullptr || mosquitto_connect(mosq, "127.0.0.1", bench::BROKER_PORT, 30) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "floor subscriber cannot connect\n");
        return 1;
    }
    mosquitto_loop_start(mosq);
    std::printf("connected\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
    std::printf("parsed %" PRIu64 " messages (%" PRIu64 " fields)\n", counts.messages.load(), counts.fields.load());
    mosquitto_lib_cleanup();
    return 0;
}

// Publishes the replay on time, at QoS 1 as the bridges do.
class Publisher {
  public:
    Publisher() {
        mosq_ = mosquitto_new("inventory-replay", true, nullptr);
        if (mosq_ == nullptr) {
            throw std::runtime_error("publisher: out of memory");
        }
        // A bounded window, as a bridge has: libmosquitto finds each
        // acknowledged message by walking the messages in flight, so an
        // unbounded window costs the publisher more with every message.
        mosquitto_max_inflight_messages_set(mosq_, PUBLISH_WINDOW);
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        if (mosquitto_connect(mosq_, "127.0.0.1", bench::BROKER_PORT, 30) != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(mosq_);
            throw std::runtime_error("publisher cannot connect");
        }
        mosquitto_loop_start(mosq_);
    }
    ~Publisher() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    Publisher(const Publisher &) = delete;
    Publisher &operator=(const Publisher &) = delete;

    void publish(const replay::Message &m) {
        mosquitto_publish(mosq_, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()), m.payload.data(), 1,
                          m.retain);
    }

  private:
    mosquitto *mosq_ = nullptr;
};

// What the inventory publishes: its lag from site/status, the probes' moves.
class SiteWatch {
  public:
    SiteWatch()
        : receiver_("inventory-watch", {std::string(replay::PREFIX) + "/site/#"},
                    [this](std::string_view topic, std::string_view payload) { received(topic, payload); }) {}

    std::vector<std::pair<long long, std::int64_t>> lags() {
        const std::lock_guard lock(mutex_);
        return lags_;
    }
    std::map<std::string, long long> moves() {
        const std::lock_guard lock(mutex_);
        return moves_;
    }

  private:
    void received(std::string_view topic, std::string_view payload) {
        const long long at = harness::monotonic_ns();
        const nlohmann::json json = nlohmann::json::parse(payload, nullptr, false);
        if (!json.is_object()) {
            return;
        }
        const std::lock_guard lock(mutex_);
        if (topic.ends_with("/site/status") && json.contains("lag_ms") && json["lag_ms"].is_number()) {
            lags_.emplace_back(at, json["lag_ms"].get<std::int64_t>());
        } else if (topic.ends_with("/site/events") && json.value("event", "") == "moved") {
            moves_.try_emplace(json.value("tid", ""), at);
        }
    }

    std::mutex mutex_;
    std::vector<std::pair<long long, std::int64_t>> lags_; // (received, lag_ms)
    std::map<std::string, long long> moves_;               // tid -> first received
    bench::MqttReceiver receiver_;                          // last: its thread stops first
};

// The store's rows, read back as stays for the floor's insert.
std::vector<inventory::Stay> stored_rows(const std::string &path) {
    std::vector<inventory::Stay> rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *select = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT t.tid, s.epc, z.name, r.name, s.arrived_ms, s.left_ms, s.count, s.rssi_max, "
                           "s.ending FROM stays s JOIN tags t ON t.id = s.tag JOIN names z ON z.id = s.zone "
                           "JOIN names r ON r.id = s.reader",
                           -1, &select, nullptr);
        while (select != nullptr && sqlite3_step(select) == SQLITE_ROW) {
            const auto text = [select](int column) {
                const unsigned char *value = sqlite3_column_text(select, column);
                return value == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(value));
            };
            inventory::Stay stay;
            stay.tid = text(0);
            stay.epc = text(1);
            stay.zone = text(2);
            stay.reader = text(3);
            stay.arrived_ms = sqlite3_column_int64(select, 4);
            if (sqlite3_column_type(select, 5) != SQLITE_NULL) {
                stay.left_ms = sqlite3_column_int64(select, 5);
            }
            stay.count = static_cast<std::uint64_t>(sqlite3_column_int64(select, 6));
            stay.rssi_max = sqlite3_column_int(select, 7);
            stay.end = static_cast<inventory::StayEnd>(sqlite3_column_int(select, 8));
            rows.push_back(std::move(stay));
        }
        sqlite3_finalize(select);
    }
    sqlite3_close(db);
    return rows;
}

harness::Child start(const std::vector<std::string> &argv, bool term) {
    harness::ChildOptions options = harness::benchmark_child_options();
    options.out = harness::Stream::pipe;
    if (term) {
        options.stop_signal = SIGTERM;
    }
    return harness::Child::exec(argv, options);
}

// A process's CPU time has stopped growing: it has taken what was sent.
void wait_idle(const harness::Child &child, int timeout_ms) {
    double last = child.cpu_seconds();
    const long long deadline = harness::monotonic_ns() + static_cast<long long>(timeout_ms) * NS_PER_MS;
    while (harness::monotonic_ns() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double now = child.cpu_seconds();
        if (now - last < 0.005) {
            return;
        }
        last = now;
    }
}

bool is_postgres(const std::string &db) { return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0; }

int ingest(const Options &o) {
    TempDir dir;
    const std::string zones = dir.path() + "/zones";
    const std::string db = o.db.empty() ? dir.path() + "/inventory.db" : o.db;
    std::ofstream(zones) << replay::zone_map();
    bench::BenchBroker broker(dir.path());
    mosquitto_lib_init();
    SiteWatch watch;
    harness::Child floor = start({"/proc/self/exe", "floor-subscriber"}, true);
    harness::Child inventory = start({o.bin + "/tag-monitor-inventory", "--broker", "127.0.0.1:" +
                                      std::to_string(bench::BROKER_PORT), "--zones", zones, "--db", db},
                                     true);
    if (!floor.out().next(10'000)) {
        std::fprintf(stderr, "inventory_bench: the floor subscriber did not start\n");
        return 1;
    }
    // The inventory says nothing on its standard output when it runs: give
    // it time to connect and subscribe.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (!inventory.running()) {
        std::fprintf(stderr, "inventory_bench: tag-monitor-inventory ended at once\n");
        return 1;
    }

    replay::Plan plan;
    plan.rate = o.rate;
    plan.seconds = o.seconds;
    plan.probe_period_ms = o.probe_ms;
    const long long start_ns = harness::monotonic_ns() + 2'000 * NS_PER_MS; // after the replay is made
    plan.start_ms = wall_ms() + 2'000;
    const std::vector<replay::Message> messages = replay::make(plan);
    std::uint64_t sightings = 0;
    for (const replay::Message &m : messages) {
        sightings += m.sighting ? 1 : 0;
    }
    Publisher publisher;
    std::fprintf(stderr, "inventory_bench: %s\n", "publishing");
    const double floor_cpu_before = floor.cpu_seconds();
    const double inventory_cpu_before = inventory.cpu_seconds();
    std::map<int, long long> probe_sent;
    long long latest_ns = 0;
    while (harness::monotonic_ns() < start_ns) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const replay::Message &m : messages) {
        const long long due = start_ns + m.due_ns;
        for (long long now = harness::monotonic_ns(); now < due; now = harness::monotonic_ns()) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<long long>(due - now, NS_PER_MS)));
        }
        const long long sent = harness::monotonic_ns();
        publisher.publish(m);
        latest_ns = std::max(latest_ns, sent - due);
        if (m.probe >= 0) {
            probe_sent[m.probe] = sent;
        }
    }
    const long long published_ns = harness::monotonic_ns();
    std::fprintf(stderr, "inventory_bench: %s\n", "published; waiting for both to go idle");
    wait_idle(floor, IDLE_WAIT_MS);
    wait_idle(inventory, IDLE_WAIT_MS);
    const double floor_cpu = floor.cpu_seconds() - floor_cpu_before;
    const double inventory_cpu = inventory.cpu_seconds() - inventory_cpu_before;
    const long long drained_ns = harness::monotonic_ns();
    std::fprintf(stderr, "inventory_bench: idle\n");
    const auto lags = watch.lags();
    const auto moves = watch.moves();
    floor.stop();
    std::fprintf(stderr, "inventory_bench: %s\n", "stopping");
    for (const std::string &said : floor.out().rest(2'000)) {
        std::printf("floor subscriber: %s\n", said.c_str());
    }
    const harness::Ended ended = inventory.stop();

    const auto n = static_cast<double>(messages.size());
    std::printf("replay: %zu messages (%" PRIu64 " sightings) at %d/s; publisher at most %.1f ms late\n",
                messages.size(), sightings, o.rate, static_cast<double>(latest_ns) / 1e6);
    std::printf("drained %.1f s after the last publish\n", static_cast<double>(drained_ns - published_ns) / 1e9);
    std::vector<double> lag_values;
    for (const auto &[at, lag] : lags) {
        if (at >= start_ns && at <= published_ns) {
            lag_values.push_back(static_cast<double>(lag));
        }
    }
    std::printf("site/status lag over the run: %zu statuses, p50 %.0f ms, max %.0f ms: %s\n", lag_values.size(),
                percentile(lag_values, 0.5), lag_values.empty() ? 0.0 : *std::max_element(lag_values.begin(), lag_values.end()),
                !lag_values.empty() && *std::max_element(lag_values.begin(), lag_values.end()) < 1'000
                    ? "keeps up"
                    : "does not keep up (or said no lag)");
    // The replay's start is every tag's arrival at once: the steady state
    // is what the statuses said after it.
    std::vector<double> steady_lags;
    for (const auto &[at, lag] : lags) {
        if (at >= start_ns + STEADY_AFTER_NS && at <= published_ns) {
            steady_lags.push_back(static_cast<double>(lag));
        }
    }
    const double steady_max = steady_lags.empty() ? 0.0 : *std::max_element(steady_lags.begin(), steady_lags.end());
    std::printf("site/status lag after the first %lld s: %zu statuses, p50 %.0f ms, max %.0f ms: %s\n",
                STEADY_AFTER_NS / 1'000'000'000, steady_lags.size(), percentile(steady_lags, 0.5), steady_max,
                !steady_lags.empty() && steady_max < 1'000 ? "keeps up" : "does not keep up (or said no lag)");
    std::printf("CPU per message: inventory %.2f us, floor subscriber %.2f us: %.2fx the floor\n",
                inventory_cpu / n * 1e6, floor_cpu / n * 1e6, inventory_cpu / floor_cpu);
    std::printf("inventory ended: %s, %.2f s CPU in all\n", harness::status_text(ended.status).c_str(), ended.cpu_s);

    const std::vector<inventory::Stay> rows = is_postgres(db) ? std::vector<inventory::Stay>{} : stored_rows(db);
    if (!rows.empty()) {
        bench::BareInsert bare(dir.path() + "/floor.db");
        double bare_cpu = 0;
        constexpr std::size_t BATCH = 10'000;
        for (std::size_t i = 0; i < rows.size(); i += BATCH) {
            const std::vector<inventory::Stay> part(rows.begin() + static_cast<std::ptrdiff_t>(i),
                                                    rows.begin() + static_cast<std::ptrdiff_t>(std::min(i + BATCH, rows.size())));
            bare_cpu += bare.insert(part);
        }
        const auto r = static_cast<double>(rows.size());
        std::printf("stored rows: %zu; the inventory's CPU per row %.2f us (all of its work), bare batched insert "
                    "%.2f us\n",
                    rows.size(), inventory_cpu / r * 1e6, bare_cpu / r * 1e6);
    }
    if (!is_postgres(db)) {
        const std::uintmax_t bytes = store_bytes(db);
        std::printf("store: %.2f MB, %.1f MB per million sightings\n", static_cast<double>(bytes) / 1e6,
                    static_cast<double>(bytes) / static_cast<double>(sightings));
    }

    std::vector<double> latency_ms;
    std::vector<std::pair<double, double>> slowest; // (ms, s after the first probe)
    std::size_t missing = 0;
    for (const auto &[probe, sent] : probe_sent) {
        const auto found = moves.find(replay::probe_tid(probe));
        if (found == moves.end()) {
            ++missing;
        } else {
            latency_ms.push_back(static_cast<double>(found->second - sent) / 1e6);
            if (sent - probe_sent.begin()->second >= STEADY_AFTER_NS) {
                slowest.emplace_back(latency_ms.back(),
                                     static_cast<double>(sent - probe_sent.begin()->second) / 1e9);
            }
        }
    }
    // When the slowest after the start came says what held them (a periodic
    // write, a status).
    std::sort(slowest.rbegin(), slowest.rend());
    slowest.resize(std::min<std::size_t>(slowest.size(), 3));
    for (const auto &[ms, at] : slowest) {
        std::printf("handover: %.1f ms, its arrival %.2f s after the first probe's\n", ms, at);
    }
    std::printf("handover, arrived to moved: %zu probes, %zu without a move; p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                probe_sent.size(), missing, percentile(latency_ms, 0.5), percentile(latency_ms, 0.99),
                latency_ms.empty() ? 0.0 : *std::max_element(latency_ms.begin(), latency_ms.end()));
    // The replay begins with every tag's arrival at once, whose `entered`
    // events go out first, in order: the first probes' moves wait behind
    // them. The steady state is the probes after that start.
    std::vector<double> steady_ms;
    for (const auto &[probe, sent] : probe_sent) {
        const auto found = moves.find(replay::probe_tid(probe));
        if (found != moves.end() && sent - probe_sent.begin()->second >= STEADY_AFTER_NS) {
            steady_ms.push_back(static_cast<double>(found->second - sent) / 1e6);
        }
    }
    std::printf("handover after the first %lld s: %zu moved; p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                static_cast<long long>(STEADY_AFTER_NS / 1'000'000'000), steady_ms.size(),
                percentile(steady_ms, 0.5), percentile(steady_ms, 0.99),
                steady_ms.empty() ? 0.0 : *std::max_element(steady_ms.begin(), steady_ms.end()));
    mosquitto_lib_cleanup();
    return 0;
}

// Each question as the command line runs it: a whole process, its wall time.
int queries(const Options &o) {
    std::vector<std::string> tids;
    std::vector<std::string> zones;
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 0;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(o.db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "inventory_bench: cannot open %s\n", o.db.c_str());
        sqlite3_close(db);
        return 1;
    }
    const auto each = [db](const char *sql, const std::function<void(sqlite3_stmt *)> &row) {
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            row(statement);
        }
        sqlite3_finalize(statement);
    };
    const auto text = [](sqlite3_stmt *s, int column) {
        const unsigned char *value = sqlite3_column_text(s, column);
        return value == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(value));
    };
    each("SELECT tid FROM tags", [&](sqlite3_stmt *s) { tids.push_back(text(s, 0)); });
    each("SELECT DISTINCT n.name FROM stays s JOIN names n ON n.id = s.zone",
         [&](sqlite3_stmt *s) { zones.push_back(text(s, 0)); });
    each("SELECT min(arrived_ms), max(arrived_ms) FROM stays", [&](sqlite3_stmt *s) {
        from_ms = sqlite3_column_int64(s, 0);
        to_ms = sqlite3_column_int64(s, 1);
    });
    sqlite3_close(db);
    if (tids.empty() || zones.empty()) {
        std::fprintf(stderr, "inventory_bench: %s holds no stays\n", o.db.c_str());
        return 1;
    }
    // Seconds, as a person types them.
    const auto stamp = [](std::int64_t ms) {
        const std::string full = inventory::format_stamp(ms);
        return full.substr(0, full.size() - 5) + "Z";
    };
    std::mt19937_64 random(5); // NOLINT(cert-msc32-c,cert-msc51-cpp): the same questions on every run
    std::uniform_int_distribution<std::size_t> tag(0, tids.size() - 1);
    std::uniform_int_distribution<std::size_t> zone(0, zones.size() - 1);
    std::uniform_int_distribution<std::int64_t> time(from_ms, to_ms);
    const std::string program = o.bin + "/tag-monitor-inventory";
    std::map<std::string, std::vector<double>> wall;
    std::map<std::string, std::uint64_t> failed;
    for (std::size_t i = 0; i < o.queries; ++i) {
        const std::string tid = tids[tag(random)];
        const std::vector<std::vector<std::string>> calls = {
            {program, "where", tid, "--db", o.db},
            {program, "history", tid, "--since", stamp(from_ms), "--db", o.db},
            {program, "at", zones[zone(random)], "--time", stamp(time(random)), "--db", o.db},
        };
        for (const auto &argv : calls) {
            harness::ChildOptions options = harness::benchmark_child_options();
            options.out = harness::Stream::null;
            const long long before = harness::monotonic_ns();
            harness::Child child = harness::Child::exec(argv, options);
            const std::optional<int> status = child.wait(30'000);
            wall[argv[1]].push_back(static_cast<double>(harness::monotonic_ns() - before) / 1e6);
            const std::optional<int> code = harness::exit_code(status);
            if (!code || (*code != 0 && *code != 4)) {
                ++failed[argv[1]];
            }
        }
    }
    std::printf("%zu tags, %zu zones in %s\n", tids.size(), zones.size(), o.db.c_str());
    for (const auto &[question, ms] : wall) {
        std::printf("%-8s wall p50 %8.2f ms p99 %8.2f ms (%zu runs, %" PRIu64 " failed)\n", question.c_str(),
                    percentile(ms, 0.5), percentile(ms, 0.99), ms.size(), failed[question]);
    }
    return failed.empty() || std::all_of(failed.begin(), failed.end(), [](const auto &f) { return f.second == 0; })
               ? 0
               : 1;
}

// An MQTT 5 client that asks the site's questions one at a time, as the
// page does: a response topic under site/answers/ and a correlation id.
class Asker {
  public:
    Asker() {
        mosq_ = mosquitto_new("inventory-asker", true, this);
        if (mosq_ == nullptr) {
            throw std::runtime_error("asker: out of memory");
        }
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_subscribe_v5_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *,
                                                      const mosquitto_property *) {
            static_cast<Asker *>(self)->ready_ = true;
        });
        mosquitto_message_v5_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m,
                                                    const mosquitto_property *props) {
            void *data = nullptr;
            std::uint16_t length = 0;
            if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false) == nullptr) {
                return;
            }
            auto *asker = static_cast<Asker *>(self);
            {
                const std::lock_guard lock(asker->mutex_);
                asker->answers_[std::string(static_cast<const char *>(data), length)] = {
                    std::string(static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen)),
                    harness::monotonic_ns()};
            }
            std::free(data);
            asker->changed_.notify_all();
        });
        if (mosquitto_connect_bind_v5(mosq_, "127.0.0.1", bench::BROKER_PORT, 30, nullptr, nullptr) !=
            MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(mosq_);
            throw std::runtime_error("asker cannot connect");
        }
        mosquitto_loop_start(mosq_);
        mosquitto_subscribe_v5(mosq_, nullptr, ANSWERS, 0, 0, nullptr);
        for (int i = 0; i < 500 && !ready_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ready_) {
            throw std::runtime_error("asker did not subscribe");
        }
    }
    ~Asker() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    Asker(const Asker &) = delete;
    Asker &operator=(const Asker &) = delete;

    struct Answer {
        std::string payload;
        long long received_ns = 0;
    };
    // The questions published at once, as the page asks them; their
    // answers, each or nothing within timeout_ms, and when they came.
    std::vector<std::optional<Answer>> ask_all(const std::vector<std::string> &questions, int timeout_ms) {
        std::vector<std::string> ids;
        for (const std::string &question : questions) {
            ids.push_back("q-" + std::to_string(++asked_));
            mosquitto_property *props = nullptr;
            mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, ANSWERS);
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, ids.back().data(),
                                          static_cast<std::uint16_t>(ids.back().size()));
            const std::string topic = std::string(replay::PREFIX) + "/site/query";
            mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(question.size()), question.data(), 0,
                                 false, props);
            mosquitto_property_free_all(&props);
        }
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            return std::all_of(ids.begin(), ids.end(), [&](const std::string &id) { return answers_.count(id) != 0; });
        });
        std::vector<std::optional<Answer>> out;
        for (const std::string &id : ids) {
            const auto found = answers_.find(id);
            out.push_back(found == answers_.end() ? std::nullopt : std::optional<Answer>(found->second));
        }
        answers_.clear();
        return out;
    }
    std::optional<std::string> ask(const std::string &question, int timeout_ms) {
        auto answer = ask_all({question}, timeout_ms).front();
        return answer ? std::optional<std::string>(answer->payload) : std::nullopt;
    }

  private:
    static constexpr const char *ANSWERS = "tag-monitor/site/answers/bench/asker";
    mosquitto *mosq_ = nullptr;
    std::atomic<bool> ready_ = false;
    std::uint64_t asked_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Answer> answers_; // by correlation id
};

// The page's questions through the broker, timed from publish to receipt,
// with the replay's ingest beside them at o.rate (0: none).
int asks(const Options &o) {
    // The tags, zones and times to ask of, read once from the store.
    std::vector<std::string> tids;
    std::vector<std::string> zones;
    std::vector<std::int64_t> times;
    {
        auto store = inventory::open_store(o.db, inventory::Access::read_only);
        if (!store) {
            std::fprintf(stderr, "inventory_bench: %s\n", store.error().text.c_str());
            return 1;
        }
        auto open = store.value()->open_stays();
        auto counts = store.value()->zones();
        if (!open || !counts || open.value().empty()) {
            std::fprintf(stderr, "inventory_bench: %s holds no open stays\n", o.db.c_str());
            return 1;
        }
        for (const inventory::Stay &stay : open.value()) {
            tids.push_back(stay.tid);
            times.push_back(stay.arrived_ms);
        }
        for (const inventory::ZoneCount &zone : counts.value()) {
            zones.push_back(zone.zone);
        }
    }
    TempDir dir;
    const std::string zone_map = dir.path() + "/zones";
    std::ofstream(zone_map) << replay::zone_map();
    bench::BenchBroker broker(dir.path());
    mosquitto_lib_init();
    harness::Child inventory = start({o.bin + "/tag-monitor-inventory", "--broker", "127.0.0.1:" +
                                      std::to_string(bench::BROKER_PORT), "--zones", zone_map, "--db", o.db},
                                     true);
    std::optional<Asker> asker;
    asker.emplace();
    // Ready once it answers (it restores the store's open stays first).
    const auto ready_by = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!asker->ask(R"({"question":"at","place":")" + zones.front() + "\"}", 2'000)) {
        if (std::chrono::steady_clock::now() > ready_by || !inventory.running()) {
            std::fprintf(stderr, "inventory_bench: the inventory does not answer\n");
            return 1;
        }
    }
    std::atomic<bool> replaying = false;
    std::atomic<bool> publishing = false;
    std::thread replayer;
    if (o.rate > 0) {
        replay::Plan plan;
        plan.rate = o.rate;
        plan.seconds = o.seconds;
        plan.probe_period_ms = o.probe_ms;
        plan.start_ms = wall_ms() + 2'000;
        replaying = true;
        replayer = std::thread([plan, &replaying, &publishing] {
            const std::vector<replay::Message> messages = replay::make(plan);
            Publisher publisher;
            const long long start_ns = harness::monotonic_ns();
            publishing = true;
            for (const replay::Message &m : messages) {
                const long long due = start_ns + m.due_ns;
                for (long long now = harness::monotonic_ns(); now < due; now = harness::monotonic_ns()) {
                    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<long long>(due - now, NS_PER_MS)));
                }
                publisher.publish(m);
            }
            replaying = false;
        });
        // Past the replay's start, where every tag arrives at once.
        while (!publishing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(STEADY_AFTER_NS));
    }
    std::mt19937_64 random(11); // NOLINT(cert-msc32-c,cert-msc51-cpp): the same questions on every run
    std::uniform_int_distribution<std::size_t> tag(0, tids.size() - 1);
    std::uniform_int_distribution<std::size_t> zone(0, zones.size() - 1);
    const std::string today = inventory::format_stamp(wall_ms() - wall_ms() % inventory::DAY_MS);
    std::map<std::string, std::vector<double>> wall;
    std::map<std::string, std::uint64_t> unanswered;
    std::map<std::string, std::uint64_t> found;
    // As people ask at a dock: a Find every ROUND_MS, its where and its
    // history of today published at once as the page does; every fourth
    // round also an `at` (the command line's question, not the page's).
    constexpr long long ROUND_MS = 250;
    long long next_round = harness::monotonic_ns();
    for (std::size_t i = 0; i < o.queries && (o.rate == 0 || replaying); ++i) {
        const std::size_t t = tag(random);
        const std::vector<std::string> texts = {
            R"({"question":"where","tag":")" + tids[t] + "\"}",
            R"({"question":"history","tag":")" + tids[t] + R"(","since":")" + today + "\"}",
        };
        const std::string at = R"({"question":"at","place":")" + zones[zone(random)] + R"(","time":")" +
                               inventory::format_stamp(times[t]) + "\"}";
        const auto timed = [&](const std::vector<std::string> &asked, const std::vector<std::string> &names) {
            const long long before = harness::monotonic_ns();
            const auto answers = asker->ask_all(asked, 10'000);
            for (std::size_t k = 0; k < answers.size(); ++k) {
                if (!answers[k]) {
                    ++unanswered[names[k]];
                    continue;
                }
                wall[names[k]].push_back(static_cast<double>(answers[k]->received_ns - before) / 1e6);
                const nlohmann::json json = nlohmann::json::parse(answers[k]->payload, nullptr, false);
                found[names[k]] += json.is_object() && json.value("answer", "") == "found" ? 1 : 0;
            }
        };
        timed(texts, {"where", "history"});
        if (i % 4 == 3) {
            timed({at}, {"at"});
        }
        next_round += ROUND_MS * NS_PER_MS;
        const long long now = harness::monotonic_ns();
        if (next_round > now) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(next_round - now));
        }
    }
    if (replayer.joinable()) {
        replayer.join();
    }
    asker.reset();
    const harness::Ended ended = inventory.stop();
    std::printf("%zu tags with open stays, %zu zones in the store; ingest beside at %d/s\n", tids.size(), zones.size(),
                o.rate);
    for (const auto &[question, ms] : wall) {
        std::printf("%-8s publish to answer p50 %8.2f ms p99 %8.2f ms max %8.2f ms (%zu asked, %" PRIu64
                    " found, %" PRIu64 " unanswered)\n",
                    question.c_str(), percentile(ms, 0.5), percentile(ms, 0.99),
                    *std::max_element(ms.begin(), ms.end()), ms.size(), found[question], unanswered[question]);
    }
    std::printf("inventory ended: %s\n", harness::status_text(ended.status).c_str());
    mosquitto_lib_cleanup();
    return 0;
}

bool parse(int argc, char **argv, Options &o) {
    if (argc < 2) {
        return false;
    }
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--bin" && has_value) {
            o.bin = argv[++i];
        } else if (arg == "--db" && has_value) {
            o.db = argv[++i];
        } else if (arg == "--rate" && has_value) {
            o.rate = std::atoi(argv[++i]);
        } else if (arg == "--seconds" && has_value) {
            o.seconds = std::atof(argv[++i]);
        } else if (arg == "--probe-ms" && has_value) {
            o.probe_ms = std::atoll(argv[++i]);
        } else if (arg == "--queries" && has_value) {
            o.queries = std::strtoull(argv[++i], nullptr, 10);
        } else {
            return false;
        }
    }
    if (o.rate < 0 || (o.rate == 0 && o.mode != "asks") || o.seconds <= 0 || o.probe_ms < 0) {
        return false;
    }
    if (o.mode == "ingest" || o.mode == "queries" || o.mode == "asks") {
        return !o.bin.empty() && (o.mode == "ingest" || !o.db.empty());
    }
    return o.mode == "core" || o.mode == "floor-subscriber";
}

} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each line as it comes, on a pipe too
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    try {
        if (o.mode == "core") {
            return core(o);
        }
        if (o.mode == "floor-subscriber") {
            return floor_subscriber();
        }
        if (o.mode == "ingest") {
            return ingest(o);
        }
        if (o.mode == "asks") {
            return asks(o);
        }
        return queries(o);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "inventory_bench: %s\n", error.what());
        return 1;
    }
}
