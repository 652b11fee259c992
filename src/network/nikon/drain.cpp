/*
 * Empties the camera's transfer queue, sending each picture either to the open session or to the
 * local buffer. run_buffer_drain loops on AdvancedTransfer: a request carries the verdict on the
 * previous picture, and its answer gives the next handle or says that the queue is idle. Handles
 * found in the snapshot go to buffered_picture, the others to new_picture, and both leave their
 * verdict in run.ack for the next request. The steps run strictly one after another, on one
 * connection with one transaction counter. The state's lock is never held across a co_await.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "loop.h"
#include "nikon_log.h"
#include "timings.h"
#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/files.h"
#include "zelvio/ingest/import_routine.h"

namespace zv::nikon {

namespace {

using Clock = std::chrono::steady_clock;

// What one drain carries from step to step. The layout is empty until the first answer and is then
// passed back with each request; ack starts as Ok because no picture precedes the first request.
struct Run {
  std::optional<AdvancedTransferLayout> layout;
  std::uint32_t ack = kAckOk;
  bool recovery = false;
  std::optional<std::uint32_t> last_handle;
  std::uint32_t repeats = 0;
};

// The local flag and the shared status go together: once the flag is false, the next buffered
// picture opens a new recovery with a new status.
void end_recovery(Run& run, DrainInputs& in) {
  run.recovery = false;
  close_buffer_recovery(in.state, in.app);
}

Aw<XResult<ProbeResult>> next_step(Run& run, DrainInputs& in) {
  if (!run.recovery)
    co_return co_await probe_advanced_transfer(in.conn, in.counter, run.layout, run.ack);
  // A silent camera must not keep the recovery shown as running: after the idle time it is
  // closed, and the same request is still awaited.
  struct Fired {
    bool done = false;
  };
  // Shared with the timer's handler, which can still run after this coroutine has moved on. The
  // handler looks at done before it touches the raw pointers to run and in, whose lifetime it does
  // not extend.
  auto fired = std::make_shared<Fired>();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timings().recovery_idle);
  Run* r = &run;
  DrainInputs* i = &in;
  timer.async_wait([fired, r, i](boost::system::error_code ec) {
    // Both tests are needed. Cancelling sets ec on a timer still waiting, but a timer that had
    // already expired has its handler queued with no error, and only done stops that one.
    if (ec || fired->done) return;
    if (r->recovery) end_recovery(*r, *i);
  });
  auto out = co_await probe_advanced_transfer(in.conn, in.counter, run.layout, run.ack);
  fired->done = true;
  timer.cancel();
  co_return out;
}

// Tells the camera that the last picture failed when the drain gives up. The layout must be known:
// both calls come after the loop has stored it. The result is ignored since the drain ends either
// way.
Aw<void> final_error_ack(Run& run, DrainInputs& in) {
  (void)co_await advanced_transfer(in.conn, ++in.counter, *run.layout, kAckError);
}

void emit_progress(DrainInputs& in, const BufferProgress& p) {
  emit(in.app, "nikon-buffer-progress", p.to_json());
}

// Reads one picture of the snapshot and keeps it in the buffer if it is a new photo. One that is
// not kept is downloaded all the same, with no output file, because the camera's queue has to be
// freed of it.
Aw<void> buffered_picture(Run& run, DrainInputs& in, std::uint32_t handle, const std::string& name,
                          const ObjectInfo& info) {
  if (!run.recovery) {
    run.recovery = true;
    BufferProgress status;
    {
      auto f = in.state.fields.lock();
      status.expected = f->buffer_queue_estimate;
      // Used once: a second recovery on the same link, opened after an idle time or a new picture,
      // starts without an expected total instead of repeating this one.
      f->buffer_queue_estimate.reset();
      f->buffer_status = status;
    }
    ZV_INFO(kNikonTarget, "[nikon] tampon — récupération des photos prises entre deux séances");
    emit_progress(in, status);
  }
  const std::string& file = info.filename;
  std::string folder = camera_folder_name(name);
  bool keep = true;
  auto dir = nikon_buffer_dir(in.app);
  if (!dir) {
    ZV_WARN(kNikonTarget, "[nikon] tampon — indisponible ({}), {} lue sans être gardée",
            dir.error(), file);
    keep = false;
  } else {
    auto index = list_buffer_entries(*dir);
    bool duplicate = false;
    // Folder, file name and capture date must all match, so a DSC_0001.NEF taken on another date
    // is a different photo. If the index cannot be read, the photo counts as new.
    if (index)
      for (const auto& e : *index)
        if (e.folder == folder && e.filename == file && e.capture_date == info.capture_date)
          duplicate = true;
    const char* reason = nullptr;
    if (duplicate) {
      keep = false;
      reason = "déjà au tampon";
    } else if (!is_bufferable_photo(file)) {
      keep = false;
      reason = "n'est pas une photo";
    }
    if (reason)
      ZV_INFO(kNikonTarget, "[nikon] tampon — {} {} : lue pour libérer la file, non gardée", file,
              reason);
  }
  // A copy of the counters for the progress events of this download, so that report needs no lock.
  // The counters keep their defaults if the status has been removed in the meantime.
  BufferProgress shown;
  {
    auto f = in.state.fields.lock();
    if (f->buffer_status) {
      shown.received = f->buffer_status->received;
      shown.expected = f->buffer_status->expected;
      f->buffer_status->current_filename = file;
      f->buffer_status->current_pct = 0;
    }
  }
  shown.current_filename = file;
  emit_progress(in, shown);
  BufferEntry entry =
      new_buffer_entry(file, folder, info.capture_date, info.compressed_size, in.conn.camera_name);
  Bytes thumb;
  if (keep) {
    auto t = co_await get_thumb(in.conn, in.counter, handle);
    // A missing thumbnail does not stop the photo: thumb stays empty and no thumbnail file is
    // written.
    if (t) thumb = std::move(t.value());
  }
  fs::path final_path;
  std::optional<StagedFile> staged;
  std::FILE* out = nullptr;
  if (keep && dir) {
    final_path = buffer_file_path(entry, *dir);
    fs::path temp_path = final_path;
    // Appended to the whole name, so x.NEF is written as x.NEF.part in the same folder and a
    // partial download never bears the final name.
    temp_path += ".part";
    const auto describe = [](int err) { return std::string(std::strerror(err)); };
    auto made = StagedFile::create(final_path,
                                   {.durable = false, .temp = temp_path, .describe = +describe});
    if (made) staged.emplace(std::move(*made));
    // The download writes through a stream; the staged file keeps its own descriptor.
    out = staged ? ::fdopen(::dup(staged->fd()), "wb") : nullptr;
    if (!out)
      ZV_WARN(kNikonTarget, "[nikon] tampon — création du fichier impossible : {}",
              made ? std::strerror(errno) : made.error());
  }
  auto started = Clock::now();
  // Callables are named before a co_await: GCC 12 destroys temporaries of the awaited
  // expression twice.
  ProgressFn report = [&](int pct) {
    BufferProgress p = shown;
    p.current_pct = pct;
    emit_progress(in, p);
  };
  auto got =
      co_await download_object(in.conn, in.counter, handle, info.compressed_size, out, report, 0);
  if (out) std::fclose(out);
  std::error_code ec;
  if (!got) {
    staged.reset();
    ZV_WARN(kNikonTarget, "[nikon] tampon — lecture de {} en échec : {} (ack ERROR)", file,
            got.error().text());
    // Sent with the next request. If the camera then offers the same handle again, the loop counts
    // it as a repeat.
    run.ack = kAckError;
    co_return;
  }
  // Also reached by a photo that is not kept: it was read in full, so it is acked like the others.
  run.ack = kAckOk;
  if (!dir || !staged) co_return;
  // Order matters: the photo gets its final name first, then the thumbnail is written, and the
  // index entry comes last, so that a listed entry has its photo already in place.
  auto keep_picture = [&]() -> Status {
    ZV_TRY_VOID(staged->commit());
    // A JPEG starts with the bytes FF D8. Other data is dropped without an error and the photo is
    // kept without a thumbnail.
    if (thumb.size() >= 2 && thumb[0] == 0xFF && thumb[1] == 0xD8) {
      std::FILE* t = std::fopen(buffer_thumb_path(entry, *dir).c_str(), "wb");
      if (!t) return fail(std::strerror(errno));
      bool ok = std::fwrite(thumb.data(), 1, thumb.size(), t) == thumb.size();
      // The close stands first in the test so that it runs even after a short write; a failed
      // close counts as a failed write.
      ok = (std::fclose(t) == 0) && ok;
      if (!ok) return fail(std::strerror(errno));
    }
    return add_buffer_entry(*dir, entry);
  };
  auto kept = keep_picture();
  if (!kept) {
    // The failure may have come after the commit or after the thumbnail, so both files are
    // removed; either may be absent, hence the ignored error.
    fs::remove(final_path, ec);
    fs::remove(buffer_thumb_path(entry, *dir), ec);
    ZV_WARN(kNikonTarget, "[nikon] tampon — {} non gardée : {}", file, kept.error());
    co_return;
  }
  auto ms_taken =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  ZV_INFO(kNikonTarget, "[nikon] tampon — {} gardée ({} octets en {} ms)", file, got.value(),
          ms_taken);
  auto f = in.state.fields.lock();
  // The status may have been removed during the download, for instance by a disconnect. Only
  // photos really kept reach this point, so duplicates and other files do not raise the count.
  if (f->buffer_status) {
    f->buffer_status->received += 1;
    f->buffer_status->current_pct = 100;
    emit_progress(in, *f->buffer_status);
  }
}

// Downloads a picture taken during the link and imports it into the open session. Recording the
// handle in the buffer folder is best effort: the picture is fetched even when that is impossible.
Aw<void> new_picture(Run& run, DrainInputs& in, std::uint32_t handle, const std::string& name) {
  if (auto dir = nikon_buffer_dir(in.app))
    (void)record_camera_handle(*dir, in.conn.camera_name, handle);
  ZV_INFO(kNikonTarget, "[nikon] AdvancedTransfer dispensed fresh handle={} ({}) — downloading",
          handle, name);
  // Copied before the download, so the picture goes to the session open when it was offered, even
  // if the user changes session while it is coming in.
  std::optional<std::string> session, patient;
  {
    auto f = in.state.fields.lock();
    session = f->session_id;
    patient = f->patient_id;
  }
  if (!session || !patient) {
    ZV_WARN(
        kNikonTarget,
        "[nikon] ObjectAdded handle={} ignored — no active session (user changed session without "
        "reconnecting the camera).",
        handle);
    run.ack = kAckOk;
    co_return;
  }
  const std::string task_id = fmt::format("nikon-{}", handle);
  // Read by reference in report: each progress event bears the name that fetch_picture has stored
  // here by then, or an empty one before that.
  std::string camera_file;
  ProgressFn report = [&](int pct) {
    ordered_json p;
    p["taskId"] = task_id;
    p["filename"] = camera_file;
    p["stage"] = "downloading";
    p["progress"] = pct;
    emit(in.app, "ingest:progress", p);
  };
  auto got = co_await fetch_picture(in.conn, in.counter, handle, in.upload, report, &camera_file);
  if (!got) {
    ZV_WARN(kNikonTarget, "[nikon] object {} import: {} (ack'ing with ERROR)", handle,
            "download: " + got.error().text());
    run.ack = kAckError;
    co_return;
  }
  auto& pic = got.value();
  ZV_INFO(kNikonTarget, "[nikon] downloaded {} ({} bytes) → invoking ingest pipeline",
          pic.path.string(), pic.bytes);
  auto catalog = in.app.try_state<catalog::CatalogState>();
  host::App app = in.app;
  std::string path = pic.path.string();
  // Captures copies, not references, because it runs away from this coroutine. The import is
  // handed to state.blocking since it would otherwise hold up the single I/O thread and all camera
  // exchanges with it.
  std::function<Status()> import = [app, catalog, path, patient, session]() -> Status {
    if (!catalog) return fail(catalog::kCatalogNotOpen);
    auto r = ingest::import_files(app, {path}, *patient, *session, std::nullopt,
                                  std::string("nikon"), *catalog);
    if (!r) return fail(r.error());
    return {};
  };
  auto imported = co_await offload(in.state.blocking, std::move(import));
  if (!imported) {
    ZV_WARN(kNikonTarget,
            "[nikon] ingest_import_files failed for {}: {} (file kept for manual recovery)", path,
            imported.error());
  } else {
    // The whole parent folder is deleted, so fetch_picture must place each picture in a folder
    // that holds nothing else. After a failed import the folder stays, for recovery by hand.
    fs::path own = pic.path.parent_path();
    std::function<std::string()> remove = [own]() -> std::string {
      std::error_code ec;
      fs::remove_all(own, ec);
      return ec ? ec.message() : std::string();
    };
    auto removed = co_await offload(in.state.blocking, std::move(remove));
    if (!removed.empty())
      ZV_WARN(kNikonTarget, "[nikon] ingest OK but failed to clean temp {}: {}", path, removed);
  }
  ordered_json payload;
  payload["path"] = path;
  payload["filename"] = safe_file_name(pic.info.filename);
  payload["bytes"] = pic.bytes;
  payload["objectFormat"] = pic.info.object_format;
  emit(in.app, "nikon-image-imported", payload);
  run.ack = kAckOk;
}

Aw<void> drain_nikon_buffer(DrainInputs& in) {
  Run run;
  for (;;) {
    // Looked at between pictures only: a picture already under way runs to its own end or failure
    // first.
    if (in.ctl.stop_flag || in.ctl.aborted) {
      ZV_INFO(kNikonTarget, "[nikon] drain interrupted by shutdown signal");
      co_return;
    }
    auto step = co_await next_step(run, in);
    if (!step) {
      ZV_WARN(kNikonTarget,
              "[nikon] AdvancedTransfer step failed: {} (abandoning drain, will retry on next "
              "ObjectAdded)",
              step.error().text());
      co_return;
    }
    run.layout = step.value().layout;
    const auto& st = step.value().state;
    if (st.kind == AdvancedTransferState::Kind::Idle) {
      ZV_DEBUG(kNikonTarget, "[nikon] AdvancedTransfer queue empty — idle");
      co_return;
    }
    if (st.kind == AdvancedTransferState::Kind::Unknown) {
      ZV_WARN(kNikonTarget,
              "[nikon] AdvancedTransfer unknown state byte 0x{:02X} — ack'ing with ERROR and "
              "bailing out",
              st.state);
      co_await final_error_ack(run, in);
      co_return;
    }
    // Counts how often the same handle comes back in a row, also after a failed GetObjectInfo. A
    // handle offered four times gives repeats of 0, 1, 2 and 3: the first three offers are
    // handled, the fourth ends the drain before any new download.
    if (run.last_handle && *run.last_handle == st.handle) {
      if (run.repeats < UINT32_MAX) ++run.repeats;
    } else {
      run.repeats = 0;
    }
    run.last_handle = st.handle;
    if (run.repeats > 2) {
      ZV_WARN(
          kNikonTarget,
          "[nikon] AdvancedTransfer dispensed same handle={} {} times in a row even after a full "
          "download — the cam isn't advancing its WT queue. Sending final ERROR and aborting "
          "drain. "
          "(User workaround: disconnect/reconnect the cam profile from the camera menu to clear "
          "its WT queue.)",
          st.handle, run.repeats);
      co_await final_error_ack(run, in);
      co_return;
    }
    auto info = co_await get_object_info(in.conn, in.counter, st.handle);
    if (!info) {
      ZV_WARN(kNikonTarget,
              "[nikon] GetObjectInfo failed for dispensed handle={}: {} (ack'ing with ERROR, cam "
              "should retry or skip)",
              st.handle, info.error().text());
      run.ack = kAckError;
      continue;
    }
    if (in.snapshot.count(st.handle)) {
      co_await buffered_picture(run, in, st.handle, st.name, info.value());
    } else {
      // Closed before the download, so the interface learns that the recovery is over before it
      // sees progress for the new picture.
      if (run.recovery) end_recovery(run, in);
      co_await new_picture(run, in, st.handle, st.name);
    }
  }
}

}  // namespace

// Takes the status out under the lock and emits after releasing it. A second call finds nothing
// and stays silent, so the idle timer, the end of a drain and a disconnect can each call it and
// only one idle event goes out per recovery.
void close_buffer_recovery(NikonStateImpl& state, const host::App& app) {
  std::optional<BufferProgress> was;
  {
    auto f = state.fields.lock();
    was = std::move(f->buffer_status);
    f->buffer_status.reset();
  }
  if (!was) return;
  ZV_INFO(kNikonTarget, "[nikon] tampon — récupération terminée : {} photo(s) reçue(s)",
          was->received);
  emit(app, "nikon-buffer-idle", ordered_json(was->received));
}

// Takes its inputs by value so that they live in this coroutine's frame, while the functions below
// hold references to them across suspensions. An aborted drain leaves the closing to others;
// disconnect_cmd does it after stopping the loop.
Aw<void> run_buffer_drain(DrainInputs in) {
  co_await drain_nikon_buffer(in);
  if (!in.ctl.aborted) close_buffer_recovery(in.state, in.app);
}

}  // namespace zv::nikon
