// What every picture route shares: the JPEG reply, the answer to a failed
// ffmpeg run, and strict reading of query parameters.
#pragma once

#include <optional>
#include <string_view>

#include "base/encoding.h"
#include "httpserver/query.h"
#include "httpserver/response.h"

namespace tavrel::worker {

// 200, Content-Type "image/jpeg", Content-Length and the bytes.
void WriteJPEG(httpserver::ResponseWriter& w, const base::Bytes& jpeg);

// 501 ffmpeg_missing for kErrFFmpegMissing, 503 busy for kErrFFmpegBusy;
// otherwise logs "ffmpeg failed" with its kind and answers 500 internal.
// Nothing of ffmpeg's own output reaches the reply.
void FFmpegFailed(httpserver::ResponseWriter& w, const std::exception& e);

// The query's pairs in order, unescaped; a key or value with a bad percent
// escape is kept as sent (the lenient parser drops the pair), so it names
// no parameter and reads as no value: a refusal, never an absence.
httpserver::QueryValues StrictQuery(std::string_view query);

// The parameter as a decimal integer: `fallback` when absent; none when
// given more than once, not wholly a decimal number, or outside
// [lowest, highest].
std::optional<int> IntParam(const httpserver::QueryValues& query, std::string_view name, int fallback, int lowest,
                            int highest);

}  // namespace tavrel::worker
