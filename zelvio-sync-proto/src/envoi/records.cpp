/*
 * Converts the package and server records to and from JSON. Texts from outside go through one
 * parser that follows the nesting with a stack of frames, to catch repeated declared keys and
 * excess depth while the keys are still visible. The resulting value then goes to the record's
 * from_json, which checks fields and types and stops at a failure. Writing goes the other way
 * through ordered objects, where the order of the assignments is the order of the keys in the
 * text.
 */
#include <array>

#include "zelvio/sync_proto/codes.h"
#include "zelvio/sync_proto/envoi_records.h"

namespace zv::sync_proto {
namespace {

// Which keys of an object are declared (a repeat refuses the text) and what the values under
// some keys hold (objects, or arrays of objects).
struct Schema {
  // Keys that may appear once in the object; other keys may repeat without a refusal.
  std::vector<std::string_view> declared;
  std::vector<std::pair<std::string_view, const Schema*>> children;
  // Gives null for a key without a schema, and everything nested under that key is then free of
  // the repeat check.
  const Schema* child(std::string_view key) const {
    for (const auto& [k, s] : children)
      if (k == key) return s;
    return nullptr;
  }
  bool declares(std::string_view key) const {
    for (auto k : declared)
      if (k == key) return true;
    return false;
  }
};

#define ZV_MANIFESTE_KEYS                                                                          \
  "format", "catalogue", "appli", "creeLe", "casId", "titre", "photos", "poids", "identiteGardee", \
      "emetteur"
// The macro holds the manifest's keys because a pickup answer carries them flat beside its own
// two, and both schemas must list the same ones.
const Schema kManifeste{{ZV_MANIFESTE_KEYS}, {}};
// contenu is left out of the children: its repeats keep the later value.
const Schema kLigne{{"table", "id", "updated_at", "contenu"}, {}};
const Schema kFichier{{"empreinte", "taille"}, {}};
// An entry of "lignes" is checked as a row and one of "fichiers" as a file. The schemas are linked
// by address, so they have to be objects that last as long as this one.
const Schema kRetrait{{ZV_MANIFESTE_KEYS, "lignes", "fichiers"},
                      {{"lignes", &kLigne}, {"fichiers", &kFichier}}};
#undef ZV_MANIFESTE_KEYS

// Null means that no key is declared, so a Plain text gets the depth check but no repeat check at
// any level.
const Schema* schema_of(RecordShape s) {
  switch (s) {
    case RecordShape::Manifeste:
      return &kManifeste;
    case RecordShape::LigneEnvoi:
      return &kLigne;
    case RecordShape::RetraitEnvoi:
      return &kRetrait;
    case RecordShape::Plain:
      return nullptr;
  }
  return nullptr;
}

// One open object or array during the parse. `keys` holds the declared keys met so far, and
// `current` the latest key, which tells a nested value what schema it falls under.
struct Frame {
  bool is_object = false;
  const Schema* schema = nullptr;    // object: its own declared keys
  const Schema* elements = nullptr;  // array: the schema of its object elements
  std::vector<std::string> keys;
  std::string current;
};

// Reads the ten manifest fields from a manifest or from a pickup answer, which holds them at its
// own top level. The result to use is the returned value: it has the trimmed sender, while `m`
// only serves the reading.
Result<Manifeste> manifeste_fields(const json& j, Manifeste& m) {
  FieldReader r(j, "struct Manifeste");
  r.req("format", m.format)
      .req("catalogue", m.catalogue)
      .req("appli", m.appli)
      .req("creeLe", m.creeLe)
      .req("casId", m.casId)
      .req("titre", m.titre)
      .req("photos", m.photos)
      .req("poids", m.poids)
      .req("identiteGardee", m.identiteGardee)
      .req("emetteur", m.emetteur);
  ZV_TRY(Manifeste read, r.finish(m));
  read.emetteur = manifest_sender(read.emetteur);
  return read;
}

// Reads an array element by element and gives up at the first that fails, with that element's
// reason. An empty array gives an empty list; `what` names the expected form in the error for a
// value that is not an array.
template <class T>
Result<std::vector<T>> read_list(const json& j, const char* what) {
  if (!j.is_array()) return fail(invalid_type(j, what));
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    ZV_TRY(T v, T::from_json(e));
    out.push_back(std::move(v));
  }
  return out;
}

// Repeated keys have to be caught in parse_record_text: a parsed object holds one value per key,
// so from_json could no longer see them.
template <class T>
Result<T> read_text(std::string_view text, RecordShape shape) {
  ZV_TRY(json j, parse_record_text(text, shape));
  return T::from_json(j);
}

// Run before the fields are looked up, so that an array or a text is refused for its type and not
// for a missing field.
Status require_object(const json& j, const char* what) {
  if (!j.is_object()) return fail(invalid_type(j, what));
  return {};
}

// Indexed by the enum's value and searched to get it back, so the order must follow
// Avertissement::Kind: index 1 is PhotoSansOriginal and "photo_sans_original". kEtats follows
// EtatEnvoi in the same way.
constexpr std::array<const char*, 4> kAvertTypes = {"photo_absente", "photo_sans_original",
                                                    "geometrie_ancienne", "recadrage_ancien"};
constexpr std::array<const char*, 4> kEtats = {"attente", "retire", "expire", "annule"};

}  // namespace

