#include "wire.h"

#include <fmt/format.h>

#include <algorithm>

#include "nikon_log.h"
#include "zelvio/core/utf8.h"

namespace zv::nikon {

namespace {

DecodeError derr(DecodeError::Kind k, std::uint64_t a = 0, std::uint64_t b = 0) {
  return DecodeError{k, a, b};
}

// One UTF-8 text to UTF-16 units; a broken byte becomes U+FFFD.
std::vector<std::uint16_t> utf8_to_utf16(const std::string& s) {
  std::vector<std::uint16_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Lead c = decode_utf8_lead(s, i, Utf8Reading::lead_only);
    std::uint32_t cp = c.well_formed ? c.code_point : 0xFFFD;
    i += c.size;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

void put_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The checks every parsed packet kind starts with.
std::optional<DecodeError> check_header(ByteView p, std::uint32_t type) {
  if (p.size() < 8) return derr(DecodeError::Kind::TooShort, 8, p.size());
  if (get_u32(p, 0) != p.size())
    return derr(DecodeError::Kind::LengthMismatch, get_u32(p, 0), p.size());
  if (get_u32(p, 4) != type) return derr(DecodeError::Kind::WrongPacketType, get_u32(p, 4), type);
  return std::nullopt;
}

struct CodeTxnParams {
  std::uint16_t code;
  std::uint32_t txn;
  std::vector<std::uint32_t> params;
};

Expected<CodeTxnParams, DecodeError> parse_code_packet(ByteView p, std::uint32_t type,
                                                       std::size_t max_params) {
  if (auto e = check_header(p, type)) return *e;
  if (p.size() <= 13) return derr(DecodeError::Kind::TooShort, 14, p.size());
  if ((p.size() - 14) % 4 != 0) return derr(DecodeError::Kind::LengthMismatch, p.size(), p.size());
  std::size_t n = (p.size() - 14) / 4;
  if (n > max_params) return derr(DecodeError::Kind::TooManyParams, n);
  CodeTxnParams r{get_u16(p, 8), get_u32(p, 10), {}};
  for (std::size_t i = 0; i < n; ++i) r.params.push_back(get_u32(p, 14 + 4 * i));
  return r;
}

}  // namespace

std::string DecodeError::text() const {
  switch (kind) {
    case Kind::TooShort:
      return fmt::format("PTP/IP packet too short: need {} bytes, got {}", a, b);
    case Kind::LengthMismatch:
      return fmt::format("PTP/IP length field {} mismatches slice length {}", a, b);
    case Kind::WrongPacketType:
      return fmt::format("PTP/IP packet type 0x{:02X}, expected 0x{:02X}", a, b);
    case Kind::TooManyParams:
      return fmt::format("PTP/IP too many params: {}", a);
    case Kind::InvalidUtf16:
      return "PTP/IP string is not valid UTF-16";
    case Kind::MissingNul:
      return "PTP/IP UCS-2 string has no null terminator";
  }
  return {};
}

const char* init_fail_name(std::uint32_t reason) {
  switch (reason) {
    case 1:
      return "REJECTED_INITIATOR";
    case 2:
      return "BUSY";
    case 3:
      return "UNSPECIFIED";
    default:
      return "VENDOR_SPECIFIC";
  }
}

std::string TransportError::text() const {
  switch (kind) {
    case Kind::ConnectTimeout:
      return fmt::format("TCP connect to {} timed out after {}s", detail, value);
    case Kind::Io:
      return "PTP/IP transport I/O: " + detail;
    case Kind::Decode:
      return "PTP/IP decode: " + decode.text();
    case Kind::LengthBelowHeader:
      return fmt::format("PTP/IP length {} below header size", value);
    case Kind::UnexpectedPacketType: {
      std::string list = "[";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i) list += ", ";
        list += fmt::format("{:X}", expected[i]);
      }
      list += "]";
      return fmt::format("PTP/IP packet type 0x{:02X} not in expected set {}", value, list);
    }
    case Kind::InitFail:
      return fmt::format("camera refused PTP/IP InitCommand (reason {} = 0x{:08X})",
                         init_fail_name(static_cast<std::uint32_t>(value)), value);
    case Kind::AboveLimit:
      return fmt::format("PTP/IP length {} above limit {}", value, limit);
  }
  return {};
}

