// Whether an image file on disk is whole, judged from its bytes against its size: the end
// marker of a JPEG, the top-level box chain of an ISO base media file (HEIC, AVIF, CR3), the
// strips, tiles and embedded JPEG of a TIFF-based file (TIFF and most RAW formats). The kind
// comes from the extension only. Both checks only read a bounded part of the file; they never
// change, lock or delete it. Blocking; any thread.
#pragma once

#include <filesystem>

#include "zelvio/core/result.h"

namespace zv::ftp_integrity {

// Success, or a French reason ("fichier vide", "JPEG sans marqueur de fin d'image (transfert
// incomplet)", "fichier tronqué : …"). A kind without a check passes unread.
Status check_file_complete(const std::filesystem::path& path);
// The same for a file that will bear the name `named_as`, whose extension gives the kind.
Status check_file_complete(const std::filesystem::path& path,
                           const std::filesystem::path& named_as);

enum class QuickCheckResult { Incomplete, Complete, Unsupported };

// The cheap test the hot folder repeats while it waits: a JPEG whose last two bytes are the
// end marker, a little-endian NEF whose first IFD is on disk. Other kinds are Unsupported; an
// I/O error is Incomplete.
QuickCheckResult quick_completeness_check(const std::filesystem::path& path);

}  // namespace zv::ftp_integrity
