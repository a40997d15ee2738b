// Stands in for the daemon program in the launcher tests (built as
// "QmDaqAssistant" in a folder of its own). It appends one line to
// $QMDAQ_TEST_DIR/daemon_started telling how it was started, then, as the
// daemon does, takes its data folder's lock (another holder: it ends) and
// answers "QmDaqGetDevices" with no device until its data folder is gone or a
// minute has passed. When the file $QMDAQ_TEST_DIR/swallow exists, it takes
// it away and stands in for a daemon that is stopping: it ends after the
// first request, unanswered. When $QMDAQ_TEST_DIR/hang exists it stands in
// for a daemon that hangs: holding "before" it hangs before taking the lock,
// else after it, never answering (until its data folder is gone or a minute
// has passed).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <zmq.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/data_folder.h"
#include "common/endpoints.h"
#include "common/invoke_result.h"
#include "platform/named_mutex.h"

namespace {

bool IsDevNull(int fd)
{
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    return ::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "/dev/null";
}

int OpenDescriptorsAbove2()
{
    int count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.' && std::atoi(e->d_name) > 2) ++count;
        ::closedir(d);
    }
    return count - 1;  // the listing's own descriptor
}

}  // namespace

int main()
{
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    struct sigaction term {};
    sigaction(SIGTERM, nullptr, &term);
    const char* dir = std::getenv("QMDAQ_TEST_DIR");
    if (!dir) return 2;
    {
        const int fds = OpenDescriptorsAbove2();
        std::ofstream marker(std::string(dir) + "/daemon_started", std::ios::app);
        marker << "pid=" << ::getpid() << " session=" << (::getsid(0) == ::getpid())
               << " stdio=" << (IsDevNull(0) && IsDevNull(1) && IsDevNull(2)) << " fds=" << fds
               << " mask=" << sigismember(&mask, SIGUSR1) << " term=" << (term.sa_handler == SIG_DFL)
               << " lib=" << (std::getenv("QMDAQ_STARTED_BY_LIBRARY") ? std::getenv("QMDAQ_STARTED_BY_LIBRARY") : "")
               << " cwd=" << (std::filesystem::current_path() == "/") << "\n";
    }
    const bool swallow = std::filesystem::remove(std::string(dir) + "/swallow");
    std::string hang;
    const bool hangs = std::filesystem::exists(std::string(dir) + "/hang");
    if (hangs) std::getline(std::ifstream(std::string(dir) + "/hang"), hang);
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    const auto wait_out = [&] {
        while (std::chrono::steady_clock::now() < end && std::filesystem::exists(GetDataFolder()))
            ::usleep(100000);
        return 0;
    };
    if (hangs && hang == "before") return wait_out();

    platform::NamedMutex lock(GetDataFolder(), "QmDaqDaemonIdentifier");
    if (lock.state() != platform::NamedMutex::State::Held) return 0;
    if (hangs) return wait_out();

    zmq::context_t context(1);
    zmq::socket_t rep(context, zmq::socket_type::rep);
    rep.set(zmq::sockopt::linger, 0);
    try {
        rep.bind(QmDaqDeviceManagerEndpoint);
    } catch (const zmq::error_t&) {
        return 1;
    }
    while (std::chrono::steady_clock::now() < end && std::filesystem::exists(GetDataFolder())) {
        zmq::pollitem_t item{rep.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) <= 0) continue;
        zmq::message_t request;
        if (!rep.recv(request, zmq::recv_flags::dontwait)) continue;
        if (swallow) return 0;
        const std::string reply = to_json_format_string({0, ""});
        rep.send(zmq::buffer(reply), zmq::send_flags::none);
    }
    return 0;
}
