/*
 * Replaces a file's content on POSIX by writing a unique temporary file beside it, flushing it,
 * renaming it over the target and then syncing the parent folder so the new directory entry
 * persists. Each failure before the rename removes the temporary file and throws std::system_error
 * carrying errno.
 */
#include "platform/atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

[[noreturn]] void ThrowErrno(int code, const char* what)
{
    throw std::system_error(code, std::generic_category(), what);
}

// Returns the text before the last slash, "." for a bare name and "/" for "/name"; for example
// "a/b/c" gives "a/b".
std::string ParentFolder(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void SyncFolder(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // the rename is done; durability of the entry is best effort
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void WriteFileAtomically(const std::string& path, const std::string& data)
{
    // The temporary file sits in the target's folder so the rename stays within one file system.
    // mkostemp needs a writable NUL-terminated buffer whose trailing six X it replaces.
    std::string temp_name = path + ".XXXXXX";
    std::vector<char> temp(temp_name.begin(), temp_name.end());
    temp.push_back('\0');
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) ThrowErrno(errno, "mkostemp");

    auto fail = [&](int code, const char* what) {
        ::close(fd);
        ::unlink(temp.data());
        ThrowErrno(code, what);
    };

    // Keep the permissions of the file being replaced.
    struct stat st {};
    // When path does not exist yet, stat fails and the temporary file keeps the mode mkostemp gave
    // it.
    if (::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);

    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A short write moves p forward and loops for the rest, and EINTR retries the same
            // write.
            if (errno == EINTR) continue;
            fail(errno, "write");
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) fail(errno, "fsync");
    // After close the descriptor is gone, so this branch unlinks directly instead of calling fail,
    // which would close it again.
    if (::close(fd) != 0) {
        int code = errno;
        ::unlink(temp.data());
        ThrowErrno(code, "close");
    }
    if (::rename(temp.data(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.data());
        ThrowErrno(code, "rename");
    }
    SyncFolder(ParentFolder(path));
}

}  // namespace platform
