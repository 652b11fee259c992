/*
 * Turns catalogue photos into clipboard content in two phases. While the catalogue is locked, each
 * photo id becomes a ClipboardItem that holds paths and edit settings but no pixels; the lock is
 * then dropped and decoding, rendering and file writing run on the blocking pool. An original goes
 * to the clipboard under its own path, while a processed photo is first rendered to a JPEG in the
 * cache folder. A request for one id sets picture and file together, and a request for several
 * sets files only and collects a message for each photo that failed.
 */
#include "clipboard_copy.h"

#include <cmath>

#include "composite/board.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/cmd/command.h"
#include "zelvio/core/text.h"
#include "zelvio/core/utf8.h"
#include "zelvio/export/processor/render.h"
#include "zelvio/export/reports/reports.h"
#include "zelvio/host/clipboard.h"
#include "zelvio/host/paths.h"
#include "zelvio/host/runtime.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/image_ops.h"

namespace zv::reports {
namespace fs = std::filesystem;
namespace {

using catalog::CatalogState;
// Limits only the picture put on the clipboard; the JPEG written beside it keeps the rendered
// size.
constexpr std::uint32_t kMaxPictureSide = 4096;

// Decodes a code point at s[i]; invalid bytes stand for themselves (length 1, value 0xFFFD).
std::pair<std::uint32_t, std::size_t> code_point(const std::string& s, std::size_t i) {
  const Utf8Lead c = decode_utf8_lead(s, i, Utf8Reading::continuation_checked);
  return {c.well_formed ? c.code_point : 0xFFFD, c.size};
}

// Replaces each invalid byte with U+FFFD so that the name can go into JSON, which must be UTF-8. A
// real U+FFFD in the input takes three bytes, so the length test lets it through as ordinary text.
std::string valid_text(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = code_point(s, i);
    if (cp == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80)
      out += "\xEF\xBF\xBD";
    else
      out.append(s, i, len);
    i += len;
  }
  return out;
}

// The last component, "/" and "\" both separating; empty for none (or "..").
std::string last_component(const std::string& name) {
  // Trailing separators go first, so "a/photo.jpg/" still gives "photo.jpg" rather than an empty
  // name.
  std::string s = name;
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  const auto cut = s.find_last_of("/\\");
  std::string last = cut == std::string::npos ? s : s.substr(cut + 1);
  if (last == "." || last == "..") return "";
  return last;
}

// Best effort: a missing folder ends the loop at once, and a file that can't be removed is
// skipped. Subfolders stay, and for a symlink the link is removed, not its target.
void clear_folder_files(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rm;
    if (it->is_regular_file(rm) || it->is_symlink(rm)) fs::remove(it->path(), rm);
  }
}

// Builds the path only. The folder itself is created by copy_many_to_clipboard or by
// write_jpeg_srgb, which makes the parent of the file it writes.
Result<fs::path> clipboard_temp_dir() {
  auto cache = host::app_cache_dir();
  if (!cache) return fail(cache.error());
  return *cache / "clipboard";
}

// Must run with the catalogue locked, since it reads through the manager's connection. It copies
// what the later work needs into the item, so nothing there goes back to the catalogue.
Result<ClipboardItem> prepare_clipboard_item(catalog::CatalogManager& m, const host::App& app,
                                             const std::string& photo_id, bool processed) {
  struct Row {
    std::optional<std::string> proxy, raw;
    std::string name;
    std::int64_t orientation;
  };
  auto row = m.conn.query_row(
      "SELECT proxy_path, raw_path, original_filename, orientation FROM photos WHERE id = ?1",
      {photo_id}, [](const sql::Row& r) -> Result<Row> {
        ZV_TRY(auto proxy, r.get<std::optional<std::string>>(0));
        ZV_TRY(auto raw, r.get<std::optional<std::string>>(1));
        ZV_TRY(auto name, r.get<std::string>(2));
        ZV_TRY(auto orientation, r.get<std::optional<std::int64_t>>(3));
        // A NULL orientation counts as 1, the upright EXIF value.
        return Row{std::move(proxy), std::move(raw), std::move(name), orientation.value_or(1)};
      });
  if (!row) return fail("Photo introuvable dans le catalogue");
  const auto proxy = absolute_stored_path(m.config.root_path, row->proxy);
  const auto raw = absolute_stored_path(m.config.root_path, row->raw);
  // An original needs its raw file to exist on disk; there is no fallback to the proxy. A
  // processed photo instead leaves the choice between proxy and raw to resolve_photo_source and
  // the export preference.
  if (!processed) {
    std::error_code ec;
    if (raw && fs::exists(*raw, ec))
      return ClipboardItem{
          row->name,
          ClipboardOriginal{*raw, std::uint32_t(std::clamp<std::int64_t>(row->orientation, 0, 8))}};
    return fail(row->name + " : original introuvable dans le dossier de la séance");
  }
  auto source = resolve_photo_source(m.conn, photo_id, proxy, raw, export_source_preference(app));
  if (!source) return fail(row->name + " : aucun fichier source");
  return ClipboardItem{row->name, ClipboardProcessed{std::move(*source), row->name}};
}

