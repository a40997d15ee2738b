#pragma once
// mDNS browser: one PTR query from every usable local address; every record
// of the replies is handed to the caller as a value. The caller may also
// take the browse's text lines: its own (sockets opened, query sent,
// failures) and one per record.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class MdnsSection { Answer, Authority, Additional };

// One resource record of a reply (a TXT record gives one per key).
struct MdnsRecord {
    // The reply's source as numeric text: "address:port", "[address]:port"
    // for IPv6, the bare address for port 0; at most 63 characters.
    std::string sender;
    // The source's IPv4 address (also of an IPv4-mapped IPv6 source); ""
    // for any other source.
    std::string sender_ipv4;
    MdnsSection section = MdnsSection::Answer;
    // The owner name, labels joined by "." with a final "."; "" when it
    // cannot be read. Control characters read as "?".
    std::string name;
    uint16_t type = 0;
    uint16_t rclass = 0;  // as received, with its top bit
    uint32_t ttl = 0;
    uint16_t length = 0;  // of the record's data
    // PTR and SRV: the target name ("" when the data is too short).
    std::string target;
    // SRV: from a record of at least 8 data bytes, else zeros.
    uint16_t priority = 0;
    uint16_t weight = 0;
    uint16_t port = 0;
    // A and AAAA: the address; "0.0.0.0" or "::" for data of another length.
    std::string address;
    // TXT: one key (printable, before the first "=") and its value.
    std::string key;
    std::string value;
};

// The records of one reply received from `from` (IPv4 or IPv6), answer,
// authority and additional sections in order; none for a message with two or
// more questions. Reading stops at a record whose name, header or data runs
// past the message.
std::vector<MdnsRecord> MdnsReplyRecords(const uint8_t* msg, std::size_t size, const sockaddr* from);

// A record as one text line with its "\n", at most 999 characters: sender,
// " : ", section, " ", name, " " and the type's part.
std::string MdnsRecordLine(const MdnsRecord& record);

// Where one browse hands what it finds, on the browsing thread.
struct MdnsBrowseOutput {
    std::function<void(const MdnsRecord&)> record;  // every record; unset: none
    // Every line, each with its "\n": the browse's own and one per record;
    // unset: none.
    std::function<void(const std::string& line)> line;
};

class MdnsBrowser {
public:
    // Sends the PTR query for service on every socket and hands out the
    // replies' records until none came for `seconds`, at most `seconds`
    // after the query, or until keep_going (asked every 100 ms) answers
    // false. Throws std::runtime_error("Failed to open any client sockets").
    // One browse runs at a time in the process.
    void SendQuery(const std::string& service, int seconds, const MdnsBrowseOutput& output,
                   const std::function<bool()>& keep_going = {});
};
