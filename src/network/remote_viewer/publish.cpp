/*
 * Takes a typed JSON message, updates the session state that follows from it, remembers the latest
 * message of certain types and sends it to connected viewers. One write lock covers all of this,
 * so the current photo, gallery, cached messages and broadcast stay in step. Thumbnail paths of
 * identified photos are moved out of gallery messages into gallery_photos, where the thumbnail
 * route finds them.
 */
#include "remote_internal.h"

namespace zv::remote_viewer {

namespace {

const char* const kCachedTypes[] = {"state", "gallery", "geom", "view", "strokes"};

bool is_cached_type(const std::string& t) {
  for (const char* c : kCachedTypes)
    if (t == c) return true;
  return false;
}

// For "/payload/photo/id" it looks up "payload", then goes on with "/photo/id". A missing key or a
// non-object on the way gives null. The result points into j and lasts no longer than that value.
const json* at_pointer(const json& j, const char* pointer) {
  const json* cur = &j;
  std::string_view p(pointer);
  while (!p.empty()) {
    p.remove_prefix(1);
    const auto slash = p.find('/');
    const std::string key(p.substr(0, slash));
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
  }
  return cur;
}

// Thumbnail paths only make sense on this workstation: they leave the message here.
std::map<std::string, std::optional<std::string>> take_gallery(json& message) {
  std::map<std::string, std::optional<std::string>> gallery;
  auto payload = message.find("payload");
  if (payload == message.end() || !payload->is_object()) return gallery;
  auto photos = payload->find("photos");
  if (photos == payload->end() || !photos->is_array()) return gallery;
  for (auto& e : *photos) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    if (id == e.end() || !id->is_string()) continue;
    std::optional<std::string> thumb;
    if (auto t = e.find("thumb"); t != e.end()) {
      if (t->is_string() && !t->get<std::string>().empty()) thumb = t->get<std::string>();
      e.erase("thumb");
    }
    // A photo without a usable thumb is still recorded, with nullopt: the key alone grants access
    // to the photo, and a thumbnail request for it gets 404 instead of 403.
    gallery[id->get<std::string>()] = std::move(thumb);
  }
  return gallery;
}

}  // namespace

void broadcast_to_viewers(RemoteInner& inner, const std::string& text,
                          const std::optional<std::string>& skip) {
  for (auto& [id, c] : inner.connections) {
    if (c.role == "inbox" || (skip && id == *skip)) continue;
    if (c.sender) c.sender->push({false, text});
  }
}

Status remote_publish(RemoteViewerState& state, json message,
                      const std::optional<std::string>& skip) {
  if (!message.is_object()) return fail("Message sans type");
  auto type_it = message.find("type");
  if (type_it == message.end() || !type_it->is_string()) return fail("Message sans type");
  const std::string type = type_it->get<std::string>();
  auto g = state.write();
  if (type == "state") {
    const json* id = at_pointer(message, "/payload/photo/id");
    // A state message without a string photo id clears the current photo.
    g->current_photo_id =
        id && id->is_string() ? std::optional(id->get<std::string>()) : std::nullopt;
    const json* mode = at_pointer(message, "/payload/mode");
    if (mode && mode->is_string() && mode->get<std::string>() == "idle") {
      // Idle ends the session, so its photos, renders and messages go. The cached "state" is not
      // erased because this message replaces it below.
      g->gallery_photos.clear();
      g->render_cache.clear();
      for (const char* t : {"gallery", "geom", "view", "strokes"}) g->last_messages.erase(t);
    }
  }
  // Must run before the message is cached and sent, as it strips the paths in place.
  if (type == "gallery") g->gallery_photos = take_gallery(message);
  if (is_cached_type(type)) g->last_messages[type] = message;
  if (!g->connections.empty()) broadcast_to_viewers(*g, remote_envelope_text(message), skip);
  return {};
}

}  // namespace zv::remote_viewer
