// A multipart/form-data reader (RFC 7578 over the framing of RFC 2046
// 5.1.1) over a request body as the server read it, possibly cut at the
// route's limit. Parts are read in place: every view points into the body,
// which must outlive them; nothing is copied.
//
// A parser of outside bytes: it never throws and never reads past the body.
// Pure; a reader belongs to one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::httpserver {

// RFC 2046 5.1.1: a boundary has 1 to 70 characters.
inline constexpr size_t kMaxBoundary = 70;
// Bounds of one part's header block: its bytes and its lines.
inline constexpr size_t kMaxPartHead = 8'192;
inline constexpr size_t kMaxPartHeaderLines = 16;

// Whether the media type of a Content-Type is multipart/form-data
// (parameters not looked at).
bool IsFormData(std::string_view content_type);
// The boundary parameter of a multipart/form-data Content-Type, unquoted;
// nullopt when the type is another, the parameter is missing, empty, longer
// than kMaxBoundary or holds a character RFC 2046 does not allow.
std::optional<std::string_view> FormBoundary(std::string_view content_type);

struct FormPart {
  std::string_view name;          // Content-Disposition's name
  std::string_view filename;      // its filename; empty when none
  std::string_view content_type;  // the part's Content-Type; empty when none
  std::string_view body;          // the part's bytes
};

enum class FormStatus {
  kPart,       // part holds the next part
  kEnd,        // the close delimiter was read; later bytes are ignored
  kMalformed,  // not a well-formed form body; the reader stays there
  kCut,        // the body ends inside a part: it was cut at the limit
};

class FormReader {
 public:
  // cut: the server stopped reading the body at the route's limit.
  FormReader(std::string_view body, std::string_view boundary, bool cut);
  FormReader(const FormReader&) = delete;  // the searcher points into delimiter_
  FormReader& operator=(const FormReader&) = delete;

  // The next part. kCut only for a cut body whose end lies inside the
  // part's head (part.name empty) or its bytes (part filled, its body
  // what there is); the same end in an uncut body is kMalformed. After
  // anything but kPart every call answers the same.
  FormStatus Next(FormPart& part);

 private:
  // Where the next delimiter ("\r\n--" boundary) starts at or after from;
  // npos when there is none.
  size_t FindDelimiter(size_t from) const;
  FormStatus Fail(FormStatus s) {
    done_ = s;
    return s;
  }

  std::string_view body_;
  std::string_view boundary_;
  bool cut_ = false;
  std::string delimiter_;  // "\r\n--" boundary
  std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
  size_t pos_ = 0;  // the start of the next part's head once started_
  bool started_ = false;
  std::optional<FormStatus> done_;
};

}  // namespace tavrel::httpserver
