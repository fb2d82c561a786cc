// The broker link on its own against a real mosquitto, in a network
// namespace of its own (private_loopback.sh): what only a broker shows, from
// the acknowledgements to a session the broker keeps while the client is
// away. The test drives the link's poll loop itself, as a program does.
#include "broker_link.h"
#include "clock.h"
#include "mqtt_support.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <poll.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using common::BrokerLink;
using test::Broker;

constexpr int WAIT_MS = 10'000;
const std::string AT = "127.0.0.1:1883";

// One link and what it said and handed back, with the loop that runs it.
class Driven {
  public:
    explicit Driven(const common::BrokerOptions &options = {}, common::Session session = {},
                    const std::string &password = {}) {
        auto opened = BrokerLink::open(options, password, std::move(session),
                                       [this](const std::string &line) { lines.push_back(line); });
        if (!opened) {
            ADD_FAILURE() << opened.error().text;
            return;
        }
        link = std::move(opened).value();
    }

    // Runs the loop until done() holds, at most timeout_ms.
    bool run_until(const std::function<bool()> &done, int timeout_ms = WAIT_MS) {
        const long long deadline = monotonic_ms() + timeout_ms;
        while (monotonic_ms() < deadline) {
            step(20);
            if (done()) {
                return true;
            }
        }
        return false;
    }
    void step(int poll_ms) {
        link->tick(monotonic_ms());
        pollfd fd{link->socket(), static_cast<short>(POLLIN | (link->want_write() ? POLLOUT : 0)), 0};
        if (fd.fd >= 0) {
            poll(&fd, 1, poll_ms);
        } else {
            poll(nullptr, 0, poll_ms);
        }
        link->io(fd.revents, monotonic_ms());
        link->flush(monotonic_ms());
        for (const int mid : link->take_acknowledged()) {
            acknowledged.push_back(mid);
        }
        for (common::Incoming &in : link->take_incoming()) {
            incoming.push_back(std::move(in));
        }
        if (link->take_new_connection()) {
            ++new_connections;
        }
    }
    bool said(const std::string &part) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &line) { return line.find(part) != std::string::npos; });
    }
    std::string all_lines() const {
        std::string all;
        for (const auto &line : lines) {
            all += line + "\n";
        }
        return all;
    }

    std::unique_ptr<BrokerLink> link;
    std::vector<std::string> lines;
    std::vector<int> acknowledged;
    std::vector<common::Incoming> incoming;
    int new_connections = 0;
};

class BrokerLinkTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { mosquitto_lib_init(); }
    static void TearDownTestSuite() { mosquitto_lib_cleanup(); }
    void SetUp() override {
        if (test::mosquitto_program().empty()) {
            GTEST_SKIP() << "mosquitto is not installed";
        }
    }
    void start_broker(const Broker::Settings &settings = {}) {
        broker_.reset();
        broker_.emplace(settings);
        ASSERT_TRUE(broker_->start()) << broker_->log();
    }
    Broker &broker() { return *broker_; }

  private:
    std::optional<Broker> broker_;
};

common::BrokerOptions with_id(const std::string &id) {
    common::BrokerOptions options;
    options.client_id = id;
    return options;
}

TEST_F(BrokerLinkTest, PublishesAtQos0And1AndHandsBackEveryAcknowledgement) {
    ASSERT_NO_FATAL_FAILURE(start_broker());
    test::Subscriber::Settings watching;
    watching.topic = "t/#";
    test::Subscriber subscriber(watching);
    ASSERT_TRUE(subscriber.subscribed(WAIT_MS));
    Driven d(with_id("publisher"));
    ASSERT_TRUE(d.run_until([&] { return d.link->connected(); })) << d.all_lines();
    EXPECT_EQ(d.lines, std::vector<std::string>{"connected to the broker at " + AT});
    EXPECT_EQ(d.new_connections, 1);
    EXPECT_EQ(d.link->broker_state(), common::BrokerState::connected);
    std::vector<int> sent;
    for (int qos : {0, 1, 0, 1, 1}) {
        int mid = 0;
        ASSERT_EQ(d.link->publish("t/" + std::to_string(qos), R"({"n":1})", qos, false, &mid), BrokerLink::Publish::sent);
        sent.push_back(mid);
    }
    ASSERT_TRUE(d.run_until([&] { return d.link->settled() && d.acknowledged.size() == sent.size(); }));
    std::sort(sent.begin(), sent.end());
    std::sort(d.acknowledged.begin(), d.acknowledged.end());
    EXPECT_EQ(d.acknowledged, sent);
    EXPECT_TRUE(subscriber.wait([](const auto &messages) { return messages.size() == 5; }, WAIT_MS));
    EXPECT_EQ(test::count_on(subscriber.messages(), "0"), 2U);
    EXPECT_EQ(test::count_on(subscriber.messages(), "1"), 3U);
}