std::string TransferError::text() const {
  switch (kind) {
    case Kind::Transport:
      return "transfer transport: " + transport.text();
    case Kind::Rejected:
      return fmt::format("PTP op 0x{:04X} rejected with rc 0x{:04X}", a, b);
    case Kind::ObjectInfoTooShort:
      return fmt::format("ObjectInfo dataset is only {} bytes", a);
    case Kind::StringOverrun:
      return fmt::format("PTP string at offset {} declares {} chars, dataset has {} bytes", a, b,
                         c);
    case Kind::InvalidUtf16String:
      return "PTP string is not valid UTF-16";
    case Kind::HandleArrayTooShort:
      return fmt::format("PTP handle array declares {} entries, only {} bytes of payload", a, b);
  }
  return {};
}

CameraEvent classify_event(const PtpEvent& e) {
  CameraEvent c;
  c.raw = e;
  std::uint32_t p0 = e.params.empty() ? 0 : e.params[0];
  switch (e.code) {
    case 0x4002:
      c.kind = CameraEvent::Kind::ObjectAdded;
      c.value = p0;
      break;
    case 0x4006:
      c.kind = CameraEvent::Kind::DevicePropChanged;
      c.value = p0 & 0xFFFF;
      break;
    case 0x400D:
      c.kind = CameraEvent::Kind::CaptureComplete;
      c.value = e.transaction_id;
      break;
    default:
      c.kind = CameraEvent::Kind::Other;
      break;
  }
  return c;
}

void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
std::uint16_t get_u16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t get_u32(ByteView b, std::size_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
         (std::uint32_t(b[at + 3]) << 24);
}
std::uint64_t get_u64(ByteView b, std::size_t at) {
  return std::uint64_t(get_u32(b, at)) | (std::uint64_t(get_u32(b, at + 4)) << 32);
}

void encode_ucs2_string(const std::string& utf8, Bytes& out) {
  for (auto u : utf8_to_utf16(utf8)) put_u16(out, u);
  put_u16(out, 0);
}

bool utf16_to_utf8(const std::vector<std::uint16_t>& units, std::string& out) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
    put_utf8(u, out);
  }
  return true;
}

Expected<Ucs2, DecodeError> read_ucs2_string(ByteView packet, std::size_t start) {
  std::vector<std::uint16_t> units;
  std::size_t pos = start;
  bool terminated = false;
  while (pos + 2 <= packet.size()) {
    std::uint16_t u = get_u16(packet, pos);
    pos += 2;
    if (u == 0) {
      terminated = true;
      break;
    }
    units.push_back(u);
  }
  if (!terminated) return derr(DecodeError::Kind::MissingNul);
  Ucs2 r;
  if (!utf16_to_utf8(units, r.text)) return derr(DecodeError::Kind::InvalidUtf16);
  r.consumed = 2 * units.size() + 2;
  return r;
}

Expected<std::uint32_t, DecodeError> read_u32_le(ByteView packet, std::size_t at) {
  if (at + 4 > packet.size()) return derr(DecodeError::Kind::TooShort, at + 4, packet.size());
  return get_u32(packet, at);
}

Bytes encode_init_command_request(const std::string& host_name, const Guid& guid,
                                  std::uint32_t version) {
  Bytes b;
  b.reserve(30 + 2 * host_name.size() + 2);
  put_u32(b, 0);
  put_u32(b, kInitCommandRequest);
  b.insert(b.end(), guid.begin(), guid.end());
  encode_ucs2_string(host_name, b);
  put_u32(b, version);
  auto n = static_cast<std::uint32_t>(b.size());
  for (int i = 0; i < 4; ++i) b[i] = (n >> (8 * i)) & 0xFF;
  return b;
}

Bytes encode_init_event_request(std::uint32_t connection_number) {
  Bytes b;
  put_u32(b, 12);
  put_u32(b, kInitEventRequest);
  put_u32(b, connection_number);
  return b;
}

