/*
 * Pins down the byte layouts and texts of the camera link with packets built by hand, so no camera
 * or socket is involved. Small builders assemble a packet field by field, and the tests then cut,
 * pad or patch it to reach one particular check in a parser. Errors are compared by their full
 * text, which fixes both which check fires first and the numbers it reports. Further tests cover
 * dataset parsing, pairing PINs, progress and the file names used for buffered pictures.
 */
#include "wire.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pairing.h"
#include "store.h"
#include "transfer.h"

namespace zv::nikon {
namespace {

Bytes header(std::uint32_t len, std::uint32_t type) {
  Bytes b;
  put_u32(b, len);
  put_u32(b, type);
  return b;
}

// A packet of `type` whose length field is its size, with `body` after the header.
Bytes pkt(std::uint32_t type, const Bytes& body) {
  Bytes b = header(static_cast<std::uint32_t>(8 + body.size()), type);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Builds number 7, GUID bytes 0 to 15, the name as 16-bit units, terminator and version. With an
// empty name that is 4 + 16 + 2 + 4 = 26 bytes, 34 with the header. Each char becomes one unit, so
// names must be ASCII.
Bytes ack_body(const std::string& name_units_hex_free, bool terminated = true,
               bool version = true) {
  Bytes b;
  put_u32(b, 7);
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<std::uint8_t>(i));
  for (char c : name_units_hex_free) put_u16(b, static_cast<std::uint8_t>(c));
  if (terminated) put_u16(b, 0);
  if (version) put_u32(b, 0x00010000);
  return b;
}

TEST(WireTest, InitCommandRequestLayout) {
  Guid g{};
  for (int i = 0; i < 16; ++i) g[i] = static_cast<std::uint8_t>(0xA0 + i);
  Bytes b = encode_init_command_request("abc", g);
  // 8 header, 16 GUID, 8 for "abc" with its terminator and 4 version bytes make 36. Numbers are
  // little-endian, so version 0x00010000 ends the packet as 0, 0, 1, 0.
  ASSERT_EQ(b.size(), 36u);
  EXPECT_EQ(get_u32(b, 0), 36u);
  EXPECT_EQ(get_u32(b, 4), 1u);
  EXPECT_TRUE(std::equal(g.begin(), g.end(), b.begin() + 8));
  EXPECT_EQ(Bytes(b.begin() + 24, b.end()), (Bytes{0x61, 0, 0x62, 0, 0x63, 0, 0, 0, 0, 0, 1, 0}));
  // U+1F600 is a surrogate pair: two units in the length.
  Bytes s = encode_init_command_request("a\xF0\x9F\x98\x80", g);
  // 30 is the size with an empty name; the three units add 6. The name starts at 24, so the pair
  // follows "a" at 26 and 28.
  EXPECT_EQ(get_u32(s, 0), 30u + 2 * 3);
  EXPECT_EQ(get_u16(s, 26), 0xD83D);
  EXPECT_EQ(get_u16(s, 28), 0xDE00);
}

TEST(WireTest, InitCommandAckChecksInOrder) {
  auto ok = parse_init_command_ack(pkt(2, ack_body("")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.value().camera_name, "");
  EXPECT_EQ(ok.value().connection_number, 7u);
  EXPECT_EQ(ok.value().protocol_version, 0x00010000u);
  auto named = parse_init_command_ack(pkt(2, ack_body("Z 8")));
  ASSERT_TRUE(named);
  EXPECT_EQ(named.value().camera_name, "Z 8");

  Bytes full = pkt(2, ack_body(""));
  // Patches the low length byte to the cut size, so the length check passes and the parser gets as
  // far as the first field that does not fit.
  auto cut = [&](std::size_t n) {
    Bytes b(full.begin(), full.begin() + n);
    if (n >= 4) b[0] = static_cast<std::uint8_t>(n);
    return parse_init_command_ack(b).error().text();
  };
  // The needs follow the field ends: 34 for the version, 12 for the connection number, 8 for the
  // header.
  EXPECT_EQ(cut(33), "PTP/IP packet too short: need 34 bytes, got 33");
  EXPECT_EQ(cut(10), "PTP/IP packet too short: need 12 bytes, got 10");
  EXPECT_EQ(cut(5), "PTP/IP packet too short: need 8 bytes, got 5");

  Bytes mismatch = full;
  mismatch[0] = 40;
  EXPECT_EQ(parse_init_command_ack(mismatch).error().text(),
            "PTP/IP length field 40 mismatches slice length 34");
  EXPECT_EQ(parse_init_command_ack(pkt(7, ack_body(""))).error().text(),
            "PTP/IP packet type 0x07, expected 0x02");
  EXPECT_EQ(parse_init_command_ack(pkt(2, ack_body("camera", false, false))).error().text(),
            "PTP/IP UCS-2 string has no null terminator");
  // The name ends with the packet: no room for the version.
  EXPECT_EQ(parse_init_command_ack(pkt(2, ack_body("abc", true, false))).error().text(),
            "PTP/IP packet too short: need 40 bytes, got 36");
}

TEST(WireTest, ResponsesAndEvents) {
  Bytes body;
  put_u16(body, 0x2001);
  put_u32(body, 9);
  Bytes r16 = pkt(7, body);
  // Code and transaction id make 14 bytes with the header; two more are half a parameter. The
  // length field is right, so the refusal is for the remainder, and its text shows 16 on both
  // sides.
  r16.push_back(0);
  r16.push_back(0);
  r16[0] = 16;
  EXPECT_EQ(parse_operation_response(r16).error().text(),
            "PTP/IP length field 16 mismatches slice length 16");
  Bytes six = body;
  for (int i = 0; i < 6; ++i) put_u32(six, i);
  EXPECT_EQ(parse_operation_response(pkt(7, six)).error().text(), "PTP/IP too many params: 6");
  Bytes four = body;
  for (int i = 0; i < 4; ++i) put_u32(four, i);
  EXPECT_EQ(parse_event_packet(pkt(8, four)).error().text(), "PTP/IP too many params: 4");
  EXPECT_EQ(parse_event_packet(pkt(7, body)).error().text(),
            "PTP/IP packet type 0x07, expected 0x08");
  Bytes two = body;
  put_u32(two, 5);
  put_u32(two, 6);
  auto r = parse_operation_response(pkt(7, two));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().code, 0x2001);
  EXPECT_EQ(r.value().transaction_id, 9u);
  EXPECT_EQ(r.value().params, (std::vector<std::uint32_t>{5, 6}));

  // 8 header, 4 data phase, 2 opcode, 4 transaction id and 5 × 4 parameter bytes make 38; a sixth
  // parameter is refused instead of being cut off.
  EXPECT_EQ(encode_operation_request({0x1001, 1, 1, {1, 2, 3, 4, 5}}).value().size(), 38u);
  EXPECT_EQ(encode_operation_request({0x1001, 1, 1, {1, 2, 3, 4, 5, 6}}).error().text(),
            "PTP/IP too many params: 6");
}

TEST(WireTest, EventClassification) {
  struct Case {
    PtpEvent e;
    CameraEvent::Kind kind;
    std::uint32_t value;
  };
  // What value holds depends on the kind: the first parameter for an added object, or 0 without
  // one; the low 16 bits of the parameter for a property, 0xABCD5001 giving 0x5001; the
  // transaction id 42, not the parameter 9, for a finished capture; and 0 for the unlisted code.
  const Case cases[] = {
      {{0x4002, 3, {}}, CameraEvent::Kind::ObjectAdded, 0},
      {{0x4002, 3, {77}}, CameraEvent::Kind::ObjectAdded, 77},
      {{0x4006, 3, {0xABCD5001}}, CameraEvent::Kind::DevicePropChanged, 0x5001},
      {{0x400D, 42, {9}}, CameraEvent::Kind::CaptureComplete, 42},
      {{0xC101, 1, {1, 2}}, CameraEvent::Kind::Other, 0},
  };
  for (const auto& c : cases) {
    auto got = classify_event(c.e);
    EXPECT_EQ(got.kind, c.kind) << c.e.code;
    EXPECT_EQ(got.value, c.value) << c.e.code;
  }
}

TEST(WireTest, TransportTexts) {
  EXPECT_EQ(TransportError::init_fail(2).text(),
            "camera refused PTP/IP InitCommand (reason BUSY = 0x00000002)");
  EXPECT_EQ(TransportError::init_fail(0x8001).text(),
            "camera refused PTP/IP InitCommand (reason VENDOR_SPECIFIC = 0x00008001)");
  EXPECT_EQ(TransportError::unexpected_type(8).text(),
            "PTP/IP packet type 0x08 not in expected set [7, 9, A, C]");
  EXPECT_EQ(TransportError::above_limit(0xFFFFFFF0, kMaxCommandPacket).text(),
            "PTP/IP length 4294967280 above limit 16777216");
  EXPECT_EQ(TransferError::rejected(0x1008, 0x2009).text(),
            "PTP op 0x1008 rejected with rc 0x2009");
}

Bytes ptp_units(std::uint8_t count, std::initializer_list<std::uint16_t> units) {
  Bytes b{count};
  for (auto u : units) put_u16(b, u);
  return b;
}

TEST(DatasetTest, PtpStringsAndArrays) {
  auto ab = read_ptp_string(ptp_units(3, {'A', 'B', 0}), 0);
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab.value().text, "AB");
  EXPECT_EQ(ab.value().next, 7u);
  // Text stops at the first null, but the next offset follows the declared count, 1 + 3 × 2 = 7,
  // so the field after the string is still found.
  auto a = read_ptp_string(ptp_units(3, {'A', 0, 'B'}), 0);
  EXPECT_EQ(a.value().text, "A");
  EXPECT_EQ(a.value().next, 7u);
  Bytes twenty(20, 0);
  // Four units from offset 16 would end at 24, past the 20 bytes.
  twenty[15] = 4;
  EXPECT_EQ(read_ptp_string(twenty, 15).error().text(),
            "PTP string at offset 15 declares 4 chars, dataset has 20 bytes");
  EXPECT_EQ(read_ptp_string(ptp_units(2, {0xD800, 0}), 0).error().text(),
            "PTP string is not valid UTF-16");
  Bytes handles;
  put_u32(handles, 1);
  handles.push_back(0);
  handles.push_back(0);
  EXPECT_EQ(read_u32_array(handles).error().text(),
            "PTP handle array declares 1 entries, only 6 bytes of payload");
  EXPECT_EQ(parse_device_info(Bytes(11, 0)).error().text(), "ObjectInfo dataset is only 11 bytes");
  EXPECT_EQ(parse_object_info(Bytes(52, 0)).error().text(),
            "PTP string at offset 52 declares 0 chars, dataset has 52 bytes");
}

TEST(DatasetTest, AdvancedTransferPayloads) {
  struct Case {
    Bytes payload;
    AdvancedTransferState::Kind kind;
    std::uint32_t handle;
    std::uint8_t state;
  };
  using K = AdvancedTransferState::Kind;
  // A dispensed payload is 2, a little-endian handle in four bytes and a name count, so six bytes
  // at least: with five, the kind is Unknown and state keeps the first byte.
  const Case cases[] = {
      {{}, K::Idle, 0, 0},
      {{1}, K::Idle, 0, 0},
      {{2, 5, 0, 0, 0, 0}, K::Dispensed, 5, 0},
      {{2, 0x2A, 0, 0, 0, 0}, K::Dispensed, 42, 0},
      {{2, 0x2A, 0, 0, 0, 9, 'x'}, K::Dispensed, 42, 0},  // the name overruns: kept empty
      {{2, 5, 0, 0, 0}, K::Unknown, 0, 2},
      {{2, 1, 2, 3}, K::Unknown, 0, 2},
      {{0}, K::Unknown, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = parse_advanced_transfer_state(c.payload);
    EXPECT_EQ(s.kind, c.kind) << c.payload.size();
    if (s.kind == K::Dispensed) {
      EXPECT_EQ(s.handle, c.handle);
      EXPECT_EQ(s.name, "");
    }
    if (s.kind == K::Unknown) {
      EXPECT_EQ(s.state, c.state);
    }
  }
  EXPECT_EQ(advanced_transfer_params(ParamShape::ModeAck, 0x2002),
            (std::vector<std::uint32_t>{1, 0x2002}));
  EXPECT_EQ(advanced_transfer_params(ParamShape::AckOnly, 0x2001),
            (std::vector<std::uint32_t>{0x2001}));
  EXPECT_EQ(advanced_transfer_params(ParamShape::ModeOnly, 0x2001),
            (std::vector<std::uint32_t>{1}));
}

TEST(DatasetTest, HexAndGuids) {
  Bytes hundred(100);
  for (int i = 0; i < 100; ++i) hundred[i] = static_cast<std::uint8_t>(i);
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += (i ? " " : "") + fmt::format("{:02X}", i);
  EXPECT_EQ(hex_preview(hundred), expected + " …(+36 B)");
  EXPECT_EQ(hex_preview({}), "");
  Guid g{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(guid_hex(g), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(guid_short(g), "00112233…ccddeeff");
}

TEST(PairingTest, PinPayloads) {
  // PIN bytes are digit values, not ASCII. Output ends after ten digits, and what follows is not
  // held against the payload, even 0xFF.
  EXPECT_EQ(parse_pairing_pin(Bytes{1, 2, 3, 4, 5, 6}).value(), "123456");
  EXPECT_EQ(parse_pairing_pin(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2}).value(), "1234567890");
  EXPECT_EQ(parse_pairing_pin(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0xFF}).value(), "1234567890");
  // Too few, too many, and an ASCII '1' (0x31) where a value from 0 to 9 belongs; the message
  // gives the byte count for each.
  for (const Bytes& bad : {Bytes{}, Bytes(17, 1), Bytes{1, 0x31, 2}})
    EXPECT_EQ(parse_pairing_pin(bad).error().text(),
              "pairing PIN payload had " + std::to_string(bad.size()) + " bytes");
  auto timeout = TransportError::connect_timeout("10.0.0.9:15740");
  timeout.value = 10;
  EXPECT_EQ(pairing_error_message({PairingError::Kind::Transport, timeout, {}, 0}),
            "La caméra ne répond pas à 10.0.0.9:15740 (timeout 10s). Vérifie qu'elle est allumée, "
            "qu'elle est en "
            "mode 'Connexion à un ordinateur' et qu'elle est sur le même WiFi que ce PC.");
  EXPECT_EQ(pairing_error_message({PairingError::Kind::Rejected, {}, "OpenSession", 0x2019}),
            "pairing rejected at OpenSession: ptp rc 0x2019");
}

TEST(TransferTest, ProgressIsAWholeCappedPercentage) {
  // An expected size of 0 divides by 1 instead, so 5 of 0 is 500, capped at 100. One third is cut
  // to 33. UINT64_MAX / 100 is the largest count whose product with 100 still fits.
  EXPECT_EQ(progress_pct(0, 0), 0);
  EXPECT_EQ(progress_pct(5, 0), 100);
  EXPECT_EQ(progress_pct(1, 3), 33);
  EXPECT_EQ(progress_pct(UINT64_MAX / 100, UINT64_MAX / 100), 100);
}

TEST(NamesTest, BufferFileNames) {
  struct Case {
    const char* name;
    const char* ext;
    bool photo;
  };
  // Only what follows the last dot counts, in lower case. No dot at all gives "bin", even for the
  // name "jpg", while a trailing dot gives an empty extension.
  const Case cases[] = {{"DSC_0012.NEF", "nef", true}, {"IMG.final.JPG", "jpg", true},
                        {"noext", "bin", false},       {"A.HIF", "hif", true},
                        {"x.Jpeg", "jpeg", true},      {"x.tif", "tif", false},
                        {"dot.", "", false},           {"jpg", "bin", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(buffer_extension(c.name), c.ext) << c.name;
    EXPECT_EQ(is_bufferable_photo(c.name), c.photo) << c.name;
  }
  // Separators and a leading ".." become underscores, so "..\x.jpg" turns into "__x.jpg", and only
  // the first two dots of "..." are replaced. Trimming covers the no-break space U+00A0 and the
  // ideographic space U+3000 too.
  const std::pair<const char*, const char*> safe[] = {{"a/b:c\\d.jpg", "a_b_c_d.jpg"},
                                                      {"..\\x.jpg", "__x.jpg"},
                                                      {"  name.jpg \t", "name.jpg"},
                                                      {"...", "_."},
                                                      {"\xC2\xA0nbsp.jpg\xE3\x80\x80", "nbsp.jpg"}};
  for (const auto& [in, out] : safe) EXPECT_EQ(safe_file_name(in), out) << in;
  const std::pair<const char*, const char*> folders[] = {{"/DCIM/100NZ_8/DSC_1.JPG", "100NZ_8"},
                                                         {"100NZ_8/DSC_1.JPG", "100NZ_8"},
                                                         {"DSC_1.JPG", ""},
                                                         {"/DSC_1.JPG", ""},
                                                         {"a/b/", "b"}};
  for (const auto& [in, out] : folders) EXPECT_EQ(camera_folder_name(in), out) << in;
  BufferEntry e = new_buffer_entry("DSC.JPG", "", "", 1, "Z 8");
  EXPECT_TRUE(entry_names_are_safe(e));
  // An id or extension holding a path separator could lead out of the buffer folder, so both are
  // refused.
  e.id = "../../etc";
  EXPECT_FALSE(entry_names_are_safe(e));
  e = new_buffer_entry("DSC.J/G", "", "", 1, "Z 8");
  EXPECT_FALSE(entry_names_are_safe(e));
}

}  // namespace
}  // namespace zv::nikon
