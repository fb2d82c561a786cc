// What ends the monitor when its standard output fails, and the partial line
// it cuts from a file. A binary of its own: it replaces the C library's
// fopencookie, which no other test should run under.
#include "monitor.h"
#include "support.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using test::Bytes;
using harness::Fd;
using test::hex;
using test::numbered_report;

// The program's one heap allocation, made to fail on request: the stream
// that stands for standard output. Every other call goes to the C library.
namespace {
bool fail_fopencookie = false;
} // namespace

extern "C" FILE *fopencookie(void *cookie, const char *mode,
                             cookie_io_functions_t functions) noexcept {
    if (fail_fopencookie) {
        errno = ENOMEM;
        return nullptr;
    }
    using Real = FILE *(*)(void *, const char *, cookie_io_functions_t);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fopencookie"));
    return real(cookie, mode, functions);
}

namespace {

void redirect_stdout(int fd) {
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

void write_text(const char *path, const std::string &text) {
    const Fd fd(open(path, O_WRONLY | O_CLOEXEC));
    if (!fd || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        _exit(98);
    }
}

// A mount namespace of this process's own, private, where it may mount:
// directly as root, through a user namespace otherwise. False when the
// machine allows neither.
bool enter_private_mounts() {
    if (unshare(CLONE_NEWNS) != 0) {
        const std::string uid = std::to_string(getuid());
        const std::string gid = std::to_string(getgid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return false;
        }
        write_text("/proc/self/setgroups", "deny");
        write_text("/proc/self/uid_map", "0 " + uid + " 1");
        write_text("/proc/self/gid_map", "0 " + gid + " 1");
    }
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Run in the child, whose mount namespace is its own: /dev holds nothing.
void hide_dev() {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "size=4k") != 0) {
        _exit(97);
    }
}

// Standard output on a pipe whose reading end is closed, SIGPIPE as given.
void stdout_to_closed_pipe(sighandler_t sigpipe) {
    std::signal(SIGPIPE, sigpipe);
    int fds[2];
    if (pipe(fds) == 0) {
        close(fds[0]);
        redirect_stdout(fds[1]);
    }
}

const std::regex LINE_FORMAT("(SEND \\[[0-9]+\\] => ([0-9A-F]{2} )+)|(PRESENT => TID:[0-9A-F]{24} "
                             "EPC:[0-9A-F]{24} RSSI:-?[0-9]+)");

const std::string NO_SPACE = "tag-monitor: write to standard output: No space left on device";

// One way for standard output to fail, and how the monitor must end.
struct OutputFailure {
    const char *name;
    std::function<void()> setup; // in the child, before the monitor starts
    bool reader;                 // a reader listens
    int status;                  // exit status, or -signal
    std::vector<std::string> message;
    bool connects; // the monitor connects before it ends
};

// A one-page tmpfs, mounted in this process's private mount namespace: a
// file there fills after about fifty lines.
struct SmallFilesystem {
    char folder[29] = "/tmp/tag-monitor-full-XXXXXX";
    bool mounted = false;
    void mount_it() {
        ASSERT_NE(mkdtemp(folder), nullptr);
        ASSERT_EQ(mount("tmpfs", folder, "tmpfs", 0, "size=4k"), 0) << strerror(errno);
        mounted = true;
    }
    std::string file() const { return std::string(folder) + "/out"; }
    SmallFilesystem() = default;
    SmallFilesystem(const SmallFilesystem &) = delete;
    SmallFilesystem &operator=(const SmallFilesystem &) = delete;
    ~SmallFilesystem() {
        if (mounted) {
            umount(folder);
            rmdir(folder);
        }
    }
};

// The reader's side: the first command arrives, then 200 reports go out,
// far more lines than any of the failing outputs takes.
void play_reader(const harness::Fd &reader) {
    // The first command goes out before its SEND line can fail.
    EXPECT_EQ(test::read_exactly(reader.get(), 5, 5000), hex("00 01 61 07 46"));
    Bytes reports;
    for (int i = 0; i < 200; ++i) {
        const Bytes one = numbered_report(static_cast<std::uint8_t>(i));
        reports.insert(reports.end(), one.begin(), one.end());
    }
    test::write_all(reader.get(), reports);
}

// The monitor under one failure: whether it connects, how it ends, what it says.
void expect_monitor_ends(const OutputFailure &c) {
    auto listener = test::Listener::open();
    const int port = c.reader ? listener.port : test::unused_port();
    harness::Child monitor = harness::Child::run(
        [&c, port, fd = listener.fd.get()] {
            close(fd);
            c.setup();
            return tag_monitor("127.0.0.1", port);
        },
        true);
    const harness::Fd reader = listener.accept(c.connects ? 5000 : 500);
    EXPECT_EQ(static_cast<bool>(reader), c.connects);
    if (reader) {
        play_reader(reader);
    }
    const auto status = monitor.wait(10000);
    ASSERT_TRUE(status) << "still running";
    if (c.status < 0) {
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == -c.status) << *status;
    } else {
        EXPECT_EQ(harness::exit_code(status), c.status) << *status;
    }
    EXPECT_EQ(monitor.err().rest(2000), c.message);
}

