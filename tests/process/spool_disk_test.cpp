// tag-monitor-mqtt's spool on a small filesystem that fills: a tmpfs of
// 4 MiB mounted in a mount namespace of the test's own, against a real
// mosquitto and reader-sim at 2,000 sightings a second. A file that fills
// the tmpfs makes the disk full, removing it gives room. Each test runs in
// a network namespace of its own (private_loopback.sh), each a process of
// its own (the mount namespace is the process's).
#include "mqtt_support.h"
#include "steps.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <regex>
#include <thread>
#include <vector>

using harness::Child;
using test::Broker;
using test::Received;
using test::Subscriber;
using Clock = std::chrono::steady_clock;

namespace {

const std::string PORT = std::to_string(READER_PORT);
constexpr int RATE = 2000;

using test::under_ci;

// reader-sim's report number: the last 8 hex digits of the EPC.
std::uint64_t report_number(const std::string &epc) { return std::stoull(epc.substr(epc.size() - 8), nullptr, 16); }

// Looks every 200 ms, at most timeout_ms.
bool every_200ms_until(const std::function<bool()> &done, int timeout_ms) {
    for (const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms); Clock::now() < deadline;) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return done();
}

// The distinct report numbers of a run the subscriber got.
std::set<std::uint64_t> reports_of(const std::vector<Received> &sightings, const std::string &run) {
    std::set<std::uint64_t> seen;
    for (const Received &m : sightings) {
        if (m.json.value("run", "") == run) {
            seen.insert(report_number(m.json.value("epc", "00000000")));
        }
    }
    return seen;
}

std::string all_lines(Child &child) {
    std::string text;
    for (const std::string &line : child.err().rest(1000)) {
        text += line + "\n";
    }
    return text;
}

// Lines of standard error read so far, kept: a test looks for one, then
// for another.
struct Said {
    Child &child;
    std::string text;
    bool wait_for(const std::string &part, int timeout_ms) {
        for (const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
             text.find(part) == std::string::npos && Clock::now() < deadline;) {
            if (const auto line = child.err().next(100)) {
                text += *line + "\n";
            }
        }
        return text.find(part) != std::string::npos;
    }
    std::size_t count(const std::string &part) const {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }
};

class SpoolDiskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (test::mosquitto_program().empty()) {
            if (under_ci()) {
                FAIL() << "mosquitto is not installed (CI installs it: scripts/deps.sh)";
            }
            GTEST_SKIP() << "mosquitto is not installed";
        }
        if (std::string(READER_HOST).rfind("127.", 0) != 0) {
            GTEST_SKIP() << "the build's reader address is not on loopback";
        }
        std::string pattern = "/tmp/spool-disk-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // A mount namespace of this process's own: the tmpfs is seen by it
        // and its children only, and goes with them.
        const std::string refused = test::mount_small_tmpfs(dir_, "4m");
        if (!refused.empty()) {
            if (under_ci()) {
                FAIL() << "no small filesystem of the test's own (" << refused << "); CI runs as root";
            }
            GTEST_SKIP() << "no small filesystem of the test's own: " << refused;
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) {
            umount2(dir_.c_str(), MNT_DETACH);
        }
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    // Writes a file until the tmpfs is full.
    void fill() {
        std::ofstream out(dir_ + "/fill", std::ios::binary);
        const std::string block(64 * 1024, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    }
    void give_room() { std::filesystem::remove(dir_ + "/fill"); }

    std::optional<Child> start_sim(const std::vector<std::string> &options) {
        std::vector<std::string> argv = {test::bin_dir() + "/reader-sim", "--bind", READER_HOST, "--port", PORT};
        argv.insert(argv.end(), options.begin(), options.end());
        Child sim = Child::exec(argv, true);
        const auto ready = sim.out().next(5000);
        if (!ready || ready->rfind("listening on", 0) != 0) {
            ADD_FAILURE() << "reader-sim did not start: " << sim.err().next(1000).value_or("no message");
            return std::nullopt;
        }
        return sim;
    }
    Child start_bridge(const std::vector<std::string> &options) {
        std::vector<std::string> argv = {test::bin_dir() + "/tag-monitor-mqtt", "--broker", "127.0.0.1:1883",
                                         "--spool-dir", dir_};
        argv.insert(argv.end(), options.begin(), options.end());
        return Child::exec(argv, true);
    }

    std::string dir_;
    bool mounted_ = false;
};

// A subscriber whose session the broker keeps while it is away.
Subscriber::Settings keeper() {
    Subscriber::Settings settings;
    settings.client_id = "keeper";
    settings.clean_session = false;
    return settings;
}