Expected<InitCommandAck, DecodeError> parse_init_command_ack(ByteView p) {
  if (auto e = check_header(p, kInitCommandAck)) return *e;
  if (p.size() <= 11) return derr(DecodeError::Kind::TooShort, 12, p.size());
  if (p.size() < 34) return derr(DecodeError::Kind::TooShort, 34, p.size());
  InitCommandAck a;
  a.connection_number = get_u32(p, 8);
  std::copy(p.begin() + 12, p.begin() + 28, a.camera_guid.begin());
  auto name = read_ucs2_string(p, 28);
  if (!name) return name.error();
  a.camera_name = std::move(name.value().text);
  auto v = read_u32_le(p, 28 + name.value().consumed);
  if (!v) return v.error();
  a.protocol_version = v.value();
  return a;
}

Expected<Bytes, DecodeError> encode_operation_request(const OperationRequest& r) {
  if (r.params.size() > 5) return derr(DecodeError::Kind::TooManyParams, r.params.size());
  Bytes b;
  b.reserve(18 + 4 * r.params.size());
  put_u32(b, static_cast<std::uint32_t>(18 + 4 * r.params.size()));
  put_u32(b, kOperationRequest);
  put_u32(b, r.data_phase);
  put_u16(b, r.opcode);
  put_u32(b, r.transaction_id);
  for (auto p : r.params) put_u32(b, p);
  return b;
}

Expected<OperationResponse, DecodeError> parse_operation_response(ByteView p) {
  auto r = parse_code_packet(p, kOperationResponse, 5);
  if (!r) return r.error();
  return OperationResponse{r.value().code, r.value().txn, std::move(r.value().params)};
}

Expected<PtpEvent, DecodeError> parse_event_packet(ByteView p) {
  auto r = parse_code_packet(p, kEvent, 3);
  if (!r) return r.error();
  return PtpEvent{r.value().code, r.value().txn, std::move(r.value().params)};
}

Expected<std::uint32_t, TransportError> packet_length(ByteView head, std::uint64_t limit) {
  std::uint32_t len = get_u32(head, 0);
  if (len < 8) return TransportError{TransportError::Kind::LengthBelowHeader, {}, {}, len, 0, {}};
  if (len > limit) return TransportError::above_limit(len, limit);
  return len;
}

namespace {
std::optional<DecodeError> data_packet_checks(ByteView p) {
  if (p.size() < 12) return DecodeError{DecodeError::Kind::TooShort, 12, p.size()};
  if (get_u32(p, 0) != p.size())
    return DecodeError{DecodeError::Kind::LengthMismatch, get_u32(p, 0), p.size()};
  return std::nullopt;
}
}  // namespace

Expected<bool, TransportError> DataPhase::take(ByteView v) {
  if (v.size() < 8) return TransportError::of({DecodeError::Kind::TooShort, 8, v.size()});
  std::uint32_t type = get_u32(v, 4);
  if (ended_ || type == kOperationResponse) {
    auto resp = parse_operation_response(v);
    if (!resp) return TransportError::of(resp.error());
    out_.response = std::move(resp.value());
    return true;
  }
  if (type == kStartData) {
    if (get_u32(v, 0) != v.size())
      return TransportError::of({DecodeError::Kind::LengthMismatch, get_u32(v, 0), v.size()});
    if (v.size() < 20) return TransportError::of({DecodeError::Kind::TooShort, 20, v.size()});
    std::uint64_t total = get_u64(v, 12);
    if (total > out_.data.capacity()) {
      std::uint64_t more = total - out_.data.size();
      // The camera's announcement is only a hint: never let it size memory beyond the cap.
      out_.data.reserve(out_.data.size() + std::min<std::uint64_t>(more, kMaxStartDataReserve));
    }
    return false;
  }
  if (type == kData || type == kEndData) {
    if (auto e = data_packet_checks(v)) return TransportError::of(*e);
    if (out_.data.size() + (v.size() - 12) > kMaxDataPhase)
      return TransportError::above_limit(out_.data.size() + (v.size() - 12), kMaxDataPhase);
    out_.data.insert(out_.data.end(), v.begin() + 12, v.end());
    ended_ = type == kEndData;
    return false;
  }
  return TransportError::unexpected_type(type);
}