// No more than WINDOW messages are handed to libmosquitto before their
// acknowledgements come back.
TEST_F(BrokerLinkTest, HoldsNoMoreThanTheWindowInFlight) {
    ASSERT_NO_FATAL_FAILURE(start_broker());
    Driven d(with_id("window"));
    ASSERT_TRUE(d.run_until([&] { return d.link->connected(); })) << d.all_lines();
    std::size_t handed = 0;
    while (d.link->can_publish() && handed < 1000) {
        ASSERT_EQ(d.link->publish("w", "x", 1, false), BrokerLink::Publish::sent);
        ++handed;
    }
    EXPECT_EQ(handed, 100U);
    EXPECT_EQ(d.link->in_flight(), 100U);
    ASSERT_TRUE(d.run_until([&] { return d.link->settled(); }));
    EXPECT_EQ(d.acknowledged.size(), 100U);
    EXPECT_TRUE(d.link->can_publish());
}

TEST_F(BrokerLinkTest, AMessageLargerThanTheBrokerTakesIsTooLargeAndSaidOnce) {
    Broker::Settings settings;
    settings.extra = "max_packet_size 500\n";
    ASSERT_NO_FATAL_FAILURE(start_broker(settings));
    Driven d(with_id("large"));
    ASSERT_TRUE(d.run_until([&] { return d.link->connected(); })) << d.all_lines();
    const std::string big(1000, 'x');
    EXPECT_EQ(d.link->publish("t/big", big, 1, false), BrokerLink::Publish::too_large);
    EXPECT_EQ(d.link->publish("t/big", big, 1, false), BrokerLink::Publish::too_large);
    EXPECT_EQ(d.link->publish("t/small", "x", 1, false), BrokerLink::Publish::sent);
    const std::string line = "a message of 1000 bytes on t/big is larger than the broker at " + AT +
                             " takes: dropped and counted";
    EXPECT_EQ(std::count(d.lines.begin(), d.lines.end(), line), 1) << d.all_lines();
    EXPECT_TRUE(d.run_until([&] { return d.link->settled(); }));
}

TEST_F(BrokerLinkTest, RefusedCredentialsAreSaidOnceAndTriedAgain) {
    Broker::Settings settings;
    settings.user = "reader";
    settings.password = "right";
    ASSERT_NO_FATAL_FAILURE(start_broker(settings));
    common::BrokerOptions options = with_id("refused");
    options.username = "reader";
    Driven d(options, {}, "wrong");
    ASSERT_TRUE(d.run_until([&] { return d.link->broker_state() == common::BrokerState::refused; }))
        << d.all_lines();
    EXPECT_TRUE(d.said("the broker at " + AT + " refused the credentials (")) << d.all_lines();
    // Tried again after the first pause (1 s), refused again, the next
    // pause doubled (2 s), and said once.
    const auto first = d.link->wake_at();
    ASSERT_TRUE(first);
    ASSERT_TRUE(d.run_until([&] { return d.link->wake_at() > first; }, 3000));
    EXPECT_GE(*d.link->wake_at() - *first, 2000);
    EXPECT_EQ(d.link->broker_state(), common::BrokerState::refused);
    EXPECT_EQ(d.lines.size(), 1U) << d.all_lines();
    EXPECT_FALSE(d.link->fatal());
}

