/*
 * Turns the text of the broker options into a BrokerOptions and checks the files it names. The
 * rows from broker_option_rows write through the caller's pointer while parse_options runs, so
 * each value is judged alone there; check_broker_options judges the combinations once all of them
 * are in. checked_password comes last: it reads the password, holds it against the user name, then
 * checks the TLS files, stopping at the first error. Every file is read through read_regular,
 * which bounds the bytes taken.
 */
#include "broker_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace common {

namespace {

constexpr int MAX_PORT = 65535;
constexpr std::size_t MAX_HOST = 253;

// Splits first and stores last: *o changes only after host and port have both passed, so a refused
// value leaves the earlier one whole. "[::1]:8883" gives host "::1" without its brackets and port
// 8883.
Outcome set_broker(BrokerOptions *o, const std::string &value) {
    const std::string expected = "HOST, HOST:PORT, [IPv6] or [IPv6]:PORT";
    const Error bad{bad_value("--broker", value, expected)};
    std::string host = value;
    std::string port;
    if (!value.empty() && value.front() == '[') {
        const auto close = value.find(']');
        // A bracket closing at index 1 is "[]", an empty address.
        if (close == std::string::npos || close == 1) {
            return bad;
        }
        host = value.substr(1, close - 1);
        const std::string rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return bad;
            }
            port = rest.substr(1);
            if (port.empty()) {
                return bad;
            }
        }
    } else if (const auto colon = value.find(':'); colon != std::string::npos) {
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
        // The split is at the first colon, so a bare "::1" leaves ":1" as its port; the colon
        // still in it tells an unbracketed IPv6 address, and the error then mentions the brackets.
        if (port.empty() || port.find(':') != std::string::npos) {
            return Error{bad_value("--broker", value, expected + " (an IPv6 address in brackets)")};
        }
    }
    // The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
    // be refused along with blanks and control characters.
    const bool host_ok = !host.empty() && host.size() <= MAX_HOST && std::none_of(host.begin(), host.end(), [](char c) {
                             return c == '/' || c == '[' || c == ']' || static_cast<unsigned char>(c) <= 0x20;
                         });
    if (!host_ok) {
        return bad;
    }
    if (!port.empty()) {
        int number = 0;
        if (Outcome set = set_number("--broker's port", port, 1, MAX_PORT, &number); !set) {
            return set;
        }
        o->port = number;
    } else {
        // A repeated --broker without a port must drop the port of the one before, so that
        // broker_port() falls back to its default.
        o->port.reset();
    }
    o->host = host;
    return Ok{};
}

Outcome set_mqtt_version(BrokerOptions *o, const std::string &value) {
    if (value == "5") {
        o->mqtt_version = MqttVersion::v5;
    } else if (value == "3.1.1") {
        o->mqtt_version = MqttVersion::v311;
    } else {
        return Error{bad_value("--mqtt-version", value, "5 or 3.1.1")};
    }
    return Ok{};
}

