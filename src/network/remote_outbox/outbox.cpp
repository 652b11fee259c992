/*
 * Keeps batches of files both in a map and on disk, where batch.json is the copy that survives a
 * restart. A new batch takes its folder from create_batch_dir, its entries from
 * build_outbox_files, and is then recorded by save_batch on disk and insert_batch in memory;
 * neither of these two does the other's work. An acknowledgement changes the entry in memory first
 * and then rewrites batch.json from it, while expiry goes through remove_batch. At start-up
 * open_outbox_store rebuilds the map from the folders, and paths are later joined from the names
 * and identifiers it accepted.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/text.h"
#include "zelvio/core/utf8.h"
#include "zelvio/core/uuid.h"
#include "zelvio/network/remote_outbox/remote_outbox.h"

namespace zv::remote_outbox {

namespace {

constexpr const char* kTarget = "zelvio_lib::network::remote_outbox";
constexpr std::size_t kMaxBatchJson = 16 * 1024 * 1024;

}  // namespace

// Walks from lead byte to lead byte, so a malformed sequence must end the loop before its size is
// used to advance. Empty text passes.
bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Lead c = decode_utf8_lead(s, i, Utf8Reading::continuation_checked);
    if (!c.well_formed) return false;
    i += c.size;
  }
  return true;
}

namespace {

// A stored name is one component of the batch folder: nothing read from batch.json reaches
// outside it.
bool plain_file_name(const std::string& n) {
  // Joining an absolute path with fs::path's operator/ would discard the batch folder, and ".."
  // would climb out of it; refusing '/' and the dot names rules out both. A NUL would cut the name
  // short once it reaches a system call.
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

// Inverse of outbox_file_state_text, matched exactly and with case: a new state has to be added to
// both, or a batch written with it fails to load.
Result<OutboxFileState> read_state(const json& j) {
  if (!j.is_string()) return fail(invalid_type(j, "a string"));
  const auto s = j.get<std::string>();
  if (s == "pending") return OutboxFileState::pending;
  if (s == "saved") return OutboxFileState::saved;
  if (s == "failed") return OutboxFileState::failed;
  return fail("unknown variant `" + s + "`, expected one of `pending`, `saved`, `failed`");
}

// Errors are dropped, so a folder that cannot be deleted stays on disk and is examined again by
// the next open_outbox_store.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

std::int64_t age_seconds(SysTime now, SysTime then) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// An unparsable date counts as expired. The limit itself is still valid and fractions are cut off:
// 86400.9 s becomes 86400 and is kept, 86401 s is expired.
bool expired(const OutboxBatch& b, SysTime now) {
  auto t = parse_rfc3339(b.created_at);
  return !t || age_seconds(now, *t) > kOutboxBatchLifetimeSeconds;
}

struct Digest {
  std::uint64_t size = 0;
  std::string hex;
};

// Streams the file once through SHA-256 with one buffer; the error is the system's text.
Result<Digest> digest_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  // The context is freed on every return by its deleter, but the descriptor has no owner and must
  // be closed by hand on both ways out of the loop.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(kOutboxDigestChunk);
  Digest d;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Copied before close, which may itself change errno.
      const std::string err = std::strerror(errno);
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), std::size_t(n));
    // Counted from the bytes hashed rather than asked of the file system, so size and digest
    // describe the same content even if the file changes meanwhile.
    d.size += std::uint64_t(n);
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hexd = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xba gives index 11, 'b', then index 10, 'a'. The 32 bytes of SHA-256
    // become 64 characters.
    d.hex += hexd[md[i] >> 4];
    d.hex += hexd[md[i] & 15];
  }
  return d;
}

}  // namespace

std::string registry_time_text(SysTime t) {
  return format_rfc3339(t, SecondsFormat::AutoSi, false);
}

const char* outbox_file_state_text(OutboxFileState s) {
  switch (s) {
    case OutboxFileState::saved:
      return "saved";
    case OutboxFileState::failed:
      return "failed";
    case OutboxFileState::pending:
      break;
  }
  return "pending";
}

ordered_json OutboxFile::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["size"] = size;
  j["sha256"] = sha256;
  j["mime"] = mime;
  j["state"] = outbox_file_state_text(state);
  // An absent reason is written as an explicit null, so the key is present in every entry.
  j["reason"] = reason ? ordered_json(*reason) : ordered_json(nullptr);
  return j;
}

Result<OutboxFile> OutboxFile::from_json(const json& j) {
  if (!j.is_object()) return fail(invalid_type(j, "struct OutboxFile"));
  OutboxFile f;
  FieldReader r(j, "struct OutboxFile");
  r.req("id", f.id)
      .req("name", f.name)
      .req("size", f.size)
      .req("sha256", f.sha256)
      .req("mime", f.mime);
  r.opt("reason", f.reason);
  if (!r.ok()) return fail(r.error());
  // A missing state leaves the default, pending, but a state that is present must be a known
  // string: null is refused too.
  if (auto it = j.find("state"); it != j.end()) {
    ZV_TRY(f.state, read_state(*it));
  }
  if (!plain_file_name(f.name)) return fail("invalid value: name `" + f.name + "`");
  return f;
}

ordered_json OutboxBatch::to_json() const {
  ordered_json j;
  j["batchId"] = batch_id;
  j["deviceId"] = device_id;
  j["createdAt"] = created_at;
  // Set before the loop so that a batch without files is written as [] and not as a missing key,
  // which from_json would refuse.
  j["files"] = ordered_json::array();
  for (const auto& f : files) j["files"].push_back(f.to_json());
  return j;
}

// Each entry is read by OutboxFile::from_json, and one bad entry fails the whole batch.
Result<OutboxBatch> OutboxBatch::from_json(const json& j) {
  if (!j.is_object()) return fail(invalid_type(j, "struct OutboxBatch"));
  OutboxBatch b;
  FieldReader r(j, "struct OutboxBatch");
  r.req("batchId", b.batch_id)
      .req("deviceId", b.device_id)
      .req("createdAt", b.created_at)
      .req("files", b.files);
  return r.finish(std::move(b));
}

std::string outbox_batch_text(const OutboxBatch& b) { return dump_pretty(b.to_json()); }

Result<OutboxBatch> parse_outbox_batch(std::string_view text) {
  ZV_TRY(json j, parse_json_strict(text));
  return OutboxBatch::from_json(j);
}

std::string outbox_mime_for(const std::string& name) {
  const auto ext = lower_extension(name, LeadingDot::starts_the_extension);
  if (ext == "webp") return "image/webp";
  if (ext == "heic" || ext == "heif") return "image/heic";
  if (ext == "png") return "image/png";
  return "image/jpeg";
}

OutboxStore open_outbox_store(const fs::path& root, SysTime now) {
  OutboxStore store;
  store.root = root;
  std::error_code ec;
  fs::create_directories(root, ec);
  fs::directory_iterator it(root, ec), end;
  // A root that cannot be listed gives an empty store whose root is still set, so later calls
  // build the right paths.
  if (ec) return store;
  // Folders are collected first and deleted afterwards, because removing entries during a
  // directory iteration makes what the iterator returns unspecified.
  std::vector<fs::path> folders;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind;
    // is_directory follows links, hence the second test: a link to a folder is neither loaded nor
    // deleted.
    if (it->is_directory(kind) && !it->is_symlink(kind)) folders.push_back(it->path());
  }
  for (const auto& dir : folders) {
    auto text = read_regular_file(dir / "batch.json", kMaxBatchJson);
    auto batch = text ? parse_outbox_batch(*text) : Result<OutboxBatch>(fail(text.error()));
    // The parse result must be tested first, as the other two conditions dereference it. Requiring
    // the folder name to equal the identifier keeps two folders from claiming one key and makes
    // root / batch_id the real location.
    if (!batch || expired(*batch, now) || dir.filename().string() != batch->batch_id) {
      remove_tree(dir);
      continue;
    }
    std::string id = batch->batch_id;
    store.batches.emplace(std::move(id), std::move(batch).value());
  }
  if (!store.batches.empty())
    ZV_INFO(kTarget, "[Outbox] {} lot(s) en attente de livraison relus", store.batches.size());
  return store;
}

Result<fs::path> create_batch_dir(const OutboxStore& store, const std::string& batch_id) {
  if (!is_uuid_text(batch_id)) return fail("Identifiant de lot invalide");
  const fs::path dir = store.root / batch_id;
  std::error_code ec;
  // symlink_status looks at the link itself, so even a dangling link counts as an existing batch.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found && !ec)
    return fail("Lot déjà existant");
  fs::create_directories(store.root, ec);
  // create_directory returns false without an error when the folder is already there, for instance
  // if it appeared since the check above; that case gets its own text.
  if (ec || !fs::create_directory(dir, ec) || ec)
    return fail("Boîte d'envoi impossible à créer : " +
                (ec ? ec.message() : std::string("existe déjà")));
  return dir;
}

std::vector<OutboxFile> build_outbox_files(const std::vector<fs::path>& paths) {
  std::vector<OutboxFile> out;
  for (const auto& p : paths) {
    const std::string name = p.filename().string();
    // Skipped without a log line. The name goes into JSON as text, hence the UTF-8 condition.
    if (name.empty() || name == "." || name == ".." || !is_utf8(name)) continue;
    auto d = digest_file(p);
    if (!d) {
      ZV_WARN(kTarget, "[Outbox] {} illisible : {}", p.string(), d.error());
      continue;
    }
    OutboxFile f;
    // Numbered by accepted files, not by input position: if the first of three paths is
    // unreadable, the other two get "1" and "2".
    f.id = std::to_string(out.size() + 1);
    f.name = name;
    f.size = d->size;
    f.sha256 = std::move(d->hex);
    f.mime = outbox_mime_for(name);
    out.push_back(std::move(f));
  }
  return out;
}

void save_batch(const OutboxStore& store, const OutboxBatch& batch) {
  const fs::path path = store.root / batch.batch_id / "batch.json";
  if (auto st = write_file_atomically(path, outbox_batch_text(batch), 0600); !st)
    ZV_WARN(kTarget, "[Outbox] Écriture de {} impossible : {}", path.string(), st.error());
}

// Memory only, replacing any batch with the same identifier. The key is copied beforehand because
// the batch is moved into the map.
void insert_batch(OutboxStore& store, OutboxBatch batch) {
  std::string id = batch.batch_id;
  store.batches.insert_or_assign(std::move(id), std::move(batch));
}

std::optional<OutboxBatch> remove_batch(OutboxStore& store, const std::string& batch_id) {
  std::optional<OutboxBatch> removed;
  if (auto it = store.batches.find(batch_id); it != store.batches.end()) {
    removed = std::move(it->second);
    store.batches.erase(it);
  }
  // The check guards a recursive delete: an empty identifier would name the root itself and ".."
  // its parent.
  if (is_uuid_text(batch_id)) remove_tree(store.root / batch_id);
  return removed;
}

std::vector<OutboxBatch> sweep_expired_batches(OutboxStore& store, SysTime now) {
  // Identifiers are copied out first since remove_batch erases from the map being walked.
  std::vector<std::string> ids;
  for (const auto& [id, b] : store.batches)
    if (expired(b, now)) ids.push_back(id);
  std::vector<OutboxBatch> out;
  for (const auto& id : ids)
    if (auto b = remove_batch(store, id)) out.push_back(std::move(*b));
  return out;
}

std::optional<OutboxBatch> mark_outbox_file(OutboxStore& store, const std::string& batch_id,
                                            const std::string& device_id,
                                            const std::string& file_id, bool saved,
                                            std::optional<std::string> reason) {
  auto it = store.batches.find(batch_id);
  if (it == store.batches.end() || it->second.device_id != device_id) return std::nullopt;
  OutboxBatch& b = it->second;
  auto f = std::find_if(b.files.begin(), b.files.end(),
                        [&](const OutboxFile& e) { return e.id == file_id; });
  if (f == b.files.end()) return std::nullopt;
  if (saved) {
    f->state = OutboxFileState::saved;
    f->reason.reset();
    std::error_code ec;
    fs::remove(store.root / b.batch_id / f->name, ec);
  } else if (f->state != OutboxFileState::saved) {
    f->state = OutboxFileState::failed;
    f->reason = std::move(reason);
  }
  save_batch(store, b);
  return b;
}

BatchCounts batch_counts(const OutboxBatch& b) {
  BatchCounts c;
  c.total = b.files.size();
  for (const auto& f : b.files) {
    if (f.state == OutboxFileState::saved) ++c.saved;
    if (f.state == OutboxFileState::failed) ++c.failed;
  }
  return c;
}

// A failed file stays available so the tablet can try again. Only the store is consulted, not
// whether the file exists on disk.
std::optional<std::pair<fs::path, std::string>> locate_outbox_file(const OutboxStore& store,
                                                                   const std::string& device_id,
                                                                   const std::string& batch_id,
                                                                   const std::string& file_id) {
  auto it = store.batches.find(batch_id);
  if (it == store.batches.end() || it->second.device_id != device_id) return std::nullopt;
  for (const auto& f : it->second.files)
    if (f.id == file_id && f.state != OutboxFileState::saved)
      return std::make_pair(store.root / batch_id / f.name, f.mime);
  return std::nullopt;
}

std::vector<OutboxBatch> pending_batches_for_device(const OutboxStore& store,
                                                    const std::string& device_id) {
  std::vector<OutboxBatch> out;
  // Selects by owner alone, so a batch whose files are all saved is listed until it is removed.
  for (const auto& [id, b] : store.batches)
    if (b.device_id == device_id) out.push_back(b);
  // Comparing text gives time order for dates from registry_time_text: the offset is the same, and
  // '+' sorts before both '.' and the digits, so "08:00:00+00:00" precedes "08:00:00.123+00:00".
  // Equal dates keep the map's unspecified order.
  std::stable_sort(out.begin(), out.end(), [](const OutboxBatch& a, const OutboxBatch& b) {
    return a.created_at < b.created_at;
  });
  return out;
}

}  // namespace zv::remote_outbox
