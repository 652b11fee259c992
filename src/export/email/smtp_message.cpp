/*
 * Parses and checks mail addresses and writes a complete message as one string of headers and
 * base64 parts. parse_mailbox splits text into a name and a checked address, and format_mailbox
 * turns the pair back into header form. build_message joins the formatted headers, then adds the
 * HTML alone or a multipart body with attachments. It copies addresses, the message id and content
 * types unchanged, so these must be well formed beforehand, which parse_mailbox and is_mime_type
 * can establish.
 */
#include "smtp_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "zelvio/core/base64.h"
#include "zelvio/core/text.h"
#include "zelvio/core/uuid.h"

namespace zv::email {
namespace {

// Folding white space of a header line.
constexpr std::string_view kHeaderSpace = " \t";

// Tab, CR and LF count as controls; bytes from 0x80 up do not, so UTF-8 names pass.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool printable_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f;
  });
}

// The characters RFC 5322 allows in an unquoted atom. The dot is not among them, so callers treat
// it separately.
bool atext(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

Result<std::string> check_address(const std::string& a) {
  // Splitting at the last "@" leaves any earlier one in the user part, where it is refused as an
  // invalid character: "a@b@c" fails.
  const auto at = a.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == a.size())
    return fail("missing domain or user");
  const std::string local = a.substr(0, at), domain = a.substr(at + 1);
  for (char c : local)
    if (!atext(c) && c != '.') return fail(fmt::format("invalid character in user: '{}'", c));
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string::npos)
    return fail("invalid user");
  for (char c : domain) {
    const auto u = static_cast<unsigned char>(c);
    // Brackets and the colon are let through for domains written as an address literal.
    if (!std::isalnum(u) && c != '-' && c != '.' && c != '[' && c != ']' && c != ':')
      return fail(fmt::format("invalid character in domain: '{}'", c));
  }
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string::npos)
    return fail("invalid domain");
  return a;
}

// Encoded words of at most 75 characters, cut between UTF-8 characters, folded.
std::string encoded_words(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  // The second condition lets an empty text through once, giving one empty encoded word; the break
  // below then ends the loop.
  while (i < text.size() || out.empty()) {
    // 45 bytes become 60 base64 characters, and with the 12 of "=?utf-8?b?" and "?=" a word is 72
    // long.
    std::size_t n = std::min<std::size_t>(45, text.size() - i);
    // Steps back while the next word would start with a UTF-8 continuation byte. With 44 ASCII
    // letters before "é", the cut moves from 45 to 44 and the letter goes whole into the next
    // word.
    while (n > 0 && i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80)
      --n;
    if (n == 0) n = std::min<std::size_t>(45, text.size() - i);  // not UTF-8: cut anywhere
    // The space after the line break marks a continuation line. Readers drop white space between
    // adjacent encoded words, so the text joins up again.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + base64_encode(text.substr(i, n)) + "?=";
    i += n;
    if (text.empty()) break;
  }
  return out;
}

// 100 bytes give 136 characters, written as lines of 76 and 60. Each line, the last included, ends
// in CRLF, so a boundary can follow directly; empty input gives nothing.
std::string wrap_base64(std::string_view bytes) {
  const std::string b = base64_encode(bytes);
  std::string out;
  out.reserve(b.size() + b.size() / 76 * 2 + 2);
  for (std::size_t i = 0; i < b.size(); i += 76) {
    out.append(b, i, 76);
    out += "\r\n";
  }
  return out;
}

std::string quoted_param(std::string_view name, std::string_view value) {
  if (printable_ascii(value)) {
    std::string q;
    for (char c : value) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return fmt::format("{}=\"{}\"", name, q);
  }
  // RFC 2231: UTF-8, percent-encoded.
  std::string enc;
  // "é.jpg" as filename becomes filename*=utf-8''%C3%A9.jpg. The percent sign is not in the kept
  // set, so a literal one is written as %25.
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos)
      enc += ch;
    else
      enc += fmt::format("%{:02X}", c);
  }
  return fmt::format("{}*=utf-8''{}", name, enc);
}

std::string address_list(const std::vector<Mailbox>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Without the leading space the next address would start a new header line.
    if (i) out += ",\r\n ";
    out += format_mailbox(list[i]);
  }
  return out;
}

// The names are fixed English, as the format demands whatever the locale, and the zone is +0000
// because the fields are UTC.
std::string rfc2822_date(SysTime t) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto f = utc_fields(t);
  const auto day = std::chrono::floor<std::chrono::days>(t);
  // c_encoding counts from Sunday as 0, matching the order of `days`.
  const unsigned wd = std::chrono::weekday(std::chrono::sys_days(day)).c_encoding();
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", days[wd], f.day,
                     months[f.month - 1], f.year, f.hour, f.minute, f.second);
}

}  // namespace

Result<Mailbox> parse_mailbox(std::string_view text) {
  // Runs before the trimming, so a trailing line break or tab is refused, not silently removed.
  for (char c : text)
    if (is_control(static_cast<unsigned char>(c))) return fail("control character in mailbox");
  const std::string t(trim_ascii(text, kHeaderSpace));
  Mailbox m;
  std::string addr = t;
  if (!t.empty() && t.back() == '>') {
    const auto lt = t.rfind('<');
    if (lt == std::string::npos) return fail("unbalanced angle bracket");
    // Drops both brackets: in "X <a@b>" the length is 7 and `lt` is 2, so three characters are
    // taken from position 3.
    addr = t.substr(lt + 1, t.size() - lt - 2);
    std::string name(trim_ascii(std::string_view(t).substr(0, lt), kHeaderSpace));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      std::string unq;
      for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        // The bound keeps an escape from swallowing the closing quote; a backslash just before
        // that quote stays as a plain character.
        if (name[i] == '\\' && i + 2 < name.size()) ++i;
        unq += name[i];
      }
      name = unq;
    }
    // An empty name, quoted or not, leaves `name` unset, so format_mailbox writes the address
    // alone.
    if (!name.empty()) m.name = name;
  }
  // Also catches input with brackets but no closing one at the end, such as "X <a@b", which
  // reaches this point whole.
  if (addr.find_first_of("<> \t\",;()") != std::string::npos || !printable_ascii(addr))
    return fail("invalid character in address");
  ZV_TRY(m.address, check_address(addr));
  return m;
}