// The broker goes away for a while at 2,000 sightings a second: the spool
// fills its 4 MiB filesystem, the rest waits in memory (--queue) and what
// neither can keep is counted in dropped. Every sighting read is either
// delivered or counted: none is lost uncounted, and what was on disk is sent.
// The broker away 10 s and --queue 5000 by default; TAG_MONITOR_DISK_OUTAGE_S
// and TAG_MONITOR_DISK_QUEUE set them (by hand: 40 and 100000 measure the
// default queue over a long outage).
TEST_F(SpoolDiskTest, AFullDiskLosesNothingUncounted) {
    const char *outage_env = std::getenv("TAG_MONITOR_DISK_OUTAGE_S");
    const char *queue_env = std::getenv("TAG_MONITOR_DISK_QUEUE");
    const int outage_s = outage_env != nullptr ? std::atoi(outage_env) : 10;
    const std::string queue = queue_env != nullptr ? queue_env : "5000";
    constexpr int LEAD_S = 2;
    const auto count = static_cast<std::uint64_t>(RATE) * static_cast<std::uint64_t>(LEAD_S + outage_s + 2);
    Broker broker(test::persistent());
    ASSERT_TRUE(broker.start()) << broker.log();
    Subscriber subscriber(keeper());
    ASSERT_TRUE(subscriber.subscribed(10000));
    auto sim = start_sim({"--seed", "7", "--tags", "5", "--rate", std::to_string(RATE), "--stamp", "--count",
                          std::to_string(count)});
    ASSERT_TRUE(sim);
    Child bridge = start_bridge({"--queue", queue});
    Said said{bridge, {}};
    test::Steps step;

    step("sightings flow");
    const auto lead = static_cast<std::size_t>(RATE) * LEAD_S;
    ASSERT_TRUE(subscriber.wait([&](const auto &m) { return test::count_on(m, "sightings") >= lead; }, 20000));
    const std::string run = subscriber.on("sightings").front().json.value("run", "");

    step("the broker away: the spool fills its filesystem");
    broker.stop();
    const auto back_at = Clock::now() + std::chrono::seconds(outage_s);
    EXPECT_TRUE(said.wait_for("KiB free", outage_s * 1000)) << said.text;
    std::this_thread::sleep_until(back_at);
    ASSERT_TRUE(broker.start()) << broker.log();

    step("every sighting arrives or is counted");
    std::uint64_t dropped = 0;
    std::size_t delivered = 0;
    // The final status of the run says what was dropped; the rest arrives.
    const auto settled = [&] {
        delivered = reports_of(subscriber.on("sightings"), run).size();
        for (const Received &m : subscriber.on("status")) {
            if (m.json.value("run", "") == run) {
                dropped = m.json.value("dropped", std::uint64_t{0});
            }
        }
        return delivered + dropped >= count;
    };
    const bool all = every_200ms_until(settled, 120000);
    std::cout << "full disk (4 MiB, broker down " << outage_s << " s, --queue " << queue << ") | sent " << count
              << " | published " << delivered << " | dropped " << dropped << " | lost uncounted "
              << (count > delivered + dropped ? count - delivered - dropped : 0) << std::endl;
    EXPECT_TRUE(all) << delivered << " delivered + " << dropped << " dropped of " << count;
    EXPECT_EQ(delivered + dropped, count);
    if (queue == "5000") {
        EXPECT_GT(dropped, 0U) << "the memory's bound was never reached: the test shows nothing";
    }

    step("SIGTERM: nothing is said lost that is not");
    bridge.signal(SIGTERM);
    EXPECT_EQ(harness::exit_code(bridge.wait(15000)), 0);
    said.text += all_lines(bridge);
    EXPECT_EQ(said.text.find("are lost"), std::string::npos) << said.text;
    EXPECT_EQ(said.count("KiB free"), 1U) << said.text;
}

// A bridge starts on a full disk with a spool that holds messages: it opens
// it, says once that the disk is full, sends what it holds, and writes the
// spool again once there is room.
TEST_F(SpoolDiskTest, ABridgeStartsOnAFullDiskAndWritesWhenThereIsRoom) {
    Broker broker(test::persistent());
    ASSERT_TRUE(test::keeper_session_made(broker));
    auto sim = start_sim({"--seed", "3", "--tags", "5", "--rate", "200", "--stamp"});
    ASSERT_TRUE(sim);
    test::Steps step;

    step("a first bridge spools with the broker away, and is killed");
    {
        Child first = start_bridge({});
        std::this_thread::sleep_for(std::chrono::seconds(3));
        first.signal(SIGKILL);
        ASSERT_TRUE(first.wait(5000));
    }
    ASSERT_GT(std::filesystem::file_size(dir_ + "/" + READER_HOST + ".spool"), 0U);

    step("the disk full, a second bridge starts and says so once");
    fill();
    Child second = start_bridge({});
    Said said{second, {}};
    EXPECT_TRUE(said.wait_for("KiB free", 5000)) << said.text;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(second.running()) << all_lines(second);

    step("room again: the spool takes messages");
    give_room();
    EXPECT_TRUE(said.wait_for("takes messages again", 5000)) << said.text;

    step("the broker back: the first run's sightings arrive, then the second's");
    ASSERT_TRUE(broker.start()) << broker.log();
    Subscriber subscriber(keeper());
    std::map<std::string, std::size_t> runs;
    const auto both = [&] {
        runs.clear();
        for (const Received &m : subscriber.on("sightings")) {
            ++runs[m.json.value("run", "")];
        }
        return runs.size() >= 2;
    };
    EXPECT_TRUE(every_200ms_until(both, 30000)) << runs.size() << " runs\n" << said.text;
    second.signal(SIGTERM);
    EXPECT_EQ(harness::exit_code(second.wait(15000)), 0);
    said.text += all_lines(second);
    EXPECT_EQ(said.count("KiB free"), 1U) << said.text;
    for (const char *failure : {"cannot use the spool", "cannot write the spool", "cannot read the spool"}) {
        EXPECT_EQ(said.text.find(failure), std::string::npos) << said.text;
    }
}

} // namespace
