/*
 * Tests platform::RemoveStaleSockets on a folder of Unix sockets. It removes prefix-matching
 * socket files that nothing is bound to and returns their count. It keeps live stream, seqpacket
 * and datagram sockets, names without the prefix, and files that are not sockets.
 */
#include "platform/stale_sockets.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A Unix socket bound at path; listening unless listen is false.
int Bound(const std::string& path, int type, bool listen)
{
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path stays terminated because strncpy leaves the last byte of the zero-initialised
    // address untouched.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
    // A datagram socket cannot listen, so its caller passes false.
    if (listen) {
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
}

}  // namespace

// Files that nothing listens on go; a live listener of any socket type, other
// names and files that are no sockets stay.
TEST(StaleSockets, RemovesOnlyWhatNoLiveProcessOwns)
{
    const std::string folder = std::string(std::getenv("QMDAQ_TEST_DIR")) + "/sockets/";
    std::filesystem::create_directories(folder);
    const int live = Bound(folder + "QmDaqTaskDac,t,d,AOUT0", SOCK_STREAM, true);
    const int live_packet = Bound(folder + "QmDaqTaskDac,t,d,AOUT1", SOCK_SEQPACKET, true);
    const int live_datagram = Bound(folder + "QmDaqTaskDac,t,d,AOUT2", SOCK_DGRAM, false);
    ::close(Bound(folder + "QmDaqTaskAdc,t,d,AIN0", SOCK_STREAM, true));  // its owner is gone
    ::close(Bound(folder + "QmDaqGlobalTask", SOCK_STREAM, true));
    ::close(Bound(folder + "Other", SOCK_STREAM, true));
    std::ofstream(folder + "QmDaqDaemonIdentifier.lock") << "";

    // Two files are stale: the AIN0 and QmDaqGlobalTask sockets, closed right after binding. Other
    // lacks the prefix, and the .lock file is no socket.
    EXPECT_EQ(platform::RemoveStaleSockets(folder, "QmDaq"), 2u);
    for (const char* kept : {"QmDaqTaskDac,t,d,AOUT0", "QmDaqTaskDac,t,d,AOUT1", "QmDaqTaskDac,t,d,AOUT2", "Other",
                             "QmDaqDaemonIdentifier.lock"})
        EXPECT_TRUE(std::filesystem::exists(folder + kept)) << kept;
    for (const char* gone : {"QmDaqTaskAdc,t,d,AIN0", "QmDaqGlobalTask"})
        EXPECT_FALSE(std::filesystem::exists(folder + gone)) << gone;

    ::close(live);
    // With the stream listener closed, only AOUT0 is stale under the narrower prefix, since AOUT1
    // and AOUT2 are still open.
    EXPECT_EQ(platform::RemoveStaleSockets(folder, "QmDaqTaskDac,"), 1u);
    EXPECT_FALSE(std::filesystem::exists(folder + "QmDaqTaskDac,t,d,AOUT0"));
    ::close(live_packet);
    ::close(live_datagram);
    // A missing folder removes nothing and reports zero.
    EXPECT_EQ(platform::RemoveStaleSockets(folder + "absent/", "QmDaq"), 0u);
}
