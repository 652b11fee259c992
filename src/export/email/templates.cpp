/*
 * Keeps e-mail templates in the table export_templates, beside a set of built-ins held in code.
 * Rows are read through template_from_row, which relies on the column order of kColumns; writes
 * take an EmailTemplateInput, and create and update then read the stored row back with
 * template_get. An id beginning with "builtin-" is answered from the code and refused for update
 * and delete, so of the functions here only template_list reads the copies stored by
 * template_init_builtins. Functions that query the table take the catalogue lock themselves, so
 * callers here let go of it before calling another one.
 */
#include "templates.h"

#include "common.h"
#include "zelvio/core/record_reader.h"
#include "zelvio/core/time.h"
#include "zelvio/core/uuid.h"
#include "zelvio/export/email/email.h"

namespace zv::email {
namespace {

using catalog::CatalogState;

// template_from_row reads these columns by position, 0 for id up to 9 for updated_at, so a change
// of order or a new column must be made in both places.
constexpr const char* kColumns =
    "id, name, category, subcategory, subject_template, body_template, variables_schema, "
    "is_builtin, created_at, updated_at";
constexpr std::string_view kBuiltinPrefix = "builtin-";

// The id alone decides, without a look at the is_builtin column. Ids from template_create are
// UUIDs, made of hexadecimal digits and dashes, so they cannot begin with this prefix.
bool is_builtin_id(const std::string& id) { return id.starts_with(kBuiltinPrefix); }

// ZV_TRY hands the first column error to the caller, so one unreadable column fails the whole row.
// An unknown category is no error: it is read as lab.
Result<EmailTemplate> template_from_row(const sql::Row& r) {
  EmailTemplate t;
  ZV_TRY(t.id, r.get<std::string>(0));
  ZV_TRY(t.name, r.get<std::string>(1));
  ZV_TRY(std::string category, r.get<std::string>(2));
  t.category = parse_template_category(category);
  ZV_TRY(t.subcategory, r.get<std::optional<std::string>>(3));
  ZV_TRY(t.subject_template, r.get<std::string>(4));
  ZV_TRY(t.body_template, r.get<std::string>(5));
  ZV_TRY(t.variables_schema, r.get<std::optional<std::string>>(6));
  // Stored as an integer; only the value 1 marks a built-in.
  ZV_TRY(auto builtin, r.get<std::int32_t>(7));
  t.is_builtin = builtin == 1;
  // Read as optionals so that a NULL timestamp does not fail the row here but is passed on to
  // parse_stored_timestamp.
  ZV_TRY(auto created, r.get<std::optional<std::string>>(8));
  ZV_TRY(auto updated, r.get<std::optional<std::string>>(9));
  t.created_at = parse_stored_timestamp(created);
  t.updated_at = parse_stored_timestamp(updated);
  return t;
}

// Puts the one paragraph that differs between the built-ins between the shared greeting and
// signature. The text goes in unescaped, so line2 must already be HTML. Phone and logo stand
// inside {{#if}} blocks together with their paragraph tags, so both can be dropped when there is
// no value.
std::string builtin_body(const char* line2) {
  return std::string("<p>Bonjour,</p>\n") + line2 +
         "\n<p>Cordialement,</p>\n<p>---------------</p>\n<p>{{practitioner_name}}</p>\n"
         "<p>{{cabinet_name}}</p>\n{{#if cabinet_phone}}<p>{{cabinet_phone}}</p>{{/if}}\n"
         "{{#if cabinet_logo}}<p>{{cabinet_logo}}</p>{{/if}}";
}

}  // namespace

// The texts match those parse_template_category knows, so a category survives the round trip
// through the database. The default branch serves lab.
const char* to_text(TemplateCategory c) {
  switch (c) {
    case TemplateCategory::share:
      return "share";
    case TemplateCategory::patient_pdf:
      return "patient_pdf";
    default:
      return "lab";
  }
}

// The match is case-sensitive: "Share" gives lab. A row with an unknown category is therefore
// shown as lab, while the filter of template_list still compares the text as stored.
TemplateCategory parse_template_category(const std::string& text) {
  if (text == "share") return TemplateCategory::share;
  if (text == "patient_pdf") return TemplateCategory::patient_pdf;
  return TemplateCategory::lab;
}

// The keys keep the order in which they are set. An absent optional is written as null, so the key
// itself is present in the output.
ordered_json EmailTemplate::to_json() const {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
  };
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["name"] = name;
  j["category"] = to_text(category);
  j["subcategory"] = opt(subcategory);
  j["subjectTemplate"] = subject_template;
  j["bodyTemplate"] = body_template;
  j["variablesSchema"] = opt(variables_schema);
  j["isBuiltin"] = is_builtin;
  j["createdAt"] = format_utc_z(created_at);
  j["updatedAt"] = format_utc_z(updated_at);
  return j;
}