std::optional<Expected<CameraEvent, TransportError>> take_event(Bytes& buf) {
  if (buf.size() < 4) return std::nullopt;
  auto len = packet_length(buf, kMaxEventPacket);
  if (!len) return len.error();
  if (buf.size() < len.value()) return std::nullopt;
  Bytes packet(buf.begin(), buf.begin() + len.value());
  buf.erase(buf.begin(), buf.begin() + len.value());
  auto e = parse_event_packet(packet);
  if (!e) return TransportError::of(e.error());
  return classify_event(e.value());
}

// ---- datasets ----

namespace {
TransferError terr(TransferError::Kind k, std::uint64_t a = 0, std::uint64_t b = 0,
                   std::uint64_t c = 0) {
  return TransferError{k, {}, a, b, c};
}
}  // namespace

Expected<PtpString, TransferError> read_ptp_string(ByteView d, std::size_t pos) {
  if (pos >= d.size()) return terr(TransferError::Kind::StringOverrun, pos, 0, d.size());
  std::size_t n = d[pos];
  if (n == 0) return PtpString{"", pos + 1};
  if (pos + 1 + 2 * n > d.size()) return terr(TransferError::Kind::StringOverrun, pos, n, d.size());
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < n; ++i) {
    auto u = get_u16(d, pos + 1 + 2 * i);
    if (u == 0) break;
    units.push_back(u);
  }
  PtpString s;
  if (!utf16_to_utf8(units, s.text)) return terr(TransferError::Kind::InvalidUtf16String);
  s.next = pos + 1 + 2 * n;
  return s;
}

namespace {
// A PTP array at `pos`: a u32 count, then that many elements of T.
template <class T>
Expected<std::pair<std::vector<T>, std::size_t>, TransferError> read_array(ByteView d,
                                                                           std::size_t pos) {
  if (pos + 4 > d.size()) return terr(TransferError::Kind::HandleArrayTooShort, 0, d.size());
  std::uint64_t n = get_u32(d, pos);
  if (pos + 4 + sizeof(T) * n > d.size())
    return terr(TransferError::Kind::HandleArrayTooShort, n, d.size());
  std::vector<T> v;
  v.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::size_t at = pos + 4 + sizeof(T) * i;
    v.push_back(sizeof(T) == 2 ? static_cast<T>(get_u16(d, at)) : static_cast<T>(get_u32(d, at)));
  }
  return std::pair{std::move(v), pos + 4 + sizeof(T) * n};
}
}  // namespace

Expected<U16Array, TransferError> read_u16_array(ByteView d, std::size_t pos) {
  auto a = read_array<std::uint16_t>(d, pos);
  if (!a) return a.error();
  return U16Array{std::move(a.value().first), a.value().second};
}

Expected<std::vector<std::uint32_t>, TransferError> read_u32_array(ByteView d) {
  auto a = read_array<std::uint32_t>(d, 0);
  if (!a) return a.error();
  return std::move(a.value().first);
}

Expected<DeviceInfo, TransferError> parse_device_info(ByteView d) {
  if (d.size() <= 11) return terr(TransferError::Kind::ObjectInfoTooShort, d.size());
  DeviceInfo info;
  info.standard_version = get_u16(d, 0);
  info.vendor_extension_id = get_u32(d, 2);
  info.vendor_extension_version = get_u16(d, 6);
  auto desc = read_ptp_string(d, 8);
  if (!desc) return desc.error();
  info.vendor_extension_desc = desc.value().text;
  std::size_t pos = desc.value().next;
  if (pos + 2 > d.size()) return terr(TransferError::Kind::ObjectInfoTooShort, d.size());
  info.functional_mode = get_u16(d, pos);
  pos += 2;
  for (auto* arr :
       {&info.operations_supported, &info.events_supported, &info.device_properties_supported,
        &info.capture_formats, &info.image_formats}) {
    auto a = read_u16_array(d, pos);
    if (!a) return a.error();
    *arr = std::move(a.value().values);
    pos = a.value().next;
  }
  for (auto* s : {&info.manufacturer, &info.model, &info.device_version, &info.serial_number}) {
    auto r = read_ptp_string(d, pos);
    if (!r) return r.error();
    *s = std::move(r.value().text);
    pos = r.value().next;
  }
  info.raw.assign(d.begin(), d.end());
  return info;
}

