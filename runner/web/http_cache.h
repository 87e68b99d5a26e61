// What a reply's size and its client's cache are worth at a few hundred units: a body
// gzip-compressed for a client that accepts it, a fixed file known by its ETag and answered 304
// when the client holds it already.
#pragma once

#include <memory>
#include <string>
#include <string_view>

// A file the server serves as it is for the whole of its run, compressed once.
struct CachedFile {
  std::string content_type;
  std::shared_ptr<const std::string> identity;
  std::shared_ptr<const std::string> gzip;  // null when compressing saves nothing
  std::string etag;                         // a strong tag with its quotes: "\"3f9c...\""
};

CachedFile cached_file(std::string content, std::string content_type);

// The text gzip-compressed (level 1-9), or empty when zlib fails.
std::string gzip_text(std::string_view text, int level);

// Whether an Accept-Encoding value (repeated headers joined with commas) takes gzip: "gzip" or
// "x-gzip" with a weight above 0, or "*" above 0 where gzip is not named. A malformed weight
// counts as 0, so that a client is never sent what it may not decode.
bool accepts_gzip(std::string_view accept_encoding);

// Whether an If-None-Match value (repeated headers joined with commas) names the tag, by the weak
// comparison that header asks for ("*" names any). A malformed list names nothing: the file is
// sent whole.
bool none_match_names(std::string_view if_none_match, std::string_view etag);
