#pragma once
// mDNS browser: one PTR query from every usable local address, every record
// of the replies printed as one text line into the process-wide line sink.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using MdnsLineSinkFn = std::function<void(const std::string& line)>;

// Installs the process-wide line sink; an empty one sends lines to stdout.
void SetMdnsLineSink(MdnsLineSinkFn sink);
// One line, with its "\n": to the sink, or to stdout followed by one more "\n".
void EmitMdnsLine(const std::string& line);

// The lines of one reply received from `from` (IPv4 or IPv6): one per record
// of the answer, authority and additional sections (one per key for TXT);
// none for a message with two or more questions. Reading stops at a record
// whose name, header or data runs past the message.
std::vector<std::string> MdnsReplyLines(const uint8_t* msg, std::size_t size, const sockaddr* from);

class MdnsBrowser {
public:
    // Sends the PTR query for service on every socket and prints the replies
    // until none came for `seconds`, at most `seconds` after the query, or
    // until keep_going (asked every 100 ms) answers false. Throws
    // std::runtime_error("Failed to open any client sockets"). One browse runs
    // at a time in the process.
    void SendQuery(const std::string& service, int seconds, const std::function<bool()>& keep_going = {});
};
