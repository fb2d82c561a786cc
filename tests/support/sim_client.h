// reader-sim as a child process on a port of its own, and a client that
// talks to it over loopback TCP with raw bytes, from the monitor's side.
#pragma once

#include "sim_model.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simtest {

using Clock = std::chrono::steady_clock;

inline constexpr int STARTUP_MS = 5000;
inline constexpr int REPLY_MS = 5000;
inline constexpr int EXIT_MS = 5000;
// How long a test listens to be fairly sure that nothing more is coming.
inline constexpr int QUIET_MS = 300;

// A client connected to 127.0.0.1:port; empty when the connect failed.
harness::Fd connect_to(int port);

// True when nothing (no byte, no end of stream) arrives within ms.
bool quiet_for(int fd, int ms);

// The result of the next read: 0 at an orderly end, -errno on failure, or the
// count of bytes; nullopt when nothing came within ms.
std::optional<long> next_read(int fd, int ms);

// The built reader-sim.
std::string program();

// The port a starting reader-sim says it listens on; 0 when it says nothing
// of the kind within STARTUP_MS.
int listening_port(harness::Child &child);

class Sim {
  public:
    explicit Sim(const std::vector<std::string> &args)
        : child_(harness::Child::exec(argv(args), true)) {
        port_ = listening_port(child_);
    }

    int port() const { return port_; }
    harness::Child &child() { return child_; }
    harness::Fd connect() const { return connect_to(port_); }

    // Standard error's lines up to and including the first that contains
    // text; empty when none came within ms.
    std::vector<std::string> log_until(const std::string &text, int ms = REPLY_MS) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        std::vector<std::string> lines;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const auto line = child_.err().next(
                static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
            if (!line) {
                return {};
            }
            lines.push_back(*line);
            if (line->find(text) != std::string::npos) {
                return lines;
            }
        }
    }

  private:
    static std::vector<std::string> argv(const std::vector<std::string> &args) {
        std::vector<std::string> all = {program(), "--bind", "127.0.0.1", "--port", "0"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    harness::Child child_;
    int port_ = 0;
};

// A connected client that has sent the whole start-up sequence.
harness::Fd start_session(const Sim &sim);

// A client of a fresh simulator started with args. Each step asserts, so
// run it under ASSERT_NO_FATAL_FAILURE.
struct SimClient {
    Sim sim;
    harness::Fd connection;

    explicit SimClient(const std::vector<std::string> &args) : sim(args) {}

    int fd() const { return connection.get(); }

    // Connected, nothing sent yet.
    void connect() {
        ASSERT_GT(sim.port(), 0);
        connection = sim.connect();
        ASSERT_TRUE(connection);
    }

    // Connected and has asked for reports with the start command alone.
    void ask_for_reports() {
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_TRUE(test::write_all(fd(), hex(START_REPORTS)));
    }

    // Connected and has sent the whole start-up sequence.
    void open_session() {
        ASSERT_GT(sim.port(), 0);
        connection = start_session(sim);
        ASSERT_TRUE(connection);
    }
};

// The log's sent lines up to the one for report `last`.
std::vector<SentLine> sent_lines(Sim &sim, std::uint64_t last);

} // namespace simtest