// The category is taken as free text and is checked neither here nor when it is stored. Since the
// input may also be an array, which has no names, the order of this list matters too.
Result<EmailTemplateInput> EmailTemplateInput::from_json(const json& j) {
  EmailTemplateInput in;
  ZV_TRY_VOID(read_record(j, "EmailTemplateInput",
                          {text_field("name", in.name), opt_text_field("category", in.category),
                           opt_text_field("subcategory", in.subcategory),
                           text_field("subjectTemplate", in.subject_template),
                           text_field("bodyTemplate", in.body_template),
                           opt_text_field("variablesSchema", in.variables_schema)}));
  return in;
}

ordered_json TemplateVariable::to_json() const {
  ordered_json j = ordered_json::object();
  j["name"] = name;
  j["label"] = label;
  j["description"] = description;
  j["defaultValue"] = nullptr;
  return j;
}

// Builds a new vector on every call. The category is not set, so it stays at the member default
// lab, and variables_schema stays absent.
std::vector<EmailTemplate> builtin_email_templates() {
  struct Row {
    const char *id, *name, *sub, *subject, *line2;
  };
  static const Row rows[] = {
      {"builtin-shade", "Prise de teintes", "shade", "Prise de teintes - {{patient_name}}",
       "<p>Veuillez trouver ci-jointes les photos de prise de teintes pour le patient "
       "<strong>{{patient_name}}</strong>.</p>"},
      {"builtin-prosthetic", "Commande prothèse", "prosthetic",
       "Commande prothèse - {{patient_name}}",
       "<p>Nouvelle commande de travail prothétique pour le patient "
       "<strong>{{patient_name}}</strong>.</p>"},
      {"builtin-fitting", "Contrôle essayage", "fitting", "Contrôle essayage - {{patient_name}}",
       "<p>Photos de contrôle pour l'essayage du patient <strong>{{patient_name}}</strong>.</p>"},
      {"builtin-ortho", "Dossier orthodontie", "orthodontics", "Dossier ortho - {{patient_name}}",
       "<p>Dossier orthodontique pour le patient <strong>{{patient_name}}</strong>.</p>"},
      {"builtin-general", "Message général", "general", "Photos patient - {{patient_name}}",
       "<p>Veuillez trouver ci-jointes les photos pour le patient "
       "<strong>{{patient_name}}</strong>.</p>"},
  };
  // One clock reading serves all rows, so they carry equal times. These are the times of the call,
  // not of any stored row, and differ from one call to the next.
  const SysTime now = wall_now();
  std::vector<EmailTemplate> out;
  for (const auto& r : rows) {
    EmailTemplate t;
    t.id = r.id;
    t.name = r.name;
    t.subcategory = r.sub;
    t.subject_template = r.subject;
    t.body_template = builtin_body(r.line2);
    t.is_builtin = true;
    t.created_at = t.updated_at = now;
    out.push_back(std::move(t));
  }
  return out;
}

// The names are those written between double braces in subjects and bodies. cabinet_address is
// offered although no built-in uses it.
std::vector<TemplateVariable> template_variables() {
  return {{"patient_name", "Nom du patient", "Nom et prénom du patient"},
          {"practitioner_name", "Nom du praticien", "Nom et prénom du praticien"},
          {"cabinet_name", "Nom du cabinet", "Nom du cabinet dentaire"},
          {"cabinet_address", "Adresse du cabinet", "Adresse postale du cabinet"},
          {"cabinet_phone", "Téléphone du cabinet", "Numéro de téléphone du cabinet"},
          {"cabinet_logo", "Logo du cabinet", "Logo du cabinet (image)"}};
}

Result<std::vector<EmailTemplate>> template_list(CatalogState& state,
                                                 const std::optional<std::string>& category) {
  std::vector<EmailTemplate> out;
  {
    // The guard lives to the end of this block. The statement is declared after it and so is
    // destroyed first, while the lock is still held.
    ZV_TRY(auto g, lock_catalog(state));
    // Only fixed text is joined into the SQL; the category travels as the bound parameter ?1. In
    // both orders built-ins come before the user's own templates within a category.
    const std::string sql = std::string("SELECT ") + kColumns + " FROM export_templates" +
                            (category ? " WHERE category = ?1 ORDER BY is_builtin DESC, name ASC"
                                      : " ORDER BY category, is_builtin DESC, name ASC");
    auto st = (*g)->conn.prepare(sql);
    if (!st) return fail("SQL prepare error: " + st.error());
    if (category)
      if (auto b = st->bind(1, *category); !b) return fail("SQL query error: " + b.error());
    // step gives an error, false after the last row, or true with a row to read. One unreadable
    // row fails the whole list, not just that entry.
    while (true) {
      auto has = st->step();
      if (!has) return fail("Row parse error: " + has.error());
      if (!*has) break;
      auto t = template_from_row(st->row());
      if (!t) return fail("Row parse error: " + t.error());
      out.push_back(std::move(*t));
    }
  }
  // With no rows the built-ins come from the code, so they can be offered before
  // template_init_builtins has stored them.
  if (out.empty()) return builtin_email_templates();
  return out;
}

