// The command entries: each reads its arguments in order, takes its shared states and answers
// its operation's value, or its message.
#include "common.h"
#include "contacts.h"
#include "mjml.h"
#include "photos.h"
#include "smtp_send.h"
#include "smtp_store.h"
#include "templates.h"
#include "zelvio/export/email/email.h"

namespace zv::email {
namespace {

using catalog::CatalogState;
using cmd::Ctx;
using cmd::list_answer;
using cmd::Mode;
using cmd::record_answer;

template <class T>
Result<ordered_json> list_of(const std::vector<T>& v) {
  return list_answer(Result<std::vector<T>>(v));
}

// ---- SMTP accounts

Result<ordered_json> cmd_smtp_list(Ctx& c) {
  return list_answer(list_smtp_configs(*c.state<CatalogState>("catalogState")));
}
Result<ordered_json> cmd_smtp_create(Ctx& c) {
  auto input = c.req<SmtpConfigInput>("input");
  auto state = c.state<CatalogState>("catalogState");
  return record_answer(create_smtp_config(*state, input));
}
Result<json> cmd_smtp_delete(Ctx& c) {
  auto id = c.req<std::string>("id");
  auto state = c.state<CatalogState>("catalogState");
  return cmd::answer(delete_smtp_config(*state, id));
}
Result<json> cmd_smtp_update_password(Ctx& c) {
  auto id = c.req<std::string>("id");
  auto password = c.req<std::string>("password");
  auto state = c.state<CatalogState>("catalogState");
  return cmd::answer(update_smtp_password(*state, id, password));
}
Result<json> cmd_smtp_test(Ctx& c) {
  auto id = c.req<std::string>("id");
  auto state = c.state<CatalogState>("catalogState");
  return cmd::answer(smtp_config_test(*state, id));
}
Result<ordered_json> cmd_smtp_send(Ctx& c) {
  auto input = c.req<SendEmailInput>("input");
  auto state = c.state<CatalogState>("catalogState");
  return record_answer(smtp_send_email(*state, input));
}

// ---- e-mail photos and HTML

Result<ordered_json> cmd_prepare_photos(Ctx& c) {
  auto ids = c.req<std::vector<std::string>>("photoIds");
  if (ids.empty()) return ordered_json::array();
  auto state = c.state<CatalogState>("state");
  return list_answer(prepare_email_photos(c.app(), *state, ids));
}
Result<json> cmd_mjml_convert(Ctx& c) {
  return cmd::answer(call_mjml_api(c.req<std::string>("mjml"), std::nullopt));
}
Result<json> cmd_email_to_html(Ctx& c) {
  auto body = c.req<std::string>("bodyText");
  auto name = c.opt<std::string>("cabinetName");
  auto logo = c.opt<std::string>("cabinetLogoUrl");
  return cmd::answer(call_mjml_api(build_email_mjml(body, name, logo), std::nullopt));
}

// ---- laboratory contacts

Result<ordered_json> cmd_contact_list(Ctx& c) {
  return list_answer(list_lab_contacts(*c.state<CatalogState>("state")));
}
Result<ordered_json> cmd_contact_get(Ctx& c) {
  auto id = c.req<std::string>("id");
  return record_answer(get_lab_contact(*c.state<CatalogState>("state"), id));
}
Result<ordered_json> cmd_contact_create(Ctx& c) {
  auto input = c.req<LabContactInput>("input");
  return record_answer(create_lab_contact(*c.state<CatalogState>("state"), input));
}
Result<ordered_json> cmd_contact_update(Ctx& c) {
  auto id = c.req<std::string>("id");
  auto input = c.req<LabContactInput>("input");
  return record_answer(update_lab_contact(*c.state<CatalogState>("state"), id, input));
}
Result<json> cmd_contact_delete(Ctx& c) {
  auto id = c.req<std::string>("id");
  return cmd::answer(delete_lab_contact(*c.state<CatalogState>("state"), id));
}
Result<json> cmd_contact_favorite(Ctx& c) {
  auto id = c.req<std::string>("id");
  auto favorite = c.req<bool>("isFavorite");
  return cmd::answer(set_lab_contact_favorite(*c.state<CatalogState>("state"), id, favorite));
}
Result<ordered_json> cmd_contact_search(Ctx& c) {
  auto query = c.req<std::string>("query");
  return list_answer(search_lab_contacts(*c.state<CatalogState>("state"), query));
}

// ---- templates

Result<ordered_json> cmd_template_list(Ctx& c) {
  auto category = c.opt<std::string>("category");
  return list_answer(template_list(*c.state<CatalogState>("state"), category));
}
Result<ordered_json> cmd_template_get(Ctx& c) {
  auto id = c.req<std::string>("id");
  return record_answer(template_get(*c.state<CatalogState>("state"), id));
}
Result<ordered_json> cmd_template_create(Ctx& c) {
  auto input = c.req<EmailTemplateInput>("input");
  return record_answer(template_create(*c.state<CatalogState>("state"), input));
}
Result<ordered_json> cmd_template_update(Ctx& c) {
  auto id = c.req<std::string>("id");
  auto input = c.req<EmailTemplateInput>("input");
  return record_answer(template_update(*c.state<CatalogState>("state"), id, input));
}
Result<json> cmd_template_delete(Ctx& c) {
  auto id = c.req<std::string>("id");
  return cmd::answer(template_delete(*c.state<CatalogState>("state"), id));
}
Result<ordered_json> cmd_template_duplicate(Ctx& c) {
  auto id = c.req<std::string>("id");
  auto name = c.req<std::string>("newName");
  return record_answer(template_duplicate(*c.state<CatalogState>("state"), id, name));
}
Result<ordered_json> cmd_template_variables(Ctx&) { return list_of(template_variables()); }
Result<json> cmd_template_init(Ctx& c) {
  return cmd::answer(template_init_builtins(*c.state<CatalogState>("state")));
}

}  // namespace

void register_commands(cmd::Registry& r) {
  r.add("smtp_config_list", Mode::Sync, cmd_smtp_list);
  r.add("smtp_config_create", Mode::Sync, cmd_smtp_create);
  r.add("smtp_config_delete", Mode::Sync, cmd_smtp_delete);
  r.add("smtp_config_update_password", Mode::Sync, cmd_smtp_update_password);
  r.add("smtp_config_test", Mode::Async, cmd_smtp_test);
  r.add("smtp_send_email", Mode::Async, cmd_smtp_send);
  r.add("prepare_email_photos", Mode::Async, cmd_prepare_photos);
  r.add("mjml_convert", Mode::Async, cmd_mjml_convert);
  r.add("email_to_html", Mode::Async, cmd_email_to_html);
  r.add("lab_contact_list", Mode::Sync, cmd_contact_list);
  r.add("lab_contact_get", Mode::Sync, cmd_contact_get);
  r.add("lab_contact_create", Mode::Sync, cmd_contact_create);
  r.add("lab_contact_update", Mode::Sync, cmd_contact_update);
  r.add("lab_contact_delete", Mode::Sync, cmd_contact_delete);
  r.add("lab_contact_toggle_favorite", Mode::Sync, cmd_contact_favorite);
  r.add("lab_contact_search", Mode::Sync, cmd_contact_search);
  r.add("template_list", Mode::Sync, cmd_template_list);
  r.add("template_get", Mode::Sync, cmd_template_get);
  r.add("template_create", Mode::Sync, cmd_template_create);
  r.add("template_update", Mode::Sync, cmd_template_update);
  r.add("template_delete", Mode::Sync, cmd_template_delete);
  r.add("template_duplicate", Mode::Sync, cmd_template_duplicate);
  r.add("template_get_variables", Mode::Sync, cmd_template_variables);
  r.add("template_init_builtins", Mode::Sync, cmd_template_init);
}

}  // namespace zv::email
