// The tablet routes' answers, without their transport: /remote/photo/:id, /remote/thumb/:id and
// /remote/outbox/:batch/:file. Each runs the token rule first. Any task may call them; the
// photo route waits for the render gate and renders on the blocking pool.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelvio/core/files.h"
#include "zelvio/export/records/records.h"
#include "zelvio/gpu/model/export_adjustments.h"
#include "zelvio/network/remote_viewer/remote_viewer.h"

namespace zv::remote_viewer {

// A body that a cache keeps and many answers serve. `wire` belongs to the transport, which may
// keep there, once, the whole answer as it goes on the wire (see transport/).
struct CachedBody {
  explicit CachedBody(std::shared_ptr<const std::string> b) : bytes(std::move(b)) {}
  std::shared_ptr<const std::string> bytes;
  mutable std::once_flag wire_once;
  mutable std::shared_ptr<const void> wire;
};

// An answer's bytes: its own text, or bytes shared with a cache, which no answer copies.
class AnswerBody {
 public:
  AnswerBody() = default;
  AnswerBody(std::string text) : own_(std::move(text)) {}
  AnswerBody(const char* text) : own_(text) {}
  explicit AnswerBody(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}
  explicit AnswerBody(std::shared_ptr<const CachedBody> cached)
      : shared_(cached->bytes), cached_(std::move(cached)) {}
  std::string_view view() const {
    return shared_ ? std::string_view(*shared_) : std::string_view(own_);
  }
  bool empty() const { return view().empty(); }
  std::size_t size() const { return view().size(); }
  // The cache entry the bytes come from, or null.
  const CachedBody* cached() const { return cached_.get(); }
  friend bool operator==(const AnswerBody& a, const AnswerBody& b) { return a.view() == b.view(); }
  friend bool operator==(const AnswerBody& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const AnswerBody& a, const char* b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& o, const AnswerBody& b) { return o << b.view(); }

 private:
  std::string own_;
  std::shared_ptr<const std::string> shared_;
  std::shared_ptr<const CachedBody> cached_;
};

struct RemoteHttpAnswer {
  unsigned status = 200;
  std::string content_type;  // empty: none
  std::string cache_control;
  AnswerBody body;
  std::string allow = {};  // a 405's methods; empty: none
};

// Recently served thumbnail files, by path; an entry serves only while its file keeps the stamp
// it was read with (a file renamed over it, or written, has another). The least recently used go
// first past a count or a size.
class ThumbBytesCache {
 public:
  ThumbBytesCache(std::size_t max_entries = 512, std::size_t max_bytes = 64u << 20)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}
  std::shared_ptr<const CachedBody> find(const std::string& path, const FileStamp& stamp);
  void put(const std::string& path, const FileStamp& stamp,
           std::shared_ptr<const std::string> bytes);

 private:
  struct Entry {
    std::string path;
    FileStamp stamp;
    std::shared_ptr<const CachedBody> body;
  };
  std::mutex m_;
  std::list<Entry> lru_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_path_;
  std::size_t bytes_ = 0;
  const std::size_t max_entries_, max_bytes_;
};

struct RemoteRouteState {
  std::shared_ptr<RemoteViewerState> inner;
  // One photo render at a time between its cache lookup and its answer; cache hits pass by.
  std::shared_ptr<std::mutex> render_gate = std::make_shared<std::mutex>();
  std::shared_ptr<ThumbBytesCache> thumbs = std::make_shared<ThumbBytesCache>();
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

RemoteHttpAnswer serve_remote_photo(RemoteRouteState& st, const std::string& id,
                                    const RemoteRequest& req);
RemoteHttpAnswer serve_remote_thumb(RemoteRouteState& st, const std::string& id,
                                    const RemoteRequest& req);
// The same answers when they need no render and no file read (refusals, cache hits), for the
// server's own threads; nothing when the route has to wait.
std::optional<RemoteHttpAnswer> remote_photo_at_once(RemoteRouteState& st, const std::string& id,
                                                     const RemoteRequest& req);
std::optional<RemoteHttpAnswer> remote_thumb_at_once(RemoteRouteState& st, const std::string& id,
                                                     const RemoteRequest& req);
RemoteHttpAnswer serve_outbox_file(RemoteRouteState& st, const std::string& batch,
                                   const std::string& file, const RemoteRequest& req);

// The photo as tablets see it: its current edits rendered from its proxy (else its original),
// at most 2048 px on the long edge, baseline JPEG q85 4:2:0. Blocking; needs CatalogState.
Result<std::vector<std::uint8_t>> render_remote_photo(const host::App& app,
                                                      const std::string& photo_id);
// Its image steps alone, from the chosen source file with its edits and geometry.
Result<std::vector<std::uint8_t>> render_remote_source(
    const fs::path& source, const gpu::ExportAdjustments& adjustments,
    const export_records::ExportTransforms& transforms);
// The size a W × H render is brought to.
std::pair<std::uint32_t, std::uint32_t> remote_photo_size(std::uint32_t w, std::uint32_t h);

}  // namespace zv::remote_viewer
