/*
 * Reads object info, thumbnails and partial data from the camera, finds out which AdvancedTransfer
 * layout it accepts, and saves a picture to disk. The camera calls run transactions on the command
 * channel and return either a value or a TransferError, which keeps a broken transport apart from
 * a refusal. Where a counter is passed, it belongs to the caller and is raised before each
 * request. fetch_picture ties the steps together, from object info through chunked download to
 * clean-up on failure.
 */
#include "transfer.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "nikon_log.h"
#include "store.h"
#include "zelvio/core/uuid.h"

namespace zv::nikon {

namespace {

Aw<XResult<Bytes>> data_op(PtpIpConnection& c, OperationRequest req) {
  // Copied first, because req is moved away before a refusal needs its opcode.
  std::uint16_t opcode = req.opcode;
  auto r = co_await run_transaction_with_data(c.cmd, std::move(req));
  if (!r) co_return TransferError::of(r.error());
  if (r.value().response.code != kRcOk)
    co_return TransferError::rejected(opcode, r.value().response.code);
  co_return std::move(r.value().data);
}

std::string params_debug(const std::vector<std::uint32_t>& p) {
  std::string s = "[\n";
  for (auto v : p) s += fmt::format("    0x{:04X},\n", v);
  return s + "]";
}

}  // namespace

Aw<XResult<ObjectInfo>> get_object_info(PtpIpConnection& c, std::uint32_t& counter,
                                        std::uint32_t handle) {
  auto d = co_await data_op(c, request(op::GetObjectInfo, ++counter, 3, handle));
  if (!d) co_return d.error();
  co_return parse_object_info(d.value());
}

Aw<XResult<Bytes>> get_thumb(PtpIpConnection& c, std::uint32_t& counter, std::uint32_t handle) {
  co_return co_await data_op(c, request(op::GetThumb, ++counter, 3, handle));
}

Aw<XResult<Bytes>> get_partial_object(PtpIpConnection& c, std::uint32_t& counter,
                                      std::uint32_t handle, std::uint32_t offset,
                                      std::uint32_t max) {
  co_return co_await data_op(c, request(op::GetPartialObject, ++counter, 3, handle, offset, max));
}

int progress_pct(std::uint64_t received, std::uint64_t expected) {
  std::uint64_t p = received * 100 / std::max<std::uint64_t>(expected, 1);
  return static_cast<int>(std::min<std::uint64_t>(p, 100));
}

// Asks for one chunk after another until expected bytes have come. With expected 0 nothing is
// asked, no progress is reported and the result is 0. An empty chunk ends the download with an
// error, since going on would ask for the same offset again and again. file may be null, and the
// bytes are then just counted.
Aw<XResult<std::uint64_t>> download_object(PtpIpConnection& c, std::uint32_t& counter,
                                           std::uint32_t handle, std::uint64_t expected,
                                           std::FILE* file, ProgressFn progress,
                                           std::optional<int> last) {
  std::uint64_t received = 0;
  while (received < expected) {
    auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(expected - received, kChunk));
    auto chunk =
        co_await get_partial_object(c, counter, handle, static_cast<std::uint32_t>(received), len);
    if (!chunk) co_return chunk.error();
    // A picture cut short is no picture: the caller drops the partial file.
    if (chunk.value().empty()) co_return TransferError::io("early eof");
    // Advances by what arrived, not by len, so a short chunk is followed by a request for the rest
    // of it.
    received += chunk.value().size();
    if (file &&
        std::fwrite(chunk.value().data(), 1, chunk.value().size(), file) != chunk.value().size())
      co_return TransferError::io(std::strerror(errno));
    int pct = progress_pct(received, expected);
    // Many chunks can fall on the same percentage; progress is called just when the number
    // changes. An empty last means that the first chunk is reported.
    if (!last || *last != pct) {
      last = pct;
      if (progress) progress(pct);
    }
  }
  co_return received;
}

// Hands back the response code together with the payload and leaves a refusal to the caller,
// because the probe has to go on after one.
Aw<XResult<RawAnswer>> advanced_transfer_raw(PtpIpConnection& c, std::uint32_t txn,
                                             AdvancedTransferLayout layout, std::uint32_t ack) {
  OperationRequest req{op::AdvancedTransfer, txn, layout.data_phase,
                       advanced_transfer_params(layout.shape, ack)};
  // req is not moved here, since the debug log below encodes and prints it again.
  auto r = co_await run_transaction_with_data(c.cmd, req);
  if (!r) co_return TransferError::of(r.error());
  const auto& payload = r.value().data;
  if (log::enabled(log::Level::debug, kNikonTarget)) {
    auto encoded = encode_operation_request(req);
    std::string sent = encoded ? hex_preview(encoded.value()) : "<encode err>";
    ZV_DEBUG(
        kNikonTarget,
        "[nikon] 0x9010 raw: data_phase={} params={} → rc=0x{:04X} payload={}B [{}] (sent: {})",
        layout.data_phase, params_debug(req.params), r.value().response.code, payload.size(),
        hex_preview(payload), sent);
  }
  if (payload.size() > 64 && log::enabled(log::Level::info, kNikonTarget))
    ZV_INFO(kNikonTarget, "[nikon] 0x9010 réponse complète ({} octets) : {}", payload.size(),
            hex_all(payload));
  // payload refers into r, so the move has to come after the logging.
  co_return RawAnswer{r.value().response.code, std::move(r.value().data)};
}

