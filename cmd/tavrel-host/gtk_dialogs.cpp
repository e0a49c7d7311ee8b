#include "gtk_dialogs.h"

#include <gtk/gtk.h>

namespace tavrel::host {
namespace {

std::string RunChooser(GtkWindow* parent, GtkFileChooserAction action, const char* title,
                       const std::string& proposed_name) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title, parent, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_create_folders(fc, TRUE);
  if (!proposed_name.empty()) {
    gtk_file_chooser_set_current_name(fc, proposed_name.c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  }
  std::string path;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    g_autofree char* file = gtk_file_chooser_get_filename(fc);
    if (file != nullptr) path = file;
  }
  g_object_unref(chooser);
  return path;
}

}  // namespace

std::string RunFolderPicker(GtkWindow* parent) {
  return RunChooser(parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose a folder", "");
}

std::string RunSaveDialog(GtkWindow* parent, const std::string& proposed_name) {
  return RunChooser(parent, GTK_FILE_CHOOSER_ACTION_SAVE, "Save the log", proposed_name);
}

std::optional<Secret> RunPasswordDialog(const std::string& message) {
  GtkWidget* dialog = gtk_dialog_new_with_buttons("Tavrelon Host", nullptr, GTK_DIALOG_MODAL, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
  gtk_widget_set_name(dialog, "tavrel-host-password");
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_set_spacing(GTK_BOX(box), 8);
  GtkWidget* label = gtk_label_new(message.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  GtkWidget* entry = gtk_entry_new();
  gtk_widget_set_name(entry, "password");
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_container_add(GTK_CONTAINER(box), label);
  gtk_container_add(GTK_CONTAINER(box), entry);
  gtk_widget_show_all(dialog);
  std::optional<Secret> password;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK) password.emplace(gtk_entry_get_text(GTK_ENTRY(entry)));
  // GTK's entry buffer zeroes the text it drops.
  gtk_entry_set_text(GTK_ENTRY(entry), "");
  gtk_widget_destroy(dialog);
  return password;
}

}  // namespace tavrel::host
