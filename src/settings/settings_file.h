// Whole-file reading and writing of the settings files kept in the configuration folder.
// Every change replaces a file's whole content; a parsed record is kept only while the file
// stays as it was read (see load_settings). Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "zelvio/core/files.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::settings {

// Whether the file's metadata can be obtained (false for a missing file, and for one that
// cannot be reached for lack of access).
bool settings_file_exists(const std::filesystem::path& path);
// True only when the file (or a folder on its path) does not exist, as opposed to being
// unreachable.
bool settings_file_missing(const std::filesystem::path& path);

// The whole file as text. Fails with the system's error text, with "pas un fichier ordinaire"
// for anything but a regular file (a FIFO, a device), with "fichier trop volumineux" past
// 16 MiB, or with "stream did not contain valid UTF-8" when the bytes are not UTF-8.
Result<std::string> read_settings_text(const std::filesystem::path& path);

// Replaces the file's content with `text`, creating the file when needed. The text goes to a
// temporary file beside it that is renamed over it, so a reader sees the old or the new
// content, never a part. Fails with the system's error text.
Status write_settings_text(const std::filesystem::path& path, std::string_view text);

// A record from a file's text: strict JSON (a key given twice, or anything but white space
// after the value, is an error), then T::from_json. The error is the reader's description.
template <class T>
Result<T> parse_settings_record(std::string_view text) {
  ZV_TRY(json j, parse_json_strict(text));
  return T::from_json(j);
}

using zv::FileStamp;

namespace detail {
// The stamp of a regular file, and whether it is old enough to be trusted: a change within
// the file system's timestamp granularity may leave it unchanged, so a file changed less than
// a second ago is read again at every call.
std::optional<FileStamp> settled_stamp(const std::filesystem::path& path);
std::shared_ptr<const void> kept_record(const std::filesystem::path& path, std::type_index type,
                                        const FileStamp& stamp);
void keep_record(const std::filesystem::path& path, std::type_index type, const FileStamp& stamp,
                 std::shared_ptr<const void> record);
void count_parse();
}  // namespace detail

// How many times load_settings parsed a file's text (what a test sees of the cache).
std::uint64_t settings_parses();

// The record a settings file holds: the outer failure is the reading's (read_settings_text),
// the inner one the parser's. While the file keeps its stamp, the record parsed last is
// answered without reading it again; failures are never kept.
template <class T, class Parse>
Result<Result<T>> load_settings(const std::filesystem::path& path, Parse parse) {
  const auto stamp = detail::settled_stamp(path);
  if (stamp)
    if (auto kept = detail::kept_record(path, typeid(T), *stamp))
      return Result<T>(*static_cast<const T*>(kept.get()));
  ZV_TRY(std::string text, read_settings_text(path));
  detail::count_parse();
  Result<T> parsed = parse(std::string_view(text));
  if (parsed && stamp)
    detail::keep_record(path, typeid(T), *stamp, std::make_shared<const T>(*parsed));
  return parsed;
}
template <class T>
Result<Result<T>> load_settings_record(const std::filesystem::path& path) {
  return load_settings<T>(path,
                          [](std::string_view text) { return parse_settings_record<T>(text); });
}

// Tells whether anything in one folder changed since the last look: a file written, created,
// removed or renamed there, by this process or another, or the folder itself removed. One
// non-blocking read per look, instead of a stat and an open per file. Not thread-safe: one
// owner, under its own lock.
class FolderChanges {
 public:
  FolderChanges() = default;
  FolderChanges(const FolderChanges&) = delete;
  FolderChanges& operator=(const FolderChanges&) = delete;
  ~FolderChanges();
  // Watches `dir` from now on, dropping any earlier watch; false when it cannot be watched.
  bool watch(const std::filesystem::path& dir);
  // Whether the folder is watched and nothing happened in it since the last call (or since
  // watch). After a change, or when the watch is lost, false until watch is called again.
  bool unchanged();

 private:
  void drop();
  int fd_ = -1;
};

// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "expected `a` or `b`").
std::string unknown_variant(std::string_view got, const std::vector<const char*>& names);

// An enumeration written as one of its names, matched exactly.
template <class E, std::size_t N>
Result<E> read_variant(const json& j, const std::pair<E, const char*> (&names)[N]) {
  if (!j.is_string()) return fail(invalid_type(j, "a string"));
  const auto& s = j.get_ref<const std::string&>();
  std::vector<const char*> all;
  for (const auto& [value, name] : names) {
    if (s == name) return value;
    all.push_back(name);
  }
  return fail(unknown_variant(s, all));
}
template <class E, std::size_t N>
const char* variant_name(E value, const std::pair<E, const char*> (&names)[N]) {
  for (const auto& [v, name] : names)
    if (v == value) return name;
  return names[0].second;
}

// A record's written form: two-space indentation, no final newline.
inline std::string settings_text(const ordered_json& j) { return dump_pretty(j); }

// A record as a command answer: its fields keep their order.
inline ordered_json to_answer(const ordered_json& j) { return j; }

}  // namespace zv::settings
