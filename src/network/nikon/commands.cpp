// Command entries of the camera link. Each reads its arguments, takes NikonState and hands
// over; the network work runs on the subsystem's I/O thread, never under the state's lock.
#include <fmt/format.h>

#include "loop.h"
#include "mdns_browse.h"
#include "nikon_log.h"
#include "pairing.h"
#include "reconnect.h"
#include "timings.h"
#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/uuid.h"
#include "zelvio/ingest/import_routine.h"

namespace zv::nikon {

namespace {

using cmd::Ctx;
using cmd::Mode;

// Borrowed, not owned: the state lives until the process ends, so the reference outlasts the
// command that asks for it.
NikonStateImpl& nikon(Ctx& c) { return *c.state<NikonState>("state")->impl; }

Result<ordered_json> status_cmd(Ctx& c) { return nikon_status_of(nikon(c)).to_json(); }

// Clears what the application shows of the link in one locked step, so that a status read sees
// either the whole link or none of it, then tears down the pairing and the loop without the lock.
// With no loop running there is nothing to stop and the answer is null, as it is after a normal
// stop.
Result<json> disconnect_cmd(Ctx& c) {
  auto& s = nikon(c);
  std::optional<EventLoopHandle> loop;
  std::optional<PendingPairing> pending;
  {
    auto f = s.fields.lock();
    f->pairing_target.reset();
    f->session_id.reset();
    f->patient_id.reset();
    f->camera_name.reset();
    f->link.reset();
    pending = std::move(f->pending);
    // Moving from an optional leaves it engaged with an emptied value. Without the reset, other
    // commands would still see a pairing in progress; the same holds for event_loop below.
    f->pending.reset();
    loop = std::move(f->event_loop);
    f->event_loop.reset();
  }
  // Destroyed here, once the lock is released, so that whatever the pairing's destructor does
  // cannot run while the fields are held.
  pending.reset();
  if (!loop) return json(nullptr);
  // The recovery is closed and the end event sent from here only if the stop call returns true.
  // close_buffer_recovery takes the fields lock itself, so it must not be called from the block
  // above.
  if (stop_nikon_event_loop(s, std::move(*loop))) {
    close_buffer_recovery(s, c.app());
    emit(c.app(), "nikon-event-loop-ended", ordered_json(nullptr));
  }
  // Dropped after the stop call, since a drain still running could read the estimate as the
  // expected total of its recovery.
  s.fields.lock()->buffer_queue_estimate.reset();
  return json(nullptr);
}

Result<ordered_json> start_pairing_cmd(Ctx& c) {
  auto addr = c.req<std::string>("addr");
  auto session = c.req<std::string>("sessionId");
  auto patient = c.req<std::string>("patientId");
  auto bonjour = c.opt<std::string>("bonjourFullname");
  return nikon_start_pairing(c.app(), nikon(c), addr, session, patient, bonjour);
}

Result<json> confirm_pairing_cmd(Ctx& c) {
  return cmd::answer(nikon_confirm_pairing(c.app(), nikon(c)));
}

Result<json> abort_pairing_cmd(Ctx& c) {
  nikon_abort_pairing(nikon(c));
  return json(nullptr);
}

Result<ordered_json> list_profiles_cmd(Ctx&) {
  ZV_TRY(fs::path path, nikon_profiles_path());
  ZV_TRY(auto profiles, load_nikon_profiles(path));
  ordered_json arr = ordered_json::array();
  for (const auto& p : profiles) arr.push_back(p.to_json());
  return arr;
}

Result<json> delete_profile_cmd(Ctx& c) {
  auto id = c.req<std::string>("profileId");
  ZV_TRY(fs::path path, nikon_profiles_path());
  ZV_TRY(bool removed, delete_nikon_profile(path, id));
  return json(removed);
}

Result<ordered_json> buffer_list_cmd(Ctx& c) {
  ZV_TRY(fs::path dir, nikon_buffer_dir(c.app()));
  auto entries = list_buffer_entries(dir);
  if (!entries) return fail("tampon illisible : " + entries.error());
  ordered_json arr = ordered_json::array();
  for (const auto& e : *entries) {
    ordered_json item = e.to_json();
    item["filePath"] = buffer_file_path(e, dir).string();
    auto thumb = buffer_thumb_path(e, dir);
    std::error_code ec;
    // The name check comes first, so an entry with an unsafe name never leads to a probe of the
    // disk. A missing thumbnail and an error while looking for it both give null, because this
    // form of exists returns false on error instead of throwing.
    item["thumbPath"] = entry_names_are_safe(e) && fs::exists(thumb, ec)
                            ? ordered_json(thumb.string())
                            : ordered_json(nullptr);
    arr.push_back(std::move(item));
  }
  return arr;
}

Result<json> buffer_delete_cmd(Ctx& c) {
  auto ids = c.req<std::vector<std::string>>("ids");
  ZV_TRY(fs::path dir, nikon_buffer_dir(c.app()));
  auto n = delete_buffer_entries(dir, ids);
  if (!n) return fail("suppression impossible : " + n.error());
  ZV_INFO(kNikonTarget, "[nikon] tampon — {} photo(s) supprimée(s)", *n);
  return json(*n);
}

// Null unless a recovery is running: buffer_status is set by the first buffered picture of a drain
// and removed by close_buffer_recovery.
Result<ordered_json> buffer_status_cmd(Ctx& c) {
  auto& s = nikon(c);
  auto f = s.fields.lock();
  if (!f->buffer_status) return ordered_json(nullptr);
  return f->buffer_status->to_json();
}

// Gathers the cameras that announce themselves until the window closes, or until the browse
// returns anything other than a resolved service. What was found by then is still returned, so an
// early end gives a shorter list and not an error.
Result<ordered_json> scan_cmd(Ctx& c) {
  auto window_ms = c.req<std::uint64_t>("windowMs");
  const ms longest = timings().scan_longest;
  // Zero asks for the default window. Any other value is capped while still unsigned 64-bit,
  // before the cast: a huge request becomes scan_longest, where casting first could have turned it
  // into a negative duration.
  auto window = window_ms == 0 ? timings().scan_default
                               : ms(static_cast<ms::rep>(std::min<std::uint64_t>(
                                     window_ms, std::uint64_t(longest.count()))));
  ZV_TRY(auto browse, start_ptp_browse());
  auto deadline = std::chrono::steady_clock::now() + window;
  std::vector<ResolvedPtpService> seen;
  for (;;) {
    // Recomputed on each turn, so that many answers cannot stretch the scan past its deadline. The
    // cast truncates: with 0.6 ms left it gives 0 and the loop ends.
    auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ResolvedPtpService svc;
    if (browse->next(left, svc) != BrowseWait::Resolved) break;
    // One service can be resolved more than once in a window. The full name is the key and the
    // first answer wins, so a later one with other addresses is ignored.
    bool known = std::any_of(seen.begin(), seen.end(),
                             [&](const auto& x) { return x.fullname == svc.fullname; });
    if (!known) seen.push_back(std::move(svc));
  }
  (void)stop_ptp_browse(*browse);
  ordered_json arr = ordered_json::array();
  for (const auto& s : seen) {
    ordered_json j;
    j["name"] = s.name;
    j["fullname"] = s.fullname;
    // Only the first address is offered. A service resolved without any still appears, with an
    // empty string, so the key is present in each item.
    j["addr"] = s.addrs.empty() ? std::string() : endpoint_text(s.addrs.front());
    arr.push_back(std::move(j));
  }
  return arr;
}

Result<ordered_json> reconnect_cmd(Ctx& c) {
  auto profile = c.req<std::string>("profileId");
  auto session = c.req<std::string>("sessionId");
  auto patient = c.req<std::string>("patientId");
  return nikon_reconnect(c.app(), nikon(c), profile, session, patient);
}

// Brings one buffered photo into a session through a temporary copy. The import works on the copy
// and the buffer keeps its own file, so a failed import can be tried again with the same id.
Result<ordered_json> buffer_import_cmd(Ctx& c) {
  auto id = c.req<std::string>("id");
  auto session = c.req<std::string>("sessionId");
  auto patient = c.req<std::string>("patientId");
  auto catalog = c.state<catalog::CatalogState>("catalog");
  ZV_TRY(fs::path dir, nikon_buffer_dir(c.app()));
  auto entries = list_buffer_entries(dir);
  if (!entries) return fail("tampon illisible : " + entries.error());
  auto it = std::find_if(entries->begin(), entries->end(),
                         [&](const BufferEntry& e) { return e.id == id; });
  if (it == entries->end()) return fail("Cette photo n'est plus dans le tampon.");
  const BufferEntry entry = *it;
  ZV_TRY(fs::path upload, nikon_upload_dir(c.app()));
  // The names come from the buffer's index and are about to form a source path, so they are
  // checked before any folder is created or file opened.
  if (!entry_names_are_safe(entry))
    return fail(
        fmt::format("copie de {} impossible : nom invalide dans le tampon", entry.filename));
  // A folder of its own, so that two imports of the same camera file name never meet.
  fs::path own = upload / uuid_v4();
  fs::path dest = own / safe_file_name(entry.filename);
  std::error_code ec;
  fs::create_directories(own, ec);
  if (!ec)
    fs::copy_file(buffer_file_path(entry, dir), dest, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    // A second error code, so that the clean-up does not overwrite the cause reported just below.
    // Both a failed folder creation and a failed copy arrive here.
    std::error_code ignore;
    fs::remove_all(own, ignore);
    return fail(fmt::format("copie de {} impossible : {}", entry.filename, ec.message()));
  }
  auto imported = ingest::import_files(c.app(), {dest.string()}, patient, session, std::nullopt,
                                       std::string("nikon"), *catalog);
  // Removed whether the import succeeded or not, so nothing may rely on the copy once import_files
  // has returned.
  fs::remove_all(own, ec);
  if (!imported) {
    ZV_WARN(kNikonTarget, "[nikon] tampon — import de {} en échec : {}", entry.filename,
            imported.error());
    return fail(imported.error());
  }
  auto marked = mark_buffer_entry_imported(dir, id, session);
  // Only logged: the photo is already in the catalogue by now, and an error here would make the
  // user believe that the import had failed.
  if (!marked)
    ZV_WARN(kNikonTarget, "[nikon] tampon — {} importée mais non notée : {}", entry.filename,
            marked.error());
  ZV_INFO(kNikonTarget, "[nikon] tampon — {} importée dans la séance {}", entry.filename, session);
  ordered_json arr = ordered_json::array();
  for (const auto& p : *imported) arr.push_back(p.to_json());
  return arr;
}

// Not a pure read: on a workstation that has no identity file yet, load_client_identity creates
// and saves one, and the origin field tells which case applied.
Result<ordered_json> client_identity_cmd(Ctx&) {
  ZV_TRY(fs::path path, client_id_path());
  ZV_TRY(ClientIdentity id, load_client_identity(path));
  ZV_INFO(kNikonTarget, "[nikon cmd] client identity loaded: origin={} hostname='{}'",
          origin_log_form(id.origin), id.hostname);
  ordered_json j;
  j["guidHex"] = guid_hex(id.guid);
  j["hostname"] = id.hostname;
  j["origin"] = origin_json_form(id.origin);
  j["platform"] = "windows";
  return j;
}

}  // namespace

void register_commands(cmd::Registry& r) {
  r.add("nikon_status", Mode::Async, &status_cmd);
  r.add("nikon_disconnect", Mode::Async, &disconnect_cmd);
  r.add("nikon_start_pairing", Mode::Async, &start_pairing_cmd);
  r.add("nikon_confirm_pairing", Mode::Async, &confirm_pairing_cmd);
  r.add("nikon_abort_pairing", Mode::Async, &abort_pairing_cmd);
  r.add("nikon_list_profiles", Mode::Async, &list_profiles_cmd);
  r.add("nikon_delete_profile", Mode::Async, &delete_profile_cmd);
  r.add("nikon_buffer_list", Mode::Async, &buffer_list_cmd);
  r.add("nikon_buffer_delete", Mode::Async, &buffer_delete_cmd);
  r.add("nikon_buffer_status", Mode::Async, &buffer_status_cmd);
  r.add("nikon_scan", Mode::Async, &scan_cmd);
  r.add("nikon_reconnect", Mode::Async, &reconnect_cmd);
  r.add("nikon_buffer_import", Mode::Async, &buffer_import_cmd);
  r.add("nikon_get_client_identity", Mode::Async, &client_identity_cmd);
}

}  // namespace zv::nikon
