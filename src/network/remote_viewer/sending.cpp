/*
 * Turns photo files into an outbox batch for one device. remote_send_files has
 * check_device_can_receive make the batch folder, copies the images there and passes the copies to
 * submit_outbox_batch, which stores and offers the batch, or drops it when no entry came out. File
 * work runs through run_blocking with no state lock held; the write lock is taken again
 * afterwards. submit_outbox_batch makes no folder itself, so the check comes first, with the same
 * batch id.
 */
#include "remote_internal.h"
#include "zelvio/core/log.h"
#include "zelvio/core/text.h"

namespace zv::remote_viewer {

using remote_outbox::build_outbox_files;
using remote_outbox::create_batch_dir;
using remote_outbox::insert_batch;
using remote_outbox::OutboxBatch;
using remote_outbox::OutboxFile;
using remote_outbox::registry_time_text;
using remote_outbox::remove_batch;
using remote_outbox::save_batch;

namespace {

constexpr const char* kOutboxTarget = "zelvio_lib::network::remote_outbox";

bool image_extension(const fs::path& p) {
  const auto ext = lower_extension(p.filename().string());
  return ext == "jpg" || ext == "jpeg" || ext == "png";
}

// Two sources may share a name: each copy keeps its own file ("a.jpg", "a-2.jpg", …) so that
// neither entry stands for the other's photo.
Result<fs::path> copy_into_batch(const fs::path& src, const fs::path& dir) {
  const std::string stem = src.stem().string(), ext = src.extension().string();
  // The copy itself tests whether the name is free: without an overwrite option it fails on an
  // existing file, and the next number is tried. Any other error must end the loop, which has no
  // other way out.
  for (int n = 1;; ++n) {
    const fs::path dst =
        dir / (n == 1 ? src.filename().string() : stem + "-" + std::to_string(n) + ext);
    std::error_code ec;
    if (fs::copy_file(src, dst, fs::copy_options::none, ec)) return dst;
    if (ec != std::errc::file_exists) return fail(ec.message());
  }
}

// Callers pass lambdas that write to their own locals by reference, so the runner must finish the
// work before it returns.
void run_blocking(const RemoteEnvironment& env, std::function<void()> work) {
  if (env.run_blocking)
    env.run_blocking(std::move(work));
  else
    work();
}

}  // namespace

Result<fs::path> check_device_can_receive(RemoteViewerState& state, const std::string& device_id,
                                          const std::string& batch_id) {
  auto g = state.write();
  // Expiry changes the state, hence the write lock for what reads like a mere check.
  expire_outbox_batches(*g);
  const RemoteDevice* d = find_device_by_id(g->devices, device_id);
  if (!d) return fail("Appareil inconnu : associez-le à nouveau");
  // The feature list is the one stored from the device's last hello.
  if (std::find(d->features.begin(), d->features.end(), "inbox") == d->features.end())
    return fail("L'appli Zelvio de cet appareil doit être mise à jour pour recevoir des photos");
  return create_batch_dir(g->outbox, batch_id);
}

void submit_outbox_batch(RemoteViewerState& state, const std::vector<fs::path>& files,
                         const std::string& device_id, const std::string& batch_id) {
  RemoteEnvironment env;
  {
    auto g = state.read();
    env = g->env;
  }
  std::vector<OutboxFile> entries;
  run_blocking(env, [&] { entries = build_outbox_files(files); });
  auto g = state.write();
  OutboxBatch batch{batch_id, device_id, registry_time_text(g->now()), std::move(entries)};
  if (!batch.files.empty()) {
    save_batch(g->outbox, batch);
    ZV_INFO(kOutboxTarget, "[Outbox] Lot {} : {} fichier(s) pour {}", batch_id, batch.files.size(),
            outbox_device_name(*g, device_id));
    insert_batch(g->outbox, batch);
    offer_batch(*g, batch);
  } else {
    // This also takes away the folder made by the check. The event uses the local batch, whose
    // empty file list gives a total of 0.
    remove_batch(g->outbox, batch_id);
    emit_outbox_event(*g, batch, "failed", std::string("Aucune image n'a pu être rendue"));
  }
}

Status remote_send_files(RemoteViewerState& state, const std::string& device_id,
                         const std::string& batch_id, const std::vector<std::string>& paths) {
  ZV_TRY(fs::path dir, check_device_can_receive(state, device_id, batch_id));
  RemoteEnvironment env;
  {
    auto g = state.read();
    env = g->env;
  }
  std::vector<fs::path> copies;
  Status outcome;
  run_blocking(env, [&] {
    for (const auto& text : paths) {
      const fs::path src(text);
      std::error_code ec;
      // An unsuitable path is skipped and the rest goes on, whereas a failed copy stops the loop
      // and nothing is submitted.
      if (src.filename().empty() || !image_extension(src) || !fs::is_regular_file(src, ec)) {
        ZV_WARN(kOutboxTarget, "[Outbox] {} ignoré : pas une image", text);
        continue;
      }
      auto dst = copy_into_batch(src, dir);
      if (!dst) {
        outcome = fail("Copie de " + text + " impossible : " + dst.error());
        return;
      }
      copies.push_back(std::move(dst).value());
    }
  });
  ZV_TRY_VOID(outcome);
  submit_outbox_batch(state, copies, device_id, batch_id);
  return {};
}

void remote_outbox_cancel(RemoteViewerState& state, const std::string& batch_id) {
  auto g = state.write();
  // The removed batch is handed back because both messages need it; a second cancel finds none and
  // stays silent.
  if (auto b = remove_batch(g->outbox, batch_id)) {
    send_outbox_cancel(*g, *b);
    emit_outbox_event(*g, *b, "cancelled");
  }
}

}  // namespace zv::remote_viewer
