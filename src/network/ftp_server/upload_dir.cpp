/*
 * Creates the upload folder when it is missing, or else deletes the regular files directly in it
 * and leaves its subfolders alone.
 */
#include "zelvio/network/ftp_server/upload_dir.h"

#include <system_error>

#include "zelvio/core/log.h"

namespace zv::ftp_server {

namespace fs = std::filesystem;

Status prepare_upload_dir(const fs::path& folder) {
  ZV_INFO(kFtpTarget, "Nettoyage du dossier upload: {}", folder.string());
  std::error_code ec;
  const auto st = fs::status(folder, ec);
  if (ec || !fs::exists(st)) {
    std::error_code mk;
    fs::create_directories(folder, mk);
    if (mk) return fail("Impossible de créer le dossier upload: " + mk.message());
    ZV_INFO(kFtpTarget, "Dossier upload créé: {}", folder.string());
    return {};
  }
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("Impossible de lire le dossier upload: " + ec.message());
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    std::error_code kind;
    // The test follows links, so a link to a regular file passes too; remove then deletes the link
    // and not its target.
    if (!it->is_regular_file(kind) || kind) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
    if (rm) {
      ZV_WARN(kFtpTarget, "Impossible de supprimer {}: {}", it->path().string(), rm.message());
    } else {
      ZV_INFO(kFtpTarget, "Fichier supprimé: {}", it->path().string());
      ++removed;
    }
  }
  // A failed increment makes the iterator equal to the end, so the loop stops as if finished and
  // the error is picked up here.
  if (ec) return fail(ec.message());
  ZV_INFO(kFtpTarget, "Nettoyage terminé: {} fichier(s) supprimé(s)", removed);
  return {};
}

}  // namespace zv::ftp_server
