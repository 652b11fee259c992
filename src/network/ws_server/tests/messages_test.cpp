#include <gtest/gtest.h>

#include "zelvio/network/ws_server/ws_messages.h"

namespace zv::ws_server {
namespace {

TEST(IncomingWsMessage, ReadsBothFormsStrictly) {
  const std::string id = R"({"deviceId":"d","deviceName":"n","model":"m","os":"o")";
  struct Case {
    const char* what;
    std::string text;
    std::string expected;  // "status", "identify:<features>" or a part of the error
    // For an error: the type the frame named all the same ('i', 's'), or none ('-').
    char named = '-';
  } cases[] = {
      {"status without payload", R"({"type":"mobile:status"})", "status"},
      {"status with null payload, whitespace around",
       " {\"type\":\"mobile:status\",\"payload\":null}\n", "status"},
      {"status as an array", R"(["mobile:status",null])", "status"},
      {"status with an object payload", R"({"type":"mobile:status","payload":{}})", "null", 's'},
      {"status array with a payload", R"(["mobile:status",{}])", "null", 's'},
      {"identify without features", R"({"type":"mobile:identify","payload":)" + id + "}}",
       "identify:"},
      {"payload before type",
       R"({"payload":)" + id + R"(,"features":["a","remote-pairing"]},"type":"mobile:identify"})",
       "identify:a,remote-pairing"},
      {"identify payload as a five-element array", R"(["mobile:identify",["d","n","m","o",["x"]]])",
       "identify:x"},
      {"identify payload as a four-element array",
       R"({"type":"mobile:identify","payload":["d","n","m","o"]})", "identify:"},
      {"unknown keys are ignored", R"({"type":"mobile:status","extra":1})", "status"},
      {"identify without payload", R"({"type":"mobile:identify"})", "payload", 'i'},
      {"missing os",
       R"({"type":"mobile:identify","payload":{"deviceId":"d","deviceName":"n","model":"m"}})",
       "os", 'i'},
      {"null model",
       R"({"type":"mobile:identify","payload":{"deviceId":"d","deviceName":"n","model":null,"os":"o"}})",
       "string", 'i'},
      {"features not text", R"({"type":"mobile:identify","payload":)" + id + R"(,"features":[1]}})",
       "string", 'i'},
      {"identify array without os", R"(["mobile:identify",["d","n","m"]])", "", 'i'},
      {"unknown type", R"({"type":"mobile:hello"})", "mobile:identify` or `mobile:status"},
      {"missing type", R"({"payload":null})", "type"},
      {"duplicate key", R"({"type":"mobile:status","type":"mobile:status"})", "duplicate"},
      {"trailing characters", R"({"type":"mobile:status"} x)", ""},
      {"not an object", R"("mobile:status")", "object"},
      {"array of three", R"(["mobile:status",null,null])", "length"},
  };
  for (const auto& c : cases) {
    std::optional<IncomingWsMessage::Type> named;
    auto m = read_incoming_ws_message(c.text, &named);
    const std::string e = c.expected;
    if (e == "status") {
      ASSERT_TRUE(m) << c.what << ": " << m.error();
      EXPECT_EQ(m->type, IncomingWsMessage::Type::Status) << c.what;
    } else if (e.rfind("identify:", 0) == 0) {
      ASSERT_TRUE(m) << c.what << ": " << m.error();
      ASSERT_EQ(m->type, IncomingWsMessage::Type::Identify) << c.what;
      EXPECT_EQ(m->identify.device_id, "d");
      EXPECT_EQ(m->identify.os, "o");
      std::string features;
      for (const auto& f : m->identify.features) features += (features.empty() ? "" : ",") + f;
      EXPECT_EQ("identify:" + features, e) << c.what;
    } else {
      ASSERT_FALSE(m) << c.what;
      EXPECT_NE(m.error().find(e), std::string::npos) << c.what << ": " << m.error();
      const char got = !named ? '-' : *named == IncomingWsMessage::Type::Identify ? 'i' : 's';
      EXPECT_EQ(got, c.named) << c.what;
      continue;
    }
    EXPECT_EQ(named, m->type) << c.what;
  }
}

TEST(OutgoingWsMessage, WritesTypeThenPayloadCompactly) {
  EXPECT_EQ(ws_connection_message(),
            R"({"type":"connection","payload":{"message":"Connected to Zelvio server"}})");
  EXPECT_EQ(
      ws_identified_message(),
      R"({"type":"mobile:identified","payload":{"success":true,"capabilities":{"photoAck":true}}})");
  EXPECT_EQ(
      ws_identify_unreadable_message("missing field `os`"),
      R"({"type":"mobile:identified","payload":{"success":false,"capabilities":{"photoAck":true},"error":"Identification illisible : missing field `os`"}})");
  EXPECT_EQ(ws_status_message({}), R"({"type":"mobile:status","payload":{"isConnected":false}})");
  EXPECT_EQ(
      ws_status_message({true, "d", "n", "m", "o", "1.2.3.4", "t"}),
      R"({"type":"mobile:status","payload":{"isConnected":true,"deviceId":"d","deviceName":"n","model":"m","os":"o","ipAddress":"1.2.3.4","connectedAt":"t"}})");
  EXPECT_EQ(ws_photo_ingested_message("a.jpg", true, std::nullopt),
            R"({"type":"photo:ingested","payload":{"filename":"a.jpg","success":true}})");
  EXPECT_EQ(
      ws_photo_ingested_message("a.jpg", false, "Échec"),
      R"({"type":"photo:ingested","payload":{"filename":"a.jpg","success":false,"error":"Échec"}})");
  EXPECT_EQ(ws_capture_moved_message("Poste 2"),
            R"({"type":"capture:moved","payload":{"device_name":"Poste 2"}})");
  EXPECT_EQ(
      ws_capture_inactive_message(),
      R"({"type":"capture:inactive","payload":{"message":"Aucune session de capture en cours sur ce poste"}})");
}

}  // namespace
}  // namespace zv::ws_server
