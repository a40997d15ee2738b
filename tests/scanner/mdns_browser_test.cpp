// mDNS browser: crafted replies to their records and exact lines, and browses inside a
// private network namespace against the simulated device's responder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/private_network.h"
#include "scanner/iio_scanner.h"
#include "scanner/mdns_browser.h"
#include "tools/simdev/mdns_responder.h"

namespace {

// The instance name carries this 32-hex-digit id after "qm1234-"; kInstance is the full instance
// the Normal responder variant advertises, as the expected lines below show.
const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kInstance = "iiod on qm1234-" + kId + "._iio._tcp.local.";

// Builds an IPv4 sender address with the port in network byte order, so tests can pose as any
// sender without a socket.
sockaddr_in From4(const char* address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Takes a raw sockaddr so a test can pass IPv6 senders as well as IPv4 ones.
std::vector<MdnsRecord> Records(const std::vector<uint8_t>& msg, const sockaddr* from)
{
    return MdnsReplyRecords(msg.data(), msg.size(), from);
}

// One printed line per record, in the order MdnsReplyRecords returned them.
std::vector<std::string> LinesOf(const std::vector<MdnsRecord>& records)
{
    std::vector<std::string> lines;
    for (const auto& record : records)
        lines.push_back(MdnsRecordLine(record));
    return lines;
}

std::vector<MdnsRecord> Records(const std::vector<uint8_t>& msg, const char* sender = "127.1.2.4", uint16_t port = 5353)
{
    auto from = From4(sender, port);
    return Records(msg, reinterpret_cast<const sockaddr*>(&from));
}

std::vector<std::string> Lines(const std::vector<uint8_t>& msg, const char* sender = "127.1.2.4", uint16_t port = 5353)
{
    return LinesOf(Records(msg, sender, port));
}

// Feeds every record to the scanner's reader; answers are keyed by instance, so a second record
// naming the same instance overwrites the first.
std::map<std::string, std::string> Answers(const std::vector<MdnsRecord>& records)
{
    std::map<std::string, std::string> answers;
    for (const auto& record : records)
        IioScanner::ReadMdnsRecord(record, answers);
    return answers;
}

// Only the address and the variant are set; every other responder field keeps its default.
simdev::MdnsResponderConfig Responder(simdev::MdnsVariant v, const std::string& address = "127.1.2.4")
{
    simdev::MdnsResponderConfig c;
    c.address = address;
    c.variant = v;
    return c;
}

TEST(MdnsReplyRecords, ResponderReplyGivesTheExactLines)
{
    // Each record line starts with the sender as "address:port" followed by " : ".
    const std::string p = "127.1.2.4:5353 : ";
    const std::vector<std::string> want = {
        p + "answer _iio._tcp.local. PTR " + kInstance + " rclass 0x1 ttl 120 length 50\n",
        p + "additional " + kInstance + " SRV qmdev.local. priority 0 weight 0 port 30431\n",
        p + "additional " + kInstance + " TXT a = 1\n",
        p + "additional " + kInstance + " TXT b\n",
        p + "additional qmdev.local. A 127.1.2.4\n",
    };
    // The record order follows the wanted lines, so index 1 is the SRV record.
    const auto records = Records(simdev::MakeMdnsReply(Responder(simdev::MdnsVariant::Normal)));
    EXPECT_EQ(LinesOf(records), want);
    ASSERT_EQ(records.size(), 5u);
    const MdnsRecord& srv = records[1];
    EXPECT_EQ(srv.sender, "127.1.2.4:5353");
    EXPECT_EQ(srv.sender_ipv4, "127.1.2.4");
    EXPECT_EQ(srv.section, MdnsSection::Additional);
    EXPECT_EQ(srv.name, kInstance);
    // Type 33 is SRV in DNS numbering.
    EXPECT_EQ(srv.type, 33u);
    EXPECT_EQ(srv.target, "qmdev.local.");
    EXPECT_EQ(srv.port, 30431u);

    // The scanner takes the sender and the instance from the SRV record only.
    const auto answers = Answers(records);
    // Of the five records only the SRV one names a device, so a single answer maps the instance to
    // the sender's IPv4 address.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.at("qm1234-" + kId), "127.1.2.4");
}

// Only an SRV record of an "iiod on qm…-<32 hex>" instance from an IPv4
// sender names a device; the instance must be whole.
TEST(MdnsReplyRecords, TheScannerTakesOnlyWholeIiodInstancesFromIpv4Senders)
{
    // An empty instance means the record must give no answer at all.
    struct Case {
        std::string name;
        uint16_t type;
        std::string sender_ipv4;
        std::string instance;  // "": no answer
    };
    const std::string id = "qm1234-" + kId;
    // "my iiod on" passes because a space precedes the words, "xiiod on" does not; uppercase hex
    // passes; types 12 (PTR) and 16 (TXT) are refused; an empty sender_ipv4 stands for an IPv6
    // sender.
    const std::vector<Case> cases = {
        {kInstance, 33, "10.0.0.7", id},
        {"my iiod on " + id + "._iio._tcp.local.", 33, "10.0.0.7", id},
        {"qm-box iiod on qm7-" + std::string(32, 'F') + "._iio._tcp.local.", 33, "10.0.0.7",
         "qm7-" + std::string(32, 'F')},
        {kInstance, 12, "10.0.0.7", ""},                                  // a PTR record
        {kInstance, 16, "10.0.0.7", ""},                                  // a TXT record
        {kInstance, 33, "", ""},                                          // an IPv6 sender
        {"iiod on " + id + "._http._tcp.local.", 33, "10.0.0.7", ""},     // another service
        {"xiiod on " + id + "._iio._tcp.local.", 33, "10.0.0.7", ""},     // no space before the words
        {"iiod on qm-" + kId + "._iio._tcp.local.", 33, "10.0.0.7", ""},  // no model digits
        {"iiod on " + id + "0._iio._tcp.local.", 33, "10.0.0.7", ""},     // 33 hex digits
        {"iiod on qm1234-" + kId.substr(1) + "g._iio._tcp.local.", 33, "10.0.0.7", ""},
        {"iiod on " + id + "._iio._tcp.local", 33, "10.0.0.7", ""},  // no final dot
        {"", 33, "10.0.0.7", ""},
    };
    // Each record carries only a name, a type and a sender address, so the outcome turns on those
    // three fields alone.
    for (const auto& c : cases) {
        MdnsRecord record;
        record.name = c.name;
        record.type = c.type;
        record.sender_ipv4 = c.sender_ipv4;
        const auto answers = Answers({record});
        if (c.instance.empty()) {
            EXPECT_TRUE(answers.empty()) << c.name << " type " << c.type;
        } else {
            ASSERT_EQ(answers.size(), 1u) << c.name;
            EXPECT_EQ(answers.begin()->first, c.instance);
            EXPECT_EQ(answers.begin()->second, c.sender_ipv4);
        }
    }
}

TEST(MdnsReplyRecords, HostileReplies)
{
    const std::string p = "127.1.2.4:5353 : ";
    const std::string ptr = p + "answer _iio._tcp.local. PTR " + kInstance + " rclass 0x1 ttl 120 length 50\n";
    // Pointer loop in the SRV owner: printed with an empty name, reading goes on.
    auto loop = Lines(simdev::MakeMdnsReply(Responder(simdev::MdnsVariant::PointerLoop)));
    // The loop costs only the owner name; all five records are still read.
    ASSERT_EQ(loop.size(), 5u);
    EXPECT_EQ(loop[1], p + "additional  SRV qmdev.local. priority 0 weight 0 port 30431\n");
    // A record running past the message ends the message.
    EXPECT_EQ(Lines(simdev::MakeMdnsReply(Responder(simdev::MdnsVariant::Truncated))), std::vector<std::string>{ptr});
    // A reply with two questions yields no records at all.
    EXPECT_TRUE(Lines(simdev::MakeMdnsReply(Responder(simdev::MdnsVariant::TwoQuestions))).empty());
    // With TXT entries that lack '=', only the PTR, SRV and A records print.
    auto no_equals = Lines(simdev::MakeMdnsReply(Responder(simdev::MdnsVariant::TxtWithoutEquals)));
    EXPECT_EQ(no_equals.size(), 3u);  // PTR, SRV, A
    for (const auto& line : no_equals)
        EXPECT_EQ(line.find("TXT"), std::string::npos) << line;
    // A bad instance, an SRV owner lost to a pointer loop and a reply cut before its SRV record
    // all leave the scanner with no device.
    for (auto v : {simdev::MdnsVariant::BadInstance, simdev::MdnsVariant::PointerLoop, simdev::MdnsVariant::Truncated})
        EXPECT_TRUE(Answers(Records(simdev::MakeMdnsReply(Responder(v)))).empty());
}

// A small writer of crafted messages.
struct Msg {
    // The message bytes, in wire order.
    std::vector<uint8_t> b;
    // Writes the 12-byte header: id 7, flags 0x8400 (response, authoritative), then the four
    // section counts, each big-endian.
    Msg(uint16_t questions, uint16_t answers, uint16_t authority, uint16_t additional)
    {
        for (uint16_t v : {uint16_t(7), uint16_t(0x8400), questions, answers, authority, additional})
            u16(v);
    }
    // Appends one byte and returns *this so writes can be chained.
    Msg& u8(unsigned v)
    {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    // Big-endian: 0x8400 becomes 0x84 then 0x00.
    Msg& u16(unsigned v) { return u8(v >> 8).u8(v & 0xff); }
    Msg& bytes(const std::string& s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Writes a dotted name as length-prefixed labels and a zero byte, so "h.local" becomes 1 'h' 5
    // "local" 0, nine bytes; a trailing dot adds no empty label.
    Msg& name(const std::string& dotted)
    {
        size_t p = 0;
        while (p < dotted.size()) {
            size_t dot = dotted.find('.', p);
            if (dot == std::string::npos) dot = dotted.size();
            u8(static_cast<unsigned>(dot - p)).bytes(dotted.substr(p, dot - p));
            p = dot + 1;
        }
        return u8(0);
    }
    // The caller writes the owner name first; the TTL goes as two 16-bit halves, 0 and 4500, so
    // every record reads back with ttl 4500.
    Msg& rr(unsigned type, unsigned rclass, const std::vector<uint8_t>& data)
    {
        u16(type).u16(rclass).u16(0).u16(4500).u16(static_cast<unsigned>(data.size()));
        b.insert(b.end(), data.begin(), data.end());
        return *this;
    }
};

// TXT data as length-prefixed strings; each string must stay under 256 bytes to fit its length
// byte.
std::vector<uint8_t> Txt(std::initializer_list<std::string> strings)
{
    std::vector<uint8_t> d;
    for (const auto& s : strings) {
        d.push_back(static_cast<uint8_t>(s.size()));
        d.insert(d.end(), s.begin(), s.end());
    }
    return d;
}

TEST(MdnsReplyRecords, EveryRecordTypeAndSection)
{
    // 6 answers, 1 authority, 4 additional: the twelve records below fill those sections in order,
    // the question being skipped.
    Msg m(1, 6, 1, 4);
    m.name("_iio._tcp.local").u16(12).u16(1);   // question, skipped
    // Offset 33 is 12 header bytes, 17 bytes of "_iio._tcp.local" and 4 bytes of question type and
    // class, so pointers to 33 name "h.local".
    m.name("h.local").rr(1, 1, {10, 0, 0, 5});  // offset 33: "h.local"
    // 0xC000 marks a compression pointer; an A record with only 3 bytes of data prints as 0.0.0.0.
    m.u16(0xC000 | 33).rr(1, 1, {1, 2, 3});     // A of 3 bytes
    // Class 0x8001 sets the top bit, and the PTR line further down shows the class printed as
    // given.
    m.name("v6.local").rr(28, 0x8001, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    // Two bytes of AAAA data print as the all-zero address "::".
    m.name("v6.local").rr(28, 1, {1, 2});
    m.name("p.local").rr(12, 1, {0xC0, 33});   // PTR by pointer
    // A PTR of one byte gives an empty target but still prints its length.
    m.name("p.local").rr(12, 1, {0});          // data shorter than 2
    m.name("s.local").rr(47, 0x8001, {0, 1});  // authority, other type
    // Priority 1, weight 2, port 0x765f = 30303, target by pointer to h.local.
    m.name("s.local").rr(33, 1, {0, 1, 0, 2, 0x76, 0x5f, 0xC0, 33});
    // An SRV shorter than 8 bytes prints zeros and an empty target.
    m.name("s.local").rr(33, 1, {0, 1, 0, 2, 0x76});  // SRV shorter than 8
    // Of the six strings only "k=v", "e=" and "x=a\nb" print; the "\x01" literal is split so the
    // compiler does not read "\x01b" as a single hex escape.
    m.name("t.local").rr(16, 1,
                         Txt({"k=v", "=x", "noequals", "e=",
                              "\x01"
                              "bad=1",
                              "x=a\nb"}));
    m.name("t.local").rr(16, 1, Txt({"plain"}));  // no key: no line
    const std::string p = "127.1.2.4:5353 : ";
    const std::vector<std::string> want = {
        p + "answer h.local. A 10.0.0.5\n",
        p + "answer h.local. A 0.0.0.0\n",
        p + "answer v6.local. AAAA ::1\n",
        p + "answer v6.local. AAAA ::\n",
        p + "answer p.local. PTR h.local. rclass 0x1 ttl 4500 length 2\n",
        p + "answer p.local. PTR  rclass 0x1 ttl 4500 length 1\n",
        p + "authority s.local. type 47 rclass 0x8001 ttl 4500 length 2\n",
        p + "additional s.local. SRV h.local. priority 1 weight 2 port 30303\n",
        p + "additional s.local. SRV  priority 0 weight 0 port 0\n",
        p + "additional t.local. TXT k = v\n",
        p + "additional t.local. TXT e\n",
        p + "additional t.local. TXT x = a?b\n",  // no line breaks inside a line
    };
    // Twelve records but twelve lines only because the two dropped TXT records and the skipped TXT
    // strings print nothing.
    EXPECT_EQ(Lines(m.b), want);
}

TEST(MdnsReplyRecords, SendersAndBounds)
{
    Msg m(0, 1, 0, 0);
    m.name("h.local").rr(1, 1, {10, 0, 0, 5});
    // With port 0 the sender prints as a bare address, no ":port".
    EXPECT_EQ(Lines(m.b, "192.168.1.20", 0), std::vector<std::string>{"192.168.1.20 : answer h.local. A 10.0.0.5\n"});
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(5353);
    inet_pton(AF_INET6, "::1", &v6.sin6_addr);
    auto records = Records(m.b, reinterpret_cast<const sockaddr*>(&v6));
    EXPECT_EQ(LinesOf(records), std::vector<std::string>{"[::1]:5353 : answer h.local. A 10.0.0.5\n"});
    // An IPv6 sender has no IPv4 address, so the scanner would ignore its records.
    EXPECT_EQ(records.at(0).sender_ipv4, "");
    // A link-local sender carries its scope.
    inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
    // Scope id 1 prints as the interface name "lo", as the expected line shows.
    v6.sin6_scope_id = 1;  // the loopback
    EXPECT_EQ(LinesOf(Records(m.b, reinterpret_cast<const sockaddr*>(&v6))),
              std::vector<std::string>{"[fe80::1%lo]:5353 : answer h.local. A 10.0.0.5\n"});
    // An IPv4-mapped sender is an IPv4 one.
    inet_pton(AF_INET6, "::ffff:10.1.2.3", &v6.sin6_addr);
    v6.sin6_scope_id = 0;
    records = Records(m.b, reinterpret_cast<const sockaddr*>(&v6));
    // The sender text keeps the mapped form while sender_ipv4 holds the plain IPv4 address.
    EXPECT_EQ(records.at(0).sender, "[::ffff:10.1.2.3]:5353");
    EXPECT_EQ(records.at(0).sender_ipv4, "10.1.2.3");

    // Lines are cut at 999 characters; names longer than 256 bytes print empty.
    Msg txt(0, 2, 0, 0);
    // Each TXT string is "k=" plus 250 bytes, 252 in all, so its length byte still fits.
    std::string big(250, 'v');
    txt.name("t").rr(16, 1, Txt({"k=" + big, "l=" + big, "m=" + big, "n=" + big}));
    std::string labels;
    // Five 60-byte labels need 5 × 61 + 1 = 306 bytes on the wire, over the 256-byte name limit,
    // so the owner prints empty.
    for (int i = 0; i < 5; ++i)
        labels += std::string(60, 'n') + ".";
    txt.name(labels.substr(0, labels.size() - 1)).rr(1, 1, {1, 1, 1, 1});
    const auto lines = Lines(txt.b);
    // One TXT record gives four lines and the A record the fifth.
    ASSERT_EQ(lines.size(), 5u);
    for (const auto& l : lines) {
        EXPECT_LE(l.size(), 999u);
        EXPECT_EQ(l.back(), '\n');
    }
    EXPECT_EQ(lines[4], "127.1.2.4:5353 : answer  A 1.1.1.1\n");

    // Header only, counts beyond the data, a short message.
    EXPECT_TRUE(Lines(Msg(0, 5, 0, 0).b).empty());
    // Five bytes are shorter than the 12-byte header.
    EXPECT_TRUE(Lines(std::vector<uint8_t>(5, 0)).empty());
}

// ---- browses in a private network namespace ----

const char kBrowser[] = "127.1.2.3";
// The simulated device answers from its own loopback address, separate from the browser's.
const char kDevice[] = "127.1.2.4";

// The callbacks capture this, so a Captured must stay where it was built; a copy would still fill
// the original's vectors.
struct Captured {
    std::vector<std::string> lines;
    std::vector<MdnsRecord> records;
    MdnsBrowseOutput output{[this](const MdnsRecord& r) { records.push_back(r); },
                            [this](const std::string& l) { lines.push_back(l); }};
    // Counts lines containing the text; a line is counted once however often it matches.
    size_t count(const std::string& what) const
    {
        size_t n = 0;
        for (const auto& l : lines)
            n += l.find(what) != std::string::npos;
        return n;
    }
    // Matches a whole line, newline included.
    bool has(const std::string& exact) const
    {
        for (const auto& l : lines)
            if (l == exact) return true;
        return false;
    }
};

TEST(MdnsBrowser, QueryFindsTheResponder)
{
    // Both addresses exist in the namespace; the lambda returns the failures string, which starts
    // empty.
    qmtest::RunInPrivateNetwork({kBrowser, kDevice}, [] {
        std::string failures;
        simdev::MdnsResponder responder(Responder(simdev::MdnsVariant::Normal, kDevice));
        NS_CHECK(responder.Start() == 0);
        Captured out;
        MdnsBrowser().SendQuery("_iio._tcp.local.", 1, out.output);
        NS_CHECK(out.has("Local IPv4 address: 127.1.2.3\n"));
        // Two sockets here against one in the single-address test below.
        NS_CHECK(out.has("Opened 2 sockets for mDNS query\n"));
        NS_CHECK(out.has("Sending mDNS query: _iio._tcp.local.\n"));
        NS_CHECK(out.has("Reading mDNS query replies\n"));
        NS_CHECK(
            out.has("127.1.2.4:5353 : additional " + kInstance + " SRV qmdev.local. priority 0 weight 0 port 30431\n"));
        NS_CHECK(out.lines.back() == "Closed sockets\n");
        NS_CHECK(out.count("Failed") == 0);
        NS_CHECK(responder.queries() >= 1);
        // Each record went out as a value and as its line.
        NS_CHECK(out.count(" : ") == out.records.size());
        auto answers = Answers(out.records);
        // The && stops before operator[] when the size is wrong, and with one entry present the
        // lookup inserts nothing.
        NS_CHECK(answers.size() == 1 && answers["qm1234-" + kId] == kDevice);
        return failures;
    });
}

TEST(MdnsBrowser, NoResponderEndsAfterTheTimeOut)
{
    // Only the browser's address exists and no responder runs, so the browse ends with no record
    // lines.
    qmtest::RunInPrivateNetwork({kBrowser}, [] {
        std::string failures;
        Captured out;
        MdnsBrowser().SendQuery("_iio._tcp.local.", 1, out.output);
        NS_CHECK(out.has("Opened 1 sockets for mDNS query\n"));
        NS_CHECK(out.count(" : ") == 0);
        NS_CHECK(out.lines.back() == "Closed sockets\n");
        return failures;
    });
}

TEST(MdnsBrowser, ChattyPeerCannotHoldTheBrowse)
{
    qmtest::RunInPrivateNetwork({kBrowser, kDevice}, [] {
        std::string failures;
        simdev::MdnsResponder responder(Responder(simdev::MdnsVariant::Flood, kDevice));
        NS_CHECK(responder.Start() == 0);
        Captured out;
        // The Flood variant keeps replying; two or more SRV lines show several replies were read
        // before the browse closed.
        MdnsBrowser().SendQuery("_iio._tcp.local.", 1, out.output);  // ends although replies keep coming
        NS_CHECK(out.count(" SRV ") >= 2);
        NS_CHECK(out.lines.back() == "Closed sockets\n");
        return failures;
    });
}

TEST(MdnsBrowser, NoUsableAddress)
{
    // With no addresses no client socket opens; the message goes out as a line and is also thrown.
    qmtest::RunInPrivateNetwork({}, [] {
        std::string failures;
        Captured out;
        bool thrown = false;
        try {
            MdnsBrowser().SendQuery("_iio._tcp.local.", 1, out.output);
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "Failed to open any client sockets";
        }
        NS_CHECK(thrown);
        // The failure line is the only output; nothing about sockets or queries precedes it.
        NS_CHECK(out.lines == std::vector<std::string>{"Failed to open any client sockets\n"});
        return failures;
    });
}

}  // namespace
