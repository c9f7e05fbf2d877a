/*
 * Turns IP literals and ports into addresses and compares their text with the exact form expected:
 * IPv6 hosts in brackets, IPv4 ones without, the port last. An address without a value and two
 * refused inputs follow the table.
 */
#include "gunlink/udpserver/address.h"

#include <gtest/gtest.h>

namespace brevakt::gunlink {
namespace {

// The printable form goes into log lines and decides whether a gun's address changed.
TEST(Address, PrintsIpAndPortLikeInetNtop) {
  const struct {
    const char* host;
    int port;
    const char* text;
  } cases[] = {
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"127.0.0.1", 10000, "127.0.0.1:10000"},
      {"10.20.3.255", 65535, "10.20.3.255:65535"},
      {"255.255.255.255", 1, "255.255.255.255:1"},
      {"::1", 10000, "[::1]:10000"},
      {"fe80::1:2", 7, "[fe80::1:2]:7"},
      {"::ffff:192.168.1.4", 80, "[::ffff:192.168.1.4]:80"},
      {"2001:db8:85a3:1234:5678:8a2e:370:7334", 65535,
       "[2001:db8:85a3:1234:5678:8a2e:370:7334]:65535"},
  };
  for (const auto& c : cases) {
    const auto a = udpserver::Address::FromIp(c.host, c.port);
    ASSERT_TRUE(a) << c.host;
    EXPECT_EQ(a->String(), c.text);
  }
  EXPECT_EQ(udpserver::Address().String(), "<nil>");
  // A host name is refused, since only literals are taken; 65535 is accepted above, one more is
  // not.
  EXPECT_FALSE(gunlink::udpserver::Address::FromIp("localhost", 1));
  EXPECT_FALSE(gunlink::udpserver::Address::FromIp("127.0.0.1", 65536));
}

}  // namespace
}  // namespace brevakt::gunlink
