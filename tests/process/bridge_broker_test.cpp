// tag-monitor-mqtt end to end: the built bridge runs the built monitor
// against reader-sim and publishes to a real mosquitto; a subscriber checks
// what arrives. Each test runs in a network namespace of its own
// (private_loopback.sh), so the broker's port and the reader's are its own.
// Here: the broker's faults and refusals: bad input, ACL refusals,
// credentials refused, a client id taken over, a silent or unknown broker.
#include "bridge_short_waits.h"
#include "mqtt_support.h"
#include "proc_stats.h"
#include "steps.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using test::Broker;
using harness::Child;
using test::Received;
using test::Subscriber;
using Clock = std::chrono::steady_clock;
using harness::gone;
using test::all_lines;
using test::BridgeTest;
using test::has_status;
using test::ms_between;
using test::spool_dir;
using test::start_bridge;
using test::start_sim;

namespace {

// Bad input, each refused with one line naming the cause.
TEST_F(BridgeTest, BadInputIsRefusedWithOneLine) {
    char folder[] = "/tmp/bridge-input-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string base = folder;
    std::ofstream(base + "/big") << std::string(70000, 'x') << "\n";
    std::ofstream(base + "/not-pem") << "this is not a certificate\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string line; // a part of the one line
    };
    const Case cases[] = {
        {"password file a folder", {"--username", "u", "--password-file", base}, 2,
         "cannot use --password-file " + base + ": not a regular file"},
        {"password file too large", {"--username", "u", "--password-file", base + "/big"}, 2, "65536 bytes or more"},
        {"password file missing", {"--username", "u", "--password-file", base + "/none"}, 2,
         "No such file or directory"},
        {"cafile missing", {"--cafile", base + "/none"}, 2, "cannot use --cafile " + base + "/none: No such file"},
        {"cafile not PEM", {"--cafile", base + "/not-pem"}, 2, "cannot use --cafile " + base + "/not-pem: not a PEM file"},
        {"prefix of the broker's own", {"--topic-prefix", "$SYS/tm"}, 2, "bad value '$SYS/tm' for --topic-prefix"},
        {"monitor that cannot start", {"--monitor", base + "/none"}, 4, "cannot start the monitor"},
    };
    for (const Case &c : cases) {
        Child bridge = start_bridge(c.args);
        EXPECT_EQ(harness::exit_code(bridge.wait(5000)), c.status) << c.name;
        const auto lines = bridge.err().rest(1000);
        ASSERT_GE(lines.size(), 1U) << c.name;
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << c.name << ": " << lines[0];
    }
    std::filesystem::remove_all(base);
}

// An account whose ACL does not cover the prefix: the broker answers each
// publish with 0x87, and the bridge says so once per topic, naming the
// account, instead of "connected" and silence.
TEST_F(BridgeTest, PublishRefusedByTheAclIsSaid) {
    Broker::Settings settings;
    settings.acl = "topic read #\ntopic write tag-monitor/#\n";
    Broker broker(settings);
    ASSERT_TRUE(broker.start()) << broker.log();
    auto sim = start_sim({"--fault", "silent"});
    ASSERT_TRUE(sim);
    Child bridge = start_bridge({"--topic-prefix", "elsewhere"});
    const std::string topic = "elsewhere/" + std::string(READER_HOST) + "/status";
    std::vector<std::string> lines;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        const auto line = bridge.err().next(500);
        if (line) {
            lines.push_back(*line);
            if (line->find("refused a publish on " + topic) != std::string::npos) {
                break;
            }
        }
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("refused a publish on " + topic + " by the anonymous account: "),
              std::string::npos)
        << lines.back();
    EXPECT_NE(lines.back().find("(0x87)"), std::string::npos) << lines.back();
    // Said once however many are refused: the status is refused every 10 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    bridge.signal(SIGTERM);
    EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0);
    const std::string rest = all_lines(bridge);
    EXPECT_EQ(rest.find("refused a publish on " + topic), std::string::npos) << rest;
}

