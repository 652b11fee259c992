// The records of a case package and of the practice server's envoi API, read and written in
// their JSON forms.
//
// Reading is strict and field by field: keys compare exactly, undeclared keys are skipped
// with their values, a declared key given twice refuses the record (inside `contenu` the
// later value wins instead), a required key missing or of another type refuses it, an
// optional one may be missing or null, integers take no fraction or exponent and must fit.
// Texts nested 128 deep, carrying a byte-order mark or anything after the value are refused.
// A refusal's text names the reason; callers show their own message instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::sync_proto {

// The deepest nesting an outside record text may have.
inline constexpr int kMaxRecordDepth = 127;

// Parses an outside text under the rules above. `record` says which objects carry declared
// keys whose repetition refuses the text.
enum class RecordShape { Manifeste, LigneEnvoi, RetraitEnvoi, Plain };
Result<json> parse_record_text(std::string_view text, RecordShape shape);

// The header of a package (envoi.json).
struct Manifeste {
  std::uint32_t format = 1;
  std::uint32_t catalogue = 0;
  std::string appli;
  std::string creeLe;
  std::string casId;
  std::string titre;
  std::uint64_t photos = 0;
  std::int64_t poids = 0;
  bool identiteGardee = false;
  std::optional<std::string> emetteur;

  static Result<Manifeste> from_json(const json& j);
  ordered_json to_json() const;
  // Two-space indented, one field per line, no final line feed.
  std::string to_text() const;
};
Result<Manifeste> read_manifeste(std::string_view text);
// The sender's name as a manifest holds it: trimmed, absent when nothing remains. Readers apply
// it too, so a name of spaces from another writer reads as none.
std::optional<std::string> manifest_sender(const std::optional<std::string>& typed);

// One catalogue row of a case; `contenu` keeps its keys in byte order.
struct LigneEnvoi {
  std::string table;
  std::string id;
  std::string updated_at;
  json contenu = json::object();

  static Result<LigneEnvoi> from_json(const json& j);
  // Compact, keys in field order, no line feed.
  std::string to_line() const;
};
Result<LigneEnvoi> read_ligne_envoi(std::string_view text);

// One original file, named by its content hash.
struct FichierEnvoi {
  std::string empreinte;
  std::optional<std::int64_t> taille;
  static Result<FichierEnvoi> from_json(const json& j);
};

// The relay's answer to a pickup: the manifest's ten fields, the rows and the files.
struct RetraitEnvoi {
  Manifeste manifeste;
  std::vector<LigneEnvoi> lignes;
  std::vector<FichierEnvoi> fichiers;
  static Result<RetraitEnvoi> from_json(const json& j);
};
Result<RetraitEnvoi> read_retrait_envoi(std::string_view text);

// A warning about one photo (named by its id in the sender's catalogue).
struct Avertissement {
  enum class Kind { PhotoAbsente, PhotoSansOriginal, GeometrieAncienne, RecadrageAncien };
  Kind kind = Kind::PhotoAbsente;
  std::string photo_id;

  bool operator==(const Avertissement&) const = default;
  static Result<Avertissement> from_json(const json& j);
  // "type" first, then "photo_id".
  ordered_json to_json() const;
};
const char* avertissement_type(Avertissement::Kind k);
ordered_json avertissements_json(const std::vector<Avertissement>& list);

// One practice server as the page lists it.
struct ServeurCabinet {
  std::string id;
  std::optional<std::string> envoiAlias;
  static Result<ServeurCabinet> from_json(const json& j);
};

// Body of POST /envois.
struct DemandeEnvoi {
  std::vector<std::string> photoIds;
  std::string titre;
  bool garderIdentite = false;
  std::uint32_t jours = 0;
  std::optional<std::string> emetteur;
  std::uint32_t catalogue = 0;
  std::string appli;
  ordered_json to_json() const;
};

// The server's answer to a creation.
struct EnvoiCree {
  std::string id;
  std::string secret;
  std::string controle;
  std::string expireLe;
  std::uint64_t photos = 0;
  std::int64_t poids = 0;
  std::vector<Avertissement> avertissements;
  static Result<EnvoiCree> from_json(const json& j);
};

enum class EtatEnvoi { Attente, Retire, Expire, Annule };
// The bare text, or an object with that text as its one key and null as value.
Result<EtatEnvoi> read_etat_envoi(const json& j);
const char* etat_envoi_text(EtatEnvoi e);

struct EnvoiResume {
  std::string id;
  std::string titre;
  std::string creeLe;
  std::string expireLe;
  EtatEnvoi etat = EtatEnvoi::Attente;
  std::optional<std::string> retireLe;
  std::uint64_t photos = 0;
  std::int64_t poids = 0;
  std::int64_t octetsServis = 0;
  bool identiteGardee = false;
  static Result<EnvoiResume> from_json(const json& j);
  ordered_json to_json() const;
};

// The whole answer of GET /envois.
struct ListeEnvois {
  std::vector<EnvoiResume> envois;
  static Result<ListeEnvois> from_json(const json& j);
};

// What envoi_creer_code answers.
struct ResultatCode {
  std::string id;
  std::string code;
  std::string expireLe;
  std::uint64_t photos = 0;
  std::int64_t poids = 0;
  std::vector<Avertissement> avertissements;
  ordered_json to_json() const;
};

}  // namespace zv::sync_proto
