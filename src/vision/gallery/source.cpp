#include "vision/gallery/source.h"

#include <utility>

namespace tavrel::gallery {

namespace {
thread_local std::string current_source;
}  // namespace

WithSource::WithSource(std::string source) : previous_(std::exchange(current_source, std::move(source))) {}

WithSource::~WithSource() { current_source = std::move(previous_); }

const std::string& SourceOf() { return current_source; }

}  // namespace tavrel::gallery
