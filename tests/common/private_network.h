// Runs a test body in a child process inside new user and network
// namespaces, loopback up with multicast and the given aliases, so no
// multicast ever leaves it. Skips where namespaces are not permitted.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace qmtest {

// Exit status meaning "skip, don't fail"; the child uses it whenever the namespaces or the
// loopback cannot be set up.
constexpr int kSkip = 77;

// Writes the whole text in one call and gives false if the file won't open or the write is short.
// uid_map and gid_map take their mapping in a single write.
inline bool WriteProcFile(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Brings lo up with multicast, then gives each alias address to label lo:1, lo:2 and so on. The
// label is the index modulo 100 plus 1, so the 101st alias reuses lo:1. Returns the failing ioctl
// with its error, or empty on success.
inline std::string SetUpLoopback(const std::vector<std::string>& aliases)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) return std::string("SIOCGIFFLAGS: ") + strerror(errno);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_MULTICAST);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) return std::string("SIOCSIFFLAGS: ") + strerror(errno);
    for (size_t i = 0; i < aliases.size(); ++i) {
        ifreq r{};
        snprintf(r.ifr_name, sizeof r.ifr_name, "lo:%u", static_cast<unsigned>(i % 100 + 1));
        auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, aliases[i].c_str(), &sin->sin_addr);
        if (ioctl(s, SIOCSIFADDR, &r) < 0) return std::string("SIOCSIFADDR: ") + strerror(errno);
    }
    close(s);
    return {};
}

// body returns its failures (empty: passed).
inline void RunInPrivateNetwork(const std::vector<std::string>& aliases, const std::function<std::string()>& body)
{
    // The child writes its text to the pipe and exits. The parent reads to end of file before
    // waiting, so a text longer than the pipe buffer cannot block the child.
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    // Taken before unshare, because inside the new user namespace the ids are unmapped until the
    // maps are written.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        // _exit ends the child at once, so it runs no exit handlers or test framework teardown
        // copied from the parent.
        auto report = [&](int code, const std::string& text) {
            ssize_t ignored = write(pipefd[1], text.data(), text.size());
            (void)ignored;
            _exit(code);
        };
        // A user namespace lets an unprivileged process own a network namespace; root inside maps
        // to the caller's ids. "deny" on setgroups must come before an unprivileged gid_map write.
        // If the user namespace is refused, a network namespace alone is tried.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
            WriteProcFile("/proc/self/setgroups", "deny");
            if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                report(kSkip, "user namespace maps refused");
        } else if (unshare(CLONE_NEWNET) != 0) {
            report(kSkip, std::string("network namespaces are not permitted here: ") + strerror(errno));
        }
        std::string err = SetUpLoopback(aliases);
        if (!err.empty()) report(kSkip, "private loopback could not be set up: " + err);
        std::string failures = body();
        report(failures.empty() ? 0 : 1, failures);
    }
    // Closing the parent's write end lets read return 0 once the child exits.
    close(pipefd[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    // A skip in the child becomes a skip here with its reason. Any other nonzero status fails with
    // the body's text.
    if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
}

}  // namespace qmtest

// Appends file, line and the failed condition to a std::string named failures in the enclosing
// scope. It is meant for a body run in the forked child, whose gtest results the parent would
// never see.
#define NS_CHECK(cond)                                                                                   \
    do {                                                                                                 \
        if (!(cond)) failures += std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond "\n"; \
    } while (0)