// Sets w and h only on success. The error is passed on bare because the callers put their own
// wording in front of it.
Result<std::vector<std::uint8_t>> render_item(const ClipboardProcessed& p, std::uint32_t& w,
                                              std::uint32_t& h) {
  auto img = export_processor::render_export_image(p.source.path, &p.source.adjustments,
                                                   &p.source.transforms, nullptr);
  if (!img) return std::move(img).take_error();
  w = img->width, h = img->height;
  return std::move(img->rgba);
}

// Puts one photo on the clipboard as picture and file at once. The width and height returned are
// those of the picture after downscaling, not of the file.
Result<ClipboardCopyResult> copy_one_to_clipboard(const ClipboardItem& item,
                                                  const fs::path& folder) {
  if (const auto* o = std::get_if<ClipboardOriginal>(&item.kind)) {
    auto img = imaging::decode_image_rgba(o->path, o->orientation, nullptr, true);
    if (!img) return fail("Décodage de l'original impossible : " + img.error());
    ZV_TRY(auto pic, downscale_for_clipboard(img->rgba, img->width, img->height));
    ZV_TRY_VOID(
        host::clipboard_set_image_and_file(std::move(pic.rgb), pic.width, pic.height, o->path));
    return ClipboardCopyResult{valid_text(o->path.filename().string()), pic.width, pic.height};
  }
  const auto& p = std::get<ClipboardProcessed>(item.kind);
  std::uint32_t w = 0, h = 0;
  auto rgba = render_item(p, w, h);
  if (!rgba) return fail("Rendu de l'image impossible : " + rgba.error());
  // Clearing comes after the render, so a failed render leaves the files of the previous copy in
  // place, which the clipboard may still refer to. It also means the new name can't collide with
  // an older one.
  clear_folder_files(folder);
  const std::string name = clipboard_stem(p.original_filename) + "_traitee.jpg";
  const fs::path path = folder / name;
  if (auto wr = write_jpeg_srgb(rgba_to_rgb(*rgba), w, h, path, 95); !wr)
    return fail("Écriture du JPEG impossible : " + wr.error());
  ZV_TRY(auto pic, downscale_for_clipboard(*rgba, w, h));
  ZV_TRY_VOID(host::clipboard_set_image_and_file(std::move(pic.rgb), pic.width, pic.height, path));
  return ClipboardCopyResult{name, pic.width, pic.height};
}

// Returns the path to offer for one item of a batch. Originals are neither copied nor renamed, so
// they take no entry in `used`.
Result<fs::path> write_clipboard_file(const ClipboardItem& item, const fs::path& folder,
                                      std::set<std::string>& used) {
  if (const auto* o = std::get_if<ClipboardOriginal>(&item.kind)) return o->path;
  const auto& p = std::get<ClipboardProcessed>(item.kind);
  std::uint32_t w = 0, h = 0;
  auto rgba = render_item(p, w, h);
  if (!rgba) return fail("rendu impossible : " + rgba.error());
  const std::string base = clipboard_stem(p.original_filename) + "_traitee";
  std::string candidate = base + ".jpg";
  // Names are compared in ASCII lower case, because "A.jpg" and "a.jpg" are the same file on a
  // case-insensitive file system. For example, IMG.png and img.jpg give "IMG_traitee.jpg" and then
  // "img_traitee_2.jpg".
  for (int n = 2; used.count(ascii_lower_text(candidate)); ++n)
    candidate = base + "_" + std::to_string(n) + ".jpg";
  used.insert(ascii_lower_text(candidate));
  const fs::path path = folder / candidate;
  if (auto wr = write_jpeg_srgb(rgba_to_rgb(*rgba), w, h, path, 95); !wr)
    return fail("écriture du JPEG impossible : " + wr.error());
  return path;
}

