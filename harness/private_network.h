// A network namespace of the calling process's own, with only its loopback
// interface, up: the reader's fixed port there is free, and nothing outside
// sees what runs in it.
#pragma once

#include <optional>
#include <string>

namespace harness {

// Enters a new network namespace (inside a user namespace of its own when
// the user may not make one otherwise) and brings its loopback up. Returns
// the reason when it cannot; the process is then where it was, unless the
// reason names the loopback.
std::optional<std::string> enter_private_network();

} // namespace harness
