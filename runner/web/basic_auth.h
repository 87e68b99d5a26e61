// HTTP basic authentication for the web server: the password kept only as a digest, and a
// request's credentials compared with it in constant time.
#pragma once

#include <array>
#include <string>
#include <string_view>

class BasicAuth {
 public:
  BasicAuth(const std::string& user, const std::string& password);

  // Whether an Authorization header's value ("Basic <base64 of user:password>") carries the user
  // and the password. The time taken does not depend on how much of either matches.
  bool accepts(std::string_view authorization) const;

 private:
  std::array<unsigned char, 32> user_{};
  std::array<unsigned char, 32> password_{};
};

// Standard base64 (RFC 4648, with padding) to bytes; false for anything else.
bool decode_base64(std::string_view text, std::string& out);
