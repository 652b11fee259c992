// The catalogue's life-cycle commands: open, create, check, default folder, owner, statistics
// and copy.
#include <string>
#include <string_view>

#include "zelvio/catalog/store/backfill.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/commands.h"
#include "zelvio/catalog/store/open_hook.h"
#include "zelvio/catalog/store/trash.h"
#include "zelvio/core/utf8.h"

namespace zv::catalog {
namespace {

// Paths go to the page as text; bytes that are not UTF-8 become U+FFFD.
std::string path_to_text(const fs::path& p) {
  // The replacing is done by the JSON writer, so the path goes through a dump and a parse to come
  // back as valid text. Kept as raw bytes, it would make a later dump with the default strict
  // handler throw.
  return json::parse(json(p.string()).dump(-1, ' ', false, json::error_handler_t::replace))
      .get<std::string>();
}

// The folder-name part of a proposed catalogue: characters no folder name may hold removed,
// then white space and full stops trimmed at both ends.
std::string clean_label(std::string_view label) {
  // Filtering byte by byte is sound on UTF-8 text, because the listed characters are all ASCII and
  // no byte of a longer sequence equals one of them. "Dr. A/B..." becomes "Dr. AB...", then "Dr.
  // AB" once the stops at the end are trimmed.
  std::string kept;
  for (char ch : label)
    if (std::string_view("\"*/:<>?\\|").find(ch) == std::string_view::npos) kept.push_back(ch);
  std::string t(trim_unicode_white_space(kept, Utf8Reading::lead_only, StrayByte::as_code_point));
  std::size_t b = t.find_first_not_of('.');
  // Nothing left, or full stops alone, gives an empty label, which proposed_catalog_dir treats as
  // no label.
  if (b == std::string::npos) return {};
  std::size_t e = t.find_last_not_of('.');
  return t.substr(b, e - b + 1);
}

// Proposes the default folder while it holds no catalogue, otherwise the first free sibling of it.
// With the name "Zelvio" and the label "Nord", it tries "Zelvio - Nord", then "Zelvio - Nord (2)"
// up to "(99)"; without a label it starts at "Zelvio (2)". It creates nothing, so a proposal holds
// only as long as no catalogue is made there.
fs::path proposed_catalog_dir(const std::optional<std::string>& label) {
  const fs::path d = default_catalog_dir().value();
  if (!catalog_db_exists(d)) return d;
  const fs::path parent = d.parent_path();
  const std::string name = d.filename().empty() ? "Zelvio" : d.filename().string();
  const std::string l = label ? clean_label(*label) : std::string();
  if (!l.empty()) {
    fs::path c = parent / (name + " - " + l);
    if (!catalog_db_exists(c)) return c;
  }
  for (int i = 2; i <= 99; ++i) {
    const std::string n = l.empty() ? name + " (" + std::to_string(i) + ")"
                                    : name + " - " + l + " (" + std::to_string(i) + ")";
    fs::path c = parent / n;
    if (!catalog_db_exists(c)) return c;
  }
  // All the numbered names are taken: the default folder is returned although it holds a
  // catalogue, and catalog_create refuses such a folder.
  return d;
}

// The argument record of catalog_create; its keys are snake case.
struct CreateCatalogParams {
  std::string path;
  std::optional<std::string> practitioner_id;

