// What the broker link (broker_link.h) takes from the rooms until it moves
// into common/ with times of its own: the clocks' Instant and the broker's
// state. Nothing else includes this file.
#pragma once

#include "broker_state.h"
#include "stamps.h"

namespace bridge {

using common::BrokerState;

} // namespace bridge
