#include "mjml.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <memory>

#include "common.h"
#include "zelvio/core/base64.h"
#include "zelvio/core/http_status.h"
#include "zelvio/core/record_reader.h"
#include "zelvio/core/utf8.h"

namespace zv::email {
namespace {

std::string escape_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// An attribute value: only its quote is written as an entity.
std::string escape_quote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// A line of Unicode white space only; a byte that is no UTF-8 is text.
bool blank(std::string_view s) {
  return trim_unicode_white_space(s, Utf8Reading::strict, StrayByte::not_space).empty();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

std::string build_email_mjml(const std::string& body_text,
                             const std::optional<std::string>& cabinet_name,
                             const std::optional<std::string>& logo_url) {
  std::string paragraphs;
  std::size_t start = 0;
  while (true) {
    const auto nl = body_text.find('\n', start);
    const std::string_view line = std::string_view(body_text).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start);
    if (start) paragraphs += "\n        ";
    if (blank(line))
      paragraphs += "<mj-text><p>&nbsp;</p></mj-text>";
    else
      paragraphs += "<mj-text font-size=\"14px\" color=\"#333333\" line-height=\"1.5\">" +
                    escape_text(line) + "</mj-text>";
    if (nl == std::string::npos) break;
    start = nl + 1;
    if (start == 0) break;
  }
  std::string logo;
  if (logo_url && !logo_url->empty()) {
    const std::string alt = cabinet_name ? *cabinet_name : "Logo";
    logo =
        "\n      <mj-section padding=\"20px 0\">\n        <mj-column>\n          "
        "<mj-image src=\"" +
        escape_quote(*logo_url) + "\" alt=\"" + escape_quote(alt) +
        "\" width=\"150px\" align=\"left\" />\n        </mj-column>\n      </mj-section>";
  }
  std::string footer;
  if (cabinet_name && !cabinet_name->empty()) {
    footer =
        "\n      <mj-section padding=\"20px 0\" background-color=\"#f4f4f4\">\n"
        "        <mj-column>\n"
        "          <mj-text font-size=\"12px\" color=\"#666666\" align=\"center\">\n"
        "            " +
        escape_text(*cabinet_name) +
        "\n"
        "          </mj-text>\n        </mj-column>\n      </mj-section>";
  }
  return "<mjml>\n"
         "  <mj-head>\n"
         "    <mj-attributes>\n"
         "      <mj-all font-family=\"Arial, sans-serif\" />\n"
         "      <mj-text font-size=\"14px\" color=\"#333333\" line-height=\"1.5\" />\n"
         "    </mj-attributes>\n"
         "  </mj-head>\n"
         "  <mj-body background-color=\"#ffffff\">\n"
         "    " +
         logo +
         "\n"
         "    <mj-section padding=\"20px\">\n"
         "      <mj-column>\n"
         "        " +
         paragraphs +
         "\n"
         "      </mj-column>\n"
         "    </mj-section>\n"
         "    " +
         footer +
         "\n"
         "  </mj-body>\n"
         "</mjml>";
}

Result<MjmlError> MjmlError::from_json(const json& j) {
  MjmlError e;
  ZV_TRY_VOID(read_record(j, "MjmlError",
                          {typed_field("line", false, e.line), text_field("message", e.message),
                           opt_text_field("tagName", e.tag_name)}));
  return e;
}

std::string MjmlError::display() const {
  std::string s = line ? "Ligne " + std::to_string(*line) + ": " + message : message;
  if (tag_name) s += " (tag: " + *tag_name + ")";
  return s;
}

Result<MjmlApiResponse> MjmlApiResponse::from_json(const json& j) {
  MjmlApiResponse r;
  ZV_TRY_VOID(
      read_record(j, "MjmlApiResponse",
                  {opt_text_field("html", r.html), typed_field("errors", false, r.errors)}));
  return r;
}

Result<std::string> judge_mjml_answer(long status, const std::string& body) {
  if (status < 200 || status > 299)
    return fail("Erreur MJML API (" + std::to_string(status) + " " +
                std::string(http_reason_phrase(status, "<unknown status code>")) +
                "): " + valid_utf8(body));
  auto doc = parse_json_strict(body);
  if (!doc) return fail("Erreur parsing réponse MJML: " + doc.error());
  auto answer = MjmlApiResponse::from_json(*doc);
  if (!answer) return fail("Erreur parsing réponse MJML: " + answer.error());
  if (answer->errors && !answer->errors->empty()) {
    std::string text;
    for (const auto& e : *answer->errors) {
      if (!text.empty()) text += ", ";
      text += e.display();
    }
    return fail("Erreurs MJML: " + text);
  }
  if (!answer->html) return fail("Pas de HTML dans la réponse");
  return *answer->html;
}

Result<std::string> call_mjml_api(const std::string& mjml,
                                  const std::optional<MjmlCredentials>& credentials) {
  auto settings = read_email_settings();
  if (!settings) return fail("Erreur requête MJML API: " + settings.error());
  if (!settings->mjml_base_url || settings->mjml_base_url->empty())
    return fail("Erreur requête MJML API: service de rendu MJML non configuré");
  const MjmlCredentials pair = credentials ? *credentials : settings->mjml;
  std::string base = *settings->mjml_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/v1/render";
  std::string basic = pair.application_id + ":" + pair.secret_key;
  std::string auth = "Authorization: Basic " + base64_encode(basic);
  OPENSSL_cleanse(basic.data(), basic.size());
  const std::string request = dump_compact(json{{"mjml", mjml}});

  static const bool global = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)global;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return fail("Erreur requête MJML API: curl_easy_init failed");
  curl_slist* raw_headers = curl_slist_append(nullptr, auth.c_str());
  raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers,
                                                                      curl_slist_free_all);
  OPENSSL_cleanse(auth.data(), auth.size());
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings->extra_ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, settings->extra_ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.size()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] && text != errbuf) text += " (" + std::string(errbuf) + ")";
    return fail("Erreur requête MJML API: " + text);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return judge_mjml_answer(status, body);
}

}  // namespace zv::email
