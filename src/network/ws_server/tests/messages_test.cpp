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
  } cases[] = {
      {"status without payload", R"({"type":"mobile:status"})", "status"},
      {"status with null payload, whitespace around",
       " {\"type\":\"mobile:status\",\"payload\":null}\n", "status"},
      {"status as an array", R"(["mobile:status",null])", "status"},
      {"status with an object payload", R"({"type":"mobile:status","payload":{}})", "null"},
      {"status array with a payload", R"(["mobile:status",{}])", "null"},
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
      {"identify without payload", R"({"type":"mobile:identify"})", "payload"},
      {"missing os",
       R"({"type":"mobile:identify","payload":{"deviceId":"d","deviceName":"n","model":"m"}})",
       "os"},
      {"null model",
       R"({"type":"mobile:identify","payload":{"deviceId":"d","deviceName":"n","model":null,"os":"o"}})",
       "string"},
      {"features not text", R"({"type":"mobile:identify","payload":)" + id + R"(,"features":[1]}})",
       "string"},
      {"unknown type", R"({"type":"mobile:hello"})", "mobile:identify` or `mobile:status"},
      {"missing type", R"({"payload":null})", "type"},
      {"duplicate key", R"({"type":"mobile:status","type":"mobile:status"})", "duplicate"},
      {"trailing characters", R"({"type":"mobile:status"} x)", ""},
      {"not an object", R"("mobile:status")", "object"},
      {"array of three", R"(["mobile:status",null,null])", "length"},
  };
  for (const auto& c : cases) {
    auto m = read_incoming_ws_message(c.text);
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
    }
  }
}

TEST(OutgoingWsMessage, WritesTypeThenPayloadCompactly) {
  EXPECT_EQ(ws_connection_message(),
            R"({"type":"connection","payload":{"message":"Connected to Zelvio server"}})");
  EXPECT_EQ(
      ws_identified_message(),
      R"({"type":"mobile:identified","payload":{"success":true,"capabilities":{"photoAck":true}}})");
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