// `skipped` arrives with the messages of photos that failed during preparation, and failures met
// here are appended after them. The copy succeeds if at least one file is ready; otherwise the
// first message becomes the error.
Result<ClipboardBatchResult> copy_many_to_clipboard(const std::vector<ClipboardItem>& items,
                                                    std::vector<std::string> skipped,
                                                    const fs::path& folder) {
  clear_folder_files(folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Dossier cache inaccessible : " + ec.message());
  std::set<std::string> used;
  std::vector<fs::path> files;
  for (const auto& item : items) {
    auto f = write_clipboard_file(item, folder, used);
    // write_clipboard_file leaves the photo's name out of its errors, so it is added here.
    if (f)
      files.push_back(*f);
    else
      skipped.push_back(item.name + " : " + f.error());
  }
  if (files.empty())
    return fail(skipped.empty() ? std::string("Aucune photo à copier") : skipped.front());
  ZV_TRY_VOID(host::clipboard_set_files(files));
  ClipboardBatchResult out;
  out.copied = files.size();
  // A name is reported only when exactly one file was copied; otherwise it stays empty and becomes
  // null in the JSON.
  if (files.size() == 1) out.file_name = valid_text(files[0].filename().string());
  out.skipped = std::move(skipped);
  return out;
}

Result<bool> copy_mode(const std::string& mode) {
  if (mode == "processed") return true;
  if (mode == "original") return false;
  return fail("Mode de copie inconnu : " + mode);
}

// Waits for the work to finish, which is what lets the callers' lambdas capture locals by
// reference. The outer result tells whether the task itself ran through; the inner one is the
// work's own and is returned unchanged.
template <class F>
auto on_blocking_pool(const host::App& app, F work) -> decltype(work()) {
  auto r = app.runtime().spawn_blocking(std::move(work)).get();
  if (!r) return fail(blocking_failure(r.error()));
  return std::move(r).value();
}

Result<ClipboardCopyResult> photo_copy_to_clipboard(const host::App& app, CatalogState& state,
                                                    const std::string& photo_id,
                                                    const std::string& mode) {
  ZV_TRY(bool processed, copy_mode(mode));
  std::optional<ClipboardItem> item;
  {
    ZV_TRY(auto g, lock_catalog(state));
    ZV_TRY(auto prepared, prepare_clipboard_item(**g, app, photo_id, processed));
    item = std::move(prepared);
  }
  auto folder = clipboard_temp_dir();
  if (!folder) return fail("Dossier cache introuvable : " + folder.error());
  return on_blocking_pool(app, [&] { return copy_one_to_clipboard(*item, *folder); });
}

Result<ClipboardBatchResult> photos_copy_to_clipboard(const host::App& app, CatalogState& state,
                                                      const std::vector<std::string>& ids,
                                                      const std::string& mode) {
  ZV_TRY(bool processed, copy_mode(mode));
  if (ids.empty()) return fail("Aucune photo à copier");
  std::vector<ClipboardItem> items;
  std::vector<std::string> skipped;
  {
    ZV_TRY(auto g, lock_catalog(state));
    for (const auto& id : ids) {
      auto prepared = prepare_clipboard_item(**g, app, id, processed);
      if (prepared)
        items.push_back(std::move(prepared).value());
      else
        skipped.push_back(prepared.error());
    }
  }
  auto folder = clipboard_temp_dir();
  if (!folder) return fail("Dossier cache introuvable : " + folder.error());
  // The test is on the ids asked for, not on the items that were prepared. One id takes the single
  // path and gets a picture too, and its failure fails the call; two ids of which one failed still
  // go through the batch path.
  if (ids.size() == 1) {
    // With one id, an empty `items` means that preparation left exactly one message, so front() is
    // valid.
    if (items.empty()) return fail(skipped.front());
    return on_blocking_pool(app, [&]() -> Result<ClipboardBatchResult> {
      ZV_TRY(auto one, copy_one_to_clipboard(items.front(), *folder));
      return ClipboardBatchResult{1, one.file_name, {}};
    });
  }
  return on_blocking_pool(app, [&] { return copy_many_to_clipboard(items, skipped, *folder); });
}

using cmd::Ctx;

Result<ordered_json> cmd_photo_copy(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto id = c.req<std::string>("photoId");
  auto mode = c.req<std::string>("mode");
  auto r = photo_copy_to_clipboard(c.app(), *state, id, mode);
  if (!r) return std::move(r).take_error();
  return r->to_json();
}

Result<ordered_json> cmd_photos_copy(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto ids = c.req<std::vector<std::string>>("photoIds");
  auto mode = c.req<std::string>("mode");
  auto r = photos_copy_to_clipboard(c.app(), *state, ids, mode);
  if (!r) return std::move(r).take_error();
  return r->to_json();
}

}  // namespace