// The full file holds whole lines only, and was filled.
void expect_whole_lines_filling(const std::string &file) {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GT(text.size(), 3000u);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "a partial line was left";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, LINE_FORMAT)) << line;
    }
}

} // namespace

TEST(Output, FailuresOfStandardOutputAsATable) {
    // The tests run as separate processes: this one's mounts are its own.
    if (!enter_private_mounts()) {
        if (std::getenv("CI") == nullptr) {
            GTEST_SKIP() << "no mount namespace can be made here";
        }
        FAIL() << "no mount namespace: " << strerror(errno);
    }
    SmallFilesystem small;
    ASSERT_NO_FATAL_FAILURE(small.mount_it());
    const std::string file = small.file();

    const std::vector<OutputFailure> cases = {
        {"a closed pipe, SIGPIPE ignored: quietly",
         [] { stdout_to_closed_pipe(SIG_IGN); },
         true, MONITOR_OUTPUT_FAILED, {}, true},
        {"a closed pipe, SIGPIPE as it comes: by the signal",
         [] { stdout_to_closed_pipe(SIG_DFL); },
         true, -SIGPIPE, {}, true},
        {"/dev/full", [] { redirect_stdout(open("/dev/full", O_WRONLY)); }, true,
         MONITOR_OUTPUT_FAILED, {NO_SPACE}, true},
        {"/dev/full and no reader: 74 over 255, CONNECT FAILED is a line too",
         [] { redirect_stdout(open("/dev/full", O_WRONLY)); }, false, MONITOR_OUTPUT_FAILED,
         {NO_SPACE}, false},
        {"a regular file on a filesystem that fills up",
         [&file] { redirect_stdout(open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)); },
         true, MONITOR_OUTPUT_FAILED, {NO_SPACE}, true},
        {"standard output closed and /dev/null missing: before any connect",
         [] {
             hide_dev();
             close(STDOUT_FILENO);
         },
         true, MONITOR_NO_STANDARD_DESCRIPTORS,
         {"tag-monitor: open /dev/null for a closed standard descriptor: No such file or "
          "directory"},
         false},
        {"no memory for the output stream", [] { fail_fopencookie = true; }, true,
         MONITOR_NO_OUTPUT_STREAM, {"tag-monitor: set up standard output: Cannot allocate memory"},
         false},
    };
    for (const OutputFailure &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(expect_monitor_ends(c));
    }
    expect_whole_lines_filling(file);
}

TEST(Output, APartialLineIsCutOnlyWhenItEndsTheFile) {
    char path[] = "/tmp/tag-monitor-cut-XXXXXX";
    const Fd ours(mkstemp(path));
    ASSERT_TRUE(ours);
    unlink(path);
    const std::string whole = "SEND [5] => 00 01 61 07 46 \n";
    const std::string part = "PRESENT => TID:A1";
    auto put = [](int fd, const std::string &text) {
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    auto contents = [&] {
        std::string text(4096, '\0');
        text.resize(static_cast<std::size_t>(pread(ours.get(), text.data(), text.size(), 0)));
        return text;
    };
    put(ours.get(), whole + part);
    EXPECT_EQ(monitor_cut_partial_line(ours.get(), part.size()), MONITOR_CUT_DONE);
    EXPECT_EQ(contents(), whole);
    // The next line follows the whole ones.
    put(ours.get(), whole);
    EXPECT_EQ(contents(), whole + whole);

    // Another writer appended after the partial line: nothing is cut.
    put(ours.get(), part);
    const Fd other(open(("/proc/self/fd/" + std::to_string(ours.get())).c_str(), O_WRONLY | O_APPEND));
    ASSERT_TRUE(other);
    put(other.get(), "another writer's line\n");
    EXPECT_EQ(monitor_cut_partial_line(ours.get(), part.size()), MONITOR_CUT_NOTHING);
    EXPECT_EQ(contents(), whole + whole + part + "another writer's line\n");

    // Not a regular file, or nothing partial: nothing to cut.
    EXPECT_EQ(monitor_cut_partial_line(ours.get(), 0), MONITOR_CUT_NOTHING);
    auto [a, b] = test::socket_pair();
    EXPECT_EQ(monitor_cut_partial_line(a.get(), 3), MONITOR_CUT_NOTHING);
}
