#include "gtk_snapshot.h"

#include <cairo.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "gtk_main_loop.h"

namespace tavrel::host {
namespace {

// A picture that takes longer means the view is stuck; the tour goes on.
constexpr std::chrono::seconds kSnapshotLimit{10};

// The PNG bytes of the picture, or the reason there are none.
struct Picture {
  std::string png;
  std::string error;
};

cairo_status_t AppendPng(void* out, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void Taken(GObject* view, GAsyncResult* result, gpointer data) {
  // Ours until here: the waiter may have given up, the promise lives on.
  std::unique_ptr<std::promise<Picture>> done(static_cast<std::promise<Picture>*>(data));
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &err);
  Picture picture;
  if (surface == nullptr) {
    picture.error = err != nullptr ? err->message : "no picture";
    if (err != nullptr) g_error_free(err);
  } else {
    if (cairo_surface_write_to_png_stream(surface, AppendPng, &picture.png) != CAIRO_STATUS_SUCCESS) {
      picture.error = "the picture could not be encoded";
    }
    cairo_surface_destroy(surface);
  }
  done->set_value(std::move(picture));
}

}  // namespace

void SaveSnapshot(WebKitWebView* view, const std::filesystem::path& file) {
  auto* done = new std::promise<Picture>();
  std::future<Picture> picture = done->get_future();
  PostToMain([view, done] {
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, Taken,
                                 done);
  });
  if (picture.wait_for(kSnapshotLimit) != std::future_status::ready) throw Error("the picture took too long");
  Picture p = picture.get();
  if (!p.error.empty()) throw Error(p.error);
  base::WriteFileAtomic(file, p.png);
}

}  // namespace tavrel::host
