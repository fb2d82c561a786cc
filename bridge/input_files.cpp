/*
 * Turns a file named by an option into either its text or one message that names option and path.
 * Both public checks go through read_regular, which owns the descriptor and closes it before
 * returning, so callers handle only text or an InputError. The password is then cut to its first
 * line, while TLS files are only searched for a PEM marker and their text is dropped.
 */
#include "input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace bridge {

namespace {

// At most limit bytes of a regular file; an error naming option and path.
std::variant<std::string, InputError> read_regular(const char *option, const std::string &path, std::size_t limit) {
    const auto fail = [&](const std::string &why) { return InputError{"cannot use " + std::string(option) + " " + path + ": " + why}; };
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, so the type check below
    // gets its turn. That check uses the descriptor, not the path, so it judges the very file that
    // is read.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return fail(std::strerror(errno));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail("not a regular file");
    }
    std::string text;
    std::array<char, 4096> chunk{};
    // Reaching limit is no error here: a longer file comes back as exactly limit bytes, and the
    // caller has to judge by the size.
    while (text.size() < limit) {
        const ssize_t n = read(fd, chunk.data(), std::min(chunk.size(), limit - text.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // errno is saved first because close may overwrite it.
            const int error = errno;
            close(fd);
            return fail(std::strerror(error));
        }
        if (n == 0) {
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

} // namespace

std::variant<std::string, InputError> read_password(const std::string &path) {
    auto read = read_regular("--password-file", path, MAX_PASSWORD_FILE);
    if (auto *error = std::get_if<InputError>(&read)) {
        return *error;
    }
    std::string text = std::move(std::get<std::string>(read));
    // Text of exactly 65536 bytes may be the start of a longer file, so it is refused too; 65535
    // bytes is the most that passes.
    if (text.size() >= MAX_PASSWORD_FILE) {
        return InputError{"cannot use --password-file " + path + ": " + std::to_string(MAX_PASSWORD_FILE) +
                          " bytes or more (a password file holds one line)"};
    }
    // Without a newline, find gives npos and the whole text stays. "abc\r\nx" becomes "abc\r" here
    // and "abc" below.
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    return text;
}

std::optional<InputError> check_tls_files(const Options &options) {
    // Certificates and keys are a few kB; a bundle of authorities some 200 kB.
    constexpr std::size_t PEM_LIMIT = 16 * 1024 * 1024;
    const std::pair<const char *, const std::string *> files[] = {
        {"--cafile", &options.cafile}, {"--cert", &options.cert}, {"--key", &options.key}};
    for (const auto &[option, path] : files) {
        if (path->empty()) {
            continue;
        }
        auto read = read_regular(option, *path, PEM_LIMIT);
        if (auto *error = std::get_if<InputError>(&read)) {
            return *error;
        }
        if (std::get<std::string>(read).find("-----BEGIN ") == std::string::npos) {
            return InputError{"cannot use " + std::string(option) + " " + *path + ": not a PEM file (no -----BEGIN line)"};
        }
    }
    return std::nullopt;
}

} // namespace bridge
