/*
 * Reads, builds, parses and rewrites the udev rule file that grants device access by vendor and
 * product id. MergeUdevRule drives the others: ReadUdevRuleFile loads the current text (or none),
 * ParseUdevRulePairs recovers the id pairs from the lines it recognizes, the new pairs join that
 * set, and UdevRuleFile regenerates the whole file from it with one UdevRuleLine per pair. Because
 * the file is always rebuilt from the parsed set, lines without both id attributes are dropped on
 * the next merge, and duplicate pairs collapse to one line. The rewrite goes through a temporary
 * file that is renamed over the path.
 */
#include "daemon_ui/usb/udev_rule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "daemon_ui/usb/usb_list.h"

namespace usblist {

namespace {

// Upper bound on the rule file that ReadUdevRuleFile accepts, 1 MiB. The check runs after each
// 4096-byte read, so the file is refused as soon as the running total passes the bound.
constexpr size_t kMaxRuleFile = 1 << 20;

// Formats "what: message" from an errno value. Callers read errno right after the failing call,
// before close or unlink can change it.
std::string ErrnoText(const char* what, int code)
{
    return std::string(what) + ": " + std::strerror(code);
}

// The four characters after `attr=="` on line, when they are hex digits
// followed by the closing quote.
bool FindId(const std::string& line, const char* attr, uint16_t& value)
{
    // Example: attr "ATTR{idVendor}" gives the key ATTR{idVendor}==" so that, on a line holding
    // ATTR{idVendor}=="1a2b", the four characters 1a2b are checked and the quote is expected right
    // after them.
    const std::string key = std::string(attr) + "==\"";
    auto at = line.find(key);
    if (at == std::string::npos) return false;
    at += key.size();
    // Needs at least five characters after the key: the four id characters plus the closing quote.
    // A value such as "1a2b3" fails here. Only the first occurrence of the key is examined.
    if (line.size() < at + 5 || line[at + 4] != '"') return false;
    return ParseHexId(line.substr(at, 4), value);
}

}  // namespace

// A missing file (ENOENT) counts as success with text left empty, so a first merge starts from no
// pairs. text is reset first so that a failure never leaves earlier content in it.
bool ReadUdevRuleFile(const std::string& path, std::optional<std::string>& text, std::string& why)
{
    text.reset();
    // Not blocking: a FIFO (or a device) at the path must not hold the open
    // before it is refused below; a regular file reads the same either way.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    // With O_NOFOLLOW, a symbolic link at the path makes open fail, and that failure is reported
    // through why rather than the link being followed.
    if (fd < 0) {
        if (errno == ENOENT) return true;
        why = ErrnoText(path.c_str(), errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = ErrnoText(path.c_str(), errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = path + ": not a regular file";
        ::close(fd);
        return false;
    }
    std::string read;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported as an error.
            if (errno == EINTR) continue;
            why = ErrnoText(path.c_str(), errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        read.append(buf, static_cast<size_t>(n));
        if (read.size() > kMaxRuleFile) {
            why = path + ": the file is too large";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    text = std::move(read);
    return true;
}

// Both ids are printed as four lowercase hexadecimal digits, the same form FindId reads back. The
// buffer is sized for the fixed text plus two ids.
std::string UdevRuleLine(IdPair ids)
{
    char line[200];
    std::snprintf(line, sizeof line,
                  "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"%04x\", "
                  "ATTR{idProduct}==\"%04x\", TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"",
                  ids.first, ids.second);
    return line;
}

std::string UdevRuleFile(const std::set<IdPair>& pairs)
{
    // The header line starts with '#', so ParseUdevRulePairs skips it when the file is read back.
    std::string text = "# Access to QmDaq USB devices for the desktop user, written by qmdaq-usb-setup.\n";
    // std::set iterates in ascending (vendor, product) order, so the same set of pairs always
    // produces the same file text.
    for (const auto& p : pairs)
        text += UdevRuleLine(p) + "\n";
    return text;
}

std::set<IdPair> ParseUdevRulePairs(const std::string& text)
{
    std::set<IdPair> pairs;
    size_t start = 0;
    // Splits the text on '\n'. A final line without a line end is still taken, and end + 1 moving
    // past the text ends the loop.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Only a '#' in the first column marks a comment; an indented comment line is still
        // searched for ids.
        if (line.empty() || line[0] == '#') continue;
        uint16_t vendor = 0, product = 0;
        // Both attributes must parse for the line to count; a line that names only one of them
        // adds nothing.
        if (FindId(line, "ATTR{idVendor}", vendor) && FindId(line, "ATTR{idProduct}", product))
            pairs.insert({vendor, product});
    }
    return pairs;
}

bool MergeUdevRule(const std::string& path, const std::set<IdPair>& pairs, std::string& why)
{
    std::optional<std::string> old;
    // A read failure stops the merge before anything is written, with why as ReadUdevRuleFile set
    // it.
    if (!ReadUdevRuleFile(path, old, why)) return false;
    // A missing file gives the empty string and therefore an empty set, so only the new pairs are
    // written.
    std::set<IdPair> all = ParseUdevRulePairs(old.value_or(""));
    all.insert(pairs.begin(), pairs.end());
    const std::string data = UdevRuleFile(all);

    const auto slash = path.rfind('/');
    // The folder is used for the directory fsync and for error text. A bare name gives ".", a path
    // like "/x" gives "/", and any other path gives the part before its last slash.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // mkostemp replaces the six trailing X characters in a writable buffer, hence the
    // NUL-terminated copy in a vector. The temporary file lies in the same folder as path, so the
    // rename stays within one filesystem.
    std::string pattern = path + ".XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        why = ErrnoText(folder.c_str(), errno);
        return false;
    }
    // Every failure after the temporary file exists closes it and removes it, so no partial file
    // is left beside path.
    auto fail = [&](const char* what, int code) {
        why = ErrnoText(what, code);
        ::close(fd);
        ::unlink(temp.data());
        return false;
    };
    // The mode is set explicitly because mkostemp creates the file readable and writable by its
    // owner only.
    if (::fchmod(fd, 0644) != 0) return fail("fchmod", errno);
    // write may accept fewer bytes than asked, so the loop continues from done until every byte is
    // written. EINTR retries at the same offset.
    for (size_t done = 0; done < data.size();) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno);
        }
        done += static_cast<size_t>(n);
    }
    // The contents are flushed to disk before the rename, so the new file replaces the old one
    // only once its data is stored.
    if (::fsync(fd) != 0) return fail("fsync", errno);
    // close can report a deferred write error, and the file is then discarded. fail is not used
    // here because the descriptor is already closed.
    if (::close(fd) != 0) {
        why = ErrnoText("close", errno);
        ::unlink(temp.data());
        return false;
    }
    // rename replaces path in a single step, so readers see either the old file or the new one.
    if (::rename(temp.data(), path.c_str()) != 0) {
        why = ErrnoText("rename", errno);
        ::unlink(temp.data());
        return false;
    }
    // Syncing the folder records the rename itself. A failure to open or sync the folder is
    // ignored, because the new file is already in place.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace usblist
