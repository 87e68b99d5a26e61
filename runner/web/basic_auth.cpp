// Credentials: a SHA-256 digest of the user and of the password kept, and each request's pair
// hashed the same way and compared with CRYPTO_memcmp, so that neither the length nor the first
// differing byte shows in the reply's timing.
#include "runner/web/basic_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <stdexcept>

namespace {

std::array<unsigned char, 32> digest(std::string_view text) {
  std::array<unsigned char, 32> out{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot compute SHA-256");
  }
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool decode_base64(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return false;  // nothing after the padding
      v[k] = base64_value(c);
      if (v[k] < 0) return false;
    }
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return true;
}

BasicAuth::BasicAuth(const std::string& user, const std::string& password)
    : user_(digest(user)), password_(digest(password)) {}

bool BasicAuth::accepts(std::string_view authorization) const {
  // the scheme's name is case-insensitive
  const std::string_view scheme = "basic ";
  if (authorization.size() <= scheme.size() || authorization.size() > 4096) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) return false;
  }
  std::string pair;
  if (!decode_base64(authorization.substr(scheme.size()), pair)) return false;
  const auto colon = pair.find(':');
  if (colon == std::string::npos) return false;
  const auto user = digest(std::string_view(pair).substr(0, colon));
  const auto password = digest(std::string_view(pair).substr(colon + 1));
  OPENSSL_cleanse(pair.data(), pair.size());
  // both compared whatever the first gives
  const int user_differs = CRYPTO_memcmp(user.data(), user_.data(), user.size());
  const int password_differs = CRYPTO_memcmp(password.data(), password_.data(), password.size());
  return (user_differs | password_differs) == 0;
}
