// How a program reaches the broker: the options every program that talks to
// it takes with the same names and texts, and the checks of the files they
// name, made before anything starts so that a bad one is refused with one
// line naming it instead of showing up later as a connection that fails for
// ever.
#pragma once

#include "option_grammar.h"
#include "result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace common {

inline constexpr int DEFAULT_MQTT_PORT = 1883;
inline constexpr int DEFAULT_MQTTS_PORT = 8883;
inline constexpr std::size_t MAX_PASSWORD_FILE = 65536;

enum class MqttVersion { v5, v311 };

struct BrokerOptions {
    // An address, not a name: a minimal root without /etc/hosts cannot
    // resolve localhost.
    std::string host = "127.0.0.1";
    std::optional<int> port;
    std::string client_id; // empty: the program's own default
    std::string username;
    std::string password_file;
    std::string cafile;
    std::string cert;
    std::string key;
    MqttVersion mqtt_version = MqttVersion::v5;

    bool tls() const { return !cafile.empty(); }
    int broker_port() const { return port.value_or(tls() ? DEFAULT_MQTTS_PORT : DEFAULT_MQTT_PORT); }
};

// --broker, --mqtt-version, --client-id, --username, --password-file,
// --cafile, --cert, --key, and --password and -P refused, setting *options:
// for a program's table of options.
std::vector<OptionRow> broker_option_rows(BrokerOptions *options);

// The options that go together, checked once all are read.
Outcome check_broker_options(const BrokerOptions &options);

// The first line of --password-file, without its line end (empty file, empty
// password). The file must be a regular file under MAX_PASSWORD_FILE bytes.
Result<std::string> read_password(const std::string &path);

// A password needs a user name to go with it.
Outcome check_credentials(const BrokerOptions &options, const std::string &password);

// --cafile, --cert and --key: each given one must be a readable file holding
// a PEM block ("-----BEGIN ").
Outcome check_tls_files(const BrokerOptions &options);

// What a program checks before it starts anything: the password from
// --password-file (empty without one), then the credentials and the TLS
// files. The first error, if any, named as the checks above name it.
Result<std::string> checked_password(const BrokerOptions &options);

} // namespace common
