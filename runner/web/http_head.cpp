// A request's head read line by line as cpp-httplib reads it: lines end at LF, the head at the
// first line after the request line that is CR LF alone, a header's name is what comes before its
// first colon.
#include "runner/web/http_head.h"

#include <cctype>
#include <optional>

namespace {

// Only the line's side is lowered, so name must be given in lower case. The first colon has to
// stand exactly at name's length: "Range: x" matches "range" because its colon is at index 5.
bool named(std::string_view line, std::string_view name) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon != name.size()) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

std::string_view value_of(std::string_view line) {
  std::string_view v = line.substr(line.find(':') + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  // The line still carries its CR LF here, which must go before length_of, as that takes digits
  // and nothing else.
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}

// Digits alone, at most most; none otherwise.
std::optional<std::size_t> length_of(std::string_view text, std::size_t most) {
  if (text.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
    // Tested after each digit, so a long run of digits stops early instead of wrapping: with most
    // at 100, "1234" ends at 123.
    if (n > most) return std::nullopt;
  }
  return n;
}

}  // namespace

RequestExtent measure_request(std::string_view input, std::size_t most_body) {
  RequestExtent extent;
  // Counted apart from length, which stays empty both when no Content-Length came and when its
  // value was refused.
  std::size_t lengths = 0;
  std::optional<std::size_t> length;
  bool other_framing = false;
  std::size_t at = input.find('\n');
  if (at == std::string_view::npos) return extent;
  for (++at;;) {
    const std::size_t end = input.find('\n', at);
    // The head is not all in yet: complete stays false, and a later call with more input starts
    // again from the request line.
    if (end == std::string_view::npos) return extent;
    // The LF is kept in the line, so the test below sees CR and LF together, and a lone LF does
    // not end the head.
    const std::string_view line = input.substr(at, end + 1 - at);
    at = end + 1;
    if (line == "\r\n") break;
    if (named(line, "content-length")) {
      ++lengths;
      length = length_of(value_of(line), most_body);
    } else if (named(line, "transfer-encoding")) {
      other_framing = true;
    }
  }
  extent.complete = true;
  extent.head = at;
  if (other_framing || lengths > 1 || (lengths == 1 && !length)) {
    extent.certain = false;
  } else if (length) {
    extent.body = *length;
  }
  return extent;
}

std::string without_range(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  std::size_t at = head.find('\n');
  out.append(head.substr(0, at == std::string_view::npos ? head.size() : at + 1));
  while (at != std::string_view::npos && at + 1 < head.size()) {
    const std::size_t begin = at + 1;
    at = head.find('\n', begin);
    const std::string_view line =
        head.substr(begin, at == std::string_view::npos ? std::string_view::npos : at + 1 - begin);
    // The closing blank line has no colon, so it is copied and the head stays terminated.
    if (!named(line, "range")) out.append(line);
  }
  return out;
}