Result<json> parse_record_text(std::string_view text, RecordShape shape) {
  // Tested by hand because the JSON library would skip these three bytes and accept the text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail("marque d'ordre des octets refusée");
  std::vector<Frame> stack;
  std::string refusal;
  // Pushes a frame for a value that opens and finds its schema: from the shape at the top, from
  // the current key inside an object, from the array's element schema inside an array. In a pickup
  // answer, the array under "lignes" takes the row schema as `elements` and each object in it
  // takes that as its own, so a row with two "id" keys is refused.
  auto open = [&](bool is_object) {
    Frame f;
    f.is_object = is_object;
    const Schema* s = nullptr;
    if (stack.empty()) {
      s = schema_of(shape);
    } else if (const Frame& p = stack.back(); p.is_object) {
      s = p.schema ? p.schema->child(p.current) : nullptr;
    } else {
      s = p.elements;
    }
    if (is_object)
      f.schema = s;
    else
      f.elements = s;
    stack.push_back(std::move(f));
    // The 127th level passes and the 128th is refused. The first refusal found is the one kept.
    if (static_cast<int>(stack.size()) > kMaxRecordDepth && refusal.empty())
      refusal = "imbrication trop profonde";
  };
  auto cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
        open(true);
        break;
      case json::parse_event_t::array_start:
        open(false);
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key: {
        if (stack.empty()) break;
        Frame& f = stack.back();
        // Stored for undeclared keys too, since the next value to open looks up its schema by this
        // key.
        f.current = parsed.get<std::string>();
        if (f.schema && f.schema->declares(f.current)) {
          for (const auto& k : f.keys)
            if (k == f.current && refusal.empty()) refusal = "duplicate field `" + k + "`";
          f.keys.push_back(f.current);
        }
        break;
      }
      default:
        break;
    }
    // True keeps the value: the callback only watches and never removes anything from the result.
    return true;
  };
  std::string storage;
  // `ready` may point into `storage`, so both stay in scope until the parse is over.
  ZV_TRY(std::string_view ready, prepare_outside_json(text, storage));
  try {
    // Throws on broken JSON and on anything after the value. Since the parse runs to its end
    // before the refusal is looked at, a text with both a repeated key and a later syntax error
    // reports the syntax error.
    json j = json::parse(ready.begin(), ready.end(), cb);
    if (!refusal.empty()) return fail(refusal);
    return j;
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

// --- Manifeste ---------------------------------------------------------------------------

std::optional<std::string> manifest_sender(const std::optional<std::string>& typed) {
  // "  Dr A " gives "Dr A", while an absent name, an empty one and one of spaces all give none.
  if (!typed) return std::nullopt;
  std::string t = trim_unicode(*typed);
  if (t.empty()) return std::nullopt;
  return t;
}

Result<Manifeste> Manifeste::from_json(const json& j) {
  ZV_TRY_VOID(require_object(j, "struct Manifeste"));
  Manifeste m;
  return manifeste_fields(j, m);
}

ordered_json Manifeste::to_json() const {
  ordered_json o;
  o["format"] = format;
  o["catalogue"] = catalogue;
  o["appli"] = appli;
  o["creeLe"] = creeLe;
  o["casId"] = casId;
  o["titre"] = titre;
  o["photos"] = photos;
  o["poids"] = poids;
  o["identiteGardee"] = identiteGardee;
  // An absent sender is written as null, so the key is always there.
  o["emetteur"] = emetteur ? ordered_json(*emetteur) : ordered_json(nullptr);
  return o;
}

std::string Manifeste::to_text() const { return dump_pretty(to_json()); }

Result<Manifeste> read_manifeste(std::string_view text) {
  return read_text<Manifeste>(text, RecordShape::Manifeste);
}

// --- LigneEnvoi ----------------------------------------------------------------------------

Result<LigneEnvoi> LigneEnvoi::from_json(const json& j) {
  ZV_TRY_VOID(require_object(j, "struct LigneEnvoi"));
  LigneEnvoi l;
  FieldReader r(j, "struct LigneEnvoi");
  r.req("table", l.table).req("id", l.id).req("updated_at", l.updated_at);
  // Stops here so that a fault in the first three fields is reported before one in `contenu`.
  if (!r.ok()) return fail(r.error());
  auto it = j.find("contenu");
  if (it == j.end()) return fail(missing_field("contenu"));
  // The content may have any keys and values, but it has to be an object; its columns are not
  // checked here.
  if (!it->is_object()) return fail(invalid_type(*it, "a map"));
  l.contenu = *it;
  return l;
}

// Assembled by hand because a plain json object sorts its keys and would put "contenu" first. Each
// value still goes through the JSON writer, which does the quoting and escaping.
std::string LigneEnvoi::to_line() const {
  return "{\"table\":" + dump_compact(json(table)) + ",\"id\":" + dump_compact(json(id)) +
         ",\"updated_at\":" + dump_compact(json(updated_at)) +
         ",\"contenu\":" + dump_compact(contenu) + "}";
}

Result<LigneEnvoi> read_ligne_envoi(std::string_view text) {
  return read_text<LigneEnvoi>(text, RecordShape::LigneEnvoi);
}

// --- FichierEnvoi, RetraitEnvoi --------------------------------------------------------------

Result<FichierEnvoi> FichierEnvoi::from_json(const json& j) {
  ZV_TRY_VOID(require_object(j, "struct FichierEnvoi"));
  FichierEnvoi f;
  FieldReader r(j, "struct FichierEnvoi");
  r.req("empreinte", f.empreinte).req("taille", f.taille);
  return r.finish(f);
}

Result<RetraitEnvoi> RetraitEnvoi::from_json(const json& j) {
  ZV_TRY_VOID(require_object(j, "struct RetraitEnvoi"));
  RetraitEnvoi out;
  // The member is first filled as the working record, then replaced by the returned one, whose
  // sender is trimmed.
  ZV_TRY(out.manifeste, manifeste_fields(j, out.manifeste));
  auto lignes = j.find("lignes");
  if (lignes == j.end()) return fail(missing_field("lignes"));
  ZV_TRY(out.lignes, read_list<LigneEnvoi>(*lignes, "a sequence"));
  auto fichiers = j.find("fichiers");
  if (fichiers == j.end()) return fail(missing_field("fichiers"));
  ZV_TRY(out.fichiers, read_list<FichierEnvoi>(*fichiers, "a sequence"));
  return out;
}

Result<RetraitEnvoi> read_retrait_envoi(std::string_view text) {
  return read_text<RetraitEnvoi>(text, RecordShape::RetraitEnvoi);
}

// --- Avertissement -------------------------------------------------------------------------

const char* avertissement_type(Avertissement::Kind k) { return kAvertTypes[static_cast<int>(k)]; }

Result<Avertissement> Avertissement::from_json(const json& j) {
  ZV_TRY_VOID(require_object(j, "internally tagged enum Avertissement"));
  std::string type;
  Avertissement a;
  FieldReader r(j, "Avertissement");
  r.req("type", type).req("photo_id", a.photo_id);
  if (!r.ok()) return fail(r.error());
  // The position in the name table is the enum value, so "geometrie_ancienne" at index 2 gives
  // GeometrieAncienne. An unknown name refuses the record.
  for (std::size_t i = 0; i < kAvertTypes.size(); ++i)
    if (type == kAvertTypes[i]) {
      a.kind = static_cast<Kind>(i);
      return a;
    }
  return fail("unknown variant `" + type +
              "`, expected one of `photo_absente`, `photo_sans_original`, "
              "`geometrie_ancienne`, `recadrage_ancien`");
}

ordered_json Avertissement::to_json() const {
  ordered_json o;
  o["type"] = avertissement_type(kind);
  o["photo_id"] = photo_id;
  return o;
}

ordered_json avertissements_json(const std::vector<Avertissement>& list) {
  // Starts as an array so that an empty list is written as [] and not as null.
  ordered_json a = ordered_json::array();
  for (const auto& w : list) a.push_back(w.to_json());
  return a;
}

// --- Practice-server records ---------------------------------------------------------------

Result<ServeurCabinet> ServeurCabinet::from_json(const json& j) {
  ZV_TRY_VOID(require_object(j, "struct ServeurCabinet"));
  ServeurCabinet s;
  FieldReader r(j, "struct ServeurCabinet");
  r.req("id", s.id).req("envoiAlias", s.envoiAlias);
  return r.finish(s);
}

ordered_json DemandeEnvoi::to_json() const {
  ordered_json o;
  o["photoIds"] = photoIds;
  o["titre"] = titre;
  o["garderIdentite"] = garderIdentite;
  o["jours"] = jours;
  // The sender goes out as it stands, with null when absent; no trimming happens here.
  o["emetteur"] = emetteur ? ordered_json(*emetteur) : ordered_json(nullptr);
  o["catalogue"] = catalogue;
  o["appli"] = appli;
  return o;
}

Result<EnvoiCree> EnvoiCree::from_json(const json& j) {
  ZV_TRY_VOID(require_object(j, "struct EnvoiCree"));
  EnvoiCree c;
  FieldReader r(j, "struct EnvoiCree");
  r.req("id", c.id)
      .req("secret", c.secret)
      .req("controle", c.controle)
      .req("expireLe", c.expireLe)
      .req("photos", c.photos)
      .req("poids", c.poids);
  if (!r.ok()) return fail(r.error());
  // The list has its own element reader, so it is handled outside the field reader. It may be
  // empty, but leaving the key out refuses the answer.
  auto it = j.find("avertissements");
  if (it == j.end()) return fail(missing_field("avertissements"));
  ZV_TRY(c.avertissements, read_list<Avertissement>(*it, "a sequence"));
  return c;
}

const char* etat_envoi_text(EtatEnvoi e) { return kEtats[static_cast<int>(e)]; }

Result<EtatEnvoi> read_etat_envoi(const json& j) {
  std::string name;
  if (j.is_string()) {
    name = j.get<std::string>();
  } else if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
    name = j.begin().key();
  } else {
    return fail(invalid_type(j, "enum EtatEnvoi"));
  }
  for (std::size_t i = 0; i < kEtats.size(); ++i)
    if (name == kEtats[i]) return static_cast<EtatEnvoi>(i);
  return fail("unknown variant `" + name +
              "`, expected one of `attente`, `retire`, `expire`, `annule`");
}

