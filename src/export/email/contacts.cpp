#include "contacts.h"

#include "common.h"
#include "zelvio/core/record_reader.h"
#include "zelvio/core/uuid.h"
#include "zelvio/export/email/email.h"

namespace zv::email {
namespace {

using catalog::CatalogState;

constexpr const char* kColumns =
    "id, name, email, lab_name, phone, address, specialty, default_template_id, notes, "
    "is_favorite, created_at, updated_at";
constexpr const char* kOrder = " ORDER BY is_favorite DESC, name ASC";

Result<LabContact> contact_from_row(const sql::Row& r) {
  LabContact c;
  ZV_TRY(c.id, r.get<std::string>(0));
  ZV_TRY(c.name, r.get<std::string>(1));
  ZV_TRY(c.email, r.get<std::string>(2));
  ZV_TRY(c.lab_name, r.get<std::optional<std::string>>(3));
  ZV_TRY(c.phone, r.get<std::optional<std::string>>(4));
  ZV_TRY(c.address, r.get<std::optional<std::string>>(5));
  ZV_TRY(auto specialty, r.get<std::optional<std::string>>(6));
  c.specialty = parse_lab_specialty(specialty);
  ZV_TRY(c.default_template_id, r.get<std::optional<std::string>>(7));
  ZV_TRY(c.notes, r.get<std::optional<std::string>>(8));
  ZV_TRY(auto fav, r.get<std::optional<std::int32_t>>(9));
  c.is_favorite = fav && *fav == 1;
  ZV_TRY(auto created, r.get<std::optional<std::string>>(10));
  ZV_TRY(auto updated, r.get<std::optional<std::string>>(11));
  c.created_at = parse_stored_timestamp(created);
  c.updated_at = parse_stored_timestamp(updated);
  return c;
}

// Prepare, bind, step: each failure with its own prefix; nothing returned on any failure.
Result<std::vector<LabContact>> query_contacts(CatalogState& state, const std::string& sql,
                                               const sql::Params& params) {
  ZV_TRY(auto g, lock_catalog(state));
  auto st = (*g)->conn.prepare(sql);
  if (!st) return fail("SQL prepare error: " + st.error());
  if (auto b = st->bind_all(params); !b) return fail("SQL query error: " + b.error());
  std::vector<LabContact> out;
  while (true) {
    auto has = st->step();
    if (!has) return fail("Row parse error: " + has.error());
    if (!*has) break;
    auto c = contact_from_row(st->row());
    if (!c) return fail("Row parse error: " + c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

sql::Params contact_params(const std::string& id, const LabContactInput& in,
                           const std::string& now) {
  return {id,
          in.name,
          in.email,
          sql::Value(in.lab_name),
          sql::Value(in.phone),
          sql::Value(in.address),
          in.specialty.value_or("general"),
          sql::Value(in.default_template_id),
          sql::Value(in.notes),
          in.is_favorite.value_or(false) ? 1 : 0,
          now};
}

}  // namespace

const char* to_text(LabSpecialty s) {
  switch (s) {
    case LabSpecialty::prosthetic:
      return "prosthetic";
    case LabSpecialty::orthodontics:
      return "orthodontics";
    case LabSpecialty::implantology:
      return "implantology";
    case LabSpecialty::general:
      return "general";
    default:
      return "other";
  }
}

LabSpecialty parse_lab_specialty(const std::optional<std::string>& t) {
  if (!t) return LabSpecialty::other;
  for (auto s : {LabSpecialty::prosthetic, LabSpecialty::orthodontics, LabSpecialty::implantology,
                 LabSpecialty::general})
    if (*t == to_text(s)) return s;
  return LabSpecialty::other;
}

Result<LabContactInput> LabContactInput::from_json(const json& j) {
  LabContactInput in;
  ZV_TRY_VOID(read_record(
      j, "LabContactInput",
      {text_field("name", in.name), text_field("email", in.email),
       opt_text_field("labName", in.lab_name), opt_text_field("phone", in.phone),
       opt_text_field("address", in.address), opt_text_field("specialty", in.specialty),
       opt_text_field("defaultTemplateId", in.default_template_id),
       opt_text_field("notes", in.notes), opt_bool_field("isFavorite", in.is_favorite)}));
  return in;
}

ordered_json LabContact::to_json() const {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
  };
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["name"] = name;
  j["email"] = email;
  j["labName"] = opt(lab_name);
  j["phone"] = opt(phone);
  j["address"] = opt(address);
  j["specialty"] = to_text(specialty);
  j["defaultTemplateId"] = opt(default_template_id);
  j["notes"] = opt(notes);
  j["isFavorite"] = is_favorite;
  j["createdAt"] = format_utc_z(created_at);
  j["updatedAt"] = format_utc_z(updated_at);
  return j;
}

Result<std::vector<LabContact>> list_lab_contacts(CatalogState& state) {
  return query_contacts(state, std::string("SELECT ") + kColumns + " FROM lab_contacts" + kOrder,
                        {});
}

Result<LabContact> get_lab_contact(CatalogState& state, const std::string& id) {
  ZV_TRY(auto g, lock_catalog(state));
  auto c =
      (*g)->conn.query_row(std::string("SELECT ") + kColumns + " FROM lab_contacts WHERE id = ?1",
                           {id}, contact_from_row);
  if (!c) return fail("Contact non trouvé: " + c.error());
  return c;
}

Result<LabContact> create_lab_contact(CatalogState& state, const LabContactInput& in) {
  const std::string id = uuid_v4();
  const std::string now = now_utc_timestamp();
  {
    ZV_TRY(auto g, lock_catalog(state));
    auto r = (*g)->conn.execute(
        "INSERT INTO lab_contacts (id, name, email, lab_name, phone, address, specialty, "
        "default_template_id, notes, is_favorite, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11)",
        contact_params(id, in, now));
    if (!r) return fail("Erreur création contact: " + r.error());
  }
  return get_lab_contact(state, id);
}

Result<LabContact> update_lab_contact(CatalogState& state, const std::string& id,
                                      const LabContactInput& in) {
  const std::string now = now_utc_timestamp();
  {
    ZV_TRY(auto g, lock_catalog(state));
    auto r = (*g)->conn.execute(
        "UPDATE lab_contacts SET name = ?2, email = ?3, lab_name = ?4, phone = ?5, address = ?6, "
        "specialty = ?7, default_template_id = ?8, notes = ?9, is_favorite = ?10, "
        "updated_at = ?11 WHERE id = ?1",
        contact_params(id, in, now));
    if (!r) return fail("Erreur mise à jour contact: " + r.error());
    if (*r == 0) return fail("Contact non trouvé");
  }
  return get_lab_contact(state, id);
}

Result<bool> delete_lab_contact(CatalogState& state, const std::string& id) {
  ZV_TRY(auto g, lock_catalog(state));
  auto r = (*g)->conn.execute("DELETE FROM lab_contacts WHERE id = ?1", id);
  if (!r) return fail("Erreur suppression: " + r.error());
  return *r > 0;
}

Result<bool> set_lab_contact_favorite(CatalogState& state, const std::string& id, bool favorite) {
  ZV_TRY(auto g, lock_catalog(state));
  auto r = (*g)->conn.execute(
      "UPDATE lab_contacts SET is_favorite = ?2, updated_at = datetime('now') WHERE id = ?1", id,
      favorite ? 1 : 0);
  if (!r) return fail("Erreur toggle favori: " + r.error());
  return *r > 0;
}

Result<std::vector<LabContact>> search_lab_contacts(CatalogState& state, const std::string& query) {
  return query_contacts(state,
                        std::string("SELECT ") + kColumns +
                            " FROM lab_contacts WHERE name LIKE ?1 OR email LIKE ?1 OR "
                            "lab_name LIKE ?1" +
                            kOrder + " LIMIT 20",
                        {"%" + query + "%"});
}

}  // namespace zv::email
