#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>

#include "common.h"
#include "zelvio/core/files.h"
#include "zelvio/core/test_seams.h"
#include "zelvio/core/text.h"
#include "zelvio/export/queue/naming.h"
#include "zelvio/imaging/export_encode.h"

namespace zv::export_queue {
namespace {

// The file's start up to its scan's marker, read in growing pieces; none when that cannot be
// read, is not a JPEG, or the file ends first.
std::optional<std::vector<std::uint8_t>> read_jpeg_head(const fs::path& p) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(fopen_regular(p), &std::fclose);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> head;
  for (std::size_t want = std::size_t(1) << 16;; want *= 2) {
    const std::size_t had = head.size();
    head.resize(want);
    head.resize(had + std::fread(head.data() + had, 1, want - had, in.get()));
    if (std::ferror(in.get()) || (head.size() >= 2 && (head[0] != 0xFF || head[1] != 0xD8)))
      return std::nullopt;
    if (auto n = imaging::jpeg_head_length(head)) {
      head.resize(*n);
      return head;
    }
    if (std::feof(in.get())) return std::nullopt;
  }
}

// The JPEG without its GPS position, or none when there is nothing to change (no EXIF block,
// a block that is not TIFF, no GPS pointer) or the file cannot be rebuilt.
std::optional<std::vector<std::uint8_t>> without_gps(const std::vector<std::uint8_t>& jpeg) {
  auto block = imaging::jpeg_exif_block(jpeg);
  if (!block) return std::nullopt;
  auto wiped = *block;
  imaging::strip_exif_gps(wiped);
  if (wiped == *block) return std::nullopt;
  auto rebuilt = imaging::encode_jpeg_with_exif(jpeg, wiped);
  if (!rebuilt) return std::nullopt;
  return std::move(rebuilt).value();
}

}  // namespace

Result<ExportedFile> copy_original_for_export(const std::optional<std::string>& original,
                                              const fs::path& dest, bool anonymise) {
  if (anonymise)
    return fail(
        "Masquage des yeux impossible sur une copie de l'original : choisissez un préréglage "
        "JPEG.");
  std::error_code ec;
  if (!original || !entry_exists(*original))
    return fail("Fichier d'origine introuvable sur ce poste.");
  const fs::path source(*original);
  if (!dest.parent_path().empty()) {
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  const auto ext = lower_extension(source.filename().string());
  // Only the head can change; the rest of the file follows it as it is.
  std::optional<std::vector<std::uint8_t>> changed;
  std::uint64_t head_length = 0;
  if (ext == "jpg" || ext == "jpeg")
    if (auto head = read_jpeg_head(source)) {
      head_length = head->size();
      changed = without_gps(*head);
    }

  // Never seen half-written, and hidden from whoever watches the folder while it is copied.
  const auto message = [](int err) {
    return std::error_code(err, std::generic_category()).message();
  };
  ZV_TRY(StagedFile staged,
         StagedFile::create(
             dest, {.durable = false, .temp = hidden_temp_beside(dest), .describe = +message}));
  if (changed) ZV_TRY_VOID(staged.write(*changed));
  ZV_TRY_VOID(staged.copy_from(source, changed ? head_length : 0));
  test_seams::slow_file_step();
  ZV_TRY_VOID(staged.commit());
  const auto size = fs::file_size(dest, ec);
  ExportedFile out{dest.string(), ec ? 0 : std::uint64_t(size)};
  print_line("[ExportProcessor] Original copié : " + source.string() + " → " + out.path + " (" +
             std::to_string(out.size) + " octets)");
  return out;
}

}  // namespace zv::export_queue
