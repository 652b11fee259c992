// A workstation paired, under a device of its own, with the practice-server stand-in.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "zelvio/receiver/client.h"
#include "zelvio/receiver/pairing_store.h"
#include "zelvio/testing/stand_in.h"

namespace zv::receiver::testing {

inline ReceiverPairing pair_with_stand_in(const zv::testing::StandIn& server,
                                          const std::string& device) {
  ReceiverPairing p;
  p.address = server.facts.value("address", "");
  p.certFingerprint = server.facts.value("fingerprint", "");
  p.practitionerId = server.facts.value("practitionerId", "");
  p.receiverId = server.facts.value("receiverId", "");
  // The pairing request itself goes through the pinned client, so a wrong fingerprint fails here,
  // before any token is issued.
  auto client = receiver_http_client(p.certFingerprint, std::nullopt);
  // EXPECT and not ASSERT, which can only be used in a function returning void; hence the explicit
  // return below.
  EXPECT_TRUE(client) << client.error();
  if (!client) return p;
  HttpRequest q = http_get("https://" + p.address + "/pair");
  q.method = "POST";
  q.headers.emplace_back("Content-Type", "application/json");
  q.body = dump_compact(json{{"code", server.facts.value("code", "")},
                             {"practitioner_id", p.practitionerId},
                             {"device_id", device}});
  auto sent = client->send(q);
  EXPECT_TRUE(std::holds_alternative<HttpResponse>(sent));
  if (auto* r = std::get_if<HttpResponse>(&sent)) {
    EXPECT_EQ(r->status, 200) << r->body;
    auto answer = parse_json(r->body);
    if (answer && answer->is_object()) {
      p.token = answer->value("token", "");
      p.posteId = answer->value("poste_id", "");
    }
  }
  return p;
}

}  // namespace zv::receiver::testing
