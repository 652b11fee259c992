#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
std::optional<std::vector<std::uint8_t>> read_jpeg_head(int fd) {
  std::vector<std::uint8_t> head;
  for (std::size_t want = std::size_t(1) << 16;; want *= 2) {
    const std::size_t had = head.size();
    head.resize(want);
    std::size_t got = had;
    while (got < want) {
      const ssize_t n = ::pread(fd, head.data() + got, want - got, off_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += std::size_t(n);
    }
    head.resize(got);
    if (head.size() >= 2 && (head[0] != 0xFF || head[1] != 0xD8)) return std::nullopt;
    if (auto n = imaging::jpeg_head_length(head)) {
      head.resize(*n);
      return head;
    }
    if (got < want) return std::nullopt;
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
  const auto message = [](int err) {
    return std::error_code(err, std::generic_category()).message();
  };
  // Opened once: the head is read and the copy made from the same descriptor.
  ReadFault fault;
  auto opened = RegularFile::open(source, &fault);
  if (!opened) {
    if (fault == ReadFault::WrongKind) return std::move(opened).take_error();
    return fail(message(errno));
  }
  const RegularFile in = std::move(opened).value();
  const auto ext = lower_extension(source.filename().string());
  // Only the head can change; the rest of the file follows it as it is.
  std::optional<std::vector<std::uint8_t>> changed;
  std::uint64_t head_length = 0;
  if (ext == "jpg" || ext == "jpeg")
    if (auto head = read_jpeg_head(in.fd())) {
      head_length = head->size();
      changed = without_gps(*head);
    }

  // Never seen half-written, and hidden from whoever watches the folder while it is copied.
  ZV_TRY(StagedFile staged,
         StagedFile::create(
             dest, {.durable = false, .temp = hidden_temp_beside(dest), .describe = +message}));
  if (changed) ZV_TRY_VOID(staged.write(*changed));
  const std::uint64_t from = changed ? head_length : 0;
  ZV_TRY_VOID(staged.copy_range(in.fd(), from, in.size() - from));
  test_seams::slow_file_step();
  ZV_TRY_VOID(staged.commit());
  const auto size = fs::file_size(dest, ec);
  ExportedFile out{dest.string(), ec ? 0 : std::uint64_t(size)};
  print_line("[ExportProcessor] Original copié : " + source.string() + " → " + out.path + " (" +
             std::to_string(out.size) + " octets)");
  return out;
}

}  // namespace zv::export_queue
