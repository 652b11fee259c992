// The clipboard of the desktop: the content is kept here and handed out by target on request;
// at exit it is given to the clipboard manager.
#include <gtk/gtk.h>

#include "desktop_internal.h"
#include "zelvio/host/clipboard.h"

namespace zv::host {
namespace {

constexpr const char* kPng = "image/png";
constexpr const char* kUriList = "text/uri-list";
constexpr const char* kCopied = "x-special/gnome-copied-files";

// The three renderings of one clipboard write, made in advance. An entry's info number picks one
// in get: 0 is the PNG, 1 the URI list, 2 the copied-files text.
struct Content {
  std::string png, uri_list, copied;
};

Result<std::string> encode_png(const ClipboardPicture& p) {
  // The pixbuf borrows p.rgb without copying it: 8 bits per channel, rows packed at width * 3
  // bytes. It is released before p can go away.
  GdkPixbuf* pix =
      gdk_pixbuf_new_from_data(p.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, int(p.width),
                               int(p.height), int(p.width * 3), nullptr, nullptr);
  if (!pix) return fail("Presse-papier : image trop grande");
  gchar* buf = nullptr;
  gsize n = 0;
  GError* err = nullptr;
  const bool ok = gdk_pixbuf_save_to_buffer(pix, &buf, &n, "png", &err, nullptr);
  g_object_unref(pix);
  if (!ok) {
    std::string e = err ? err->message : "?";
    if (err) g_error_free(err);
    return fail("Presse-papier : " + e);
  }
  std::string out(buf, n);
  g_free(buf);
  return out;
}

void get(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
  auto* c = static_cast<Content*>(data);
  const std::string& v = info == 0 ? c->png : info == 1 ? c->uri_list : c->copied;
  gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                         reinterpret_cast<const guchar*>(v.data()), gint(v.size()));
}

void clear(GtkClipboard*, gpointer data) { delete static_cast<Content*>(data); }

// The content is built completely before GTK is touched, so a picture that fails to encode leaves
// the previous clipboard in place.
Status set_on_main(const ClipboardWrite& w) {
  auto c = std::make_unique<Content>();
  if (w.picture) {
    ZV_TRY(c->png, encode_png(*w.picture));
  }
  c->uri_list = clipboard_uri_list(w.files);
  c->copied = clipboard_copied_files(w.files);
  std::vector<GtkTargetEntry> targets;
  if (w.picture) targets.push_back({const_cast<gchar*>(kPng), 0, 0});
  targets.push_back({const_cast<gchar*>(kUriList), 0, 1});
  targets.push_back({const_cast<gchar*>(kCopied), 0, 2});
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // When this fails GTK ignores the callbacks, so c still owns the content and frees it on return.
  if (!gtk_clipboard_set_with_data(cb, targets.data(), guint(targets.size()), get, clear, c.get()))
    return fail("Presse-papier : écriture impossible");
  c.release();  // owned by the clipboard until cleared
  gtk_clipboard_set_can_store(cb, targets.data(), gint(targets.size()));
  return {};
}

}  // namespace

void install_clipboard(App app) {
  // The writer waits for the main thread's answer, which is why w can be captured by reference.
  set_clipboard_backend(
      [app](const ClipboardWrite& w) { return app.call_on_main([&] { return set_on_main(w); }); });
}

void store_clipboard() {
  // The backend goes first, so that no later write reaches GTK once the content is being stored.
  set_clipboard_backend({});
  gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
}

}  // namespace zv::host
