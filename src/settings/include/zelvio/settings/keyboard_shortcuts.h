// The keyboard shortcuts of this machine (keyboard_shortcuts.json in the configuration folder):
// bindings of user-interface actions to key combinations. Every call reads the file anew.
#pragma once

#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::settings {

struct KeyCombination {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool meta = false;
  std::string key;  // as given: "z" and "Z" differ

  // Every key required.
  static Result<KeyCombination> from_json(const json& j);
  ordered_json to_json() const;
  bool operator==(const KeyCombination&) const = default;
};

struct KeyboardShortcut {
  std::string id;  // random v4 UUID, lower case
  std::string action;
  std::string description;
  KeyCombination keys;
  std::string created_at;  // "createdAt", RFC 3339 UTC with "+00:00"
  std::string updated_at;  // "updatedAt"

  // Every key required.
  static Result<KeyboardShortcut> from_json(const json& j);
  ordered_json to_json() const;
};

// Failures of all four: the configuration folder's message, "Erreur lecture raccourcis: …",
// "Erreur parsing raccourcis: …", and for changes "Erreur écriture raccourcis: …". A file that
// cannot be read or parsed is never rewritten.

// The list in file order; empty, and nothing written, when the file cannot be found.
Result<std::vector<KeyboardShortcut>> get_keyboard_shortcuts();
// Appends a binding with a new id and one clock reading in both times; fails with
// "Ce raccourci clavier existe déjà" when a binding has the same combination.
Result<KeyboardShortcut> create_keyboard_shortcut(std::string action, std::string description,
                                                  KeyCombination keys);
// Replaces action, description and keys of the first binding with `id`, in place. Fails with
// "Ce raccourci clavier existe déjà" when another binding has `keys` (checked first), else
// with "Raccourci non trouvé".
Result<KeyboardShortcut> update_keyboard_shortcut(const std::string& id, std::string action,
                                                  std::string description, KeyCombination keys);
// Removes every binding with `id`; fails with "Raccourci non trouvé" when there is none.
Status delete_keyboard_shortcut(const std::string& id);

}  // namespace zv::settings
