// Pictures of the page: what the web view shows, saved as PNG.
//
// Threading: any thread but the main loop's, which must be running.
#pragma once

#include <filesystem>

typedef struct _WebKitWebView WebKitWebView;

namespace tavrel::host {

// Takes a picture of the view's visible part and replaces file with it as
// PNG (0600). Throws tavrel::Error when WebKit gives no picture within the
// limit or the file cannot be written.
void SaveSnapshot(WebKitWebView* view, const std::filesystem::path& file);

}  // namespace tavrel::host