Aw<XResult<AdvancedTransferState>> advanced_transfer(PtpIpConnection& c, std::uint32_t txn,
                                                     AdvancedTransferLayout layout,
                                                     std::uint32_t ack) {
  auto r = co_await advanced_transfer_raw(c, txn, layout, ack);
  if (!r) co_return r.error();
  if (r.value().code != kRcOk)
    co_return TransferError::rejected(op::AdvancedTransfer, r.value().code);
  co_return parse_advanced_transfer_state(r.value().payload);
}

// Without a settled layout, tries the candidates in order and returns the first one accepted along
// with its state; the caller can pass it back as settled. With one, a refusal is returned at once
// and no other layout is tried.
Aw<XResult<ProbeResult>> probe_advanced_transfer(PtpIpConnection& c, std::uint32_t& counter,
                                                 std::optional<AdvancedTransferLayout> settled,
                                                 std::uint32_t ack) {
  if (settled) {
    auto r = co_await advanced_transfer_raw(c, ++counter, *settled, ack);
    if (!r) co_return r.error();
    if (r.value().code != kRcOk)
      co_return TransferError::rejected(op::AdvancedTransfer, r.value().code);
    co_return ProbeResult{*settled, parse_advanced_transfer_state(r.value().payload)};
  }
  std::uint16_t last = 0;
  for (std::size_t i = 0; i < kProbeLayouts.size(); ++i) {
    const auto& l = kProbeLayouts[i];
    auto r = co_await advanced_transfer_raw(c, ++counter, l, ack);
    // Only a refusal leads to the next layout; a transport error ends the probe.
    if (!r) co_return r.error();
    if (r.value().code == kRcOk) {
      ZV_INFO(
          kNikonTarget,
          "[nikon] AdvancedTransfer probe: variant #{} (data_phase={}, shape={}) → rc=0x2001 ✓ — "
          "locking this layout for the session",
          i + 1, l.data_phase, shape_name(l.shape));
      co_return ProbeResult{l, parse_advanced_transfer_state(r.value().payload)};
    }
    last = r.value().code;
    ZV_WARN(kNikonTarget,
            "[nikon] AdvancedTransfer probe: variant #{} (data_phase={}, shape={}) → rc=0x{:04X} ✗",
            i + 1, l.data_phase, shape_name(l.shape), last);
  }
  ZV_ERROR(
      kNikonTarget,
      "[nikon] AdvancedTransfer probe: all {} candidate layouts rejected by the camera — 0x9010 "
      "wire format still unknown (see hex dumps above)",
      kProbeLayouts.size());
  co_return TransferError::rejected(op::AdvancedTransfer, last);
}

Aw<XResult<FetchedPicture>> fetch_picture(PtpIpConnection& c, std::uint32_t& counter,
                                          std::uint32_t handle, const fs::path& folder,
                                          ProgressFn progress, std::string* camera_file) {
  auto info = co_await get_object_info(c, counter, handle);
  if (!info) co_return info.error();
  // Set before any file work, so the caller has the name even when the download fails.
  if (camera_file) *camera_file = info.value().filename;
  // A folder of its own: no later picture of the same name can overwrite this one.
  fs::path own = folder / uuid_v4();
  std::error_code ec;
  fs::create_directories(own, ec);
  if (ec) co_return TransferError::io(ec.message());
  // The camera's name is reduced to one path component, "a/b.jpg" becoming "a_b.jpg"; the returned
  // info keeps the original.
  fs::path path = own / safe_file_name(info.value().filename);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    // Built before the clean-up, which may change errno.
    auto e = TransferError::io(std::strerror(errno));
    fs::remove_all(own, ec);
    co_return e;
  }
  auto got = co_await download_object(c, counter, handle, info.value().compressed_size, f,
                                      std::move(progress), std::nullopt);
  // Closing flushes the last buffered bytes, so a full disk may show only here. It happens on
  // failure too, before the folder is removed, and an earlier download error is kept over a close
  // error.
  bool closed = std::fclose(f) == 0;
  if (got && !closed) got = TransferError::io(std::strerror(errno));
  if (!got) {
    fs::remove_all(own, ec);
    co_return got.error();
  }
  co_return FetchedPicture{path, std::move(info.value()), got.value()};
}

}  // namespace zv::nikon