// At most limit bytes of a regular file; an error naming option and path.
Result<std::string> read_regular(const char *option, const std::string &path, std::size_t limit) {
    const auto fail = [&](const std::string &why) {
        return Error{"cannot use " + std::string(option) + " " + path + ": " + why};
    };
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; both are then refused by the check on the file
    // type.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return fail(std::strerror(errno));
    }
    // Closes the descriptor on every return below. It holds the address of fd, which is declared
    // before it and so outlives it.
    const std::unique_ptr<const int, void (*)(const int *)> closer(&fd, [](const int *open) { close(*open); });
    struct stat st {};
    // Asks the open descriptor, not the path, so the file judged is the one read even if the path
    // is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail("not a regular file");
    }
    std::string text;
    std::array<char, 4096> chunk{};
    // Reaching limit is no error here: the text is cut there, and a caller that cares must compare
    // its size with limit, as read_password does.
    while (text.size() < limit) {
        const ssize_t n = read(fd, chunk.data(), std::min(chunk.size(), limit - text.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return text;
}

} // namespace

// The rows keep o and the addresses of its fields, so *o must stay in place for as long as they
// are used.
std::vector<OptionRow> broker_option_rows(BrokerOptions *o) {
    return {
        {"--broker", "HOST[:PORT]", [o](const std::string &v) { return set_broker(o, v); }},
        {"--mqtt-version", "5|3.1.1", [o](const std::string &v) { return set_mqtt_version(o, v); }},
        text_row("--client-id", "ID", &o->client_id),
        text_row("--username", "U", &o->username),
        text_row("--password-file", "FILE", &o->password_file),
        text_row("--cafile", "FILE", &o->cafile),
        text_row("--cert", "FILE", &o->cert),
        text_row("--key", "FILE", &o->key),
        // A password is never taken from the command line, where every user
        // can read it: these name the option to use instead.
        {"--password", "PASSWORD",
         [](const std::string &) -> Outcome {
             return Error{"--password is not taken (it would show in ps): use --password-file FILE"};
         }},
        {"-P", "PASSWORD",
         [](const std::string &) -> Outcome {
             return Error{"-P is not taken (it would show in ps): use --password-file FILE"};
         }},
    };
}

Outcome check_broker_options(const BrokerOptions &o) {
    if (o.cert.empty() != o.key.empty()) {
        return Error{"--cert and --key go together"};
    }
    // The check above has made cert and key both given or both empty, so testing cert covers the
    // two.
    if (!o.cert.empty() && o.cafile.empty()) {
        return Error{"--cert and --key need --cafile (TLS)"};
    }
    return Ok{};
}

Result<std::string> read_password(const std::string &path) {
    auto read = read_regular("--password-file", path, MAX_PASSWORD_FILE);
    if (!read) {
        return read.error();
    }
    std::string text = std::move(read).value();
    // The read stops at MAX_PASSWORD_FILE, so a text of that size may have more behind it; 65535
    // bytes is the longest accepted.
    if (text.size() >= MAX_PASSWORD_FILE) {
        return Error{"cannot use --password-file " + path + ": " + std::to_string(MAX_PASSWORD_FILE) +
                     " bytes or more (a password file holds one line)"};
    }
    // Without a newline, find gives npos and the whole text stays. "abc\r\nxyz" becomes "abc\r"
    // here and "abc" below, where a single '\r' is dropped.
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    return text;
}

Outcome check_credentials(const BrokerOptions &options, const std::string &password) {
    if (options.username.empty() && !password.empty()) {
        return Error{"--password-file needs --username"};
    }
    return Ok{};
}

Outcome check_tls_files(const BrokerOptions &options) {
    // Certificates and keys are a few kB; a bundle of authorities some 200 kB.
    constexpr std::size_t PEM_LIMIT = 16 * 1024 * 1024;
    const std::array<std::pair<const char *, const std::string *>, 3> files = {
        {{"--cafile", &options.cafile}, {"--cert", &options.cert}, {"--key", &options.key}}};
    for (const auto &[option, path] : files) {
        if (path->empty()) {
            continue;
        }
        auto read = read_regular(option, *path, PEM_LIMIT);
        if (!read) {
            return read.error();
        }
        // The marker may stand anywhere in the text read, since a bundle can carry notes before
        // its first block. What the block holds is not parsed.
        if (read.value().find("-----BEGIN ") == std::string::npos) {
            return Error{"cannot use " + std::string(option) + " " + *path + ": not a PEM file (no -----BEGIN line)"};
        }
    }
    return Ok{};
}

Result<std::string> checked_password(const BrokerOptions &options) {
    std::string password;
    if (!options.password_file.empty()) {
        auto read = read_password(options.password_file);
        if (!read) {
            return read.error();
        }
        password = std::move(read).value();
    }
    if (auto checked = check_credentials(options, password); !checked) {
        return checked.error();
    }
    if (auto checked = check_tls_files(options); !checked) {
        return checked.error();
    }
    return password;
}

} // namespace common
