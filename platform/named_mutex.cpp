#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

NamedMutex::NamedMutex(const std::string& folder, const std::string& name)
{
    static const std::string kGlobal = "Global\\";
    const std::string base = name.compare(0, kGlobal.size(), kGlobal) == 0 ? name.substr(kGlobal.size()) : name;
    if (base.empty() || base.find('/') != std::string::npos || base == "." || base == "..") {
        error_ = EINVAL;
        return;
    }
    path_ = folder + base + ".lock";
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        state_ = State::Held;
    } else if (errno == EWOULDBLOCK) {
        state_ = State::HeldElsewhere;
    } else {
        error_ = errno;
    }
    if (state_ != State::Held) {
        ::close(fd_);
        fd_ = -1;
    }
}

NamedMutex::~NamedMutex()
{
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

}  // namespace platform