TEST_F(BrokerLinkTest, ABrokerDownAndUpIsConnectedAgainWithANewConnection) {
    ASSERT_NO_FATAL_FAILURE(start_broker());
    Driven d(with_id("again"));
    ASSERT_TRUE(d.run_until([&] { return d.link->connected(); })) << d.all_lines();
    broker().stop();
    ASSERT_TRUE(d.run_until([&] { return !d.link->connected(); })) << d.all_lines();
    EXPECT_TRUE(d.said("lost the broker at " + AT + " (")) << d.all_lines();
    // Down a while: the attempts fail, said once.
    d.run_until([] { return false; }, 2500);
    EXPECT_FALSE(d.link->connected());
    EXPECT_LE(std::count_if(d.lines.begin(), d.lines.end(),
                            [](const std::string &l) { return l.starts_with("cannot reach the broker at "); }),
              1)
        << d.all_lines();
    ASSERT_NO_FATAL_FAILURE(start_broker());
    ASSERT_TRUE(d.run_until([&] { return d.link->connected(); }, 15'000)) << d.all_lines();
    EXPECT_EQ(d.new_connections, 2);
    EXPECT_EQ(std::count(d.lines.begin(), d.lines.end(), "connected to the broker at " + AT), 2) << d.all_lines();
    EXPECT_FALSE(d.link->fatal());
}

// A subscriber's session kept by the broker: what is published while it is
// away arrives when it is back, with the properties of an MQTT 5 request.
TEST_F(BrokerLinkTest, APersistentSessionGetsWhatCameWhileItWasAway) {
    ASSERT_NO_FATAL_FAILURE(start_broker());
    common::Session kept;
    kept.clean_start = false;
    kept.expiry_s = 600;
    {
        Driven listener(with_id("inventory"), kept);
        listener.link->subscribe("req/#", 1);
        ASSERT_TRUE(listener.run_until([&] { return listener.link->connected(); })) << listener.all_lines();
        // The subscription is in place once a message to it comes back.
        Driven requester(with_id("requester"));
        ASSERT_TRUE(requester.run_until([&] { return requester.link->connected(); }));
        ASSERT_EQ(requester.link->publish("req/live", "ping", 1, false, nullptr, 0, "answers/1", "c1"),
                  BrokerLink::Publish::sent);
        ASSERT_TRUE(listener.run_until([&] {
            requester.step(0);
            return !listener.incoming.empty();
        }));
        const common::Incoming &live = listener.incoming.front();
        EXPECT_EQ(live.topic, "req/live");
        EXPECT_EQ(live.payload, "ping");
        EXPECT_EQ(live.qos, 1);
        EXPECT_FALSE(live.retain);
        EXPECT_EQ(live.response_topic, std::optional<std::string>("answers/1"));
        EXPECT_EQ(live.correlation_data, std::optional<std::string>("c1"));
        listener.link->disconnect();
        ASSERT_TRUE(listener.run_until([&] { return listener.link->disconnected(); }));
    }
    {
        Driven requester(with_id("requester"));
        ASSERT_TRUE(requester.run_until([&] { return requester.link->connected(); }));
        const std::string correlation("\x00\x01\xff", 3);
        ASSERT_EQ(requester.link->publish("req/away", "while away", 1, false, nullptr, 0, "answers/2", correlation),
                  BrokerLink::Publish::sent);
        ASSERT_EQ(requester.link->publish("req/plain", "no properties", 1, false), BrokerLink::Publish::sent);
        ASSERT_TRUE(requester.run_until([&] { return requester.link->settled(); }));

        Driven back(with_id("inventory"), kept);
        ASSERT_TRUE(back.run_until([&] { return back.incoming.size() >= 2; })) << back.all_lines();
        EXPECT_EQ(back.incoming[0].topic, "req/away");
        EXPECT_EQ(back.incoming[0].payload, "while away");
        EXPECT_EQ(back.incoming[0].response_topic, std::optional<std::string>("answers/2"));
        EXPECT_EQ(back.incoming[0].correlation_data, std::optional<std::string>(correlation));
        EXPECT_EQ(back.incoming[1].topic, "req/plain");
        EXPECT_EQ(back.incoming[1].response_topic, std::nullopt);
        EXPECT_EQ(back.incoming[1].correlation_data, std::nullopt);
    }
}

// A clean session has no subscriptions left at the broker: the link makes
// them again on each new connection.
TEST_F(BrokerLinkTest, ACleanSessionSubscribesAgainAfterTheBrokerCameBack) {
    ASSERT_NO_FATAL_FAILURE(start_broker());
    Driven listener(with_id("clean"));
    listener.link->subscribe("req/#", 0);
    ASSERT_TRUE(listener.run_until([&] { return listener.link->connected(); }));
    broker().stop();
    ASSERT_TRUE(listener.run_until([&] { return !listener.link->connected(); }));
    ASSERT_NO_FATAL_FAILURE(start_broker());
    ASSERT_TRUE(listener.run_until([&] { return listener.link->connected(); }, 15'000));
    Driven requester(with_id("requester"));
    ASSERT_TRUE(requester.run_until([&] { return requester.link->connected(); }));
    EXPECT_TRUE(listener.run_until([&] {
        requester.step(0);
        if (requester.link->settled()) {
            requester.link->publish("req/again", "x", 1, false);
        }
        return !listener.incoming.empty();
    }));
}

TEST_F(BrokerLinkTest, AnUnresolvableNameIsAFailureOfItsOwn) {
    common::BrokerOptions options = with_id("nowhere");
    options.host = "no-such-broker.invalid";
    Driven d(options);
    ASSERT_TRUE(d.run_until([&] { return d.link->fatal().has_value(); }, 30'000)) << d.all_lines();
    EXPECT_EQ(*d.link->fatal(), common::LinkFailure::unresolved);
    ASSERT_EQ(d.lines.size(), 1U);
    EXPECT_TRUE(d.lines[0].starts_with("cannot resolve the broker's name no-such-broker.invalid: ")) << d.lines[0];
}

} // namespace
