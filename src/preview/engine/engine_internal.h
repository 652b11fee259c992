// The engine's records, messages and state, shared by its files and its tests. Everything in
// EngineState is touched only on the engine thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "channel.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sync.h"
#include "zelvio/gpu/model/legacy_preview_params.h"
#include "zelvio/gpu/model/local_mask.h"
#include "zelvio/gpu/model/param_block.h"
#include "zelvio/gpu/vulkan/gpu_processor.h"
#include "zelvio/gpu/vulkan/region.h"
#include "zelvio/host/app.h"
#include "zelvio/host/call.h"
#include "zelvio/preview/engine/preview_engine.h"

namespace zv::preview::engine {

// The engine draws with the GPU room's records and processors.
using gpu::AllAdjustments;
using gpu::BrushStroke;
using gpu::ColorPick;
using gpu::create_gpu_processor;
using gpu::gpu_context;
using gpu::GpuError;
using gpu::GpuProcessor;
using gpu::HealSpot;
using gpu::LegacyPreviewParams;
using gpu::LocalMask;
using gpu::MaskKind;
using gpu::MaskTexture;
using gpu::RegionOutput;
using gpu::RegionRequest;
using gpu::render_region;
using gpu::ResidentSource;
using gpu::trim_texture_pool;
using gpu::upload_mask_texture;
using gpu::upload_resident_source;
using gpu::validation_message_count;

inline constexpr const char* kTarget = "zelvio_lib::gpu::engine";

using Clock = std::chrono::steady_clock;

struct PreviewReply {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// Status, the single Content-Type text/plain header and the message as body.
PreviewReply plain_text_reply(std::uint16_t status, const std::string& message);

// A one-shot answer to a scheme request. Released unanswered, it calls its abandon action, so
// the request is finished (with an error) rather than left waiting.
class FrameResponder {
 public:
  using Respond = std::function<void(PreviewReply)>;
  FrameResponder() = default;
  FrameResponder(Respond respond, std::function<void()> abandon)
      : respond_(std::move(respond)), abandon_(std::move(abandon)) {}
  FrameResponder(FrameResponder&& o) noexcept
      : respond_(std::exchange(o.respond_, nullptr)),
        abandon_(std::exchange(o.abandon_, nullptr)) {}
  FrameResponder& operator=(FrameResponder&& o) noexcept {
    if (this != &o) {
      release();
      respond_ = std::exchange(o.respond_, nullptr);
      abandon_ = std::exchange(o.abandon_, nullptr);
    }
    return *this;
  }
  ~FrameResponder() { release(); }

  void operator()(PreviewReply reply) {
    auto f = std::exchange(respond_, nullptr);
    abandon_ = nullptr;
    if (f) f(std::move(reply));
  }

