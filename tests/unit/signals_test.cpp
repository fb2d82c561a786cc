// The signals' descriptor: what is raised while blocked comes out of it, in
// order, once; what was not asked for does not.
#include "signals.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <vector>

namespace {

TEST(CommonSignals, RaisedSignalsComeThroughTheDescriptorOnce) {
    const common::Signals signals({SIGUSR1, SIGUSR2});
    ASSERT_GE(signals.fd(), 0);
    EXPECT_TRUE(signals.take().empty());
    EXPECT_EQ(sigismember(&signals.blocked(), SIGUSR1), 1);
    EXPECT_EQ(sigismember(&signals.blocked(), SIGTERM), 0);
    ASSERT_EQ(raise(SIGUSR2), 0);
    ASSERT_EQ(raise(SIGUSR1), 0);
    pollfd ready{signals.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1) << "the descriptor never became readable";
    // Pending standard signals are read lowest number first, not as raised.
    EXPECT_EQ(signals.take(), (std::vector<int>{SIGUSR1, SIGUSR2}));
    EXPECT_TRUE(signals.take().empty());
}

} // namespace
