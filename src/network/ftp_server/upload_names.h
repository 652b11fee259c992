// Where an upload's bytes live before and after it is complete. An upload is written under a
// private name beside its target, which no other upload, listing or import sees; once complete
// it takes a name of its own in the folder (the client's name when free, else the same name with
// " (n)"), never one another file holds. Files the import could not take go to a folder that no
// start empties.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "zelvio/core/files.h"
#include "zelvio/core/result.h"

namespace zv::ftp_server {

// The folder of the upload folder that keeps what the import could not take.
inline constexpr const char* kKeptFolderName = "non-importees";

// ".zv-<pid>-<n>.reception", a new n at each call.
std::string new_private_upload_name();
bool is_private_upload_name(std::string_view name);
// What the FTP client never sees in the upload folder's root: the kept folder, private names,
// cut uploads and session notes.
bool is_hidden_from_clients(std::string_view name);
// What the client never sees in any folder: private names, cut uploads and session notes.
bool is_kept_apart_name(std::string_view name);

// An upload that did not arrive whole never stands under the camera's name, where it would pass
// for a picture: it waits beside it as "<name>.interrompu" (or a numbered form), which no import
// takes, for a continuation or a whole upload of the name.
inline constexpr std::string_view kCutSuffix = ".interrompu";
std::filesystem::path cut_name(const std::filesystem::path& wanted);
bool is_cut_upload_name(std::string_view name);

// "stem (n).ext" for n >= 1; the name itself for 0.
std::filesystem::path numbered_name(const std::filesystem::path& wanted, unsigned n);

// Moves `from` to `wanted`, or to the first numbered form of it that is free, without ever
// replacing a file; answers the name it took.
Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& from,
                                                const std::filesystem::path& wanted);

// Whether `path` is the file stamped `stamp`, moved since or not: a move changes its change time
// only.
bool is_same_file(const std::filesystem::path& path, const FileStamp& stamp);

// Held while a name of the upload folder goes to another file after a look at the file that
// held it (the take-over below, a continuation taking the file it continues), so that no other
// such change comes between the look and the move.
std::unique_lock<std::mutex> hold_name_changes();

// Gives `wanted` to the upload at `upload` when `wanted` holds an upload that never arrived whole
// (cut, or short: its completeness check fails) and `upload` is whole; the one that held the
// name is removed. A file that passes the check (whole, or of a kind without one) is never
// replaced, nor is anything given to an upload that fails it. Answers whether `upload` now stands
// at `wanted`; otherwise both are left as they were.
bool take_name_from_incomplete(const std::filesystem::path& upload,
                               const std::filesystem::path& wanted);
// Its last step, under hold_name_changes(): `upload` and `wanted` exchange names, and the file
// now at `upload` is removed when it is still the one stamped `checked`; when another file took
// `wanted` since that stamp, the two exchange back. Answers whether `upload` now stands at
// `wanted`.
bool replace_checked(const std::filesystem::path& upload, const std::filesystem::path& wanted,
                     const FileStamp& checked);

// Moves `file` into the kept folder of `upload` under a free name; answers where it went.
Result<std::filesystem::path> keep_unimported(const std::filesystem::path& upload,
                                              const std::filesystem::path& file);

// A start's look at the upload folder: creates it when missing; what a killed run was still
// receiving (a private name) becomes a cut upload; cut uploads stay; every other regular file
// left directly in it (a picture whose import never ran or failed) is answered when `keep` says
// so, else moved into the kept folder, so that no start loses a picture; a session note whose
// picture is gone is removed. Fails with
// "Impossible de créer le dossier upload: …" or "Impossible de lire le dossier upload: …".
Result<std::vector<std::filesystem::path>> keep_upload_leftovers(
    const std::filesystem::path& upload,
    const std::function<bool(const std::filesystem::path&)>& keep = {});

}  // namespace zv::ftp_server
