/*
 * Receives a photo posted by the phone, stores it in the upload folder and tells the app about it.
 * handle_mobile_upload checks the session and the sender before it reads the body, then hands the
 * body to store_photo. That takes the photo out of the multipart text, builds a clean name, writes
 * the file under a name nobody else holds and answers the phone. The reads and writes on the
 * connection are asynchronous, so context, request and parser travel in shared pointers held by
 * the handlers.
 */
#include "server_internal.h"
#include "zelvio/core/base64.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/log_text.h"
#include "zelvio/core/text.h"
#include "zelvio/core/time.h"
#include "zelvio/network/capture_token/capture_token.h"

namespace zv::ws_server {

namespace {

// Stands in when the request gives no file name, and again when the given one has no accepted
// extension or is too long.
constexpr const char* kFallbackName = "photo.jpg";

// Invalid UTF-8 shown with replacement characters, as the log takes text.

std::string lossy_text(std::string_view bytes) {
  // dump_compact replaces invalid sequences; unescape the JSON string it wrote.
  auto j = json::parse(dump_compact(json(std::string(bytes))), nullptr, false);
  // The parse is told not to throw; a failed one yields a value that is not a string, and so an
  // empty text.
  return j.is_string() ? j.get<std::string>() : std::string();
}

// Accepts tab and 0x20 to 0x7E. A Content-Type with any other byte is treated as absent, and the
// body is then stored whole.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  return true;
}

// A cheap test before decoding: one byte outside the alphabet, a line break included, marks the
// data as raw. Empty data passes.
bool base64_alphabet(std::string_view s) {
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '+' || c == '/' || c == '=')) return false;
  return true;
}

}  // namespace

// Two uploads of one name within a millisecond must not replace each other's file. The photo
// is written under a hidden temporary and takes its final name only whole and on disk, since
// the phone may drop its copy on our answer; a kill leaves a temporary that the next start or
// write in the folder removes.
Result<SafeUploadName> write_upload_exclusively(const SafeUploadName& name,
                                                const std::string& bytes) {
  const std::string& base = name.final_name;
  // The name must contain a dot, or the second substr below would throw once a number is needed.
  // Names from safe_upload_file_name do, since the fallback and the accepted ones all have an
  // extension.
  const auto dot = base.rfind('.');
  // The first try uses the name as it is. If "S_IMG_1.jpg" is taken, n = 2 gives "S_IMG_1-2.jpg"
  // and n = 3 gives "S_IMG_1-3.jpg".
  for (int n = 1;; ++n) {
    std::string candidate =
        n == 1 ? base : base.substr(0, dot) + "-" + std::to_string(n) + base.substr(dot);
    auto path = name.full_path.parent_path() / candidate;
    std::error_code ec;
    // Looks at the entry itself without following links, so a dangling link also counts as taken.
    // This only skips names known to be in use; the commit below decides who gets the name.
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found)
      continue;
    // With replace off, a file that appears under this name after the check above is kept and the
    // commit fails instead.
    ZV_TRY(StagedFile file,
           StagedFile::create(path, {.temp = hidden_temp_beside(path), .replace = false}));
    ZV_TRY_VOID(file.write(bytes));
    // A failed commit means a lost race only if the name now exists. Any other failure, such as a
    // full disk, goes back to the caller, as another number would not help.
    if (auto placed = file.commit(); !placed) {
      // Another upload took the name meanwhile: the next number.
      if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found)
        continue;
      return std::move(placed).take_error();
    }
    // The name really taken may carry a number, so callers must report this one and not the name
    // they asked for.
    return SafeUploadName{std::move(candidate), std::move(path)};
  }
}

