// photo_rotate_orientation: a quarter or half turn baked into the proxy's pixels. The turned
// proxy is written under a name of its own; in one transaction the active crop is taken out,
// the row turned and pointed at the new file (its current thumbnail forgotten), the crop
// carried over and the turn recorded; only after the commit do the old proxy and thumbnail
// go. Both are written down, with the new file, before the new file appears and before the
// commit: a kill at any moment leaves the row with the files it names, and the next opening
// removes whichever side the row does not name. Any failure leaves file, row and history as
// they were.
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "geometry_common.h"
#include "history_edits.h"
#include "jpeg_icc.h"
#include "zelvio/catalog/geometry/geometry_ops.h"
#include "zelvio/catalog/photos/edit_history.h"
#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/progressive_thumbnails/thumbnail_queue.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/pending_removals.h"
#include "zelvio/catalog/thumbnail_cache/thumbnail_cache.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/test_seams.h"
#include "zelvio/core/uuid.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/export_encode.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/imaging/orientation.h"

namespace zv::geometry {

using progressive_thumbnails::enqueue_thumbnail_regen;

using thumbnail_cache::is_plain_photo_id;

using geometry_model::history_value_text;
using geometry_model::shortest_number;

namespace {

constexpr double kDegToRad = 0.017453292519943295;

template <class... A>
void print(fmt::format_string<A...> f, A&&... a) {
  std::fputs((fmt::format(f, std::forward<A>(a)...) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The TIFF body holding only Orientation = 1.
const std::vector<std::uint8_t>& orientation_one_block() {
  static const std::vector<std::uint8_t> b{0x49, 0x49, 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3,
                                           0,    1,    0,  0, 0, 1, 0, 0, 0, 0, 0,    0,    0};
  return b;
}

// The row as it stands before the turn. Its width and height are what both the swapped size and
// the carried crop are worked out from.
struct TurnRow {
  std::int32_t orientation = 1;
  std::string proxy_path;
  std::int32_t width = 0, height = 0;
};

// A crop kept in memory between its removal from the history and its reinsertion after the turn.
// The box is in pixels of the straightened frame and the angle in degrees.
struct SavedCrop {
  std::string edit_type;
  double x = 0, y = 0, w = 0, h = 0, angle = 0;
  bool pad = false;
};

// Takes the latest crop or straighten row at or below the cursor, so one that was undone is not
// carried over. Whatever keeps the box from being read whole (no row, bad JSON, a missing or
// non-numeric member, a side that is not positive) gives nullopt, and the turn then goes on with
// the crop removed and none put back.
std::optional<SavedCrop> saved_crop_at(sql::Db& conn, const std::string& id, std::int64_t cursor) {
  auto row = conn.query_row(
      "SELECT parameter_value, edit_type FROM photo_adjustments_history WHERE photo_id = ? AND "
      "sequence <= ? AND edit_type IN ('crop', 'straighten') ORDER BY sequence DESC LIMIT 1",
      {id, cursor}, [](const sql::Row& r) -> Result<std::pair<std::string, std::string>> {
        ZV_TRY(auto v, r.get<std::string>(0));
        ZV_TRY(auto t, r.get<std::string>(1));
        return std::pair{v, t};
      });
  if (!row) return std::nullopt;
  auto j = parse_json(row->first);
  if (!j || !j->is_object()) return std::nullopt;
  SavedCrop c;
  c.edit_type = row->second;
  for (auto [key, out] : {std::pair{"x", &c.x}, {"y", &c.y}, {"width", &c.w}, {"height", &c.h}}) {
    auto it = j->find(key);
    if (it == j->end() || !it->is_number()) return std::nullopt;
    *out = it->get<double>();
  }
  if (!(c.w > 0) || !(c.h > 0)) return std::nullopt;
  // The angle and the padding flag are optional: missing or of another type, they keep 0 and false
  // and the crop is still carried.
  if (auto it = j->find("rotationAngle"); it != j->end() && it->is_number())
    c.angle = it->get<double>();
  if (auto it = j->find("padOutside"); it != j->end() && it->is_boolean()) c.pad = it->get<bool>();
  return c;
}

// The saved crop in the turned picture; the box is the straightened frame before the turn.
SavedCrop carry_crop(SavedCrop c, const std::string& direction, double w, double h) {
  const double a = c.angle * kDegToRad;
  const double cs = std::fabs(std::cos(a)), sn = std::fabs(std::sin(a));
  // Width and height of the box that bounds the w by h picture once it is straightened. The
  // absolute sine and cosine make the sign of the angle irrelevant, and at angle 0 the box is the
  // picture itself.
  const double wb = cs * w + sn * h, hb = sn * w + cs * h;
  double x = c.x, y = c.y, cw = c.w, ch = c.h;
  if (direction == "right") {
    // In a 4000x3000 picture at angle 0, the crop 1000x500 at 100,200 becomes 500x1000 at
    // 2300,100: the gap to the old bottom edge, 3000 - 200 - 500, is the new x, and the old x is
    // the new y.
    x = hb - c.y - c.h, y = c.x, cw = c.h, ch = c.w;
  } else if (direction == "left") {
    // The same crop turned left lands at 200,2900: the gap to the old right edge, 4000 - 100 -
    // 1000, is the new y.
    x = c.y, y = wb - c.x - c.w, cw = c.h, ch = c.w;
  } else if (direction == "180") {
    x = wb - c.x - c.w, y = hb - c.y - c.h;
  }
  // Rounding comes last because wb and hb are seldom whole numbers at an angle. The angle itself
  // is kept, since picture and frame turn together.
  c.x = std::round(x), c.y = std::round(y), c.w = std::round(cw), c.h = std::round(ch);
  return c;
}

Result<std::vector<std::uint8_t>> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(last_os_error_text());
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  // Asked after the loop because the iterators stop in the same way at the end of the file and at
  // a read error.
  if (in.bad()) return fail(last_os_error_text());
  return bytes;
}

// The turned proxy's bytes: decoded, turned, encoded at 90 with the old file's ICC profile
// segments and an EXIF block saying Orientation 1.
struct TurnedProxy {
  std::vector<std::uint8_t> bytes;
  std::uint32_t from_w = 0, from_h = 0, to_w = 0, to_h = 0;
};

Result<TurnedProxy> turn_proxy(const fs::path& path, const std::vector<std::uint8_t>& old,
                               const std::string& direction) {
  auto decoded = imaging::decode_jpeg_rgb(path);
  if (!decoded) return fail("Erreur décodage proxy JPEG: " + decoded.error());
  const std::uint32_t w = decoded->width, h = decoded->height;
  if (w == 0 || h == 0) return fail("Impossible de lire les dimensions du proxy");
  std::vector<std::uint8_t> turned;
  // The target sides start out swapped, as a quarter turn needs; only the half turn sets them
  // back.
  TurnedProxy out{{}, w, h, h, w};
  if (direction == "180") {
    turned = imaging::rotate180_rgb8(decoded->rgb, w, h);
    out.to_w = w, out.to_h = h;
  } else if (direction == "right") {
    turned = imaging::rotate90_cw_rgb8(decoded->rgb, w, h);
  } else {
    turned = imaging::rotate270_cw_rgb8(decoded->rgb, w, h);
  }
  // At three bytes a pixel the size is the same in either orientation, so a shorter buffer cannot
  // hold the picture the encoder is told to read. The cast to size_t keeps the product from
  // wrapping at 32 bits.
  if (turned.size() < std::size_t(w) * h * 3)
    return fail("Impossible de créer l'image buffer après rotation");
  auto jpeg = imaging::encode_jpeg(turned, out.to_w, out.to_h, 90);
  if (!jpeg) return fail("Erreur encodage JPEG: " + jpeg.error());
  // The profile comes from the old file's bytes because the decoded pixels do not carry it;
  // without it the turned picture would be shown with other colours than the old one. A file
  // without a profile gives an empty list, and the new proxy has none either.
  auto icc = jpeg_icc_segments(old);
  if (!icc) return fail("Erreur décodage proxy JPEG: " + icc.error());
  auto with_icc = replace_jpeg_icc_segments(*jpeg, *icc);
  if (!with_icc) return fail("Erreur encodage JPEG: " + with_icc.error());
  auto with_exif = imaging::encode_jpeg_with_exif(*with_icc, orientation_one_block());
  if (!with_exif) return fail("Erreur injection EXIF: " + with_exif.error());
  out.bytes = std::move(*with_exif);
  return out;
}

// `bytes` beside `target`, put in its place only by commit().
Result<StagedFile> stage(const fs::path& target, std::span<const std::uint8_t> bytes) {
  ZV_TRY(StagedFile file, StagedFile::create(target));
  ZV_TRY_VOID(file.write(bytes));
  return file;
}

bool name_taken(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as taken. So does a name whose
  // status cannot be read, as only a clear not_found frees it.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// A free name for the turned proxy beside the old one: "<photo id>_t<generation>.jpg", with a
// counter when that is taken.
fs::path turned_proxy_path(const fs::path& old, const std::string& id, std::int64_t generation) {
  // An id that is_plain_photo_id refuses stays out of the file name, and a new UUID takes its
  // place.
  const std::string stem =
      (is_plain_photo_id(id) ? id : uuid_v4()) + "_t" + std::to_string(generation);
  fs::path p = old.parent_path() / (stem + ".jpg");
  // For the id "abc" and generation 3 the names tried are abc_t3.jpg, abc_t3-2.jpg, abc_t3-3.jpg
  // and so on. The old proxy's own name is refused even when its file is gone, because the row
  // must be able to tell the two files apart.
  for (int n = 2; name_taken(p) || p == old; ++n)
    p = old.parent_path() / (stem + "-" + std::to_string(n) + ".jpg");
  return p;
}

// What has to be read before the row is updated: the number for the new file's name, and the
// current thumbnail's path, which the update sets to NULL.
struct TurnFiles {
  std::int64_t next_generation = 1;
  std::optional<std::string> cached_thumbnail;
};

TurnFiles turn_files(sql::Db& conn, const std::string& id) {
  TurnFiles f;
  auto row = conn.query_row(
      "SELECT COALESCE(proxy_generation, 0) + 1, cached_thumbnail_path FROM photos WHERE id = ?",
      {id}, [](const sql::Row& r) -> Result<TurnFiles> {
        TurnFiles t;
        ZV_TRY(t.next_generation, r.get<std::int64_t>(0));
        ZV_TRY(t.cached_thumbnail, r.get<std::optional<std::string>>(1));
        return t;
      });
  // A row that cannot be read leaves the defaults, generation 1 and no thumbnail, and does not
  // stop the turn.
  if (row) f = std::move(*row);
  return f;
}

// The history part of the turn, inside the transaction: crop out, redo tail cut.
Result<std::optional<SavedCrop>> clear_history_for_turn(sql::Db& conn, const std::string& id,
                                                        bool& crop_cleared) {
  std::optional<SavedCrop> saved;
  // Whether a crop is active is judged by the cumulative width in the photo's row, not by the
  // history, so crop rows that are all undone do not count by themselves.
  auto active = conn.query_value<bool>(
      "SELECT cumulative_crop_width IS NOT NULL FROM photos WHERE id = ?", {id});
  if (active && *active) {
    print("[photo_rotate_orientation] Crop actif détecté, suppression avant rotation...");
    // The cursor and the crop are read before the removal: remove_crop_rows deletes the very row
    // saved_crop_at looks for, and renumber_history needs the cursor in the old numbering.
    const std::int64_t cursor = history_cursor(conn, id);
    saved = saved_crop_at(conn, id, cursor);
    ZV_TRY(const std::int64_t deleted, remove_crop_rows(conn, id));
    print("[photo_rotate_orientation] {} edit(s) crop/straighten supprimé(s)", deleted);
    ZV_TRY(const Renumbered r, renumber_history(conn, id, cursor));
    print("[photo_rotate_orientation] Crop supprimé, {} edits restants, current_sequence={}",
          r.rows, r.cursor);
    crop_cleared = true;
  }
  // Read again because the renumbering may have moved it. Rows beyond the cursor are undone edits;
  // left in place, they would sit between the current state and the edits the turn is about to
  // add.
  const std::int64_t cursor = history_cursor(conn, id);
  if (cursor < history_last_sequence(conn, id)) {
    auto cut = conn.execute(
        "DELETE FROM photo_adjustments_history WHERE photo_id = ? AND sequence > ?", {id, cursor});
    if (!cut) return fail("Erreur suppression edits futurs: " + cut.error());
    print("[photo_rotate_orientation] Edits futurs supprimés (seq > {})", cursor);
  }
  return saved;
}

// Writes the carried crop twice, as a new last history row and as the photo's cumulative crop, and
// puts the cursor on that row so that the two agree. It has to run after the redo tail was cut, or
// the new row would be numbered after undone edits and the cursor would bring them back.
Status reinsert_crop(sql::Db& conn, const std::string& id, const SavedCrop& c, std::int32_t new_w,
                     std::int32_t new_h) {
  // The source size is the one after the turn, because the box has already been carried into that
  // frame.
  json v{{"height", c.h},
         {"rotationAngle", c.angle},
         {"sourceHeight", new_h},
         {"sourceWidth", new_w},
         {"width", c.w},
         {"x", c.x},
         {"y", c.y}};
  // Written only when true; saved_crop_at reads a missing key as false, so the flag survives
  // further turns.
  if (c.pad) v["padOutside"] = true;
  auto next = conn.query_value<std::int64_t>(
      "SELECT COALESCE(MAX(sequence), -1) + 1 FROM photo_adjustments_history WHERE photo_id = ?",
      {id});
  // An empty history gives -1 + 1, so the first row is numbered 0.
  const std::int64_t seq = next ? *next : 0;
  auto ins = conn.execute(
      "INSERT INTO photo_adjustments_history (photo_id, timestamp, parameter_path, "
      "parameter_value, sequence, edit_type, edit_category, event_id) VALUES (?, datetime('now'), "
      "NULL, ?, ?, ?, 'destructive', 'local-repair')",
      {id, history_value_text(v), seq, c.edit_type});
  if (!ins) return fail("Erreur ré-insertion crop/straighten: " + ins.error());
  auto upd = conn.execute(
      "UPDATE photos SET cumulative_crop_x = ?, cumulative_crop_y = ?, cumulative_crop_width = ?, "
      "cumulative_crop_height = ?, cumulative_crop_rotation = ?, current_sequence = ? WHERE id = ?",
      {c.x, c.y, c.w, c.h, c.angle, seq, id});
  if (!upd) return fail("Erreur update cumulative_crop après straighten: " + upd.error());
  print("[photo_rotate_orientation] {} θ={:.2}° ré-inséré (seq={}, crop={}x{}+{},{})", c.edit_type,
        c.angle, seq, shortest_number(c.w), shortest_number(c.h), shortest_number(c.x),
        shortest_number(c.y));
  return {};
}

// The catalogue lock is held from the first read to the removal of the old files, so the row read
// at the top is still the one updated below. Reading, turning and staging come before the
// transaction: a failure there has no database change to undo. From then on an early return leaves
// the transaction uncommitted.
Result<RotationResult> turn_under_lock(CatalogState& state, const std::string& id,
                                       const std::string& direction, bool skip_history) {
  ZV_TRY(auto g, catalog::lock_open_catalog(state));
  sql::Db& conn = (*g)->conn;
  auto row = conn.query_row(
      "SELECT orientation, proxy_path, raw_path, width, height FROM photos WHERE id = ?", {id},
      [](const sql::Row& r) -> Result<TurnRow> {
        TurnRow t;
        ZV_TRY(t.orientation, r.get<std::int32_t>(0));
        ZV_TRY(t.proxy_path, r.get<std::string>(1));
        ZV_TRY(t.width, r.get<std::int32_t>(3));
        ZV_TRY(t.height, r.get<std::int32_t>(4));
        return t;
      });
  if (!row) return fail("Photo non trouvée: " + row.error());
  ZV_TRY(const auto proxy, confined_path((*g)->config.root_path, row->proxy_path));
  // A row without a proxy path is reported in the same words as a proxy file that does not exist.
  if (!proxy) return fail("Impossible de lire le proxy: " + os_error_text(ENOENT));

  RotationResult result;
  // A negative stored code is raised to 0 first, since the cast to unsigned would make it a huge
  // number.
  result.new_orientation = std::int32_t(
      imaging::rotate_exif_orientation(std::uint32_t(std::max(row->orientation, 0)), direction));
  print("[photo_rotate_orientation] photo={}, direction={}, orientation: {} → {}", id, direction,
        row->orientation, result.new_orientation);

  auto old = read_file(*proxy);
  if (!old) return fail("Impossible de lire le proxy: " + old.error());
  ZV_TRY(const TurnedProxy turned, turn_proxy(*proxy, *old, direction));
  const TurnFiles before = turn_files(conn, id);
  const fs::path root = (*g)->config.root_path;
  const fs::path fresh = turned_proxy_path(*proxy, id, before.next_generation);
  const std::string fresh_stored = catalog::stored_text(root, fresh);
  auto staged = stage(fresh, turned.bytes);
  if (!staged) return fail("Erreur écriture proxy: " + staged.error());
  test_seams::slow_file_step();

  // An immediate transaction takes SQLite's write lock at once, so a database that is busy with
  // another writer is met here and not halfway through the statements.
  auto tx = conn.transaction(sql::TxKind::Immediate);
  if (!tx) return fail("Erreur mise à jour DB: " + tx.error());
  std::optional<SavedCrop> saved;
  // With skip_history the crop and the history rows stay as they are, and saved stays empty, so
  // nothing is put back further down.
  if (!skip_history) {
    ZV_TRY(saved, clear_history_for_turn(conn, id, result.crop_cleared));
  }

  // A row of 4000x3000 becomes 3000x4000 on a quarter turn and keeps its size on a half turn.
  const bool half = direction == "180";
  result.width = half ? row->width : row->height;
  result.height = half ? row->height : row->width;
  // original_width and original_height describe the file before orientation: unchanged.
  // The old current thumbnail shows the unturned picture: the queue makes the next one.
  auto upd = conn.execute(
      "UPDATE photos SET orientation = ?, width = ?, height = ?, proxy_path = ?, "
      "cached_thumbnail_path = NULL WHERE id = ?",
      {result.new_orientation, result.width, result.height, fresh_stored, id});
  if (!upd) return fail("Erreur mise à jour DB: " + upd.error());
  // The same sum as in turn_files, so the stored generation matches the number in the new file's
  // name.
  auto gen = conn.execute(
      "UPDATE photos SET proxy_generation = COALESCE(proxy_generation, 0) + 1 WHERE id = ?", {id});
  if (!gen) return fail("Erreur incrémentation proxy_generation: " + gen.error());
  print(
      "[photo_rotate_orientation] DB mise à jour: orientation={}, dimensions={}x{}, "
      "proxy_generation++",
      result.new_orientation, result.width, result.height);
  if (saved) {
    // The two calls need different sizes: carry_crop the one before the turn, reinsert_crop the
    // one after it.
    const SavedCrop carried = carry_crop(*saved, direction, row->width, row->height);
    ZV_TRY_VOID(reinsert_crop(conn, id, carried, result.width, result.height));
  }
  if (!skip_history) {
    // Recorded after the carried crop has been put back, so the crop's row and cursor are already
    // in place when the turn is appended.
    ZV_TRY(auto seq, catalog::append_edit_locked(conn, id, "orientation90", std::nullopt,
                                                 dump_compact(json{{"direction", direction}})));
    (void)seq;
  }

  // Both sides written down: the next opening removes whichever the row does not name.
  catalog::PhotoFiles old_side, new_side;
  old_side.proxy_path = row->proxy_path;
  old_side.cached_thumbnail_path = before.cached_thumbnail;
  new_side.proxy_path = fresh_stored;
  const catalog::RemovalList removals{{old_side, new_side}, std::nullopt, std::nullopt};
  auto list = catalog::record_removals(root, removals);
  if (!list) return fail("Erreur écriture proxy: " + list.error());
  if (auto moved = staged->commit(); !moved) {
    // The new file never took its place and the transaction is left uncommitted, so there is
    // nothing to remove and the list must not outlive this attempt.
    catalog::drop_removal_list(*list);
    return fail("Erreur écriture proxy: " + moved.error());
  }
  test_seams::slow_file_step();
  // On a failed commit the row still names the old proxy, and the new one goes.
  auto committed = tx->commit();
  if (committed) test_seams::slow_file_step();
  // Called before the commit's result is looked at, because a failed commit leaves a file to
  // remove as well.
  catalog::carry_out_removal_list(**g, catalog::thumbnail_cache_dir(), *list, removals);
  if (!committed) return fail("Erreur mise à jour DB: " + committed.error());
  print("[photo_rotate_orientation] Proxy tourné: {}x{} → {}x{}", turned.from_w, turned.from_h,
        turned.to_w, turned.to_h);
  return result;
}

}  // namespace

ordered_json RotationResult::to_json() const {
  ordered_json o;
  o["newOrientation"] = new_orientation;
  o["width"] = width;
  o["height"] = height;
  o["cropCleared"] = crop_cleared;
  return o;
}

Result<RotationResult> photo_rotate_orientation(CatalogState& state, const host::App& app,
                                                const std::string& photo_id,
                                                const std::string& direction, bool skip_history) {
  ZV_TRY(const RotationResult r, turn_under_lock(state, photo_id, direction, skip_history));
  if (!skip_history)
    print("[photo_rotate_orientation] Edit orientation90 ajouté à l'historique (direction={})",
          direction);
  // The guard went with turn_under_lock, and the commit is done: a request made any earlier could
  // find the row still naming the old proxy.
  enqueue_thumbnail_regen(app, photo_id);
  return r;
}

}  // namespace zv::geometry
