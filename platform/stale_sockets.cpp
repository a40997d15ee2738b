#include "platform/stale_sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {

namespace {

// True only when a connect to the socket file at path is refused: nothing
// listens on it. Any other outcome (accepted, busy, too long a path) keeps it.
bool NobodyListens(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (const int type : {SOCK_STREAM, SOCK_SEQPACKET, SOCK_DGRAM}) {
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        const int error = rc == 0 ? 0 : errno;
        ::close(fd);
        // A socket of another type answers EPROTOTYPE: try the next type.
        if (error == EPROTOTYPE) continue;
        return error == ECONNREFUSED;
    }
    return false;
}

}  // namespace

std::size_t RemoveStaleSockets(const std::string& folder, const std::string& prefix)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()), &::closedir);
    if (!dir) return 0;
    const int dir_fd = ::dirfd(dir.get());
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        struct stat before {};
        if (::fstatat(dir_fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(before.st_mode)) continue;
        if (!NobodyListens(folder + name)) continue;
        // The same file still: a new owner may have bound the name meanwhile.
        struct stat now {};
        if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != before.st_ino ||
            now.st_dev != before.st_dev)
            continue;
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

}  // namespace platform
