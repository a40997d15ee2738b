#pragma once
// A child process for tests: runs a program with extra environment entries
// (for example its own PUBLIC, hence its own data folder), reads its standard
// output line by line, and is killed and reaped when the object goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qmtest {

class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const auto& x : env)
                replaced |= entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
            if (!replaced) envs.push_back(entry);
        }
        envs.insert(envs.end(), env.begin(), env.end());
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : envs)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        EXPECT_EQ(rc, 0);
        if (rc != 0) pid_ = -1;
    }

    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }

    // The next line of the child's standard output, waiting at most timeout_ms.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }

    std::string ReadLine(int timeout_ms)
    {
        std::string line;
        char c = 0;
        pollfd p{out_, POLLIN, 0};
        while (::poll(&p, 1, timeout_ms) == 1 && ::read(out_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    // Exit status, or -1 when it has not ended within timeout_ms.
    int Wait(int timeout_ms)
    {
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

enum class Match { Anywhere, AtStart };

// Reads lines into all until one holds text (anywhere, or at its start),
// at most timeout_ms in all; true when it came. Three empty reads in a row
// mean the output ended (or went quiet).
inline bool ReadUntil(Child& child, const std::string& text, int timeout_ms, std::string& all,
                      Match match = Match::Anywhere)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int empty = 0;
    while (empty < 3) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const std::string line = child.ReadLine(static_cast<int>(left.count()));
        empty = line.empty() ? empty + 1 : 0;
        all += line + "\n";
        if (match == Match::AtStart ? line.starts_with(text) : line.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace qmtest