Result<EmailTemplate> template_get(CatalogState& state, const std::string& id) {
  // Built-ins need neither lock nor query. An unknown id with this prefix is an error at once and
  // is not looked up in the table.
  if (is_builtin_id(id)) {
    for (auto& t : builtin_email_templates())
      if (t.id == id) return t;
    return fail("Template builtin non trouvé");
  }
  ZV_TRY(auto g, lock_catalog(state));
  auto t = (*g)->conn.query_row(
      std::string("SELECT ") + kColumns + " FROM export_templates WHERE id = ?1", {id},
      template_from_row);
  // Covers an id without a row as well as a failed query or conversion; the appended text tells
  // them apart.
  if (!t) return fail("Template non trouvé: " + t.error());
  return t;
}

// is_builtin is a literal 0, so input cannot create a built-in. ?8 is used twice, which makes both
// timestamps equal on creation.
Result<EmailTemplate> template_create(CatalogState& state, const EmailTemplateInput& in) {
  const std::string id = uuid_v4();
  const std::string now = now_utc_timestamp();
  {
    ZV_TRY(auto g, lock_catalog(state));
    auto r = (*g)->conn.execute(
        "INSERT INTO export_templates (id, name, category, subcategory, subject_template, "
        "body_template, variables_schema, is_builtin, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?8)",
        sql::Params{id, in.name, in.category.value_or("lab"), sql::Value(in.subcategory),
                    in.subject_template, in.body_template, sql::Value(in.variables_schema), now});
    if (!r) return fail("Erreur création template: " + r.error());
  }
  // Read back after the block has released the lock, because template_get takes it again.
  return template_get(state, id);
}

// Replaces the whole content: an absent subcategory or schema is stored as NULL and an absent
// category as "lab", instead of keeping the old value. created_at stays. The is_builtin condition
// also protects rows marked as built-in whose id lacks the prefix.
Result<EmailTemplate> template_update(CatalogState& state, const std::string& id,
                                      const EmailTemplateInput& in) {
  if (is_builtin_id(id)) return fail("Impossible de modifier un template prédéfini");
  const std::string now = now_utc_timestamp();
  {
    ZV_TRY(auto g, lock_catalog(state));
    auto r = (*g)->conn.execute(
        "UPDATE export_templates SET name = ?2, category = ?3, subcategory = ?4, "
        "subject_template = ?5, body_template = ?6, variables_schema = ?7, updated_at = ?8 "
        "WHERE id = ?1 AND is_builtin = 0",
        sql::Params{id, in.name, in.category.value_or("lab"), sql::Value(in.subcategory),
                    in.subject_template, in.body_template, sql::Value(in.variables_schema), now});
    if (!r) return fail("Erreur mise à jour template: " + r.error());
    // No row changed means that the id is unknown or that its row is marked as built-in; the
    // message covers both.
    if (*r == 0) return fail("Template non trouvé ou non modifiable");
  }
  return template_get(state, id);
}

// An id without a deletable row gives false, not an error as in template_update.
Result<bool> template_delete(CatalogState& state, const std::string& id) {
  if (is_builtin_id(id)) return fail("Impossible de supprimer un template prédéfini");
  ZV_TRY(auto g, lock_catalog(state));
  auto r = (*g)->conn.execute("DELETE FROM export_templates WHERE id = ?1 AND is_builtin = 0", id);
  if (!r) return fail("Erreur suppression: " + r.error());
  return *r > 0;
}

// The source is read through template_get, so a built-in can be copied too; the copy gets a UUID
// and can then be edited. The category passes through the enum, so an unknown stored text becomes
// "lab" in the copy.
Result<EmailTemplate> template_duplicate(CatalogState& state, const std::string& id,
                                         const std::string& new_name) {
  ZV_TRY(EmailTemplate src, template_get(state, id));
  EmailTemplateInput in;
  in.name = new_name;
  in.category = to_text(src.category);
  in.subcategory = src.subcategory;
  in.subject_template = src.subject_template;
  in.body_template = src.body_template;
  in.variables_schema = src.variables_schema;
  return template_create(state, in);
}

// OR REPLACE rewrites a row that clashes on a unique key, which also restarts its created_at. A
// failed insert does not end the loop but is left out of the count, so a result below 5 shows that
// some were not written.
Result<std::uint32_t> template_init_builtins(CatalogState& state) {
  ZV_TRY(auto g, lock_catalog(state));
  std::uint32_t written = 0;
  for (const auto& t : builtin_email_templates()) {
    const std::string now = now_utc_timestamp();
    auto r = (*g)->conn.execute(
        "INSERT OR REPLACE INTO export_templates (id, name, category, subcategory, "
        "subject_template, body_template, variables_schema, is_builtin, created_at, updated_at) "
        "VALUES (?1, ?2, 'lab', ?3, ?4, ?5, NULL, 1, ?6, ?6)",
        sql::Params{t.id, t.name, sql::Value(t.subcategory), t.subject_template, t.body_template,
                    now});
    if (r) ++written;
  }
  return written;
}

}  // namespace zv::email
