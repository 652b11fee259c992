/*
 * Sets up libcurl for one SMTP exchange, either a login test or the sending of a message.
 * make_transport checks the host and the TLS flags and forms the URL; open_handle applies the
 * options common to both uses. While curl runs, its debug callback passes the server's lines to an
 * SmtpReplyReader, from which smtp_send takes the reply to the message data. Each call opens its
 * own handle and closes it on return, so no connection is reused.
 */
#include "smtp_transport.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace zv::email {
namespace {

constexpr const char* kTlsRequired = "TLS or STARTTLS required";
// Applied separately to connecting and to waiting for each server response. It does not limit the
// whole transfer, so a large message may take longer than 60 seconds.
constexpr long kTimeoutSeconds = 60;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Characters such as "/", "@" and "?" are refused because the host is pasted into a URL, where
// they would change what it points to.
bool host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '.' || c == '_';
}

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  // Server lines only: the client's own (its AUTH lines) never reach the reader.
  if (type == CURLINFO_HEADER_IN)
    static_cast<SmtpReplyReader*>(user)->feed(std::string_view(data, size));
  return 0;
}

// Borrows the message: the string must outlive curl_easy_perform.
struct Upload {
  const std::string* data;
  std::size_t at = 0;
};

// Hands out the next piece, and 0 at the end, which curl takes as the end of the message. With
// 100,000 bytes and a buffer of 65,536, the calls return 65,536, then 34,464, then 0.
size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t left = u->data->size() - u->at;
  const std::size_t take = std::min(left, size * n);
  std::memcpy(buf, u->data->data() + u->at, take);
  u->at += take;
  return take;
}

// Curl keeps pointers to errbuf and ex, so the object must not move; that is why it lives behind a
// unique_ptr. The destructor closes the curl handle while both members still exist.
struct Handle {
  CURL* h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SmtpReplyReader ex;
  ~Handle() { curl_easy_cleanup(h); }
};

std::unique_ptr<Handle> open_handle(const SmtpTransport& t) {
  // A function-local static: curl's global set-up runs once, at the first use, even when several
  // threads arrive together.
  static CurlGlobal global;
  auto h = std::make_unique<Handle>();
  h->h = curl_easy_init();
  if (!h->h) return nullptr;
  CURL* c = h->h;
  curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Setting a CA file replaces curl's built-in bundle, so the system folder has to be named as
  // well or public servers would no longer verify.
  if (t.extra_ca_file) {
    // The extra file and the system's folder of certificates are both trusted.
    curl_easy_setopt(c, CURLOPT_CAINFO, t.extra_ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl_easy_setopt(c, CURLOPT_USERNAME, t.username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, t.password.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, kTimeoutSeconds);
  // Keeps curl from using signals for its time-outs, which does not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h->errbuf);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &h->ex);
  // Without verbose mode curl does not call the debug function, and the reader would see no
  // replies.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  return h;
}

std::string error_text(CURLcode rc, const char* errbuf) {
  std::string text = curl_easy_strerror(rc);
  std::string detail = errbuf;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  // Curl's general text comes first, with the detail in brackets only when it adds something: "A"
  // with the detail "B" gives "A (B)", and with an empty or equal detail just "A".
  if (!detail.empty() && detail != text) text += " (" + detail + ")";
  return text;
}

}  // namespace

Result<SmtpTransport> make_transport(const std::string& host, unsigned port, bool use_tls,
                                     bool use_starttls, std::string username, std::string password,
                                     std::optional<std::string> extra_ca_file) {
  if (!use_starttls && !use_tls) return fail(kTlsRequired);
  std::string h = host;
  // A colon marks an IPv6 literal, since the port has its own parameter. Both "::1" and "[::1]"
  // end as "[::1]", while "mail:25" is refused because "m" is no hexadecimal digit.
  if (h.find(':') != std::string::npos) {
    // An IPv6 literal, with or without its brackets.
    if (h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    for (char c : h)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return fail("invalid host name: " + host);
    h = "[" + h + "]";
  } else {
    if (h.empty()) return fail("empty host name");
    for (char c : h)
      if (!host_char(c)) return fail("invalid host name: " + host);
  }
  SmtpTransport t;
  t.url = std::string(use_starttls ? "smtp://" : "smtps://") + h + ":" + std::to_string(port);
  t.username = std::move(username);
  t.password = std::move(password);
  t.extra_ca_file = std::move(extra_ca_file);
  return t;
}

bool is_tls_refusal(const std::string& message) { return message == kTlsRequired; }

Status smtp_test_connection(const SmtpTransport& t) {
  auto h = open_handle(t);
  if (!h) return fail("curl_easy_init failed");
  // For SMTP, curl then stops after connecting, TLS and login; no MAIL command is sent.
  curl_easy_setopt(h->h, CURLOPT_CONNECT_ONLY, 1L);
  const CURLcode rc = curl_easy_perform(h->h);
  if (rc != CURLE_OK) return fail(error_text(rc, h->errbuf));
  return {};
}

Result<SmtpReply> smtp_send(const SmtpTransport& t, const std::string& mail_from,
                            const std::vector<std::string>& recipients,
                            const std::string& message) {
  auto h = open_handle(t);
  if (!h) return fail("curl_easy_init failed");
  CURL* c = h->h;
  const std::string from = "<" + mail_from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(nullptr, curl_slist_free_all);
  for (const auto& r : recipients) {
    // Append returns the head of the list, which is the same pointer from the second recipient on.
    // The old pointer is therefore released before reset; otherwise reset would free the list it
    // is about to own. On failure rcpt still owns what was built.
    curl_slist* next = curl_slist_append(rcpt.get(), ("<" + r + ">").c_str());
    if (!next) return fail("out of memory");
    (void)rcpt.release();
    rcpt.reset(next);
  }
  // Curl does not copy this list, so rcpt must live until the transfer ends; the same holds for up
  // below.
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  Upload up{&message};
  curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(message.size()));
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return fail(error_text(rc, h->errbuf));
  return h->ex.end_of_data_reply();
}

// The pieces need not end at a line break: an unfinished line waits in pending_ for the next call.
// "250-A" and "250 B", each ended by CRLF, give one reply with code 250 and the lines "A" and "B".
void SmtpReplyReader::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t nl;
  while ((nl = pending_.find('\n')) != std::string::npos) {
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 3) continue;
    current_.code = std::atoi(line.substr(0, 3).c_str());
    // The text starts after the code and its separator; "250" and "250 " both give an empty line,
    // so lines has one entry per server line.
    current_.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
    if (line.size() == 3 || line[3] != '-') {
      replies.push_back(std::move(current_));
      current_ = {};
    }
  }
}

// Writing i + 1 < size, rather than size - 1, keeps an empty list from wrapping round, and a 354
// with nothing after it counts as no reply. The bare 250 fits because smtp_send asks only after
// curl has reported success.
SmtpReply SmtpReplyReader::end_of_data_reply() const {
  // The reply that follows the 354 invitation is the one to the end of the data.
  for (std::size_t i = 0; i + 1 < replies.size(); ++i)
    if (replies[i].code == 354) return replies[i + 1];
  return SmtpReply{250, {}};
}

}  // namespace zv::email
