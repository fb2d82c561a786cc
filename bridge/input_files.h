// The files the options name, checked before anything starts, so that a bad
// one is refused with one line naming it (exit status 2) instead of showing
// up later as a connection that fails for ever.
#pragma once

#include "options.h"

#include <string>
#include <variant>

namespace bridge {

inline constexpr std::size_t MAX_PASSWORD_FILE = 65536;

struct InputError {
    std::string message;
};

// The first line of --password-file, without its line end (empty file, empty
// password). The file must be a regular file under MAX_PASSWORD_FILE bytes.
std::variant<std::string, InputError> read_password(const std::string &path);

// --cafile, --cert and --key: each given one must be a readable file holding
// a PEM block ("-----BEGIN ").
std::optional<InputError> check_tls_files(const Options &options);

} // namespace bridge
