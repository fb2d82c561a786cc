// The reconnect pauses, on a scripted listener whose connects are refused,
// accepted and closed, or accepted, answered with a frame and closed, step by
// step, while every attempt's time is recorded: the gap before each attempt
// is checked against both bounds. Shared by the monitor as built and the
// build with a short reconnect-pause second.
#pragma once

#include "attempts.h"
#include "monitor.h"
#include "support.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace test {

enum class Answer { refuse, close, frame_then_close };

struct ReconnectStep {
    const char *what;
    int pause_s; // the pause expected before this attempt, in the monitor's seconds
    Answer answer;
};

// Runs the monitor against the script: the first connect is accepted and
// closed at once, and each step is one attempt after that. A gap is measured
// from the previous attempt when that was refused, from the close otherwise.
// It must be at least the pause and at most pause * 1.1 + slack_ms.
void play_reconnect_script(const std::vector<ReconnectStep> &steps, int slack_ms);

} // namespace test
