/*
 * Implements the named lock as a non-blocking exclusive flock on a lock file. The descriptor is
 * closed unless the lock is held. InPlace checks whether the held file is still the one at its
 * path.
 */
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

NamedMutex::NamedMutex(const std::string& folder, const std::string& name)
{
    static const std::string kGlobal = "Global\\";
    const std::string base = name.compare(0, kGlobal.size(), kGlobal) == 0 ? name.substr(kGlobal.size()) : name;
    // Refusing "/", "." and ".." keeps the lock file directly inside folder.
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

bool NamedMutex::InPlace() const
{
    if (fd_ < 0) return false;
    struct stat held {};
    struct stat named {};
    if (::fstat(fd_, &held) != 0) return true;  // nothing can be told
    if (held.st_nlink == 0) return false;
    // A missing file or folder means the lock file is gone; other stat errors leave the answer
    // unknown, and it is reported as true.
    if (::stat(path_.c_str(), &named) != 0) return errno != ENOENT && errno != ENOTDIR;
    // The same device and inode means the path still names the locked file and not a replacement.
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

NamedMutex::~NamedMutex()
{
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

}  // namespace platform
