/*
 * Checks how CNetwork classifies, accepts and parses IPv4 addresses, with a table of texts driving
 * each test. The first two tests depend on the global Settings.Connection.DiscLIP and set it
 * themselves before calling in, while Resolve is static and is tested without a CNetwork object.
 * Expected addresses go through inet_addr, so both sides of a comparison are in network byte
 * order.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "app/SettingsStore.h"
#include "net/Network.h"

namespace {

in_addr Address(const char* dotted) {
  in_addr a;
  a.s_addr = inet_addr(dotted);
  return a;
}

} // namespace

TEST(Network, ReservedAddressesFollowDiscardLocal) {
  struct Case {
    const char* address;
    bool reserved;
  };
  const Case cases[] = {
      {"0.0.0.0", true},       {"10.0.0.1", true},      {"10.255.255.255", true}, {"127.0.0.1", true},
      {"127.9.9.9", true},     {"172.16.0.1", true},    {"172.20.1.1", true},     {"172.31.255.255", true},
      {"172.15.255.255", false}, {"172.32.0.1", false}, {"192.168.0.5", true},    {"192.169.0.1", false},
      {"11.0.0.1", false},     {"8.8.8.8", false},      {"203.0.113.9", false},
  };
  CNetwork network;
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr = Address("203.0.113.9");
  network.SetPublicAddress(own);

  Settings.Connection.DiscLIP = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    in_addr a = Address(c.address);
    EXPECT_EQ(network.IsReservedAddress(&a, false), c.reserved);
  }
  in_addr ownAddress = Address("203.0.113.9");
  EXPECT_TRUE(network.IsReservedAddress(&ownAddress, true)) << "our own address, when asked";
  EXPECT_TRUE(network.IsReservedAddress(nullptr, false));

  // With the setting off, even the own address passed with true counts as unreserved; only the
  // null pointer stays reserved.
  Settings.Connection.DiscLIP = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    in_addr a = Address(c.address);
    EXPECT_FALSE(network.IsReservedAddress(&a, true));
  }
  EXPECT_TRUE(network.IsReservedAddress(nullptr, false)) << "a missing address is always reserved";
  // Settings outlives this test, so the flag is turned on again for whatever runs next in the
  // process.
  Settings.Connection.DiscLIP = true;
}

TEST(Network, AcceptRemoteIpTakesOnlyPublicAddresses) {
  struct Case {
    const char* text;
    const char* expected;  // the public address afterwards
  };
  const Case cases[] = {
      {"10.1.2.3", "0.0.0.0"},
      {"192.168.1.1", "0.0.0.0"},
      {"1.2.3", "0.0.0.0"},
      {"not an address", "0.0.0.0"},
      {"203.0.113.9", "203.0.113.9"},
      {"0x01.2.3.4", "1.2.3.4"},   // numbers are read as C reads them
      {"257.2.3.4", "1.2.3.4"},    // ... and only their low byte is kept
  };
  Settings.Connection.DiscLIP = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new object per row keeps an address accepted earlier from hiding a later rejection, which
    // shows as 0.0.0.0.
    CNetwork network;
    network.AcceptRemoteIP(c.text);
    EXPECT_EQ(network.GetPublicAddress().sin_addr.s_addr, inet_addr(c.expected));
  }
}

TEST(Network, ResolveReadsHostAndPort) {
  struct Case {
    const char* text;
    bool lookup;
    bool result;
    const char* address;
    uint16_t port;
  };
  const Case cases[] = {
      {"", true, false, "0.0.0.0", 6881},
      {"1.2.3.4", false, true, "1.2.3.4", 6881},
      {"1.2.3.4:99", false, true, "1.2.3.4", 99},
      {"1.2.3.4:0x10", false, true, "1.2.3.4", 16},
      {"1.2.3.4:port", false, true, "1.2.3.4", 6881},  // no number after the colon: the default stays
      {"some.host.name", false, true, "0.0.0.0", 6881},  // no lookup allowed
      {"localhost:7000", true, true, "127.0.0.1", 7000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_in out;
    // A port that no row expects, so the check below proves that Resolve writes the port even when
    // it returns false, as for the empty text.
    out.sin_port = 1;
    EXPECT_EQ(CNetwork::Resolve(c.text, 6881, out, c.lookup), c.result);
    EXPECT_EQ(out.sin_family, AF_INET);
    EXPECT_EQ(out.sin_addr.s_addr, inet_addr(c.address));
    EXPECT_EQ(ntohs(out.sin_port), c.port);
  }
}
