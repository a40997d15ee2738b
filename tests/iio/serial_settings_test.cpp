// Settings text of "serial:" URIs, and URIs refused before any port is opened.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "iio/iio.h"
#include "iio/serial.h"

namespace {

struct Parsed {
  unsigned baud, bits;
  int parity;
  unsigned stop;
  int flow;
};

struct Case {
  const char *text;
  int ret;
  Parsed want; // checked when ret is 0
};

TEST(serialSettings, Table) {
  const Case cases[] = {
      {"", 0, {115200, 8, 0, 1, 0}},
      {"9600", 0, {9600, 8, 0, 1, 0}},
      {"115200,8,e,2,r", 0, {115200, 8, 2, 2, 2}},
      {"115200,8n1n", 0, {115200, 8, 0, 1, 0}},
      {"57600,7o2x", 0, {57600, 7, 1, 2, 1}},
      {"110,5M1D", 0, {110, 5, 3, 1, 3}}, // upper case, lowest values
      {"4000000,9s2", 0, {4000000, 9, 4, 2, 0}},
      {"19200,", 0, {19200, 8, 0, 1, 0}}, // a field's comma with nothing after it
      {"19200,6", 0, {19200, 6, 0, 1, 0}},
      {"19200,6,E", 0, {19200, 6, 2, 1, 0}},
      {"115200,4n1", -EINVAL, {}},              // data bits below 5
      {"115200,10n1", -EINVAL, {}},             // data bits above 9
      {"100", -EINVAL, {}},                     // baud below 110
      {"4000001", -EINVAL, {}},                 // baud above 4000000
      {"99999999999999999999999", -EINVAL, {}}, // overflow
      {"115200,8n1nx", -EINVAL, {}},            // trailing text
      {"115200,8n1n,", -EINVAL, {}},            // nothing may follow the flow letter
      {"115200,8q1", -EINVAL, {}},              // unknown parity
      {"115200,8n1z", -EINVAL, {}},             // unknown flow control
      {"115200,8n3", -EINVAL, {}},              // stop bits 1 or 2
      {"115200,8n0", -EINVAL, {}},
      {",8n1", -EINVAL, {}}, // a number without digits
      {"+9600", -EINVAL, {}},
      {"-9600", -EINVAL, {}},
      {" 9600", -EINVAL, {}},
      {"115200,,8", -EINVAL, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("settings \"") + c.text + "\"");
    Parsed got{1, 2, -1, 3, -1};
    int ret =
        serial_parse_settings(c.text, &got.baud, &got.bits, &got.parity, &got.stop, &got.flow);
    EXPECT_EQ(ret, c.ret);
    if (ret != 0) {
      EXPECT_EQ(got.baud, 1u); // refused settings leave the outputs alone
      continue;
    }
    if (c.ret != 0)
      continue;
    EXPECT_EQ(got.baud, c.want.baud);
    EXPECT_EQ(got.bits, c.want.bits);
    EXPECT_EQ(got.parity, c.want.parity);
    EXPECT_EQ(got.stop, c.want.stop);
    EXPECT_EQ(got.flow, c.want.flow);
  }
}

// Refused before any port is looked for.
TEST(serialSettings, BadUrisGiveEinval) {
  for (const char *uri : {"serial:/dev/ttyQMnone,100", "serial:/dev/ttyQMnone,115200,8n1nx",
                          "serial:", "serial:,115200"}) {
    SCOPED_TRACE(uri);
    errno = 0;
    EXPECT_EQ(iio_create_context_from_uri(uri), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
}

} // namespace
