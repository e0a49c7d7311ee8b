#include "gtk_tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <fstream>

#include "status_dot.h"
#include "tray_model.h"

namespace tavrel::host {
namespace {

// The product mark: a 44 × 44 ring, black on transparent.
std::string ProductMark() {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 44, 44);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_set_line_width(cr, 6);
  cairo_arc(cr, 22, 22, 16, 0, 2 * G_PI);
  cairo_stroke(cr);
  cairo_arc(cr, 22, 22, 5, 0, 2 * G_PI);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(
      s,
      [](void* out, const unsigned char* data, unsigned int n) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(s);
  return png;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

GtkWidget* DotImage(const std::filesystem::path& file) { return gtk_image_new_from_file(file.c_str()); }

void Activate(GtkMenuItem*, gpointer fn) { (*static_cast<std::function<void()>*>(fn))(); }

GtkWidget* Item(GtkWidget* menu, const std::string& label, std::function<void()>* action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  if (action != nullptr) g_signal_connect(item, "activate", G_CALLBACK(Activate), action);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void Separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

}  // namespace

Tray::Tray(TrayActions actions, std::filesystem::path icons, bool can_restart)
    : actions_(std::move(actions)), icons_(std::move(icons)), can_restart_(can_restart) {
  WriteFile(icons_ / "tavrel-host.png", ProductMark());
  WriteFile(icons_ / "dot-green.png", StatusDot(52, 199, 89));
  WriteFile(icons_ / "dot-red.png", StatusDot(255, 59, 48));
  indicator_ =
      app_indicator_new("tavrel-host", (icons_ / "tavrel-host.png").c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator_, "Tavrelon Host");
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void Tray::Build(const std::string& lang) {
  GtkWidget* menu = gtk_menu_new();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // An image menu item is what dbusmenu exports with its picture.
  status_item_ = gtk_image_menu_item_new_with_label(TrayLabel("stopped", lang).c_str());
  gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(status_item_), DotImage(icons_ / "dot-red.png"));
  gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(status_item_), TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_set_sensitive(status_item_, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), status_item_);
  Separator(menu);
  Item(menu, TrayLabel("open", lang), &actions_.open);
  Item(menu, TrayLabel("code", lang), &actions_.pairing);
  Item(menu, TrayLabel("folder", lang), &actions_.folder);
  Separator(menu);
  pause_item_ = Item(menu, TrayLabel("pause", lang), &actions_.toggle_pause);
  gtk_widget_set_sensitive(pause_item_, FALSE);
  GtkWidget* restart = Item(menu, TrayLabel("restart", lang), &actions_.restart);
  gtk_widget_set_sensitive(restart, can_restart_);
  Separator(menu);
  Item(menu, TrayLabel("quit", lang), &actions_.quit);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  menu_ = menu;
}

void Tray::Apply(const TrayView& view) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), view.status.c_str());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(status_item_),
                                DotImage(icons_ / (view.running ? "dot-green.png" : "dot-red.png")));
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_menu_item_set_label(GTK_MENU_ITEM(pause_item_), view.pause.c_str());
  gtk_widget_set_sensitive(pause_item_, view.pause_enabled);
}

}  // namespace tavrel::host
