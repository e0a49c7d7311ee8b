// Which request bodies the server frames itself: a request's
// Transfer-Encoding is accepted only as the one coding "chunked", so that
// the server and any proxy in front of it cannot disagree on where a body
// ends (request smuggling).
#pragma once

#include "httpserver/headers.h"

namespace tavrel::httpserver {

enum class TransferCoding {
  kNone,         // no Transfer-Encoding field: Content-Length (or nothing) frames the body
  kChunked,      // exactly "chunked"
  kUnsupported,  // codings before a final "chunked" that the server does not decode: answer 501
  kInvalid,      // the body's length cannot be known: answer 400 and close
};

// Reads every Transfer-Encoding field of a request as one list (repeated
// fields join in order; empty elements and white space around them are
// ignored, names compare without case). "chunked" anywhere but at the end,
// a list without it, an empty list, or any coding in an HTTP/1.0 request
// (version 10) is kInvalid. Never throws.
TransferCoding ReadTransferCoding(const Headers& headers, unsigned version);

}  // namespace tavrel::httpserver
