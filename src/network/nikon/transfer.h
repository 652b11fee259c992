// What a camera offers and fetching its bytes: the AdvancedTransfer queue with its layout
// probe, ObjectInfo, thumbnails and chunked downloads. The caller owns the connection and the
// transaction counter (incremented before each request).
#pragma once

#include <cstdio>
#include <functional>

#include "channel.h"

namespace zv::nikon {

template <class T>
using XResult = Expected<T, TransferError>;

inline constexpr std::uint32_t kChunk = 1'048'576;

Aw<XResult<ObjectInfo>> get_object_info(PtpIpConnection& c, std::uint32_t& counter,
                                        std::uint32_t handle);
Aw<XResult<Bytes>> get_thumb(PtpIpConnection& c, std::uint32_t& counter, std::uint32_t handle);
Aw<XResult<Bytes>> get_partial_object(PtpIpConnection& c, std::uint32_t& counter,
                                      std::uint32_t handle, std::uint32_t offset,
                                      std::uint32_t max);

// A whole percentage 0..100 of received over expected.
int progress_pct(std::uint64_t received, std::uint64_t expected);
using ProgressFn = std::function<void(int)>;
// Reads the object in chunks, writing each to `file` when given; reports each new percentage.
// A camera that stops answering before `expected` bytes fails as "early eof".
Aw<XResult<std::uint64_t>> download_object(PtpIpConnection& c, std::uint32_t& counter,
                                           std::uint32_t handle, std::uint64_t expected,
                                           std::FILE* file, ProgressFn progress,
                                           std::optional<int> start_pct);

struct RawAnswer {
  std::uint16_t code = 0;
  Bytes payload;
};
Aw<XResult<RawAnswer>> advanced_transfer_raw(PtpIpConnection& c, std::uint32_t txn,
                                             AdvancedTransferLayout layout, std::uint32_t ack);
Aw<XResult<AdvancedTransferState>> advanced_transfer(PtpIpConnection& c, std::uint32_t txn,
                                                     AdvancedTransferLayout layout,
                                                     std::uint32_t ack);
struct ProbeResult {
  AdvancedTransferLayout layout;
  AdvancedTransferState state;
};
Aw<XResult<ProbeResult>> probe_advanced_transfer(PtpIpConnection& c, std::uint32_t& counter,
                                                 std::optional<AdvancedTransferLayout> settled,
                                                 std::uint32_t ack);

struct FetchedPicture {
  fs::path path;
  ObjectInfo info;
  std::uint64_t bytes = 0;
};
// Into a folder of its own (a fresh UUID) under `folder`, named by the camera's file name made
// safe; the folder goes with the file when the fetch fails.
Aw<XResult<FetchedPicture>> fetch_picture(PtpIpConnection& c, std::uint32_t& counter,
                                          std::uint32_t handle, const fs::path& folder,
                                          ProgressFn progress, std::string* camera_file = nullptr);

}  // namespace zv::nikon
