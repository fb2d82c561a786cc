#pragma once
// What a test needs to make a system call fail with a seccomp filter: this
// machine's audit architecture, and whether a filter can be installed here at
// all. qemu-user refuses filters, so tests run under it skip with the reason.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace test {

#if defined(__x86_64__)
inline constexpr std::optional<std::uint32_t> SECCOMP_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::optional<std::uint32_t> SECCOMP_ARCH = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
inline constexpr std::optional<std::uint32_t> SECCOMP_ARCH = AUDIT_ARCH_ARM;
#else
inline constexpr std::optional<std::uint32_t> SECCOMP_ARCH = std::nullopt;
#endif

// Why a test's seccomp filter cannot work here, or nothing when it can:
// found by a child that installs a filter allowing everything.
inline std::optional<std::string> seccomp_unavailable() {
    if (!SECCOMP_ARCH) {
        return "no seccomp architecture constant for this machine";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        sock_filter allow[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
        sock_fprog program{1, allow};
        const bool installed = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                               prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
        _exit(installed ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return "could not start a process to try a seccomp filter";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return std::nullopt;
    }
    return "seccomp filters are refused here (as under qemu-user), so no system call can be "
           "made to fail";
}

} // namespace test