  // Takes the record either as an object read by key or as an array read by position. In the array
  // form the practitioner may be left out, so an array holding just the path is accepted and
  // leaves practitioner_id empty.
  static Result<CreateCatalogParams> from_json(const json& j) {
    CreateCatalogParams p;
    if (j.is_array()) {
      // The fields by position, as the record's sequence form.
      if (j.empty())
        return fail("invalid length 0, expected struct CreateCatalogParams with 2 elements");
      ZV_TRY(p.path, read_value<std::string>(j[0]));
      if (j.size() > 1) {
        ZV_TRY(p.practitioner_id, read_value<std::optional<std::string>>(j[1]));
      }
      // Checked after both reads, so a wrong type in one of the two fields is reported before the
      // excess length.
      if (j.size() > 2)
        return fail("invalid length " + std::to_string(j.size()) +
                    ", expected struct CreateCatalogParams with 2 elements");
      return p;
    }
    if (!j.is_object()) return fail(invalid_type(j, "struct CreateCatalogParams"));
    FieldReader r(j, "struct CreateCatalogParams");
    r.req("path", p.path).req("practitioner_id", p.practitioner_id);
    return r.finish(std::move(p));
  }
};

// The background work every successful opening starts, neither awaited, in this order: the
// RAW hash backfill, then the automatic purge, which holds the lock for its whole run. Each
// finds the catalogue open when it runs, which may already be another one.
void start_catalog_open_tasks(const host::App& app) {
  // Each task captures its own copy of app, since it may still be running after this call has
  // returned.
  app.runtime().spawn([app] { raw_hash_backfill_task(app); });
  app.runtime().spawn([app] {
    auto state = app.try_state<CatalogState>();
    if (!state) return;
    auto g = lock_open_catalog(*state);
    if (!g) return;
    run_automatic_purges(**g.value());
  });
}

// ---- bodies ----

Result<json> catalog_open(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto path = c.req<std::string>("path");
  auto opened = CatalogManager::open(catalog_config_for_folder(path));
  if (!opened) return fail("Erreur ouverture catalogue: " + opened.error());
  // Read before the catalogue is moved into the shared state below. A catalogue without its core
  // tables is still installed: the result only tells the page, it does not refuse the opening.
  const bool valid = has_core_tables(*opened.value());
  // The hook runs while the catalogue is still held here alone, before install_catalog makes it
  // reachable through the state.
  run_catalog_open_hook(opened.value());
  ZV_TRY_VOID(install_catalog(*state, std::move(opened).value()));
  // Started last because the tasks look the catalogue up in the state; a failed install returns
  // above and starts none.
  start_catalog_open_tasks(c.app());
  return valid;
}

Result<json> catalog_create(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto params = c.req<CreateCatalogParams>("params");
  const fs::path folder(params.path);
  // A folder that already holds a catalogue is refused in each case below; the owner only decides
  // which message is given.
  if (catalog_db_exists(folder)) {
    const auto owner = catalog_owner(folder);
    if (!owner)
      return fail(
          "Ce dossier contient déjà un catalogue Zelvio. Choisissez un autre emplacement pour ne "
          "pas écraser des données existantes.");
    // A request without a practitioner cannot match a recorded owner, so it falls through to the
    // message about another practitioner's catalogue.
    if (params.practitioner_id && *params.practitioner_id == *owner)
      return fail(
          "Ce dossier contient déjà VOTRE catalogue. Ouvrez-le au lieu d'en créer un "
          "nouveau.");
    return fail(
        "Ce dossier contient déjà le catalogue d'un autre praticien. Choisissez un autre "
        "emplacement — créer ici donnerait accès à ses patients.");
  }
  CatalogConfig config = catalog_config_for_folder(folder);
  // The practitioner must be set before create, which receives the whole configuration.
  config.practitioner_id = params.practitioner_id;
  auto created = CatalogManager::create(config);
  if (!created) return fail("Erreur création catalogue: " + created.error());
  // Copied out now, because created is moved into the state two steps later and the path is the
  // command's answer.
  const fs::path db_path = created.value()->config.db_path;
  run_catalog_open_hook(created.value());
  ZV_TRY_VOID(install_catalog(*state, std::move(created).value()));
  return path_to_text(db_path);
}

Result<json> catalog_is_open(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  // A lock that cannot be taken is returned as an error, not as "no catalogue open".
  ZV_TRY(CatalogGuard g, state->inner.lock());
  return bool(*g);
}

// Looks at the default folder on disk, not at the catalogue now open. isValid means that a
// database exists there and its configuration can be read; unlike catalog_open, it does not look
// at the tables.
Result<ordered_json> catalog_check(cmd::Ctx&) {
  const fs::path d = default_catalog_dir().value();
  const bool exists = catalog_db_exists(d);
  ordered_json j;
  j["exists"] = exists;
  j["path"] = path_to_text(d);
  j["isValid"] = exists && read_catalog_config(d).has_value();
  return j;
}

Result<json> catalog_get_default_path(cmd::Ctx& c) {
  auto label = c.opt<std::string>("label");
  return path_to_text(proposed_catalog_dir(label));
}

Result<json> catalog_owner_body(cmd::Ctx& c) {
  auto path = c.req<std::string>("path");
  auto owner = catalog_owner(path);
  // No owner found is an answer, null, and not an error.
  if (!owner) return json(nullptr);
  return *owner;
}

Result<json> catalog_claim_owner(cmd::Ctx& c) {
  auto path = c.req<std::string>("path");
  // Trimmed before the test, so an identifier of white space alone is refused rather than recorded
  // as an owner.
  std::string id(trim_unicode_white_space(c.req<std::string>("practitionerId"),
                                          Utf8Reading::lead_only, StrayByte::as_code_point));
  if (id.empty()) return fail("Aucun praticien connecté.");
  ZV_TRY_VOID(claim_catalog_owner(path, id));
  return json(nullptr);
}

Result<ordered_json> catalog_get_stats(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  ZV_TRY(CatalogStats s, catalog_stats(*state));
  return s.to_json();
}

Result<json> catalog_get_photos_count_last_days(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto days = c.req<std::int32_t>("days");
  ZV_TRY(std::int32_t n, photos_count_last_days(*state, days));
  return n;
}

Result<json> catalog_copy_to(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto dest = c.req<std::string>("destPath");
  // A caller that leaves the argument out gets the switch to the copy; staying on the present
  // catalogue takes an explicit false.
  auto switch_to = c.opt<bool>("switchToDestination").value_or(true);
  ZV_TRY_VOID(copy_catalog_to(c.app(), *state, dest, switch_to));
  return json(nullptr);
}

}  // namespace

void register_manager_commands(cmd::Registry& r) {
  using cmd::Mode;
  r.add("catalog_open", Mode::Sync, &catalog_open);
  r.add("catalog_create", Mode::Sync, &catalog_create);
  r.add("catalog_is_open", Mode::Sync, &catalog_is_open);
  r.add("catalog_check", Mode::Sync, &catalog_check);
  r.add("catalog_get_default_path", Mode::Sync, &catalog_get_default_path);
  // The body is not named after its command because catalog_owner is already the function it
  // calls.
  r.add("catalog_owner", Mode::Sync, &catalog_owner_body);
  r.add("catalog_claim_owner", Mode::Sync, &catalog_claim_owner);
  r.add("catalog_get_stats", Mode::Sync, &catalog_get_stats);
  r.add("catalog_get_photos_count_last_days", Mode::Sync, &catalog_get_photos_count_last_days);
  // The copy is the one command here registered as Async.
  r.add("catalog_copy_to", Mode::Async, &catalog_copy_to);
}

}  // namespace zv::catalog