Result<EnvoiResume> EnvoiResume::from_json(const json& j) {
  ZV_TRY_VOID(require_object(j, "struct EnvoiResume"));
  EnvoiResume e;
  FieldReader r(j, "struct EnvoiResume");
  r.req("id", e.id).req("titre", e.titre).req("creeLe", e.creeLe).req("expireLe", e.expireLe);
  // The reading is split around `etat`, which has two accepted forms and its own function.
  // Checking here keeps the errors in field order; the same reader then goes on with the remaining
  // fields.
  if (!r.ok()) return fail(r.error());
  auto etat = j.find("etat");
  if (etat == j.end()) return fail(missing_field("etat"));
  ZV_TRY(e.etat, read_etat_envoi(*etat));
  r.req("retireLe", e.retireLe)
      .req("photos", e.photos)
      .req("poids", e.poids)
      .req("octetsServis", e.octetsServis)
      .req("identiteGardee", e.identiteGardee);
  return r.finish(e);
}

ordered_json EnvoiResume::to_json() const {
  ordered_json o;
  o["id"] = id;
  o["titre"] = titre;
  o["creeLe"] = creeLe;
  o["expireLe"] = expireLe;
  o["etat"] = etat_envoi_text(etat);
  // An envoi not picked up yet has null here, so the page always finds the key.
  o["retireLe"] = retireLe ? ordered_json(*retireLe) : ordered_json(nullptr);
  o["photos"] = photos;
  o["poids"] = poids;
  o["octetsServis"] = octetsServis;
  o["identiteGardee"] = identiteGardee;
  return o;
}

// The answer is a bare array with no object around it, and one entry that cannot be read refuses
// the whole list.
Result<ListeEnvois> ListeEnvois::from_json(const json& j) {
  ListeEnvois l;
  ZV_TRY(l.envois, read_list<EnvoiResume>(j, "a sequence"));
  return l;
}

ordered_json ResultatCode::to_json() const {
  ordered_json o;
  o["id"] = id;
  o["code"] = code;
  o["expireLe"] = expireLe;
  o["photos"] = photos;
  o["poids"] = poids;
  o["avertissements"] = avertissements_json(avertissements);
  return o;
}

}  // namespace zv::sync_proto
