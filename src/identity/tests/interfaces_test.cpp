#include "zelvio/identity/interfaces.h"

#include <gtest/gtest.h>

namespace zv::identity {
namespace {

TEST(IsVirtualInterface, RecognisesAdapterNamesCaseInsensitively) {
  struct Case {
    const char* name;
    bool is_virtual;
  } cases[] = {
      {"eth0", false},
      {"enp3s0", false},
      {"wlp2s0", false},
      {"Ethernet", false},
      {"Wi-Fi", false},
      {"VirtualBox Host-Only Network", true},
      {"VMware Network Adapter VMnet8", true},
      {"vmnet1", true},
      {"Hyper-V Virtual Ethernet Adapter", true},
      {"vEthernet (WSL)", true},
      {"docker0", true},
      {"TAP-Windows Adapter V9", true},
      {"tap0", true},
      {"tap1", false},  // only "tap-" and "tap0" are known parts
      {"OpenVPN Data Channel Offload", true},
      {"WireGuard Tunnel", true},
      {"ZeroTier One", true},
      {"tailscale0", true},
      {"Bluetooth Network Connection", true},
      {"Loopback Pseudo-Interface 1", true},
      {"lo", false},  // loopback addresses are skipped by address, not by this name test
      {"Conexi\xc3\xb3n VMWARE", true},
      {"\xc3\x89THERNET", false},  // non-ASCII letters stay as they are
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_virtual_interface(c.name), c.is_virtual) << c.name;
}

TEST(InterfaceList, OverrideDescribesIpv4AndIpv6Entries) {
  auto r = parse_interface_list(
      "eth0,192.168.1.20,255.255.255.0,192.168.1.255;lo,::1;wg0,10.8.0.3,255.255.255.0");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].name, "eth0");
  EXPECT_EQ(ipv4_text((*r)[0].address), "192.168.1.20");
  EXPECT_EQ(ipv4_text((*r)[0].netmask), "255.255.255.0");
  EXPECT_EQ(ipv4_text(*(*r)[0].broadcast), "192.168.1.255");
  EXPECT_FALSE((*r)[1].is_ipv4);
  EXPECT_TRUE((*r)[1].ipv6_loopback);
  EXPECT_FALSE((*r)[2].broadcast);
  EXPECT_TRUE(parse_interface_list("")->empty());
  EXPECT_FALSE(parse_interface_list("unavailable"));
  EXPECT_FALSE(parse_interface_list("eth0,192.168.1.300,255.255.255.0"));
  EXPECT_FALSE(parse_interface_list("eth0,192.168.1.3"));
}

}  // namespace
}  // namespace zv::identity
