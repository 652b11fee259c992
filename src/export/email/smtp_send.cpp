/*
 * Reads an account and its password from the store, turns them into a transport, and either tries
 * the login or sends one message with it. Sending parses each address, loads the attachments and
 * builds the complete message before the connection is opened, so bad input fails with nothing
 * sent. The catalogue lock is held just while the row is read or marked, not during the network
 * exchange. Input arrives through the from_json readers; the outcome leaves through
 * SendEmailResult::to_json.
 */
#include "smtp_send.h"

#include "common.h"
#include "email_settings.h"
#include "smtp_message.h"
#include "smtp_store.h"
#include "smtp_transport.h"
#include "zelvio/core/files.h"
#include "zelvio/core/record_reader.h"
#include "zelvio/core/time.h"

namespace zv::email {
namespace {

using catalog::CatalogState;

// The lock guard ends with this function. The callers rely on that: they go on to
// load_smtp_password, which locks the catalogue itself, and then to a slow network exchange.
Result<SmtpConfig> read_config(CatalogState& state, const std::string& id) {
  ZV_TRY(auto g, lock_catalog(state));
  auto c = load_smtp_config((*g)->conn, id);
  if (!c) return fail("Config not found: " + c.error());
  return c;
}

// The settings are read after make_transport has accepted the host and the TLS flags, which is why
// it is given no extra certificate file and the field is filled in afterwards.
Result<SmtpTransport> transport_for(const SmtpConfig& c, const std::string& password) {
  auto t0 =
      make_transport(c.host, c.port, c.use_tls, c.use_starttls, c.username, password, std::nullopt);
  if (!t0) {
    // Passed on without the prefix: is_tls_refusal compares the whole text, so a prefixed message
    // would no longer be recognised.
    if (is_tls_refusal(t0.error())) return t0;
    return fail("SMTP relay error: " + t0.error());
  }
  auto settings = read_email_settings();
  if (!settings) return fail("SMTP relay error: " + settings.error());
  t0->extra_ca_file = settings->extra_ca_file;
  return t0;
}

// The first address that does not parse fails the whole list, so no message goes out to a part of
// the recipients. The word in what ("to", "cc") only serves the error text.
Result<std::vector<Mailbox>> mailboxes(const std::vector<std::string>& list, const char* what) {
  std::vector<Mailbox> out;
  for (const auto& a : list) {
    auto m = parse_mailbox(a);
    if (!m) return fail(std::string("Invalid ") + what + " address " + a + ": " + m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

Result<MailAttachment> read_attachment(const EmailAttachment& a) {
  MailAttachment out;
  // A given name is taken as it is; otherwise the name comes from the path, and "attachment"
  // stands in when the path has no last component.
  out.filename = a.filename ? *a.filename
                            : valid_utf8(last_path_component(a.file_path).value_or("attachment"));
  const std::string type = a.content_type.value_or("application/octet-stream");
  // 4 shifted left by 30 is 4,294,967,296 bytes (4 GiB). The widening to size_t comes before the
  // shift because the product does not fit a 32-bit int.
  auto bytes = read_regular_file(a.file_path, std::size_t(4) << 30);
  if (!bytes) return fail("Failed to read attachment " + out.filename + ": " + bytes.error());
  out.bytes = std::move(*bytes);
  // A malformed content type does not fail the sending; the file goes out as plain binary data.
  out.content_type = is_mime_type(type) ? type : "application/octet-stream";
  return out;
}

}  // namespace

Result<EmailAttachment> EmailAttachment::from_json(const json& j) {
  EmailAttachment a;
  ZV_TRY_VOID(
      read_record(j, "EmailAttachment",
                  {text_field("filePath", a.file_path), opt_text_field("filename", a.filename),
                   opt_text_field("contentType", a.content_type)}));
  return a;
}

Result<SendEmailInput> SendEmailInput::from_json(const json& j) {
  SendEmailInput in;
  ZV_TRY_VOID(
      read_record(j, "SendEmailInput",
                  {text_field("configId", in.config_id), typed_field("to", true, in.to),
                   typed_field("cc", false, in.cc), text_field("subject", in.subject),
                   text_field("bodyHtml", in.body_html), opt_text_field("bodyText", in.body_text),
                   typed_field("attachments", false, in.attachments)}));
  return in;
}

ordered_json SendEmailResult::to_json() const {
  ordered_json j = ordered_json::object();
  j["success"] = success;
  // An absent value is written as null, so the three keys are present in success and in failure.
  j["messageId"] = message_id ? ordered_json(valid_utf8(*message_id)) : ordered_json(nullptr);
  j["error"] = error ? ordered_json(valid_utf8(*error)) : ordered_json(nullptr);
  return j;
}

Result<bool> smtp_config_test(CatalogState& state, const std::string& id) {
  ZV_TRY(SmtpConfig c, read_config(state, id));
  ZV_TRY(std::string password, load_smtp_password(state, id));
  ZV_TRY(SmtpTransport t, transport_for(c, password));
  // The account is marked only after this succeeds, and the lock is taken again only then, so a
  // slow server does not hold up other users of the catalogue.
  if (auto s = smtp_test_connection(t); !s) return fail("Connection test failed: " + s.error());
  ZV_TRY(auto g, lock_catalog(state));
  if (auto r = (*g)->conn.execute("UPDATE smtp_configs SET is_verified = 1 WHERE id = ?1", id); !r)
    return fail("Update error: " + r.error());
  return true;
}

Result<SendEmailResult> smtp_send_email(CatalogState& state, const SendEmailInput& in) {
  ZV_TRY(SmtpConfig c, read_config(state, in.config_id));
  ZV_TRY(std::string password, load_smtp_password(state, in.config_id));
  MailMessage m;
  auto from = parse_mailbox(c.from_name + " <" + c.from_email + ">");
  if (!from) return fail("Invalid from address: " + from.error());
  m.from = std::move(*from);
  m.date = wall_now();
  // Built from the same instant as the Date header, so the two agree.
  m.message_id = make_message_id(c.from_email, m.date);
  m.subject = in.subject;
  ZV_TRY(m.to, mailboxes(in.to, "to"));
  if (in.cc) {
    ZV_TRY(m.cc, mailboxes(*in.cc, "cc"));
  }
  if (c.reply_to) {
    auto r = parse_mailbox(*c.reply_to);
    if (!r) return fail("Invalid reply-to address: " + r.error());
    m.reply_to = std::move(*r);
  }
  m.html = in.body_html;
  if (in.attachments)
    for (const auto& a : *in.attachments) {
      ZV_TRY(auto att, read_attachment(a));
      m.attachments.push_back(std::move(att));
    }
  // Last step that depends on the input alone; from here on the failures come from the account,
  // the settings or the network.
  auto message = build_message(m);
  if (!message) return fail("Failed to build email: " + message.error());
  ZV_TRY(SmtpTransport t, transport_for(c, password));
  // The envelope recipients, To first and then Cc, as bare addresses without display names. An
  // address listed twice is passed twice.
  std::vector<std::string> rcpt;
  for (const auto& b : m.to) rcpt.push_back(b.address);
  for (const auto& b : m.cc) rcpt.push_back(b.address);
  SendEmailResult out;
  auto reply = smtp_send(t, m.from.address, rcpt, *message);
  // Not only refusals: time-outs, TLS errors and a failed login also end here, as a result with
  // success false and the error text. Callers must therefore look at success even when the Result
  // holds a value.
  if (!reply) {
    print_line("[Email] Erreur envoi email: " + reply.error());
    out.error = reply.error();
    return out;
  }
  std::string shown = std::to_string(reply->code);
  for (const auto& l : reply->lines) shown += " " + l;
  print_line("[Email] Email envoyé avec succès: " + shown);
  out.success = true;
  // This is the first text line of the server's reply, not the Message-ID header made above. A
  // reply 250 with the text "queued as 7" gives "queued as 7"; a reply without text leaves it
  // null.
  if (!reply->lines.empty() && !reply->lines.front().empty()) out.message_id = reply->lines.front();
  return out;
}

}  // namespace zv::email
