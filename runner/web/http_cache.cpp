// Accept-Encoding and If-None-Match read as their grammars say, and gzip by zlib.
#include "runner/web/http_cache.h"

#include <openssl/sha.h>
#include <zlib.h>

#include <cctype>

namespace {

// Only space and tab count, the optional whitespace HTTP allows around list elements; std::isspace
// would also take line breaks and follow the locale.
bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, so bytes from 0x80 up are made
    // unsigned first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A weight as qvalue's grammar has it: "0" to "1" with up to three decimals; -1 when malformed.
int weight_per_mille(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return -1;
  int whole = q[0] - '0';
  int fraction = 0;
  if (q.size() > 1) {
    if (q[1] != '.' || q.size() > 5) return -1;
    // "0.25" adds 2 * 100 and then 5 * 10, giving 250. The limit of five characters leaves at most
    // three decimals, so scale is still 1 for the last of them.
    int scale = 100;
    for (std::size_t i = 2; i < q.size(); ++i, scale /= 10) {
      if (q[i] < '0' || q[i] > '9') return -1;
      fraction += (q[i] - '0') * scale;
    }
  }
  if (whole == 1 && fraction != 0) return -1;
  return whole * 1000 + fraction;
}

// One element of an Accept-Encoding list: its coding and its weight (1000 without "q").
struct Coding {
  std::string_view name;
  int weight = 1000;
};

Coding coding_of(std::string_view element) {
  Coding c;
  const auto semicolon = element.find(';');
  c.name = trimmed(element.substr(0, semicolon));
  for (std::size_t at = semicolon; at != std::string_view::npos;) {
    const auto next = element.find(';', at + 1);
    // For the last parameter next is npos, which makes the length huge, and substr cuts it to what
    // is left. "gzip; q=0.5" gives the name "gzip" and the weight 500.
    const std::string_view parameter = trimmed(element.substr(at + 1, next - at - 1));
    const auto equals = parameter.find('=');
    if (equals != std::string_view::npos && same_token(trimmed(parameter.substr(0, equals)), "q")) {
      c.weight = weight_per_mille(trimmed(parameter.substr(equals + 1)));
    } else {
      c.weight = -1;  // no other parameter is defined for a coding
    }
    at = next;
  }
  return c;
}

}  // namespace

std::string gzip_text(std::string_view text, int level) {
  z_stream z{};
  // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound needs the initialised stream and gives room for the whole output, so that the
  // single deflate call with Z_FINISH can end the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return done == Z_STREAM_END ? out : std::string();
}

CachedFile cached_file(std::string content, std::string content_type) {
  CachedFile f;
  f.content_type = std::move(content_type);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  f.etag = "\"";
  // Twelve digest bytes become 24 hex digits, high half first: 0x3f adds "3f".
  for (std::size_t i = 0; i < 12; ++i) {
    f.etag += kHex[digest[i] >> 4];
    f.etag += kHex[digest[i] & 15];
  }
  f.etag += "\"";
  std::string packed = gzip_text(content, 9);
  if (!packed.empty() && packed.size() < content.size()) {
    f.gzip = std::make_shared<const std::string>(std::move(packed));
  }
  // The content is moved from last, since the digest and the compression above both read it.
  f.identity = std::make_shared<const std::string>(std::move(content));
  return f;
}

// A coding named twice keeps its lowest weight, and "*" decides only where gzip is not named:
// "gzip;q=0, *" gives 0 and 1000, so false, while "br, *;q=0.1" gives true. A malformed weight,
// -1, still counts as named and refuses gzip.
bool accepts_gzip(std::string_view accept_encoding) {
  int gzip = -2;  // not named
  int any = -2;
  for (std::size_t at = 0; at <= accept_encoding.size();) {
    auto comma = accept_encoding.find(',', at);
    if (comma == std::string_view::npos) comma = accept_encoding.size();
    const Coding c = coding_of(accept_encoding.substr(at, comma - at));
    if (same_token(c.name, "gzip") || same_token(c.name, "x-gzip")) {
      gzip = gzip == -2 ? c.weight : std::min(gzip, c.weight);
    } else if (c.name == "*") {
      any = any == -2 ? c.weight : std::min(any, c.weight);
    }
    at = comma + 1;
  }
  return gzip != -2 ? gzip > 0 : any > 0;
}

bool none_match_names(std::string_view if_none_match, std::string_view etag) {
  std::string_view rest = trimmed(if_none_match);
  if (rest == "*") return true;
  bool named = false;
  while (!rest.empty()) {
    if (rest.front() == ',' || is_space(rest.front())) {
      rest.remove_prefix(1);
      continue;
    }
    // Dropping the prefix is what makes the comparison weak: W/"a" matches "a".
    if (rest.substr(0, 2) == "W/") rest.remove_prefix(2);
    if (rest.empty() || rest.front() != '"') return false;
    const auto close = rest.find('"', 1);
    if (close == std::string_view::npos) return false;
    const std::string_view tag = rest.substr(0, close + 1);
    for (char c : tag.substr(1, tag.size() - 2)) {
      if (static_cast<unsigned char>(c) < 0x21 || c == 0x7F) return false;
    }
    // The scan goes on after a match, since a malformed element later in the list must still make
    // the result false.
    named = named || tag == etag;
    rest.remove_prefix(close + 1);
    rest = trimmed(rest);
    if (!rest.empty() && rest.front() != ',') return false;
  }
  return named;
}
