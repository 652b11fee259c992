// SMTP over libcurl: STARTTLS required (smtp:// with the upgrade demanded) or TLS from the first
// byte (smtps://), never in the clear. The server's certificate and name are checked against the
// system's certificates and the settings' extraCaFile; nothing turns the checks off. Only the
// server's lines are looked at: what the client sends (its AUTH lines) is never kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::email {

struct SmtpTransport {
  std::string url;  // smtp://host:port or smtps://host:port
  std::string username;
  std::string password;
  std::optional<std::string> extra_ca_file;
};

// "TLS or STARTTLS required" when neither flag is set (STARTTLS wins when both are); the reason
// alone (no prefix) when the host cannot name a server.
Result<SmtpTransport> make_transport(const std::string& host, unsigned port, bool use_tls,
                                     bool use_starttls, std::string username, std::string password,
                                     std::optional<std::string> extra_ca_file);
// Is "TLS or STARTTLS required" the failure of make_transport?
bool is_tls_refusal(const std::string& message);

// Greeting, EHLO, TLS and login; the client's error text on failure.
Status smtp_test_connection(const SmtpTransport& t);

struct SmtpReply {
  int code = 0;
  std::vector<std::string> lines;  // texts after the code
};
// The server's side of an exchange, as it arrives, split into replies (a line "NNN-" goes on,
// "NNN" or "NNN text" ends one; lines shorter than a code are skipped).
class SmtpReplyReader {
 public:
  void feed(std::string_view bytes);
  // The reply to the end of the data: the one after the 354 invitation; 250 when none.
  SmtpReply end_of_data_reply() const;
  std::vector<SmtpReply> replies;

 private:
  std::string pending_;
  SmtpReply current_;
};

// Sends the message (CRLF lines) to the recipients; the server's reply to the end of the data,
// or the client's error text.
Result<SmtpReply> smtp_send(const SmtpTransport& t, const std::string& mail_from,
                            const std::vector<std::string>& recipients, const std::string& message);

}  // namespace zv::email