std::string header_text(std::string_view text) {
  // Plain text that could be taken for an encoded word is encoded too.
  if (printable_ascii(text) && text.size() <= 900 && text.find("=?") == std::string_view::npos)
    return std::string(text);
  // Long plain text comes here too, because only encoded words are folded and a mail line may hold
  // at most 998 characters.
  return encoded_words(text);
}

std::string format_mailbox(const Mailbox& m) {
  if (!m.name) return m.address;
  const std::string& n = *m.name;
  std::string shown;
  // Tested before the quoting, since an encoded word inside quotes would be shown literally.
  if (!printable_ascii(n) || n.find("=?") != std::string::npos || n.size() > 200) {
    // "Jane Doe" stays raw, while "Dr. Doe" is quoted for its dot.
    shown = encoded_words(n);
  } else if (std::all_of(n.begin(), n.end(), [](char c) { return atext(c) || c == ' '; })) {
    shown = n;
  } else {
    shown = "\"";
    for (char c : n) {
      if (c == '"' || c == '\\') shown += '\\';
      shown += c;
    }
    shown += '"';
  }
  return shown + " <" + m.address + ">";
}

bool is_mime_type(std::string_view text) {
  auto token = [](std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c <= 0x20 || c >= 0x7f ||
          std::string_view("()<>@,;:\\\"/[]?=").find(ch) != std::string_view::npos)
        return false;
    }
    return true;
  };
  for (char c : text)
    if (is_control(static_cast<unsigned char>(c))) return false;
  std::string_view rest = text;
  const auto semi = rest.find(';');
  const std::string head(trim_ascii(rest.substr(0, semi), kHeaderSpace));
  const auto slash = head.find('/');
  // A second slash ends up in the subtype and is refused there, because "/" is no token character.
  if (slash == std::string::npos || !token(std::string_view(head).substr(0, slash)) ||
      !token(std::string_view(head).substr(slash + 1)))
    return false;
  // Each round moves past one semicolon and checks one name=value pair. A trailing semicolon
  // leaves an empty pair and is refused, and so is a quoted value containing a semicolon, as the
  // split cuts it in two.
  while (semi != std::string_view::npos && !rest.empty()) {
    rest = rest.substr(rest.find(';') + 1);
    const auto next = rest.find(';');
    const std::string param(trim_ascii(rest.substr(0, next), kHeaderSpace));
    const auto eq = param.find('=');
    if (eq == std::string::npos || !token(std::string_view(param).substr(0, eq))) return false;
    const std::string_view value = std::string_view(param).substr(eq + 1);
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (!quoted && !token(value)) return false;
    if (next == std::string_view::npos) break;
  }
  return true;
}

// Both separators count on every platform: "C:\docs\a.pdf" gives "a.pdf". The names "." and ".."
// give none.
std::optional<std::string> last_path_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::string make_message_id(const std::string& from_email, SysTime now) {
  std::string domain = "localhost";
  // Takes what lies between the first "@" and a possible second one; without any "@" the domain
  // stays "localhost".
  if (const auto at = from_email.find('@'); at != std::string::npos) {
    const auto end = from_email.find('@', at + 1);
    domain = from_email.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }
  std::string hex = uuid_v4();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("<{}.{}@{}>", hex, secs, domain);
}

Result<std::string> build_message(const MailMessage& m) {
  if (m.to.empty() && m.cc.empty()) return fail("missing destination address");
  std::string out;
  out += "From: " + format_mailbox(m.from) + "\r\n";
  out += "Message-ID: " + m.message_id + "\r\n";
  out += "Subject: " + header_text(m.subject) + "\r\n";
  // An empty list gets no header at all, since To and Cc need at least one address.
  if (!m.to.empty()) out += "To: " + address_list(m.to) + "\r\n";
  if (!m.cc.empty()) out += "Cc: " + address_list(m.cc) + "\r\n";
  if (m.reply_to) out += "Reply-To: " + format_mailbox(*m.reply_to) + "\r\n";
  out += "Date: " + rfc2822_date(m.date) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  // Ends after the last header without the blank line, which both uses below add before the body.
  const std::string html_headers =
      "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n";
  if (m.attachments.empty()) {
    out += html_headers + "\r\n" + wrap_base64(m.html);
    return out;
  }
  // The delimiter cannot turn up inside a part: it contains "-", which base64 text never does, and
  // each part's body is base64.
  std::string boundary = uuid_v4();
  boundary.erase(std::remove(boundary.begin(), boundary.end(), '-'), boundary.end());
  boundary = "zv-" + boundary;
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  out += "--" + boundary + "\r\n" + html_headers + "\r\n" + wrap_base64(m.html);
  for (const auto& a : m.attachments) {
    out += "--" + boundary + "\r\n";
    out += "Content-Type: " + a.content_type + "\r\n";
    out += "Content-Disposition: attachment; " + quoted_param("filename", a.filename) + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += wrap_base64(a.bytes);
  }
  // The two extra dashes mark the end of the last part.
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace zv::email