// Publishes on one topic refused, the others accepted: the status counts
// each refused one, and the bridge goes on.
TEST_F(BridgeTest, RefusedPublishesAreCountedInTheStatus) {
    Broker::Settings settings;
    settings.acl = "topic read #\ntopic write tag-monitor/#\ntopic deny tag-monitor/+/sightings\n";
    ASSERT_NO_FATAL_FAILURE(start_broker_and_subscriber(settings));
    constexpr int REPORTS = 5;
    auto sim = start_sim({"--seed", "1", "--tags", "3", "--count", std::to_string(REPORTS), "--rate", "0"});
    ASSERT_TRUE(sim);
    Child bridge = start_bridge({});
    // The refusals come after the status that says the reader is connected:
    // the next one is the heartbeat, 10 s later.
    const auto counted = [](const auto &json) { return json.value("refused", 0) >= REPORTS; };
    ASSERT_TRUE(subscriber().wait([&](const auto &m) { return has_status(m, counted); }, 20000))
        << all_lines(bridge);
    std::uint64_t most = 0;
    for (const Received &m : subscriber().on("status")) {
        most = std::max(most, m.json.value("refused", std::uint64_t{0}));
    }
    EXPECT_EQ(most, static_cast<std::uint64_t>(REPORTS));
    EXPECT_EQ(subscriber().on("sightings").size(), 0U);
    EXPECT_GE(subscriber().on("frames").size(), 15U) << "the other topics' publishes go on";
    bridge.signal(SIGTERM);
    EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0) << all_lines(bridge);
}

// Every publish refused for the bridge's wait (2 s in this build of it, 60 s
// in the program): it says so, stops its monitor and ends with status 7.
TEST_F(BridgeTest, EveryPublishRefusedEndsWithStatusSeven) {
    Broker::Settings settings;
    settings.acl = "topic read #\ntopic write tag-monitor/#\n";
    Broker broker(settings);
    ASSERT_TRUE(broker.start()) << broker.log();
    auto sim = start_sim({"--fault", "silent"});
    ASSERT_TRUE(sim);
    const auto started = Clock::now();
    Child bridge = start_bridge({"--topic-prefix", "elsewhere"}, "tag-monitor-mqtt-short-waits");
    pid_t monitor = -1;
    for (const auto deadline = Clock::now() + std::chrono::seconds(5); monitor <= 0 && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        monitor = harness::first_child(bridge.pid());
    }
    ASSERT_GT(monitor, 0) << "the bridge runs no monitor";
    const auto status = bridge.wait(static_cast<int>(test::SHORT_REFUSED_EXIT_MS) + 10000);
    ASSERT_TRUE(status) << "still running";
    EXPECT_GE(ms_between(started, Clock::now()), test::SHORT_REFUSED_EXIT_MS);
    EXPECT_EQ(harness::exit_code(status), 7);
    const std::string said = all_lines(bridge);
    EXPECT_NE(said.find("has refused every publish for " + std::to_string(test::SHORT_REFUSED_EXIT_MS / 1000) +
                        " s: giving up"),
              std::string::npos)
        << said;
    EXPECT_TRUE(gone(monitor)) << "the monitor outlived the bridge";
}

// Another client taking the bridge's client id again and again: mosquitto
// just closes the bridge's connection; the bridge names the likely cause
// once instead of "lost the broker" each time.
TEST_F(BridgeTest, ClientIdTakenOverIsSaidOnce) {
    Broker broker({});
    ASSERT_TRUE(broker.start()) << broker.log();
    auto sim = start_sim({"--fault", "silent"});
    ASSERT_TRUE(sim);
    Child bridge = start_bridge({});
    const std::string id = "tag-monitor/" + std::string(READER_HOST);
    const auto first = bridge.err().next(5000);
    ASSERT_TRUE(first);
    ASSERT_NE(first->find("connected to the broker"), std::string::npos) << *first;
    std::string said;
    const auto deadline = Clock::now() + std::chrono::seconds(40);
    while (Clock::now() < deadline && said.find("another client") == std::string::npos) {
        // The other client takes the id for a moment each time the bridge has it.
        Subscriber::Settings thief;
        thief.client_id = id;
        thief.topic = "nothing/here";
        {
            Subscriber other(thief);
            other.subscribed(2000);
        }
        while (const auto line = bridge.err().next(3000)) {
            said += *line + "\n";
            if (line->find("connected") != std::string::npos || line->find("another client") != std::string::npos) {
                break;
            }
        }
    }
    EXPECT_NE(said.find("another client may be using the client id " + id), std::string::npos) << said;
    bridge.signal(SIGTERM);
    EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0);
}

