/*
 * Turns a manifest, rows and originals into one package file that appears under its final name
 * only once complete. write_envoi_file locates and measures the originals, takes the folder's
 * lock, builds the archive under a temporary name and renames it. The archive is fed by callbacks:
 * adding a member only registers a source, and zip_close then pulls the bytes, so reading,
 * hashing, progress and cancellation happen inside that call. WriteState is shared by the sources
 * and carries the first failure's message out, since the ZIP library is given only an error code.
 */
#include "zelvio/envoi/paquet.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <vector>

#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/hashing/hashing.h"
#include "zelvio/core/test_seams.h"

namespace zv::envoi {
namespace {

constexpr std::size_t kChunk = 1024 * 1024;

struct Resolved {
  std::string empreinte;
  fs::path path;
  std::uint64_t size = 0;
};

// What the archive's sources share: the first failure's message, the running byte count.
struct WriteState {
  std::uint64_t total = 0;
  std::uint64_t fait = 0;
  const Progress* progress = nullptr;
  std::optional<std::string> message;
};

// The first message wins, so a later failure does not hide the cause. ZIP_ER_INTERNAL only makes
// the library stop; build_archive prefers the stored message to the library's text.
Status fail_state(WriteState& w, zip_error_t* err, std::string message) {
  if (!w.message) w.message = std::move(message);
  zip_error_set(err, ZIP_ER_INTERNAL, 0);
  return fail(*w.message);
}

// Serves a text held in memory; `at_end` runs once its last byte has been handed over.
struct TextSource {
  std::string text;
  std::size_t pos = 0;
  std::function<bool()> at_end;
  WriteState* w = nullptr;
  zip_error_t error{};
};

zip_int64_t text_cb(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<TextSource*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const std::size_t n = std::min<std::size_t>(len, s->text.size() - s->pos);
      std::memcpy(data, s->text.data() + s->pos, n);
      s->pos += n;
      if (n == 0 && s->at_end && !s->at_end()) return -1;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->text.size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Without seek support the sources are read from front to back, which the running hash
      // relies on. The -1 ends the argument list.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Streams one original in 1 MiB pieces through BLAKE3 and the progress operation; the
// digest is compared with the member's name once the file is exhausted. A piece is hashed on
// a helper thread while the archive copies it, the next one read into the other buffer.
struct OriginalSource {
  Resolved file;
  WriteState* w = nullptr;
  std::FILE* f = nullptr;
  hashing::Blake3 hasher;
  std::vector<char> chunks[2];
  // chunks[current] is being handed out and perhaps still hashed; the other buffer is free for
  // reading. The first piece goes into chunks[1], the second into chunks[0], the third into
  // chunks[1] again, whose hash was waited for before the second one's began.
  int current = 0;
  std::future<void> hashing;
  std::size_t chunk_len = 0, chunk_pos = 0;
  bool done = false;
  zip_error_t error{};

  ~OriginalSource() {
    // The helper uses hasher and a buffer, so it must end before they are destroyed.
    wait_hash();
    if (f) std::fclose(f);
  }
  void wait_hash() {
    if (hashing.valid()) hashing.get();
  }
  void hash(const char* data, std::size_t len) {
    try {
      hashing = std::async(std::launch::async, [this, data, len] { hasher.update(data, len); });
    } catch (const std::system_error&) {
      // No thread could be started: the piece is hashed here, in the same order.
      hasher.update(data, len);
    }
  }
  zip_int64_t failed(std::string message) {
    (void)fail_state(*w, &error, std::move(message));
    return -1;
  }
  zip_int64_t read(void* data, zip_uint64_t len) {
    if (chunk_pos == chunk_len) {
      if (done) return 0;
      // The other buffer: its piece went through the hash before this one's was started.
      auto& chunk = chunks[current ^ 1];
      chunk_len = std::fread(chunk.data(), 1, chunk.size(), f);
      chunk_pos = 0;
      // Pieces must enter the hasher in file order, and the last must be in before finalize_hex.
      wait_hash();
      if (chunk_len == 0) {
        if (std::ferror(f)) return failed(last_os_error_text());
        done = true;
        if (hasher.finalize_hex() != file.empreinte)
          return failed(
              "Un fichier d'origine du cas a été modifié sur le disque depuis son import : il ne "
              "correspond plus à son empreinte.");
        return 0;
      }
      current ^= 1;
      hash(chunk.data(), chunk_len);
      // Progress and cancellation go by piece: an original of 2.5 MiB makes three calls, and fait
      // grows by 1, 1 and 0.5 MiB.
      w->fait += chunk_len;
      test_seams::slow_file_step();
      if (!(*w->progress)(w->fait, w->total)) return failed("Envoi annulé.");
    }
    const std::size_t n = std::min<std::size_t>(len, chunk_len - chunk_pos);
    std::memcpy(data, chunks[current].data() + chunk_pos, n);
    chunk_pos += n;
    return static_cast<zip_int64_t>(n);
  }
};

zip_int64_t original_cb(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<OriginalSource*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      if (auto file = RegularFile::open(s->file.path); !file)
        return s->failed("Lecture d'un fichier d'origine : " + file.error());
      else
        s->f = file->release_stream();
      if (!s->f) return s->failed("Lecture d'un fichier d'origine : " + last_os_error_text());
      for (auto& c : s->chunks) c.resize(kChunk);
      return 0;
    case ZIP_SOURCE_READ:
      return s->read(data, len);
    case ZIP_SOURCE_CLOSE:
      // After a failure or a cancellation a hash may still be running on a buffer freed below.
      s->wait_hash();
      if (s->f) std::fclose(s->f);
      s->f = nullptr;
      // The archive keeps every source until it closes: the buffers go with the file.
      for (auto& c : s->chunks) std::vector<char>().swap(c);
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->file.size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Runs before anything is created, so a missing original leaves the disk untouched. The sizes
// measured here add up to the progress total and are announced to the library by each source.
Result<std::vector<Resolved>> resolve_originals(const EnvoiContent& content,
                                                const FindOriginal& find, std::uint64_t& total) {
  std::vector<Resolved> out;
  for (const auto& f : content.files) {
    if (!is_valid_empreinte(f.empreinte))
      return fail("Empreinte de fichier invalide : " + f.empreinte);
    auto path = find(f.empreinte);
    std::error_code ec;
    if (!path || !fs::exists(*path, ec) || fs::is_directory(*path, ec))
      return fail("Un fichier d'origine du cas est introuvable sur ce poste.");
    const auto size = fs::file_size(*path, ec);
    if (ec) return fail(error_code_text(ec));
    out.push_back({f.empreinte, *path, size});
    total += size;
  }
  return out;
}

// Adds one member, stored and dated 1980-01-01 00:00; the archive owns the source after.
Status add_member(zip_t* za, const std::string& name, zip_source_t* src) {
  // Without ZIP_FL_OVERWRITE a name added twice is an error. Only a successful add takes the
  // source, hence the free, which reaches the callback as ZIP_SOURCE_FREE and deletes its object.
  const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_GUESS);
  if (idx < 0) {
    zip_source_free(src);
    return fail(zip_strerror(za));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  // Reading accepts stored members only. The DOS date packs years since 1980, month and day: 0 <<
  // 9 | 1 << 5 | 1 = 33 = 0x0021; time 0 is midnight.
  if (zip_set_file_compression(za, i, ZIP_CM_STORE, 0) < 0 ||
      zip_file_set_dostime(za, i, 0, 0x0021, 0) < 0)
    return fail(zip_strerror(za));
  return {};
}

template <class S>
Status add_source(zip_t* za, const std::string& name, S* s,
                  zip_int64_t (*cb)(void*, void*, zip_uint64_t, zip_source_cmd_t)) {
  zip_source_t* src = zip_source_function(za, cb, s);
  if (!src) {
    // No source exists yet to send ZIP_SOURCE_FREE, so the object is deleted by hand.
    delete s;
    return fail(zip_strerror(za));
  }
  return add_member(za, name, src);
}

Status build_archive(const fs::path& tmp, const Manifeste& manifeste, const EnvoiContent& content,
                     const std::vector<Resolved>& originals, WriteState& w) {
  int zerr = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail(text);
  }
  // Discarding also frees the sources already added, and with them their objects.
  auto abandon = [&](Status s) {
    zip_discard(za);
    return s;
  };

  auto* m = new TextSource{manifeste.to_text(), 0, {}, &w};
  if (auto s = add_source(za, "envoi.json", m, &text_cb); !s) return abandon(s);
  std::string lines;
  for (const auto& row : content.rows) lines += row.to_line() + "\n";
  // This member comes before the originals, so the callback reports 0 bytes and gives a chance to
  // cancel before the first one is read.
  auto* l = new TextSource{std::move(lines), 0,
                           [&w] {
                             if ((*w.progress)(0, w.total)) return true;
                             if (!w.message) w.message = "Envoi annulé.";
                             return false;
                           },
                           &w};
  if (auto s = add_source(za, "lignes.jsonl", l, &text_cb); !s) return abandon(s);
  for (const auto& o : originals) {
    auto* src = new OriginalSource;
    src->file = o;
    src->w = &w;
    if (auto s = add_source(za, "originaux/" + o.empreinte, src, &original_cb); !s)
      return abandon(s);
  }
  // A failed zip_close leaves the archive open: its error text is read first, then it is
  // discarded.
  if (zip_close(za) < 0) {
    std::string text = w.message ? *w.message : std::string(zip_strerror(za));
    zip_discard(za);
    return fail(text);
  }
  return {};
}

constexpr std::string_view kPartial = ".zelvio.partiel";

// "<stem>.zelvio.partiel", or the ZIP library's own temporary beside it, "<that>.XXXXXX".
bool is_build_leftover(std::string_view name) {
  if (name.ends_with(kPartial)) return true;
  // "cas.zelvio.partiel.a1B2c3" matches: its tail is a dot and six letters or digits.
  // "cas.zelvio.partiel.old" does not, with a tail of 4.
  const auto at = name.rfind(kPartial);
  if (at == std::string_view::npos) return false;
  const std::string_view tail = name.substr(at + kPartial.size());
  if (tail.size() != 7 || tail[0] != '.') return false;
  for (unsigned char c : tail.substr(1))
    if (!std::isalnum(c)) return false;
  return true;
}

std::size_t remove_build_leftovers(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    const fs::path& p = it->path();
    // lstat does not follow links, so symbolic links and folders with such a name stay; only
    // successful removals are counted.
    if (is_build_leftover(p.filename().string()) && ::lstat(p.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && ::unlink(p.c_str()) == 0)
      ++removed;
  }
  return removed;
}

// Every build holds its folder's lock shared while it writes there; whoever gets the lock alone
// knows that no build is running in the folder (in any process), so what is there was left by
// a killed one. A folder that cannot be locked (some network shares) is never swept.
class BuildFolder {
 public:
  // Opened for a sweep (`exclusive`), or for a build.
  BuildFolder(const fs::path& folder, bool exclusive)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    // flock locks belong to each open, so two builds in one process exclude a sweep just like two
    // processes. LOCK_NB makes a busy folder skip the sweep instead of waiting.
    alone_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    if (alone_) swept_ = remove_build_leftovers(folder);
    // A build trades its lock for a shared one, waiting here while another sweep holds the folder;
    // a sweep keeps the exclusive lock until destruction.
    if (!exclusive) (void)::flock(fd_, LOCK_SH);
  }
  BuildFolder(const BuildFolder&) = delete;
  BuildFolder& operator=(const BuildFolder&) = delete;
  ~BuildFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::size_t swept() const { return swept_; }

 private:
  int fd_ = -1;
  bool alone_ = false;
  std::size_t swept_ = 0;
};

}  // namespace

std::size_t remove_abandoned_package_builds(const fs::path& folder) {
  return BuildFolder(folder, true).swept();
}

std::atomic<bool>& envoi_cancel_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Digests become member names unchanged, so this also keeps slashes and dots out of them.
bool is_valid_empreinte(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::uint64_t> write_envoi_file(const fs::path& chemin, const Manifeste& manifeste,
                                       const EnvoiContent& content, const FindOriginal& find,
                                       const Progress& progress) {
  WriteState w;
  w.progress = &progress;
  ZV_TRY(auto originals, resolve_originals(content, find, w.total));

  // The temporary lies beside the target, so the rename stays within one folder: "cas.zelvio" is
  // built as "cas.zelvio.partiel".
  fs::path tmp = chemin;
  tmp.replace_extension("zelvio.partiel");
  // Taken before the temporary is created, as its sweep would remove that file too, and held until
  // the function returns, past the rename.
  const BuildFolder building(tmp.parent_path().empty() ? fs::path(".") : tmp.parent_path(), false);
  // Creating the file here gives the system's own reason when the folder refuses it; the library
  // then truncates the empty file.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("Impossible de créer le fichier : " + last_os_error_text());
  ::close(fd);

  if (auto built = build_archive(tmp, manifeste, content, originals, w); !built) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return fail(built.error());
  }
  std::error_code ec;
  const std::uint64_t size = fs::file_size(tmp, ec);
  const std::uint64_t written = ec ? 0 : size;

  // symlink_status looks at the link itself, so a link at the target is replaced, even a dangling
  // one, and what it points to is left alone.
  if (fs::symlink_status(chemin, ec).type() != fs::file_type::not_found && !ec) {
    if (::unlink(chemin.c_str()) != 0)
      return fail("Impossible de remplacer " + chemin.string() + " : " + last_os_error_text());
  }
  fs::rename(tmp, chemin, ec);
  if (ec) return fail(error_code_text(ec));
  return written;
}

std::optional<std::uint64_t> next_percentage(std::uint64_t fait, std::uint64_t total,
                                             std::uint64_t& last) {
  // With a total of 2000, fait 19 gives 0 and 20 gives 1. A total of 0 gives 100 at once. The
  // reporter starts `last` at UINT64_MAX, so its first call yields a value.
  const std::uint64_t pct = total == 0 ? 100 : fait * 100 / total;
  if (pct == last) return std::nullopt;
  last = pct;
  return pct;
}

bool EnvoiProgressReporter::operator()(std::uint64_t fait, std::uint64_t total) {
  if (next_percentage(fait, total, last_)) {
    ordered_json p;
    p["fait"] = fait;
    p["total"] = total;
    (void)app_.emit("envoi:progression", p);
  }
  return !envoi_cancel_flag().load();
}

}  // namespace zv::envoi
