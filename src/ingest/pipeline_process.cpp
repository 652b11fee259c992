#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/json.h"
#include "zelvio/core/log.h"
#include "zelvio/core/test_seams.h"
#include "zelvio/core/text.h"
#include "zelvio/core/uuid.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/hashes.h"
#include "zelvio/imaging/heif.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/imaging/orientation.h"
#include "zelvio/imaging/proxy.h"
#include "zelvio/imaging/raw_client.h"
#include "zelvio/imaging/source.h"
#include "zelvio/imaging/thumbnail.h"
#include "zelvio/ingest/pipeline.h"

namespace zv::ingest {

namespace fs = std::filesystem;

namespace {

void out(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string debug_text(const std::optional<std::string>& v) {
  return v ? "Some(\"" + *v + "\")" : "None";
}
std::string debug_num(const std::optional<std::uint32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

PipelineError io(const std::error_code& ec) {
  return {PipelineError::Kind::Io, error_code_text(ec)};
}

// The hash helpers already answer "Erreur I/O: …"; keep the cause alone.
PipelineError io_text(const std::string& text) {
  static const std::string prefix = "Erreur I/O: ";
  return {PipelineError::Kind::Io, text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text};
}

// Files written so far for one call; removed when the call fails so that no file is left
// without a row.
struct Written {
  std::vector<fs::path> files;
  const FileNotices* notices = nullptr;
  std::string id;  // set once the notices were told of the files
  bool keep = false;
  ~Written() {
    if (keep) return;
    for (const auto& f : files) {
      std::error_code ec;
      fs::remove(f, ec);
    }
    if (notices && notices->withdrawn && !id.empty()) notices->withdrawn(id);
  }
};

}  // namespace

std::string PipelineError::text() const {
  switch (kind) {
    case Kind::Io:
      return "Erreur I/O: " + cause;
    case Kind::Image:
      return "Erreur image: " + cause;
    case Kind::Format:
      return "Format invalide: " + cause;
    case Kind::Incomplete:
      return "Fichier incomplet : « " + cause + " » s'arrête avant la fin de l'image";
  }
  return cause;
}

std::optional<std::string> mime_type_for_extension(const std::string& e) {
  if (e == "jpg" || e == "jpeg") return "image/jpeg";
  if (e == "png") return "image/png";
  if (e == "gif") return "image/gif";
  if (e == "webp") return "image/webp";
  if (e == "tif" || e == "tiff") return "image/tiff";
  if (e == "heic" || e == "heif" || e == "hif") return "image/heic";
  if (imaging::is_raw_extension_text(e)) return "image/x-raw";
  return std::nullopt;
}

PipelineConfig new_pipeline_config(const fs::path& work_dir,
                                   const Result<settings::ProxyConfig>& proxy_settings) {
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  PipelineConfig c;
  c.work_dir = work_dir;
  const imaging::ProxyOutputSettings s = imaging::proxy_output_settings(proxy_settings);
  c.proxy_max_size = s.proxy_max_size;
  c.proxy_quality = s.proxy_quality;
  c.thumbnail_size = s.thumbnail_size;
  c.thumbnail_quality = s.thumbnail_quality;
  return c;
}

PipelineConfig with_capture_settings(PipelineConfig config, settings::CaptureSettings settings) {
  config.capture_settings = std::move(settings);
  return config;
}

void remove_pipeline_files(const PipelineResult& r) {
  std::vector<std::string> files{r.proxy_path, r.thumb_path};
  if (r.raw_path) files.push_back(*r.raw_path);
  for (const auto& f : files) {
    std::error_code ec;
    fs::remove(f, ec);
    if (ec)
      ZV_ERROR(kPipelineTarget, "[Pipeline] Impossible de supprimer {}: {}", f,
               error_code_text(ec));
  }
}

bool mark_if_duplicate(const PipelineConfig& config, PipelineResult& r,
                       const std::vector<std::string>& known_hashes) {
  if (!config.detect_duplicates) return false;
  auto it = std::find(known_hashes.begin(), known_hashes.end(), r.raw_content_hash);
  if (it == known_hashes.end()) return false;
  r.is_duplicate = true;
  r.duplicate_of = *it;
  ZV_INFO(kPipelineTarget, "[Pipeline] Doublon détecté (raw {}) : {}",
          r.raw_content_hash.substr(0, 16), r.original_filename);
  return true;
}

std::uint64_t pipeline_memory_estimate(const PipelineConfig& config, const fs::path& source) {
  std::error_code ec;
  const std::uint64_t file = fs::file_size(source, ec);
  const std::uint64_t proxy = 2ull * config.proxy_max_size * config.proxy_max_size * 3;
  const std::uint64_t base = (ec ? 0 : file) + proxy + (8u << 20);
  // A RAW file's size would cost a decoder run to learn; its samples take one or two bytes a
  // pixel, and the frame comes back as 8-bit RGB, kept twice at most.
  if (imaging::is_raw_extension(source))
    return base + std::min<std::uint64_t>(file * 6, 512u << 20);
  std::uint64_t w = 0, h = 0;
  if (imaging::is_heif_extension(source)) {
    auto d = imaging::heif_dimensions(source);
    if (!d.ok()) return base + (256u << 20);
    w = d.value().first;
    h = d.value().second;
  } else if (auto d = imaging::read_image_dimensions(source)) {
    w = d->first;
    h = d->second;
  } else {
    return base + (256u << 20);
  }
  if (imaging::is_jpeg_extension(source)) {
    // The reduced decode: eighths, never less than the proxy.
    const std::uint64_t side = std::max<std::uint64_t>({w, h, 1});
    const std::uint64_t eighths =
        std::clamp<std::uint64_t>((8 * config.proxy_max_size + side - 1) / side, 1, 8);
    return base + w * h * 3 * eighths * eighths / 64;
  }
  // The decoders' own buffers (alpha, deeper samples) besides the RGB frame.
  return base + w * h * 3 * 2;
}

namespace {

// A step's failure, or nothing when it went through.
using StepError = std::optional<PipelineError>;

// Step 1, format: the extension decides the MIME type. Answers the extension as written.
std::variant<std::string, PipelineError> check_format(const std::string& name, PipelineResult& r) {
  out("[Pipeline] 1️⃣ Validation format...");
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    return PipelineError{PipelineError::Kind::Format, "Pas d'extension"};
  const std::string ext_as_written = name.substr(dot + 1);
  const std::string ext = ascii_lower_text(ext_as_written);
  auto mime = mime_type_for_extension(ext);
  if (!mime) return PipelineError{PipelineError::Kind::Format, "Extension non supportée: " + ext};
  r.mime_type = *mime;
  out("[Pipeline] ✅ Format validé: " + r.mime_type);
  return ext_as_written;
}

// Step 2, metadata: the source read once. Every later step reads these bytes: the proxy, the
// hash and the copy are of one content even if the file changes meanwhile.
std::variant<imaging::SourceFile, PipelineError> read_source(const fs::path& source,
                                                             const std::string& name,
                                                             PipelineResult& r) {
  out("[Pipeline] 2️⃣ Lecture métadonnées...");
  std::error_code ec;
  const auto size = fs::file_size(source, ec);
  if (ec) return io(ec);
  auto read = imaging::read_source_file(source);
  if (!read) return PipelineError{PipelineError::Kind::Io, read.error()};
  r.byte_size = read->bytes.size();
  r.original_filename = name.empty() ? "unknown" : name;
  out("[Pipeline] ✅ Métadonnées lues: " + std::to_string(size) + " bytes");
  return std::move(*read);
}

// Step 3, EXIF and orientation: the capture settings' override, when the batch has them, has
// the last word on the orientation. Answers the EXIF record, when there is one.
std::optional<imaging::ExifData> read_exif_and_orientation(const PipelineConfig& config,
                                                           const imaging::SourceFile& file,
                                                           PipelineResult& r) {
  out("[Pipeline] 3️⃣ Extraction EXIF...");
  std::optional<imaging::ExifData> exif = imaging::extract_exif(file);
  const std::uint32_t exif_orientation = exif ? std::uint32_t(exif->orientation) : 1;
  r.orientation = exif_orientation;
  if (config.capture_settings && config.acquisition_method) {
    std::optional<imaging::SourceSize> dims;
    if (auto d = imaging::read_image_dimensions(file))
      dims = imaging::SourceSize{d->first, d->second};
    r.orientation = imaging::apply_orientation_override(exif_orientation, *config.capture_settings,
                                                        *config.acquisition_method, dims);
    if (r.orientation != exif_orientation)
      ZV_INFO(kPipelineTarget,
              "[Pipeline] Orientation forcée par les réglages de capture : {} → {} (méthode={}, "
              "dims={}x{}) : {}",
              exif_orientation, r.orientation, *config.acquisition_method,
              debug_num(dims ? std::optional<std::uint32_t>(dims->width) : std::nullopt),
              debug_num(dims ? std::optional<std::uint32_t>(dims->height) : std::nullopt),
              r.original_filename);
  }
  if (exif) {
    r.exif_json = dump_compact(exif->to_json());
    r.captured_at_exif = exif->date_time_original;
  }
  out("[Pipeline] ✅ EXIF: Fichier: " + r.original_filename + " | Orientation: " +
      std::to_string(r.orientation) + " | Make: " + debug_text(exif ? exif->make : std::nullopt) +
      " | Model: " + debug_text(exif ? exif->model : std::nullopt));
  return exif;
}

// Steps 5 and 6, proxy and its hash: `proxy_file` receives the proxy's bytes as written.
StepError write_proxy(const PipelineConfig& config, const imaging::SourceFile& file,
                      imaging::SourceFile& proxy_file, PipelineResult& r) {
  out("[Pipeline] 5️⃣ Génération proxy...");
  // A cut picture would be filed with grey where its data stops, and its source then removed.
  bool cut_short = false;
  Status s = [&]() -> Status {
    imaging::CutShortWatch watch;
    auto made = imaging::generate_proxy(file, config.proxy_max_size, config.proxy_quality,
                                        r.orientation, nullptr);
    cut_short = watch.seen();
    if (cut_short) return {};
    ZV_TRY(auto proxy, std::move(made));
    proxy_file.bytes = std::move(proxy.jpeg);
    return imaging::write_file_bytes(proxy_file.path, proxy_file.bytes);
  }();
  if (cut_short) {
    out("[Pipeline] ❌ Fichier incomplet");
    return PipelineError{PipelineError::Kind::Incomplete, r.original_filename};
  }
  if (!s) {
    out("[Pipeline] ❌ Erreur génération proxy: " + s.error());
    return PipelineError{PipelineError::Kind::Image, s.error()};
  }
  r.proxy_path = proxy_file.path.string();
  test_seams::slow_file_step();
  out("[Pipeline] ✅ Proxy généré: \"" + proxy_file.path.filename().string() + "\"");
  out("[Pipeline] 6️⃣ Calcul hash proxy...");
  r.sha256_proxy = imaging::proxy_sha256_of(proxy_file.bytes);
  return std::nullopt;
}

// Step 8, thumbnail: from the small proxy, not the source.
StepError write_thumbnail(const PipelineConfig& config, const imaging::SourceFile& proxy_file,
                          const fs::path& thumb, PipelineResult& r) {
  out("[Pipeline] 8️⃣ Génération thumbnail...");
  if (auto t = imaging::generate_thumbnail(proxy_file, thumb, config.thumbnail_size,
                                           config.thumbnail_quality);
      !t) {
    out("[Pipeline] ❌ Erreur génération thumbnail: " + t.error());
    return PipelineError{PipelineError::Kind::Image, t.error()};
  }
  r.thumb_path = thumb.string();
  test_seams::slow_file_step();
  out("[Pipeline] ✅ Thumbnail généré");
  return std::nullopt;
}

// Step 9, dimensions: the proxy's, which the row holds.
StepError read_proxy_dimensions(const imaging::SourceFile& proxy_file, PipelineResult& r) {
  out("[Pipeline] 9️⃣ Lecture dimensions...");
  auto dims = imaging::read_image_dimensions(proxy_file);
  if (!dims) {
    out("[Pipeline] ❌ Erreur lecture dimensions: " + dims.error());
    return PipelineError{PipelineError::Kind::Image, dims.error()};
  }
  r.width = dims->first;
  r.height = dims->second;
  out("[Pipeline] ✅ Dimensions: " + std::to_string(r.width) + "x" + std::to_string(r.height));
  return std::nullopt;
}

// Step 10, copy of the source's bytes into raw/: written, its write-back started, before the
// proxy and the thumbnail are made, so that the disk works while they do; placed (on disk, name
// and all) by place_copy, before the photo can be reported and its source removed.
std::variant<StagedFile, PipelineError> stage_copy(const imaging::SourceFile& file,
                                                   const fs::path& copy) {
  const std::string_view bytes(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
  auto staged = stage_file_durably(copy, bytes);
  if (!staged) return io_text(staged.error());
  return std::move(*staged);
}

StepError place_copy(StagedFile& staged, const fs::path& copy, PipelineResult& r) {
  if (auto w = staged.commit(); !w) return io_text(w.error());
  r.raw_path = copy.string();
  test_seams::slow_file_step();
  out("[Pipeline] ✅ Fichier copié: \"" + copy.filename().string() + "\"");
  return std::nullopt;
}

// The original's dimensions: EXIF's, else for HEIF the codec's.
void read_original_dimensions(const fs::path& source, const imaging::SourceFile& file,
                              const std::optional<imaging::ExifData>& exif, PipelineResult& r) {
  if (exif) {
    r.original_width = exif->image_width;
    r.original_height = exif->image_height;
  }
  if (!(r.original_width && r.original_height) && imaging::is_heif_extension(source)) {
    auto h = imaging::heif_dimensions(file);
    if (h.ok()) {
      r.original_width = h.value().first;
      r.original_height = h.value().second;
    }
  }
  // Without EXIF sizes, the picture's own: filled here, it travels with the new photo instead of
  // being filled in later on each workstation.
  if (!(r.original_width && r.original_height) && !imaging::is_raw_extension(source))
    if (auto d = imaging::read_image_dimensions(file)) {
      r.original_width = d->first;
      r.original_height = d->second;
    }
  out("[Pipeline] 📐 Dimensions originales (EXIF): " + debug_num(r.original_width) + "x" +
      debug_num(r.original_height));
}

}  // namespace

std::variant<PipelineResult, PipelineError> process_file(
    const PipelineConfig& config, const fs::path& source, const std::string& session_id,
    const fs::path& session_folder, const std::vector<std::string>& known_hashes,
    const FileNotices* notices) {
  const auto start = std::chrono::steady_clock::now();
  PipelineResult r;
  r.id = uuid_v4();
  r.session_id = session_id;
  Written written;
  written.notices = notices;

  const std::string name = source.filename().string();
  out("[Pipeline] 📸 Début traitement: " +
      debug_text(source.has_filename() ? std::optional<std::string>(name) : std::nullopt));
  auto format = check_format(name, r);
  if (auto* e = std::get_if<PipelineError>(&format)) return *e;
  const std::string& ext_as_written = std::get<std::string>(format);
  auto read = read_source(source, name, r);
  if (auto* e = std::get_if<PipelineError>(&read)) return *e;
  const imaging::SourceFile& file = std::get<imaging::SourceFile>(read);
  const std::optional<imaging::ExifData> exif = read_exif_and_orientation(config, file, r);

  // The photo's files, all named after its id, written down before the first is made.
  using catalog::SessionFolder, catalog::session_subfolder;
  const fs::path proxy = session_subfolder(session_folder, SessionFolder::Proxy) / (r.id + ".jpg");
  const fs::path thumb = session_subfolder(session_folder, SessionFolder::Thumbs) / (r.id + ".jpg");
  const fs::path copy =
      session_subfolder(session_folder, SessionFolder::Raw) / (r.id + "." + ext_as_written);
  if (notices && notices->will_write) {
    std::vector<fs::path> planned{proxy, thumb};
    if (config.copy_source) planned.push_back(copy);
    if (auto s = notices->will_write(r.id, planned); !s) return io_text(s.error());
    written.id = r.id;
  }
  // Declared after `written`: a failure drops the temporary before the files go.
  std::optional<StagedFile> staged_copy;
  if (config.copy_source) {
    auto staged = stage_copy(file, copy);
    if (auto* e = std::get_if<PipelineError>(&staged)) return *e;
    staged_copy.emplace(std::move(std::get<StagedFile>(staged)));
  }
  written.files.push_back(proxy);
  imaging::SourceFile proxy_file{proxy, {}};
  if (auto e = write_proxy(config, file, proxy_file, r)) return *e;
  written.files.push_back(thumb);
  if (auto e = write_thumbnail(config, proxy_file, thumb, r)) return *e;
  if (auto e = read_proxy_dimensions(proxy_file, r)) return *e;
  out("[Pipeline] 🔟 Copie fichier source...");
  if (staged_copy) {
    written.files.push_back(copy);
    if (auto e = place_copy(*staged_copy, copy, r)) return *e;
  }

  // Content hash and duplicate test, once every file is written.
  r.raw_content_hash = imaging::raw_content_hash_of(file.bytes);
  out("[Pipeline] ✅ Hash proxy=" + r.sha256_proxy.substr(0, 16) +
      "… raw=" + r.raw_content_hash.substr(0, 16) + "…");
  mark_if_duplicate(config, r, known_hashes);
  r.processing_ms = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
  out("[Pipeline] 🎉 Traitement terminé en " + std::to_string(r.processing_ms) + "ms");
  read_original_dimensions(source, file, exif, r);
  written.keep = true;
  return r;
}

}  // namespace zv::ingest
