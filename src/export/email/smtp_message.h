// The message the sending writes: mailboxes, header texts and the MIME body. Header texts that
// are not plain printable ASCII (accents, CR, LF and other controls) go only in RFC 2047
// encoded words, so no input can add a header line or a recipient.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/core/time.h"

namespace zv::email {

struct Mailbox {
  std::optional<std::string> name;
  std::string address;  // local@domain, printable ASCII
};

// "addr", "Name <addr>" or "\"Name\" <addr>". Refuses controls anywhere, a missing user or
// domain, and characters an address cannot hold; the error is the reason.
Result<Mailbox> parse_mailbox(std::string_view text);
// As written in a header: the address alone, or the name (raw, quoted or encoded) and <addr>.
std::string format_mailbox(const Mailbox& m);
// A header value: the text itself when it is printable ASCII, else encoded words.
std::string header_text(std::string_view text);

// "type/subtype" with optional parameters, tokens only, no controls.
bool is_mime_type(std::string_view text);
// The last component of a path (either separator), or none when it ends in a separator.
std::optional<std::string> last_path_component(std::string_view path);

struct MailAttachment {
  std::string filename;
  std::string content_type;
  std::string bytes;
};

struct MailMessage {
  Mailbox from;
  std::string message_id;  // with its angle brackets
  std::string subject;
  std::vector<Mailbox> to;
  std::vector<Mailbox> cc;
  std::optional<Mailbox> reply_to;
  SysTime date{};
  std::string html;
  std::vector<MailAttachment> attachments;
};

// "<32 hex digits>.<seconds>@<domain>", the domain taken from the sender's address.
std::string make_message_id(const std::string& from_email, SysTime now);
// The whole message, CRLF line ends. Fails with the reason when there is no recipient.
Result<std::string> build_message(const MailMessage& m);

}  // namespace zv::email
