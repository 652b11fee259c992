// File and message dialogs, modal to the window of the calling page. Arguments: "title",
// "message", "kind" (info, warning, error), "defaultPath", "directory", "multiple" and
// "filters" ([{name, extensions}]). A cancelled or dismissed dialog answers null.
#include <gtk/gtk.h>

#include "desktop_internal.h"

namespace zv::host {
namespace {

using Done = std::function<void(Result<json>)>;

// A value of the wrong type counts as missing: {"title": 5} gives the fallback.
std::string text(const json& args, const char* key, const char* fallback = "") {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool flag(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Null when the label is unknown or its window is destroyed; the dialog then opens without a
// parent.
GtkWindow* parent_of(const std::string& label) {
  auto it = native_windows().find(label);
  return it != native_windows().end() && it->second->win ? GTK_WINDOW(it->second->win) : nullptr;
}

// Each object in "filters" becomes one choice in the dialog: extensions ["png", "jpg"] give the
// patterns *.png and *.jpg. Entries that are not objects, and extensions that are not strings, are
// skipped.
void add_filters(GtkFileChooser* chooser, const json& args) {
  auto it = args.find("filters");
  if (it == args.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text(f, "name").c_str());
    for (const auto& ext : f.value("extensions", json::array()))
      if (ext.is_string())
        gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
}

// What on_file_response needs once file_dialog has returned; that handler frees it.
struct FileDialog {
  GtkFileChooserNative* native;
  bool multiple;
  Done done;
};

// Turns the response into the page's answer. With multiple set, one chosen file still gives an
// array, ["/data/a.png"]; otherwise the answer is the bare string "/data/a.png". Any response but
// accept leaves null.
void on_file_response(GtkNativeDialog* d, gint response, gpointer data) {
  auto* fd = static_cast<FileDialog*>(data);
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
    json all = json::array();
    for (GSList* n = names; n; n = n->next) {
      // The list and its strings belong to the caller, so each name is copied and then freed.
      all.push_back(std::string(static_cast<char*>(n->data)));
      g_free(n->data);
    }
    g_slist_free(names);
    if (fd->multiple)
      answer = all;
    else if (!all.empty())
      answer = all[0];
  }
  fd->done(std::move(answer));
  g_object_unref(fd->native);
  delete fd;
}

// Shows the chooser and returns at once; the answer comes through on_file_response. "save" wins
// over "directory", and "multiple" is ignored when saving.
void file_dialog(const std::string& kind, const json& args, GtkWindow* parent, Done done) {
  const bool save = kind == "save";
  const bool directory = flag(args, "directory");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  auto* native =
      gtk_file_chooser_native_new(text(args, "title").c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  const bool multiple = !save && flag(args, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (std::string path = text(args, "defaultPath"); !path.empty()) {
    GFile* f = g_file_new_for_path(path.c_str());
    // An existing folder is opened as it is. Otherwise a save to "/data/out/report.pdf" opens
    // /data/out and types report.pdf as the name, since the file need not exist yet; an open
    // dialog selects the file itself.
    if (g_file_query_file_type(f, G_FILE_QUERY_INFO_NONE, nullptr) == G_FILE_TYPE_DIRECTORY) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (save) {
      GFile* dir = g_file_get_parent(f);
      if (dir) {
        gtk_file_chooser_set_current_folder_file(chooser, dir, nullptr);
        g_object_unref(dir);
      }
      char* base = g_file_get_basename(f);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(base);
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
    g_object_unref(f);
  }
  add_filters(chooser, args);
  auto* fd = new FileDialog{native, multiple, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(on_file_response), fd);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// The dialog's kind is kept because the same response means different things: a "message" answers
// null whatever button is used.
struct MessageDialog {
  std::string kind;
  Done done;
};

void on_message_response(GtkDialog* d, gint response, gpointer data) {
  auto* md = static_cast<MessageDialog*>(data);
  json answer = nullptr;
  // For "ask", Yes gives true and No gives false; for "confirm", OK and Cancel do the same.
  // Closing the dialog with Escape or the title bar is neither, so the answer stays null.
  if (md->kind != "message") {
    if (response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK)
      answer = true;
    else if (response == GTK_RESPONSE_NO || response == GTK_RESPONSE_CANCEL)
      answer = false;
  }
  md->done(std::move(answer));
  gtk_widget_destroy(GTK_WIDGET(d));
  delete md;
}

void message_dialog(const std::string& kind, const json& args, GtkWindow* parent, Done done) {
  // Two different kinds meet here: args "kind" is the severity, the parameter is the sort of
  // dialog. An "ask" at level "info" gets the question icon, at level "warning" the warning icon.
  const std::string level = text(args, "kind", "info");
  const GtkMessageType type = level == "error"     ? GTK_MESSAGE_ERROR
                              : level == "warning" ? GTK_MESSAGE_WARNING
                              : kind == "message"  ? GTK_MESSAGE_INFO
                                                   : GTK_MESSAGE_QUESTION;
  const GtkButtonsType buttons = kind == "ask"       ? GTK_BUTTONS_YES_NO
                                 : kind == "confirm" ? GTK_BUTTONS_OK_CANCEL
                                                     : GTK_BUTTONS_OK;
  // The text passes through "%s" because GTK takes a printf format here; a message such as "50 %
  // done" must not be read as one.
  GtkWidget* d = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, buttons,
      "%s", text(args, "message").c_str());
  gtk_window_set_title(GTK_WINDOW(d), text(args, "title", "Zelvio").c_str());
  auto* md = new MessageDialog{kind, std::move(done)};
  g_signal_connect(d, "response", G_CALLBACK(on_message_response), md);
  // Shown without a nested main loop, so the caller goes on and on_message_response finishes the
  // work.
  gtk_widget_show(d);
}

}  // namespace

void show_dialog(const std::string& kind, const json& args, const std::string& parent, Done done) {
  GtkWindow* p = parent_of(parent);
  // Every kind other than "open" and "save" becomes a message box, with a single OK button unless
  // it is "ask" or "confirm".
  if (kind == "open" || kind == "save")
    file_dialog(kind, args, p, std::move(done));
  else
    message_dialog(kind, args, p, std::move(done));
}

}  // namespace zv::host
