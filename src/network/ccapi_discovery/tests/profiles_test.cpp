/*
 * Checks the profile validators and the JSON form of a profile without touching the store or the
 * commands. The first test runs a table of inputs against the exact message expected, and the
 * second sends a profile to JSON and back, then feeds in broken documents. Messages and key order
 * are compared literally, so changing either in the code means changing it here.
 */
#include "zelvio/network/ccapi_discovery/profiles.h"

#include <gtest/gtest.h>

namespace zv::ccapi_discovery {
namespace {

// Success becomes an empty text, so accepted and refused inputs fit in one table with "" meaning
// accepted.
std::string msg(const Status& s) { return s.ok() ? "" : s.error(); }

TEST(CcapiValidation, NameAddressAndVersionRules) {
  const std::string fifty(50, 'a');
  struct Case {
    Status got;
    const char* want;
  };
  // The rows sit on the edges of the rules: 50 letters against 51, Unicode blanks that are not
  // ASCII spaces, and an empty octet, whose message ends right after the colon.
  const Case cases[] = {
      {validate_profile_name("   "), "Profile name cannot be empty"},
      {validate_profile_name("\u00A0\u3000"), "Profile name cannot be empty"},
      {validate_profile_name("  " + fifty + "  "), ""},
      {validate_profile_name(fifty + "a"), "Profile name too long (max 50 characters)"},
      // 50 two-byte letters are 50 characters.
      {validate_profile_name([] {
         std::string s;
         for (int i = 0; i < 50; ++i) s += "é";
         return s;
       }()),
       ""},
      {validate_ipv4_text("192.168.1"), "IP must have 4 octets"},
      {validate_ipv4_text("1.2.3.4.5"), "IP must have 4 octets"},
      {validate_ipv4_text("192.168.1.256"), "Invalid IP octet: 256"},
      {validate_ipv4_text("192.168..1"), "Invalid IP octet: "},
      {validate_ipv4_text("010.1.+2.3"), ""},
      {validate_ipv4_text(" 1.2.3.4"), "Invalid IP octet:  1"},
      {validate_ipv4_text("1.-2.3.4"), "Invalid IP octet: -2"},
      {validate_ipv4_text("1.+.3.4"), "Invalid IP octet: +"},
      {validate_ccapi_api_version("ver130"), ""},
      {validate_ccapi_api_version("VER100"),
       "Invalid API version. Must be ver100, ver110, ver120, or ver130"},
      {validate_ccapi_api_version("ver200"),
       "Invalid API version. Must be ver100, ver110, ver120, or ver130"},
  };
  for (const auto& c : cases) EXPECT_EQ(msg(c.got), c.want);
}

TEST(CcapiProfile, JsonFormKeepsKeysAndRefusesBrokenValues) {
  CCAPIProfile p{"id1",
                 " Boîtier ",
                 std::nullopt,
                 "10.0.0.2",
                 8080,
                 "ver100",
                 std::nullopt,
                 std::nullopt,
                 std::nullopt,
                 "2025-03-14T09:26:53Z",
                 "2025-03-14T09:26:53Z"};
  auto j = p.to_json();
  // Compares the whole text, which pins the field order and the explicit nulls as well as the
  // values.
  EXPECT_EQ(
      j.dump(),
      R"({"id":"id1","name":" Boîtier ","description":null,"ip":"10.0.0.2","port":8080,"api_version":"ver100",)"
      R"("device_model":null,"device_serial":null,"last_used_at":null,"created_at":"2025-03-14T09:26:53Z",)"
      R"("updated_at":"2025-03-14T09:26:53Z"})");
  auto back = CCAPIProfile::from_json(json::parse(j.dump()));
  ASSERT_TRUE(back.ok());
  // The outer spaces must survive the round trip, since only validation ignores them.
  EXPECT_EQ(back->name, " Boîtier ");
  // Each document breaks one rule: required keys missing, not an object, a port above 65535, and
  // an optional field that holds a number.
  for (
      const char* broken :
      {R"({"id":"x"})", R"([1])",
       R"({"id":"a","name":"n","ip":"i","port":70000,"api_version":"v","created_at":"c","updated_at":"u"})",
       R"({"id":"a","name":"n","ip":"i","port":1,"api_version":"v","created_at":"c","updated_at":"u","description":5})"})
    EXPECT_FALSE(CCAPIProfile::from_json(json::parse(broken)).ok()) << broken;
}

}  // namespace
}  // namespace zv::ccapi_discovery
