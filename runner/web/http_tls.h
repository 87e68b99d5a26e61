// The web server's TLS context, made from a PEM certificate (chain) and key.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

struct TlsContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using TlsContext = std::unique_ptr<SSL_CTX, TlsContextFree>;

// TLS 1.2 and later with this certificate and key; throws std::runtime_error with OpenSSL's own
// words when they cannot be used together.
TlsContext tls_server_context(const std::string& cert_file, const std::string& key_file);