void log_device_info(const DeviceInfo& i) {
  ZV_INFO(kNikonTarget, "[nikon devinfo] vendor=0x{:08X} v{}.{:02} '{}' — {} / {} {}",
          i.vendor_extension_id, i.vendor_extension_version >> 8, i.vendor_extension_version & 0xFF,
          i.vendor_extension_desc, i.manufacturer, i.model, i.device_version);
  ZV_INFO(kNikonTarget, "[nikon devinfo] serial='{}' standard_version={} functional_mode=0x{:04X}",
          i.serial_number, i.standard_version, i.functional_mode);
  ZV_INFO(kNikonTarget, "[nikon devinfo] ops_supported ({}):", i.operations_supported.size());
  for (auto o : i.operations_supported) ZV_INFO(kNikonTarget, "[nikon devinfo]   op  0x{:04X}", o);
  ZV_INFO(kNikonTarget, "[nikon devinfo] events_supported ({}):", i.events_supported.size());
  for (auto e : i.events_supported) ZV_INFO(kNikonTarget, "[nikon devinfo]   ev  0x{:04X}", e);
  ZV_INFO(kNikonTarget,
          "[nikon devinfo] device_properties_supported ({}, asterisk = Z-series candidate):",
          i.device_properties_supported.size());
  for (auto p : i.device_properties_supported)
    ZV_INFO(kNikonTarget, "[nikon devinfo]   prop {} 0x{:04X}", p >= 0xD200 ? "*" : " ", p);
}

Expected<ObjectInfo, TransferError> parse_object_info(ByteView d) {
  if (d.size() <= 51) return terr(TransferError::Kind::ObjectInfoTooShort, d.size());
  ObjectInfo o;
  o.storage_id = get_u32(d, 0);
  o.object_format = get_u16(d, 4);
  o.compressed_size = get_u32(d, 8);
  o.parent_object = get_u32(d, 38);
  auto name = read_ptp_string(d, 52);
  if (!name) return name.error();
  o.filename = name.value().text;
  auto date = read_ptp_string(d, name.value().next);
  if (!date) return date.error();
  o.capture_date = date.value().text;
  o.raw.assign(d.begin(), d.end());
  return o;
}

AdvancedTransferState parse_advanced_transfer_state(ByteView p) {
  AdvancedTransferState s;
  if (p.empty() || p[0] == 1) return s;
  if (p[0] == 2 && p.size() >= 6) {
    s.kind = AdvancedTransferState::Kind::Dispensed;
    s.handle = get_u32(p, 1);
    auto name = read_ptp_string(p, 5);
    if (name) s.name = name.value().text;
    return s;
  }
  if (p[0] == 2)
    ZV_WARN(kNikonTarget, "[nikon] AdvancedTransfer payload too short ({} bytes) for state=0x02",
            p.size());
  s.kind = AdvancedTransferState::Kind::Unknown;
  s.state = p[0];
  return s;
}

const char* shape_name(ParamShape s) {
  switch (s) {
    case ParamShape::ModeAck:
      return "ModeAck";
    case ParamShape::AckOnly:
      return "AckOnly";
    case ParamShape::ModeOnly:
      return "ModeOnly";
  }
  return "";
}

std::vector<std::uint32_t> advanced_transfer_params(ParamShape s, std::uint32_t ack) {
  switch (s) {
    case ParamShape::ModeAck:
      return {1, ack};
    case ParamShape::AckOnly:
      return {ack};
    case ParamShape::ModeOnly:
      return {1};
  }
  return {};
}

std::string hex_all(ByteView b) {
  std::string s;
  s.reserve(b.size() * 3);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += fmt::format("{:02X}", b[i]);
  }
  return s;
}

std::string hex_preview(ByteView b) {
  std::string s = hex_all(b.first(std::min<std::size_t>(b.size(), 64)));
  if (b.size() > 64) s += fmt::format(" …(+{} B)", b.size() - 64);
  return s;
}

std::string guid_short(const Guid& g) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}…{:02x}{:02x}{:02x}{:02x}", g[0], g[1], g[2], g[3],
                     g[12], g[13], g[14], g[15]);
}

std::string guid_hex(const Guid& g) {
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", g[i]);
  }
  return s;
}

}  // namespace zv::nikon
