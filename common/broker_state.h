// The client's side of the broker, as a status tells it: refused from a
// refusal of the credentials until a connection is accepted.
#pragma once

namespace common {

enum class BrokerState { connecting, connected, refused };

} // namespace common
