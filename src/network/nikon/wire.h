// The PTP/IP packet layer: byte layouts, encoders and parsers, the PTP datasets the camera
// sends back, and the error families with their fixed English texts. Pure functions of bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zv::nikon {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Guid = std::array<std::uint8_t, 16>;

// A value or an error record of the wire layer (the records keep their kind, which callers
// branch on; Result<T> would keep only a text).
template <class T, class E>
class Expected {
 public:
  // An error of the default kind: what Asio holds before a coroutine has answered.
  Expected() : v_(std::in_place_index<1>) {}
  Expected(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Expected(E e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  E& error() { return std::get<1>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};
struct Unit {};

inline constexpr std::uint32_t kProtocolVersion = 0x00010000;
inline constexpr std::uint16_t kRcOk = 0x2001;
inline constexpr std::uint32_t kAckOk = 0x2001;
inline constexpr std::uint32_t kAckError = 0x2002;

// Bounds on what a camera may announce, so that a hostile length cannot exhaust memory.
inline constexpr std::uint64_t kMaxCommandPacket = 16ull << 20;
inline constexpr std::uint64_t kMaxEventPacket = 4ull << 10;
inline constexpr std::uint64_t kMaxDataPhase = 64ull << 20;
inline constexpr std::uint64_t kMaxStartDataReserve = 16ull << 20;

enum PacketType : std::uint32_t {
  kInitCommandRequest = 1,
  kInitCommandAck = 2,
  kInitEventRequest = 3,
  kInitEventAck = 4,
  kInitFail = 5,
  kOperationRequest = 6,
  kOperationResponse = 7,
  kEvent = 8,
  kStartData = 9,
  kData = 10,
  kCancel = 11,
  kEndData = 12,
};

namespace op {
inline constexpr std::uint16_t GetDeviceInfo = 0x1001;
inline constexpr std::uint16_t OpenSession = 0x1002;
inline constexpr std::uint16_t CloseSession = 0x1003;
inline constexpr std::uint16_t GetObjectHandles = 0x1007;
inline constexpr std::uint16_t GetObjectInfo = 0x1008;
inline constexpr std::uint16_t GetThumb = 0x100A;
inline constexpr std::uint16_t GetPartialObject = 0x101B;
inline constexpr std::uint16_t AdvancedTransfer = 0x9010;
inline constexpr std::uint16_t DeviceReady = 0x90C8;
inline constexpr std::uint16_t ConfirmPairing = 0x935A;
inline constexpr std::uint16_t GetPairingPin = 0x952B;
}  // namespace op

struct DecodeError {
  enum class Kind {
    TooShort,
    LengthMismatch,
    WrongPacketType,
    TooManyParams,
    InvalidUtf16,
    MissingNul
  };
  Kind kind = Kind::TooShort;
  std::uint64_t a = 0;  // need / length field / found / count
  std::uint64_t b = 0;  // got / slice length / expected
  std::string text() const;
};

struct TransportError {
  enum class Kind {
    ConnectTimeout,
    Io,
    Decode,
    LengthBelowHeader,
    UnexpectedPacketType,
    InitFail,
    AboveLimit
  };
  Kind kind = Kind::Io;
  std::string detail;  // the address (ConnectTimeout) or the I/O error's text (Io)
  DecodeError decode;
  std::uint64_t value = 0;  // length, type, reason
  std::uint64_t limit = 0;
  std::vector<std::uint32_t> expected;
  std::string text() const;

  static TransportError io(std::string what) { return {Kind::Io, std::move(what), {}, 0, 0, {}}; }
  static TransportError of(DecodeError d) { return {Kind::Decode, {}, d, 0, 0, {}}; }
  static TransportError connect_timeout(std::string addr) {
    return {Kind::ConnectTimeout, std::move(addr), {}, 0, 0, {}};
  }
  static TransportError init_fail(std::uint32_t reason) {
    return {Kind::InitFail, {}, {}, reason, 0, {}};
  }
  static TransportError unexpected_type(std::uint32_t type) {
    return {Kind::UnexpectedPacketType, {}, {}, type, 0, {7, 9, 10, 12}};
  }
  static TransportError above_limit(std::uint64_t len, std::uint64_t lim) {
    return {Kind::AboveLimit, {}, {}, len, lim, {}};
  }
};

// The reason's name as messages show it.
const char* init_fail_name(std::uint32_t reason);

struct OperationRequest {
  std::uint16_t opcode = 0;
  std::uint32_t transaction_id = 0;
  std::uint32_t data_phase = 1;
  std::vector<std::uint32_t> params;
};
// Builds a request outside any coroutine: GCC 12 miscompiles braced lists inside them.
template <class... P>
OperationRequest request(std::uint16_t opcode, std::uint32_t txn, std::uint32_t data_phase,
                         P... params) {
  return OperationRequest{opcode, txn, data_phase,
                          std::vector<std::uint32_t>{static_cast<std::uint32_t>(params)...}};
}

struct OperationResponse {
  std::uint16_t code = 0;
  std::uint32_t transaction_id = 0;
  std::vector<std::uint32_t> params;
};
struct PtpEvent {
  std::uint16_t code = 0;
  std::uint32_t transaction_id = 0;
  std::vector<std::uint32_t> params;
};
struct InitCommandAck {
  std::uint32_t connection_number = 0;
  Guid camera_guid{};
  std::string camera_name;
  std::uint32_t protocol_version = 0;
};

struct CameraEvent {
  enum class Kind { ObjectAdded, DevicePropChanged, CaptureComplete, Other };
  Kind kind = Kind::Other;
  std::uint32_t value = 0;  // handle, property code or transaction id
  PtpEvent raw;
};
CameraEvent classify_event(const PtpEvent& e);

// Little-endian helpers.
void put_u16(Bytes& b, std::uint16_t v);
void put_u32(Bytes& b, std::uint32_t v);
std::uint16_t get_u16(ByteView b, std::size_t at);
std::uint32_t get_u32(ByteView b, std::size_t at);
std::uint64_t get_u64(ByteView b, std::size_t at);

// Appends the text as UTF-16LE units and one zero unit.
void encode_ucs2_string(const std::string& utf8, Bytes& out);
struct Ucs2 {
  std::string text;
  std::size_t consumed = 0;  // 2 × units + 2
};
Expected<Ucs2, DecodeError> read_ucs2_string(ByteView packet, std::size_t start);
Expected<std::uint32_t, DecodeError> read_u32_le(ByteView packet, std::size_t at);

Bytes encode_init_command_request(const std::string& host_name, const Guid& guid,
                                  std::uint32_t version = kProtocolVersion);
Bytes encode_init_event_request(std::uint32_t connection_number);
Expected<InitCommandAck, DecodeError> parse_init_command_ack(ByteView packet);
Expected<Bytes, DecodeError> encode_operation_request(const OperationRequest& r);
Expected<OperationResponse, DecodeError> parse_operation_response(ByteView packet);
Expected<PtpEvent, DecodeError> parse_event_packet(ByteView packet);

// Strict UTF-16 units to UTF-8; false on an unpaired surrogate.
bool utf16_to_utf8(const std::vector<std::uint16_t>& units, std::string& out);

// ---- framing ----

// The length a packet's first 4 bytes announce, refused below the 8-byte header or above
// `limit`.
Expected<std::uint32_t, TransportError> packet_length(ByteView head, std::uint64_t limit);

// The camera's answer to a transaction with a data phase, gathered one whole packet at a time:
// StartData (its total only a hint, never sizing memory beyond a cap), Data and EndData whose
// payloads join, then the OperationResponse.
struct DataReply {
  OperationResponse response;
  Bytes data;
};
class DataPhase {
 public:
  // True once the response has come: reply() is then complete.
  Expected<bool, TransportError> take(ByteView packet);
  DataReply& reply() { return out_; }

 private:
  DataReply out_;
  bool ended_ = false;  // EndData came: the next packet is the response
};

// The first whole event packet taken out of the event channel's bytes, or nothing while it is
// still incomplete.
std::optional<Expected<CameraEvent, TransportError>> take_event(Bytes& buf);

// ---- datasets ----

struct TransferError {
  enum class Kind {
    Transport,
    Rejected,
    ObjectInfoTooShort,
    StringOverrun,
    InvalidUtf16String,
    HandleArrayTooShort
  };
  Kind kind = Kind::Transport;
  TransportError transport;
  std::uint64_t a = 0, b = 0, c = 0;
  std::string text() const;

  static TransferError of(TransportError t) { return {Kind::Transport, std::move(t), 0, 0, 0}; }
  static TransferError rejected(std::uint16_t opcode, std::uint16_t rc) {
    return {Kind::Rejected, {}, opcode, rc, 0};
  }
  static TransferError io(std::string what) { return of(TransportError::io(std::move(what))); }
};

struct PtpString {
  std::string text;
  std::size_t next = 0;
};
Expected<PtpString, TransferError> read_ptp_string(ByteView data, std::size_t pos);
struct U16Array {
  std::vector<std::uint16_t> values;
  std::size_t next = 0;
};
Expected<U16Array, TransferError> read_u16_array(ByteView data, std::size_t pos);
Expected<std::vector<std::uint32_t>, TransferError> read_u32_array(ByteView data);

struct DeviceInfo {
  std::uint16_t standard_version = 0;
  std::uint32_t vendor_extension_id = 0;
  std::uint16_t vendor_extension_version = 0;
  std::string vendor_extension_desc;
  std::uint16_t functional_mode = 0;
  std::vector<std::uint16_t> operations_supported, events_supported, device_properties_supported,
      capture_formats, image_formats;
  std::string manufacturer, model, device_version, serial_number;
  Bytes raw;
};
Expected<DeviceInfo, TransferError> parse_device_info(ByteView data);
// Writes the camera's inventory to the log at info level.
void log_device_info(const DeviceInfo& info);

struct ObjectInfo {
  std::uint32_t storage_id = 0;
  std::uint16_t object_format = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t parent_object = 0;
  std::string filename;
  std::string capture_date;
  Bytes raw;
};
Expected<ObjectInfo, TransferError> parse_object_info(ByteView data);

struct AdvancedTransferState {
  enum class Kind { Idle, Dispensed, Unknown };
  Kind kind = Kind::Idle;
  std::uint32_t handle = 0;
  std::string name;
  std::uint8_t state = 0;
};
AdvancedTransferState parse_advanced_transfer_state(ByteView payload);

enum class ParamShape { ModeAck, AckOnly, ModeOnly };
const char* shape_name(ParamShape s);
std::vector<std::uint32_t> advanced_transfer_params(ParamShape s, std::uint32_t ack);
struct AdvancedTransferLayout {
  std::uint32_t data_phase = 1;
  ParamShape shape = ParamShape::AckOnly;
};
inline constexpr std::array<AdvancedTransferLayout, 6> kProbeLayouts = {{
    {1, ParamShape::AckOnly},
    {1, ParamShape::ModeAck},
    {1, ParamShape::ModeOnly},
    {3, ParamShape::ModeAck},
    {3, ParamShape::AckOnly},
    {2, ParamShape::ModeAck},
}};

std::string hex_preview(ByteView bytes);
std::string hex_all(ByteView bytes);
// "0a1b2c3d…4e5f6071".
std::string guid_short(const Guid& g);
// 8-4-4-4-12 lower-case hex in storage order.
std::string guid_hex(const Guid& g);

}  // namespace zv::nikon
