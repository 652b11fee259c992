// The tablet routes' answers, without their transport: /remote/photo/:id, /remote/thumb/:id and
// /remote/outbox/:batch/:file. Each runs the token rule first. Any task may call them; the
// photo route waits for the render gate and renders on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/export/queue/records.h"
#include "zelvio/gpu/export_adjustments.h"
#include "zelvio/network/remote_viewer.h"

namespace zv::remote {

struct RemoteHttpAnswer {
  unsigned status = 200;
  std::string content_type;  // empty: none
  std::string cache_control;
  std::string body;
};

struct RemoteRouteState {
  std::shared_ptr<RemoteViewerState> inner;
  // One photo request at a time between its cache lookup and its answer.
  std::shared_ptr<std::mutex> render_gate = std::make_shared<std::mutex>();
  // The caller already runs on the blocking pool: the render runs in place, so that photo
  // requests waiting at the gate never hold the threads the render needs.
  bool on_blocking_pool = false;
  // The render itself; the catalogue's by default, replaced in tests.
  std::function<Result<std::vector<std::uint8_t>>(const host::App&, const std::string&)> render;
};

// What the routes read of a request: the first x-zelvio-token value and the raw query text.
struct RemoteRequest {
  std::optional<std::string> token_header;
  std::string query;
};

// Percent-decoding ('+' as a space when `form`); nothing for a bad escape or non-UTF-8 result.
std::optional<std::string> percent_decode(std::string_view s, bool form);
// The query as name-value pairs in order; nothing when an escape is bad.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view q);

RemoteHttpAnswer serve_remote_photo(RemoteRouteState& st, const std::string& id, const RemoteRequest& req);
RemoteHttpAnswer serve_remote_thumb(RemoteRouteState& st, const std::string& id, const RemoteRequest& req);
RemoteHttpAnswer serve_outbox_file(RemoteRouteState& st, const std::string& batch, const std::string& file,
                                   const RemoteRequest& req);

// The photo as tablets see it: its current edits rendered from its proxy (else its original),
// at most 2048 px on the long edge, baseline JPEG q85 4:2:0. Blocking; needs CatalogState.
Result<std::vector<std::uint8_t>> render_remote_photo(const host::App& app, const std::string& photo_id);
// Its image steps alone, from the chosen source file with its edits and geometry.
Result<std::vector<std::uint8_t>> render_remote_source(const fs::path& source,
                                                       const gpu::ExportAdjustments& adjustments,
                                                       const export_queue::ExportTransforms& transforms);
// The size a W × H render is brought to.
std::pair<std::uint32_t, std::uint32_t> remote_photo_size(std::uint32_t w, std::uint32_t h);

}  // namespace zv::remote
