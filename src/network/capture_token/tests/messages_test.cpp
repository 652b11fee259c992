/*
 * Checks the pure parts of the protocol, without sockets or a running state: writing and reading
 * datagrams, choosing broadcast addresses and ordering competing holders. Written messages are
 * compared as whole strings, so key order and spelling are fixed along with the values. The
 * refusal cases are mostly one valid heartbeat with a single detail changed, so that a refusal can
 * be put down to that detail.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "token.h"

namespace zv::capture_token {
namespace {

const std::string kHeartbeat =
    R"({"type":"heartbeat","proto":"zelvio-capture-token","v":1,"scope":"s","deviceId":"B",)"
    R"("deviceName":"Poste B","nonce":"n","seq":3,"state":"holder","ttlMs":10000})";

// Changes the first occurrence in its own copy. The text must be present: a failed find passes
// npos to replace, which throws out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// Announces use camelCase keys and carry v, seq, state and ttlMs; releases and takeover requests
// use snake_case and leave those four out. The claim shows seq 1 because building an announce
// raises the counter from 0 first.
TEST(TokenMessages, AreWrittenCompactWithTypeFirstAndTheirOwnKeyStyle) {
  CaptureTokenData d;
  d.device_id = "A";
  d.device_name = "Poste A";
  d.scope = "s";
  d.nonce = "n";
  d.role = CaptureTokenRole::draining;
  EXPECT_EQ(build_token_announce(d, TokenMsgType::claim).to_json().dump(),
            R"({"type":"claim","proto":"zelvio-capture-token","v":1,"scope":"s","deviceId":"A",)"
            R"("deviceName":"Poste A","nonce":"n","seq":1,"state":"draining","ttlMs":10000})");
  EXPECT_EQ(
      build_token_release(d).to_json().dump(),
      R"({"type":"release","proto":"zelvio-capture-token","scope":"s","device_id":"A","nonce":"n"})");
  // With no scope set, the key is still written, with an empty string.
  TokenMsg request;
  request.type = TokenMsgType::takeoverRequest;
  request.device_id = "A";
  request.device_name = "Poste A";
  request.nonce = "r";
  EXPECT_EQ(request.to_json().dump(),
            R"({"type":"takeoverRequest","proto":"zelvio-capture-token","scope":"",)"
            R"("device_id":"A","device_name":"Poste A","nonce":"r"})");

  d.seq = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(build_token_announce(d, TokenMsgType::heartbeat).seq, d.seq);
}

// A refusal is an empty optional. Numbers must fit their fields: 256 is one too many for the 8-bit
// v, and 18446744073709551616 is 2 to the power 64. White space may follow the object but nothing
// else. The accepted release has "p" as its proto, so parsing does not judge that value.
TEST(TokenMessages, ReadingRefusesAnythingButOneWellFormedMessage) {
  std::string deep = "0";
  for (int i = 0; i < 127; ++i) deep = "[" + deep + "]";  // 127 levels, 128 inside the message
  struct Case {
    const char* what;
    std::string datagram;
    bool accepted;
  } cases[] = {
      {"heartbeat", kHeartbeat, true},
      {"trailing line feed", kHeartbeat + "\n", true},
      {"release with another key",
       R"({"type":"release","proto":"p","scope":"s","device_id":"B","nonce":"n","x":[1]})", true},
      {"nesting of 128", replaced(kHeartbeat, "\"v\":1", "\"x\":" + deep + ",\"v\":1"), true},
      {"nesting of 129", replaced(kHeartbeat, "\"v\":1", "\"x\":[" + deep + "],\"v\":1"), false},
      {"v 256", replaced(kHeartbeat, "\"v\":1", "\"v\":256"), false},
      {"negative seq", replaced(kHeartbeat, "\"seq\":3", "\"seq\":-1"), false},
      {"fractional seq", replaced(kHeartbeat, "\"seq\":3", "\"seq\":1.5"), false},
      {"seq beyond 64 bits", replaced(kHeartbeat, "\"seq\":3", "\"seq\":18446744073709551616"),
       false},
      {"no type", replaced(kHeartbeat, "\"type\":\"heartbeat\",", ""), false},
      {"unknown type", replaced(kHeartbeat, "heartbeat", "hello"), false},
      {"repeated key", replaced(kHeartbeat, "\"seq\":3", "\"seq\":3,\"seq\":4"), false},
      {"missing key", replaced(kHeartbeat, ",\"ttlMs\":10000", ""), false},
      {"name not a string", replaced(kHeartbeat, "\"Poste B\"", "7"), false},
      {"trailing byte", kHeartbeat + "x", false},
      {"second object", kHeartbeat + "{}", false},
      {"takeover without name",
       R"({"type":"takeoverRequest","proto":"p","scope":"s","device_id":"B","nonce":"n"})", false},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_token_msg(c.datagram).has_value(), c.accepted) << c.what;

  auto m = parse_token_msg(kHeartbeat);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, TokenMsgType::heartbeat);
  EXPECT_EQ(m->device_id, "B");
  EXPECT_EQ(m->device_name, "Poste B");
  EXPECT_EQ(m->seq, 3u);
}

TEST(TokenMessages, GoToTheGeneralBroadcastThenOncePerOtherNetwork) {
  // Gives the address as a number in host order, the form InterfaceAddress holds.
  auto ip = [](const char* text) { return boost::asio::ip::make_address_v4(text).to_uint(); };
  std::vector<InterfaceAddress> addrs = {
      {ip("127.0.0.1"), ip("255.0.0.0"), ip("127.255.255.255")},
      {ip("192.168.1.20"), ip("255.255.255.0"), ip("192.168.1.255")},
      {ip("192.168.1.21"), ip("255.255.255.0"), std::nullopt},  // same network, computed
      {ip("10.0.0.5"), ip("255.0.0.0"), std::nullopt},
  };
  std::vector<std::string> got;
  for (const auto& e : broadcast_targets_from(addrs, 9002))
    got.push_back(e.address().to_string() + ":" + std::to_string(e.port()));
  EXPECT_EQ(got, (std::vector<std::string>{"255.255.255.255:9002", "192.168.1.255:9002",
                                           "10.255.255.255:9002"}));
  // With loopback alone, the general broadcast is still there.
  EXPECT_EQ(broadcast_targets_from({addrs[0]}, 9002).size(), 1u);
}

// The lower pair keeps the token, so both sides of a conflict must reach the same order.
// Identifiers count when the nonces are equal: "3f" wins over "a1" although "z" is above "a".
TEST(TokenMessages, PairsCompareNonceFirstThenIdentifierBytewise) {
  EXPECT_TRUE(pair_less("3f", "z", "a1", "a"));
  EXPECT_TRUE(pair_less("", "z", "00000000", "a"));  // an empty nonce beats every other
  EXPECT_TRUE(pair_less("n", "A", "n", "B"));
  EXPECT_TRUE(pair_less("ab", "Z", "abc", "A"));  // a proper prefix is smaller
  EXPECT_FALSE(pair_less("n", "B", "n", "A"));
}

}  // namespace
}  // namespace zv::capture_token
