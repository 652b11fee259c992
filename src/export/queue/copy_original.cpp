#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common.h"
#include "zelvio/core/files.h"
#include "zelvio/imaging/export_encode.h"
#include "zelvio/export/queue/naming.h"

namespace zv::export_queue {
namespace {

std::optional<std::vector<std::uint8_t>> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return bytes;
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
  std::string ext = source.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  std::optional<std::vector<std::uint8_t>> changed;
  if (ext == ".jpg" || ext == ".jpeg")
    if (auto bytes = read_all(source)) changed = without_gps(*bytes);

  // Never seen half-written, and hidden from whoever watches the folder while it is copied.
  const auto message = [](int err) { return std::error_code(err, std::generic_category()).message(); };
  ZV_TRY(StagedFile staged,
         StagedFile::create(dest, {.durable = false, .temp = hidden_temp_beside(dest), .describe = +message}));
  ZV_TRY_VOID(changed ? staged.write(*changed) : staged.copy_from(source));
  ZV_TRY_VOID(staged.commit());
  const auto size = fs::file_size(dest, ec);
  ExportedFile out{dest.string(), ec ? 0 : std::uint64_t(size)};
  print_line("[ExportProcessor] Original copié : " + source.string() + " → " + out.path + " (" +
             std::to_string(out.size) + " octets)");
  return out;
}

}  // namespace zv::export_queue