 private:
  void release() {
    respond_ = nullptr;
    if (auto a = std::exchange(abandon_, nullptr)) a();
  }
  Respond respond_;
  std::function<void()> abandon_;
};

struct SourceInfo {
  std::uint32_t proxy_width = 0;
  std::uint32_t proxy_height = 0;
  std::optional<std::uint32_t> original_width;
  std::optional<std::uint32_t> original_height;
  bool original_useful = false;
  ordered_json to_json() const;
};

struct EngineStats {
  std::uint64_t panes = 0, sources = 0, resident_mb = 0, budget_mb = 0, pool_mb = 0, frames = 0,
                stale = 0;
  ordered_json to_json() const;
};

template <class T>
using ReplySender = Sender<T>;

struct SetSourceMsg {
  ReplySender<Result<SourceInfo>> reply;
  std::string pane;
  std::string photo_id;
  std::string proxy_path;
  std::optional<std::string> original_path;
  std::int32_t orientation = 1;
};
struct SetAdjustmentsMsg {
  std::string pane;
  std::unique_ptr<LegacyPreviewParams> params;
  std::uint64_t version = 0;
};
struct SetActiveMsg {
  std::string pane;
};
struct ClosePaneMsg {
  std::string pane;
};
struct FrameMsg {
  std::string pane;
  std::uint64_t seq = 0;
  float sx = 0, sy = 0, sw = 0, sh = 0;
  std::uint32_t ow = 0, oh = 0;
  bool hist = false;
  bool tier_proxy = false;
  FrameResponder responder;
};
struct HistogramMsg {
  std::string pane;
  FrameResponder responder;
};
struct SourceDecodedMsg {
  std::string key;
  std::optional<std::vector<std::uint8_t>> pixels;
  std::uint32_t width = 0, height = 0;
  bool is_original = false;
};
struct PrefetchMsg {
  std::string proxy_path;
};
struct StatsMsg {
  ReplySender<EngineStats> reply;
};

using EngineMessage = std::variant<SetSourceMsg, SetAdjustmentsMsg, SetActiveMsg, ClosePaneMsg,
                                   FrameMsg, HistogramMsg, SourceDecodedMsg, PrefetchMsg, StatsMsg>;

struct EngineHandleCore {
  Mutex<Sender<EngineMessage>> sender;
};

struct PaneHistogram {
  std::vector<std::uint32_t> luma, red, green, blue;
  std::uint32_t total_pixels = 0;
};

struct MaskRasterEntry {
  std::uint64_t signature = 0;
  MaskTexture texture;
};

struct Pane {
  std::string photo_id;
  std::string proxy_path;
  std::uint32_t proxy_width = 0, proxy_height = 0;
  std::string base_proxy_key;
  std::string proxy_key;
  std::optional<std::string> original_path;
  std::string base_original_key;
  std::string original_key;
  std::int32_t orientation = 1;
  bool colour_managed = false;
  bool original_useful = false;
  bool upgrade_pending = false;
  bool original_failed = false;
  AllAdjustments params;
  std::uint64_t version = 0;
  std::uint64_t last_seq = 0;
  std::optional<PaneHistogram> histogram;
  std::optional<std::vector<std::uint8_t>> colour_copy;
  std::vector<HealSpot> heal_spots;
  std::vector<LocalMask> masks;
  std::vector<MaskRasterEntry> mask_textures;
};

struct EngineResidentSource {
  ResidentSource texture;
  Clock::time_point last_use;
  std::uint64_t bytes = 0;
};

struct EngineState {
  host::App app;
  Sender<EngineMessage> sender;
  std::unique_ptr<GpuProcessor> processor;
  bool gpu_unavailable = false;
  std::unordered_map<std::string, EngineResidentSource> sources;
  std::unordered_map<std::string, bool> in_flight;
  std::unordered_map<std::string, Pane> panes;
  std::optional<std::string> active_pane;
  std::uint64_t budget_bytes = 0;
  std::uint64_t frames_rendered = 0;
  std::uint64_t frames_stale = 0;
};

EngineState new_engine_state(host::App app, Sender<EngineMessage> sender);
bool ensure_processor(EngineState& s);
Result<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(const std::string& path);
// Every value zero but the three colour matrices (identity) and mask_atlas_cols (1).
AllAdjustments neutral_params();

// ---- sources (keys, decoding, prefetch)
enum class SourceTier { Proxy, Original };
const char* tier_name(SourceTier t);  // "Proxy", "Original"

std::string proxy_source_key(const std::string& path);
std::string original_source_key(const std::string& path, std::int32_t orientation,
                                bool colour_managed);
std::uint64_t heal_spots_hash(const std::vector<HealSpot>& spots);
std::string healed_source_key(const std::string& base, const std::vector<HealSpot>& spots);
std::uint64_t mask_shape_signature(const LocalMask& mask);
std::optional<double> hires_cap_megapixels();
bool original_useful(std::uint32_t ow, std::uint32_t oh, std::uint32_t pw, std::uint32_t ph);

struct DecodedImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};
// The size an original of width × height is shrunk to (the cap, half the budget, 16384 a side),
// with the factor; the factor is at least 0.999 when it is kept as decoded.
struct OriginalSizing {
  double factor = 1.0;
  std::uint32_t width = 0, height = 0;
};
OriginalSizing original_preview_size(std::uint32_t width, std::uint32_t height,
                                     std::uint64_t budget_bytes, std::optional<double> cap_mp);
Result<DecodedImage> decode_original_for_preview(const std::string& path, std::int32_t orientation,
                                                 std::uint64_t budget_bytes, bool colour_managed);

struct DecodeJob {
  std::string key;
  std::string path;
  SourceTier tier = SourceTier::Proxy;
  std::int32_t orientation = 0;
  bool colour_managed = false;
  std::vector<HealSpot> heal_spots;
  std::uint64_t budget_bytes = 0;
  Sender<EngineMessage> sender;
};
void run_decode_job(DecodeJob job);
void spawn_decode_job(EngineState& s, const std::string& key, SourceTier tier,
                      const std::string& path, std::int32_t orientation, bool colour_managed,
                      std::vector<HealSpot> heal_spots);
void refresh_pane_sources(EngineState& s, const std::string& pane_name);
void prefetch_source(EngineState& s, const std::string& proxy_path);
// Drops a key from the sources when no pane refers to it any more.
void release_source_if_unreferenced(EngineState& s, const std::string& key);

// ---- budget and eviction
std::uint64_t preview_vram_budget();
std::uint64_t source_bytes(std::uint32_t width, std::uint32_t height);
struct UnpinnedSource {
  std::string key;
  std::uint64_t bytes = 0;
  Clock::time_point last_use;
};
std::vector<UnpinnedSource> collect_unpinned_sources(const EngineState& s);
void evict_sources(EngineState& s);
std::uint64_t resident_bytes(const EngineState& s);

// ---- frames and the loop
std::pair<std::uint32_t, std::uint32_t> mask_raster_size(std::uint32_t proxy_w,
                                                         std::uint32_t proxy_h);
void render_pane_frame(EngineState& s, FrameMsg frame, std::uint64_t newest_seq);
void handle_engine_command(EngineState& s, EngineMessage msg);
// One batch: the greatest seq of each pane's frames, then every message in order.
void handle_engine_batch(EngineState& s, std::vector<EngineMessage> batch);
void run_preview_engine(Receiver<EngineMessage> rx, Sender<EngineMessage> tx, host::App app);

// ---- number syntaxes of the query and the environment, strict: no blanks, nothing left over
// Optional sign, digits with an optional fraction and exponent, or inf, infinity, nan (any case).
std::optional<double> parse_decimal_float(std::string_view text);
// Optional "+", then decimal digits, within the type's range.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// ---- the scheme's wire form
std::string format_src_float(float v);  // shortest round-trip, no exponent
using QueryMap = std::unordered_map<std::string, std::string>;
QueryMap parse_preview_query(std::string_view query);
std::optional<std::uint32_t> query_u32(const QueryMap& q, const char* key);
host::SchemeResponse add_preview_cors_headers(PreviewReply reply);
FrameResponder make_frame_responder(host::SchemeResponder respond);
void serve_preview_request(PreviewEngine& engine, const host::SchemeRequest& req,
                           FrameResponder responder);

// ---- handle
Status send_engine_message(PreviewEngine& engine, EngineMessage msg);
Result<SourceInfo> engine_set_source(PreviewEngine& engine, std::string pane, std::string photo_id,
                                     std::string proxy_path,
                                     std::optional<std::string> original_path,
                                     std::int32_t orientation);
Status engine_set_adjustments(PreviewEngine& engine, std::string pane, LegacyPreviewParams params,
                              std::uint64_t version);
Result<EngineStats> engine_stats(PreviewEngine& engine);

}  // namespace zv::preview::engine