namespace {

Answer refusal(const IncomingRequest& req, http::status status, std::string error) {
  return api_answer(req, status, false, std::nullopt, std::move(error));
}

// Runs once the body has been read whole, and each path through it sends exactly one answer. The
// last argument of write_answer is true here, but false in handle_mobile_upload, where the body is
// unread or its read failed.
void store_photo(std::shared_ptr<ServerContext> ctx, std::shared_ptr<IncomingRequest> req,
                 const std::string& body, const std::string& content_type) {
  ZV_INFO(kMobileLog, "[MobileServer] Body reçu: {} bytes", body.size());
  // The cut at 500 bytes can fall inside a character, and a photo is not text anyway, hence
  // lossy_text.
  ZV_DEBUG(kMobileLog, "[MobileServer] Body preview (premiers {} bytes): {}",
           std::min<std::size_t>(body.size(), 500),
           lossy_text(std::string_view(body).substr(0, 500)));
  std::string received, photo;
  if (auto boundary = multipart_boundary(content_type)) {
    std::tie(received, photo) = extract_multipart_photo(body, *boundary);
  } else {
    ZV_WARN(kMobileLog, "[MobileServer] Pas de boundary, sauvegarde directe");
    received = kFallbackName;
    photo = body;
  }
  ZV_INFO(kMobileLog, "[MobileServer] Photo à sauvegarder: {} ({} bytes)", received, photo.size());
  // Tested after the extraction, because a multipart body with an empty part is not empty itself.
  if (photo.empty()) {
    ZV_ERROR(kMobileLog, "[MobileServer] Erreur: données vides!");
    return write_answer(req, refusal(*req, http::status::bad_request, "Données vides reçues"),
                        true);
  }
  Answer answer;
  {
    // Held while the file is written and announced, and released before the answer is sent.
    auto f = ctx->state->inner.read();
    auto name = safe_upload_file_name(ctx->state->upload_dir, received, upload_time_stamp());
    if (!name) {
      ZV_WARN(kMobileLog, "[MobileServer] Upload refusé : nom de fichier invalide ({})",
              log::debug_quoted(received));
      answer = refusal(*req, http::status::bad_request, "Nom de fichier invalide");
    } else if (auto w = write_upload_exclusively(*name, photo); !w) {
      ZV_ERROR(kMobileLog, "[MobileServer] Erreur sauvegarde: {}", w.error());
      answer =
          refusal(*req, http::status::internal_server_error, "Erreur sauvegarde: " + w.error());
    } else {
      ZV_INFO(kMobileLog, "[MobileServer] Photo sauvegardée: {}", w->full_path.string());
      const host::App& app = ctx->state->app_handle;
      capture_token::capture_token_add_pending_phone_photo(app, w->final_name);
      ordered_json event;
      event["filename"] = w->final_name;
      // A JSON string has to be valid UTF-8, which a folder name need not be. The file name needs
      // no such step, being plain ASCII by construction.
      event["path"] = lossy_text(w->full_path.string());
      // The size of the stored photo after any base64 decoding, not that of the body received.
      event["size"] = photo.size();
      (void)app.emit("mobile:photo", event);
      ordered_json data;
      data["filename"] = w->final_name;
      data["size"] = photo.size();
      answer = api_answer(*req, http::status::ok, true, std::move(data));
    }
  }
  write_answer(req, std::move(answer), true);
}

}  // namespace

