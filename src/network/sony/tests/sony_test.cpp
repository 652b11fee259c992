#include "zelvio/network/sony/sony.h"

#include <gtest/gtest.h>

namespace zv::sony {
namespace {

TEST(SonySsdp, AnswersAndTheSonyTest) {
  const std::string st = kSonySearchTarget;
  struct Case {
    std::string text;
    bool answer;
    bool sony;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nLocation: http://192.168.122.1:64321/dd.xml\r\nusn: uuid:1234::" + st +
           "\r\n\r\n",
       true, true},
      {"HTTP/1.1 404 Not Found\r\nLOCATION: http://1.2.3.4/\r\nUSN: uuid:1\r\nST: " + st + "\r\n",
       false, false},
      {"NOTIFY * HTTP/1.1\nLOCATION: http://1.2.3.4/\nUSN: uuid:1\nNT: other\nServer: Linux "
       "SonyImagingDevice/1.0",
       true, true},
      {"HTTP/1.0 200 OK\r\nLOCATION: http://1.2.3.4/\r\nUSN: uuid:1\r\nST: other\r\nNT: " + st +
           "\r\n",
       true, true},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4/\r\nST: " + st + "\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nUSN: uuid:1\r\nST: " + st + "\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4/\r\nUSN: uuid:1\r\nST: urn:other\r\nSERVER: "
       "x\r\n",
       true, false},
  };
  for (const auto& c : cases) {
    auto a = parse_ssdp_answer(c.text);
    EXPECT_EQ(a.has_value(), c.answer) << c.text;
    if (a) {
      EXPECT_EQ(is_sony_imaging_answer(*a), c.sony) << c.text;
    }
  }
  auto a = parse_ssdp_answer(cases[0].text);
  EXPECT_EQ(a->location, "http://192.168.122.1:64321/dd.xml");  // the URL keeps its own colons
}

TEST(SonySsdp, WindowAndMx) {
  struct Case {
    std::uint64_t in, window;
    unsigned mx;
  };
  for (auto c : {Case{0, 500, 1}, Case{1999, 1999, 1}, Case{2500, 2500, 2}, Case{5000, 5000, 5},
                 Case{60000, 10000, 5}}) {
    EXPECT_EQ(sony_window_and_mx(c.in), std::make_pair(c.window, c.mx)) << c.in;
  }
}

TEST(SonyDescription, ElementScan) {
  struct Case {
    const char* text;
    const char* name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"<root><X_ModelName>ILCE-7M4</X_ModelName>", "X_ModelName", "ILCE-7M4"},
      {"<root>< X_ModelName attr=\"1\"> A &amp; B </X_ModelName>", "X_ModelName", "A &amp; B"},
      {"<root><p:X_ModelName>x</p:X_ModelName>", "X_ModelName", std::nullopt},
      {"<root><X_SSH_Support/>", "X_SSH_Support", std::nullopt},
      {"<root><X_ModelNameLong>a</X_ModelNameLong><X_ModelName>b</X_ModelName>", "X_ModelName",
       "b"},
      {"<root><UDN>uuid:1</UDN>", "UDN", "uuid:1"},
      {"X_ModelName", "X_ModelName", std::nullopt},
      {"<root><X_ModelName>open", "X_ModelName", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(description_element_text(c.text, c.name), c.want) << c.text;
}

TEST(SonyDescription, VersionsAndGeneration) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(*parse_server_version(" 3.00 "), P(3, 0));
  EXPECT_EQ(*parse_server_version("3"), P(3, 0));
  EXPECT_EQ(*parse_server_version("3.x"), P(3, 0));
  EXPECT_EQ(*parse_server_version("2.10.1"), P(2, 10));
  EXPECT_EQ(parse_server_version("x.1").error(), "valeur de <X_ServerVersion> illisible: x.1");
  EXPECT_EQ(classify_ptp_generation("2.0"), PtpClass::V2);
  EXPECT_EQ(classify_ptp_generation("3"), PtpClass::V3);
  EXPECT_EQ(classify_ptp_generation("2.0, 3.0"), PtpClass::V2);
  EXPECT_EQ(classify_ptp_generation("1.0"), PtpClass::Undetermined);
  EXPECT_EQ(classify_ptp_generation("abc"), PtpClass::Undetermined);
}

std::string service(const std::string& inner) { return "<scpd>" + inner + "</scpd>"; }

TEST(SonyDescription, AccessAndBlockers) {
  const std::string v3 = "<X_ServerVersion>3.00</X_ServerVersion><X_ModelName>M</X_ModelName>";
  struct Case {
    std::string location, svc;
    const char* generation;
    json access;
    json blocker;
  };
  const Case cases[] = {
      {"http://192.168.1.5:8080/dd.xml",
       service(v3 + "<X_PTP_PairingNecessity>Unnecessary</X_PTP_PairingNecessity>"), "PtpV3",
       "direct", nullptr},
      {"http://192.168.1.5/dd.xml",
       service(v3 + "<X_PTP_PairingNecessity>NECESSARY</X_PTP_PairingNecessity>"
                    "<X_PTP_Versions>2.0</X_PTP_Versions>"),
       "PtpV2", "pairing", nullptr},
      {"http://192.168.1.5/dd.xml",
       service(v3 + "<X_SSH_Support>ENABLE</X_SSH_Support>"
                    "<X_PTP_PairingNecessity>Unnecessary</X_PTP_PairingNecessity>"),
       "PtpV3", "ssh", nullptr},
      {"http://camera.local/dd.xml",
       service("<X_ServerVersion>2.10</X_ServerVersion><X_ModelName>M</X_ModelName>"), "PtpV2",
       nullptr, "adresse du boîtier illisible dans LOCATION"},
      {"http://[fe80::1]/dd.xml", service(v3), "PtpV3", nullptr,
       "adresse du boîtier illisible dans LOCATION"},
      {"http://10.0.0.2/dd.xml",
       service("<X_ServerVersion>2.10</X_ServerVersion><X_ModelName>M</X_ModelName>"), "PtpV2",
       nullptr, "le boîtier annonce X_ServerVersion 2.10 : PTP-IP exige 3.00 ou plus"},
  };
  for (const auto& c : cases) {
    auto r = describe_from_documents(c.location, c.svc, "Cam", "uuid:1");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["generation"], c.generation) << c.location;
    EXPECT_EQ(sorted_json((*r)["access"]), c.access) << c.location;
    EXPECT_EQ(sorted_json((*r)["blocker"]), c.blocker) << c.location;
  }
  auto full = describe_from_documents("http://10.0.0.2/", service(v3), "Cam", "uuid:1");
  EXPECT_EQ((*full)["pairingNecessity"], "Unknown");
  EXPECT_TRUE((*full)["contentsTransferSupport"].is_null());
  EXPECT_EQ(full->size(), 14u);
  EXPECT_EQ(
      describe_from_documents("http://10.0.0.2/", service("<X_ModelName>M</X_ModelName>"), "C", "u")
          .error(),
      "balise <X_ServerVersion> absente");
  EXPECT_EQ(
      describe_from_documents(
          "http://10.0.0.2/",
          service("<X_ServerVersion>3</X_ServerVersion><p:X_ModelName>M</p:X_ModelName>"), "C", "u")
          .error(),
      "balise <X_ModelName> absente");
}

}  // namespace
}  // namespace zv::sony