ordered_json ClipboardCopyResult::to_json() const {
  ordered_json j;
  j["fileName"] = file_name;
  j["width"] = width;
  j["height"] = height;
  return j;
}

ordered_json ClipboardBatchResult::to_json() const {
  ordered_json j;
  j["copied"] = copied;
  j["fileName"] = file_name ? ordered_json(*file_name) : ordered_json(nullptr);
  j["skipped"] = skipped;
  return j;
}

// Control characters and those Windows forbids in file names become "_", then outer white space
// and final dots are dropped. "a/b:c. " becomes "a_b_c. ", then "a_b_c.", then "a_b_c"; a text
// with nothing left, such as "...", gives "photo".
std::string sanitize_file_stem(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = code_point(text, i);
    const bool bad = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '"' || cp == '*' ||
                     cp == '/' || cp == ':' || cp == '<' || cp == '>' || cp == '?' || cp == '\\' ||
                     cp == '|';
    if (bad)
      out += '_';
    else if (cp == 0xFFFD && len == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(text, i, len);
    i += len;
  }
  std::string trimmed(catalog::trim_unicode(out));
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.pop_back();
  return trimmed.empty() ? "photo" : trimmed;
}

std::string clipboard_stem(const std::string& original_filename) {
  std::string last = last_component(original_filename);
  if (last.empty()) return "photo";
  const auto dot = last.rfind('.');
  // Only the last extension is cut, so "IMG.001.jpg" gives "IMG.001". A dot in first place is no
  // extension, and ".jpg" stays whole.
  if (dot != std::string::npos && dot != 0) last.resize(dot);
  return sanitize_file_stem(valid_text(last));
}

Result<DownscaledPicture> downscale_for_clipboard(const std::vector<std::uint8_t>& rgba,
                                                  std::uint32_t w, std::uint32_t h) {
  std::uint32_t nw = w, nh = h;
  // Points at the caller's pixels unless a resize is needed, which avoids copying a large buffer.
  const std::vector<std::uint8_t>* px = &rgba;
  std::vector<std::uint8_t> resized;
  if (std::max(w, h) > kMaxPictureSide) {
    const float s = float(kMaxPictureSide) / float(std::max(w, h));
    // Both sides use one scale: 6000 x 4000 becomes 4096 x 2731. The floor of 1 matters for
    // extreme shapes, as 10000 x 1 would otherwise round to a height of 0.
    nw = std::max(std::uint32_t(std::round(float(w) * s)), 1u);
    nh = std::max(std::uint32_t(std::round(float(h) * s)), 1u);
    auto r = imaging::resize_rgba(rgba, w, h, nw, nh);
    if (!r) return fail("Réduction de l'image impossible : " + r.error());
    resized = std::move(r).value();
    px = &resized;
  }
  return DownscaledPicture{rgba_to_rgb(*px), nw, nh};
}

void register_clipboard_commands(cmd::Registry& r) {
  r.add("photo_copy_to_clipboard", cmd::Mode::Async, cmd_photo_copy);
  r.add("photos_copy_to_clipboard", cmd::Mode::Async, cmd_photos_copy);
}

}  // namespace zv::reports