// A peer that takes the TCP connection and never answers CONNECT is named
// as such after the documented 10 s.
TEST_F(BridgeTest, SilentBrokerIsNamedAfterTenSeconds) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1883);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0); // the kernel completes the handshake; nobody reads
    auto sim = start_sim({"--fault", "silent"});
    ASSERT_TRUE(sim);
    const auto started = Clock::now();
    Child bridge = start_bridge({});
    const auto line = bridge.err().next(15000);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("the broker at 127.0.0.1:1883 (it accepted the connection but did not answer CONNECT "
                         "within 10 s)"),
              std::string::npos)
        << *line;
    EXPECT_GE(ms_between(started, Clock::now()), 10000 - 100);
    close(listener);
}

// Credentials: the right ones connect; wrong or missing ones are said in one
// line and tried again: the bridge runs on (a password may be put in place
// at the broker later).
TEST_F(BridgeTest, CredentialsRefusedAreSaidOnceAndTheBridgeRunsOn) {
    Broker::Settings with_password;
    with_password.user = "dock";
    with_password.password = "s3cret";
    Broker broker(with_password);
    ASSERT_TRUE(broker.start()) << broker.log();
    auto sim = start_sim({"--fault", "silent"});
    ASSERT_TRUE(sim);
    const std::string dir = test::bin_dir() + "/..";
    struct Case {
        const char *user;
        const char *password; // nullptr: no --password-file
        bool refused;
        const char *version = "5";
    };
    const Case cases[] = {
        {"dock", "s3cret\n", false},
        {"dock", "wrong\n", true},
        {"dock", nullptr, true},
        {"intruder", "s3cret", true},
        {"dock", "wrong\n", true, "3.1.1"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--username", c.user, "--mqtt-version", c.version};
        char path[] = "/tmp/bridge-password-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        if (c.password != nullptr) {
            std::ofstream(path) << c.password;
            args.insert(args.end(), {"--password-file", path});
        }
        Child bridge = start_bridge(args);
        // Refused at once, then again after about 1 s and 3 s.
        EXPECT_FALSE(bridge.wait(c.refused ? 3500 : 2000)) << c.user << ": the bridge ended";
        unlink(path);
        bridge.signal(SIGTERM);
        EXPECT_EQ(harness::exit_code(bridge.wait(10000)), 0) << c.user;
        const auto lines = bridge.err().rest(1000);
        const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
            return line.find("refused the credentials") != std::string::npos;
        });
        EXPECT_EQ(said, c.refused ? 1 : 0) << c.user << " " << c.version;
    }
}

TEST_F(BridgeTest, UnresolvableBrokerNameIsStatusSix) {
    auto sim = start_sim({"--fault", "silent"});
    ASSERT_TRUE(sim);
    std::vector<std::string> argv = {test::bin_dir() + "/tag-monitor-mqtt", "--broker", "no-such-broker.invalid",
                                     "--spool-dir", spool_dir};
    Child bridge = Child::exec(argv, true);
    EXPECT_EQ(harness::exit_code(bridge.wait(20000)), 6);
    const auto lines = bridge.err().rest(1000);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("cannot resolve the broker's name no-such-broker.invalid"), std::string::npos)
        << lines[0];
}

} // namespace