// Gives none only when the key is missing; a key with nothing after it gives an empty string.
std::optional<std::string> multipart_boundary(const std::string& content_type) {
  const std::string key = "boundary=";
  auto at = content_type.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::string v = content_type.substr(at + key.size());
  // A second key ends the value: "boundary=abcboundary=x" gives "abc".
  if (auto again = v.find(key); again != std::string::npos) v.resize(again);
  // The parameter ends at ";" and may be a quoted string (RFC 2046).
  if (auto semi = v.find(';'); semi != std::string::npos) v.resize(semi);
  // Trimmed before the quotes come off, so blanks inside the quotes stay part of the boundary.
  v = std::string(trim_ascii(v, " \t\r\n"));
  // The length test keeps a lone quote from being taken as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// Accepts only text that encoding the decoded bytes would reproduce exactly. Raw data that merely
// resembles base64 is thus less likely to be altered: "aGVsbG9=" decodes to "hello", which encodes
// to "aGVsbG8=", so it is refused.
Result<std::string> decode_canonical_base64(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return fail("Invalid padding or symbol");
  std::string out(bytes->begin(), bytes->end());
  // Stray bits in the last symbol decode the same as their canonical form; refuse them.
  if (base64_encode(out) != text) return fail("Invalid last symbol");
  return out;
}

// Returns the file name and the data of the first part. When the delimiter or the end of the
// headers is missing, the whole body comes back under the fallback name, so nothing the phone sent
// is lost.
std::pair<std::string, std::string> extract_multipart_photo(const std::string& body,
                                                            const std::string& boundary) {
  const std::string delim = "--" + boundary;
  auto start = body.size() < delim.size() ? std::string::npos : body.find(delim);
  if (start == std::string::npos) {
    ZV_WARN(kMobileLog, "[MobileServer] Pas de delimiter trouvé, retour body complet");
    return {kFallbackName, body};
  }
  // The header text starts right behind the delimiter, so its first line is normally just the rest
  // of the delimiter line and empty.
  const std::size_t part = start + delim.size();
  auto head_end = body.find("\r\n\r\n", part);
  if (head_end == std::string::npos) {
    ZV_WARN(kMobileLog, "[MobileServer] Pas de fin de headers trouvée");
    return {kFallbackName, body};
  }
  const std::string headers = lossy_text(std::string_view(body).substr(part, head_end - part));
  std::string name = kFallbackName;
  std::size_t line_start = 0;
  while (line_start <= headers.size()) {
    auto nl = headers.find('\n', line_start);
    std::string line =
        headers.substr(line_start, nl == std::string::npos ? std::string::npos : nl - line_start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Lower case serves only to recognise the header; the name is cut from the original line and
    // keeps its case.
    const std::string lower = ascii_lower_text(line);
    if (lower.find("content-disposition") != std::string::npos) {
      auto f = line.find("filename=");
      if (f != std::string::npos) {
        // 9 is the length of "filename=".
        std::string v = line.substr(f + 9);
        v.erase(
            0, v.find_first_not_of('"') == std::string::npos ? v.size() : v.find_first_not_of('"'));
        // A closing quote wins over a semicolon, so filename="a;b.png" gives a;b.png, while
        // filename=a.png; x=1 ends at the semicolon.
        std::size_t cut = v.find('"');
        if (cut == std::string::npos) cut = v.find(';');
        if (cut == std::string::npos) cut = v.find('\r');
        name = v.substr(0, cut);
      }
      // Only the first such header counts, even when it carries no file name.
      break;
    }
    if (nl == std::string::npos) break;
    line_start = nl + 1;
  }
  // Skips the 4 bytes of the blank line that ends the headers.
  const std::size_t data_start = head_end + 4;
  std::string data;
  auto k = body.find(delim, data_start);
  if (k == std::string::npos) {
    data = body.substr(data_start);
  } else {
    std::size_t rel = k - data_start;
    // The line break before the delimiter is not photo data. For "hello" the delimiter lies 7
    // bytes in and 5 are kept; for an empty part it lies 2 bytes in and none are.
    data = body.substr(data_start, rel >= 2 ? rel - 2 : rel);
  }
  ZV_INFO(kMobileLog, "[MobileServer] Multipart parsé: filename={}, content_size={}", name,
          data.size());
  // Whether to decode is judged from the data alone; no transfer encoding header is consulted. If
  // decoding fails, the bytes are kept as they came.
  if (base64_alphabet(data)) {
    if (auto decoded = decode_canonical_base64(data)) {
      ZV_INFO(kMobileLog, "[MobileServer] Données base64 décodées: {} -> {} bytes", data.size(),
              decoded->size());
      return {name, std::move(*decoded)};
    } else {
      ZV_DEBUG(kMobileLog,
               "[MobileServer] Pas du base64 valide ({}), utilisation des données brutes",
               decoded.error());
    }
  } else {
    ZV_DEBUG(kMobileLog, "[MobileServer] Données binaires brutes");
  }
  return {name, std::move(data)};
}

// UTC with fixed widths, so names sort by time of arrival. 42000000 nanoseconds are printed as
// "042".
std::string upload_time_stamp() {
  auto u = utc_fields(std::chrono::system_clock::now());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d_%03ld", u.year, u.month, u.day, u.hour,
                u.minute, u.second, u.nanos / 1000000);
  return buf;
}

// Builds "stamp_name" from whatever the phone sent. An unusable name is replaced by the fallback
// rather than refused; none is returned only when the result would not lie directly in upload_dir.
std::optional<SafeUploadName> safe_upload_file_name(const std::filesystem::path& upload_dir,
                                                    const std::string& received,
                                                    const std::string& stamp) {
  // Keeps what follows the last slash of either kind, since the sender may use Windows paths.
  std::string name = received.substr(
      received.find_last_of("/\\") == std::string::npos ? 0 : received.find_last_of("/\\") + 1);
  std::string kept;
  // Works byte by byte, so every byte of a non-ASCII letter is dropped: "é.dng" becomes ".dng".
  for (unsigned char c : name)
    if (std::isalnum(c) && c < 0x80)
      kept += char(c);
    else if (c == '-' || c == '.' || c == '_')
      kept += char(c);
  // Without leading dots the name can be neither hidden nor "..".
  kept.erase(0, kept.find_first_not_of('.') == std::string::npos ? kept.size()
                                                                 : kept.find_first_not_of('.'));
  std::string safe = kFallbackName;
  if (const auto ext = lower_extension(kept)) {
    static const char* kAllowed[] = {"jpg", "png", "dng", "jpeg", "heic", "heif"};
    bool allowed = false;
    for (const char* a : kAllowed) allowed = allowed || ext == a;
    // The limit applies before the stamp is added, so a final name has at most 19 + 1 + 64 = 84
    // bytes.
    if (allowed && kept.size() <= 64) safe = kept;
  }
  SafeUploadName out{stamp + "_" + safe, upload_dir / (stamp + "_" + safe)};
  // Compares paths element by element, so upload_dir must come without a trailing separator:
  // "/data/up/" differs from the parent "/data/up" and would refuse each upload.
  if (out.full_path.parent_path() != upload_dir) return std::nullopt;
  return out;
}

void handle_mobile_upload(std::shared_ptr<ServerContext> ctx,
                          std::shared_ptr<IncomingRequest> req) {
  ZV_INFO(kMobileLog, "[MobileServer] ========== UPLOAD REÇU ==========");
  {
    // The guard covers only these checks; it is gone before the body is read, so a slow phone does
    // not hold it.
    auto f = ctx->state->inner.read();
    if (!f->capture_session_active) {
      ZV_WARN(kMobileLog, "[MobileServer] Upload refusé : aucune session de capture mobile active");
      return write_answer(
          req,
          refusal(*req, http::status::conflict, "Aucune session de capture en cours sur ce poste"),
          false);
    }
    // Only the identified phone may post into the open session.
    if (!f->connected_mobile || f->connected_mobile->ip_address != req->peer_ip) {
      ZV_WARN(kMobileLog, "[MobileServer] Upload refusé : adresse {} non identifiée", req->peer_ip);
      return write_answer(
          req,
          refusal(*req, http::status::forbidden, "Aucun mobile identifié depuis cette adresse"),
          false);
    }
    (void)ctx->state->app_handle.emit("mobile:upload-start", json(nullptr));
  }
  const auto& head = req->head();
  for (const auto& field : head)
    ZV_DEBUG(kMobileLog, "[MobileServer] Header {}: {}", std::string(field.name_string()),
             log::debug_quoted(std::string(field.value())));
  // Copied now, because the parser that owns the headers is moved from below. It stays empty when
  // the header is missing or not plain ASCII.
  std::string content_type;
  if (auto it = head.find(http::field::content_type);
      it != head.end() && visible_ascii(std::string_view(it->value().data(), it->value().size())))
    content_type = std::string(it->value());
  ZV_DEBUG(kMobileLog, "[MobileServer] Content-Type extrait: {}", content_type);

  // Takes over the head already parsed and goes on with a body kept in a string.
  auto parser = std::make_shared<http::request_parser<http::string_body>>(std::move(*req->parser));
  // Set before the read starts; a larger body ends the read with an error and is answered as a bad
  // request.
  parser->body_limit(kBodyLimit);
  auto read_body = [ctx, req, parser, content_type] {
    // Must use the request's own buffer, which may already hold the first body bytes that arrived
    // with the head.
    http::async_read(
        req->stream, req->buffer, *parser,
        [ctx, req, parser, content_type](beast::error_code ec, std::size_t) {
          if (ec) {
            ZV_ERROR(kMobileLog, "[MobileServer] Erreur lecture body: {}", ec.message());
            return write_answer(
                req,
                refusal(*req, http::status::bad_request, "Erreur lecture body: " + ec.message()),
                false);
          }
          store_photo(ctx, req, parser->get().body(), content_type);
        });
  };
  // The parser now holds the head; the answers above and below read it through `req`.
  req->parser = std::make_unique<http::request_parser<http::empty_body>>();
  req->parser->get() = http::request<http::empty_body>(parser->get().base());
  // Such a client holds its body back until it sees the interim answer, so reading first could
  // leave both sides waiting.
  if (beast::iequals(parser->get()[http::field::expect], "100-continue")) {
    auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                    parser->get().version());
    // The handler captures go_on to keep the response alive until it is written. If that write
    // fails, the body is not read.
    http::async_write(req->stream, *go_on, [go_on, read_body](beast::error_code ec, std::size_t) {
      if (!ec) read_body();
    });
    return;
  }
  read_body();
}

}  // namespace zv::ws_server
