// Reading a case package file: its manifest, its rows, the checks that they form one sound
// case whose photos all come with their originals, and the extraction of an original with its
// hash checked. A package file is outside input: only stored members with distinct names are
// read, envoi.json is at most 1 MiB, a row line at most 16 MiB, and no member name ever
// becomes a path. Reading never changes the file and never touches the catalogue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/sync_proto/envoi_records.h"

namespace zv::envoi {

namespace fs = std::filesystem;
using sync_proto::LigneEnvoi;
using sync_proto::Manifeste;

inline constexpr const char* kNotAnEnvoi = "Ce fichier n'est pas un envoi Zelvio, ou il est abîmé.";
inline constexpr const char* kTooNew =
    "Cet envoi a été préparé avec une version plus récente de Zelvio. Mettez Zelvio à jour pour "
    "l'ouvrir.";
inline constexpr const char* kIncomplete = "Envoi incomplet : un fichier d'origine manque.";

// An open package: its manifest and the archive, open until the object goes. One owner.
class OpenEnvoi {
 public:
  struct Archive;
  OpenEnvoi(Manifeste m, std::shared_ptr<Archive> a)
      : manifeste(std::move(m)), archive_(std::move(a)) {}
  Manifeste manifeste;
  Archive& archive() const { return *archive_; }

 private:
  std::shared_ptr<Archive> archive_;
};

// An original that the import must place, one per photos row, in row order.
struct EnvoiOriginal {
  std::string photo_id;
  std::string empreinte;
  std::optional<std::string> original_filename;
  std::int32_t orientation = 1;
};

// The tables a package may carry; also those whose rows an import dates anew.
bool is_envoi_table(std::string_view table);

Result<OpenEnvoi> open_envoi_file(const fs::path& chemin);
Result<std::vector<LigneEnvoi>> read_envoi_rows(const OpenEnvoi& pkg);
Result<std::vector<EnvoiOriginal>> check_envoi_rows(const Manifeste& m,
                                                    const std::vector<LigneEnvoi>& rows,
                                                    const OpenEnvoi& pkg);
bool has_original_member(const OpenEnvoi& pkg, const std::string& empreinte);
// Writes the member's bytes to `destination`, hashing them on the way; the destination is
// gone again after any failure.
Status extract_original(const OpenEnvoi& pkg, const std::string& empreinte,
                        const fs::path& destination);

}  // namespace zv::envoi
