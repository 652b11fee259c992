// The per-file pipeline: one source file turned into what a new photo row needs (id, type,
// EXIF and orientation, proxy, thumbnail, copy of the source, content hashes, duplicate test).
// It touches neither the catalogue database nor the user interface. A failed file's files are
// removed; what becomes of a duplicate's is the import routine's choice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/imaging/exif.h"
#include "zelvio/settings/capture_settings.h"
#include "zelvio/settings/proxy_settings.h"

namespace zv::ingest {

inline constexpr const char* kPipelineTarget = "zelvio_lib::ingest::pipeline";

struct PipelineConfig {
  std::filesystem::path work_dir;  // the import's temporary folder
  std::uint32_t proxy_max_size = 2560;
  std::uint8_t proxy_quality = 80;
  std::uint32_t thumbnail_size = 512;
  std::uint8_t thumbnail_quality = 70;
  bool detect_duplicates = true;
  bool copy_source = true;
  std::optional<settings::CaptureSettings> capture_settings;
  std::optional<std::string> acquisition_method;
};

// Creates `work_dir` (a failure is ignored) and fills the sizes from the proxy settings read,
// or the defaults above when they could not be read.
PipelineConfig new_pipeline_config(const std::filesystem::path& work_dir,
                                   const Result<settings::ProxyConfig>& proxy_settings);
PipelineConfig with_capture_settings(PipelineConfig config, settings::CaptureSettings settings);

struct PipelineResult {
  std::string id;
  std::string session_id;
  std::string proxy_path;  // full paths
  std::string thumb_path;
  std::string sha256_proxy;
  std::string raw_content_hash;
  std::string original_filename;
  std::string mime_type;
  std::optional<std::string> raw_path;
  std::optional<std::string> exif_json;
  std::optional<std::string> duplicate_of;
  std::optional<std::uint32_t> original_width;
  std::optional<std::uint32_t> original_height;
  std::uint64_t byte_size = 0;
  std::uint64_t processing_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t orientation = 1;
  std::optional<imaging::ExifDateTime> captured_at_exif;
  bool is_duplicate = false;
};

struct PipelineError {
  // Incomplete: the picture's data ends before the picture; `cause` is the file's name.
  enum class Kind { Io, Image, Format, Incomplete };
  Kind kind = Kind::Io;
  std::string cause;
  // "Erreur I/O: …", "Erreur image: …", "Format invalide: …", "Fichier incomplet : « … » …".
  std::string text() const;
};

// The MIME type of a lower-cased extension, or nothing when the pipeline refuses it.
std::optional<std::string> mime_type_for_extension(const std::string& lower_ext);

// Told of the files process_file makes for a photo, so that a kill cannot leave any that
// nothing knows of: `will_write` before the first of them is made, with the photo id and every
// path it will write (a failure fails the file with `Io` before anything is written);
// `withdrawn` once a failed file's files are removed again. Called on process_file's thread.
struct FileNotices {
  std::function<Status(const std::string& photo_id,
                       const std::vector<std::filesystem::path>& files)>
      will_write;
  std::function<void(const std::string& photo_id)> withdrawn;
};

// Blocks until the file is done. The session's raw, proxy and thumbs folders are there already:
// the import made them, durably, once for the batch.
std::variant<PipelineResult, PipelineError> process_file(
    const PipelineConfig& config, const std::filesystem::path& source,
    const std::string& session_id, const std::filesystem::path& session_folder,
    const std::vector<std::string>& known_hashes, const FileNotices* notices = nullptr);

// Marks `r` as a duplicate when its content hash is among `known_hashes` (and the config asks
// for the test); true when it did.
bool mark_if_duplicate(const PipelineConfig& config, PipelineResult& r,
                       const std::vector<std::string>& known_hashes);

// About how many bytes process_file holds at once for `source`, from its size and its header:
// an import keeps the files it processes side by side within a budget of these.
std::uint64_t pipeline_memory_estimate(const PipelineConfig& config,
                                       const std::filesystem::path& source);

// Removes what process_file wrote for a result (proxy, thumbnail, copy); failures are logged.
void remove_pipeline_files(const PipelineResult& r);

}  // namespace zv::ingest
