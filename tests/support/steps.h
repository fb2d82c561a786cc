// A long scenario told in named steps: a failure's report names the step the
// scenario was in ("step:3: the broker comes back"), so that its log reads
// without counting lines of the test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace test {

class Steps {
  public:
    Steps() = default;
    Steps(const Steps &) = delete;
    Steps &operator=(const Steps &) = delete;
    ~Steps() = default;

    // Ends the step before, if any, and begins this one. The scenario's own
    // SCOPED_TRACEs are made before its first step or inside blocks that end
    // before the next, since a trace ends last in, first out.
    void operator()(const std::string &name) {
        trace_.reset();
        trace_.emplace("step", ++number_, name);
    }

  private:
    int number_ = 0;
    std::optional<testing::ScopedTrace> trace_;
};

} // namespace test
