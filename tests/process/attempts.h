// The times at which connects to a port are attempted, refused ones
// included: each SYN seen on the loopback interface. Needs a network
// namespace of its own (or CAP_NET_RAW), as the timing tests have.
#pragma once

#include "support.h"

#include <optional>

namespace test {

class ConnectAttempts {
  public:
    // Starts watching for SYNs to port on the loopback interface; an empty
    // descriptor (check ok()) when no packet socket can be had.
    explicit ConnectAttempts(int port);
    bool ok() const { return static_cast<bool>(socket_); }
    // The monotonic time in ms at which the next attempt's SYN came in (the
    // kernel's stamp, not the time it was read), nullopt when none came
    // within timeout_ms.
    std::optional<long long> next(int timeout_ms);

  private:
    harness::Fd socket_;
    bool stamped_ = false; // packets carry the kernel's arrival time
    int port_;
};

// Whether a test that needs something this machine lacks may be skipped:
// never under CI, which sets CI=true.
bool may_skip();

} // namespace test
