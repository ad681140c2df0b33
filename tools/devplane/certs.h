// A throw-away certificate authority and server certificate for serving HTTPS on loopback.
#pragma once

#include <string>

namespace devplane {

struct CertFiles {
  std::string ca;    // DIR/ca.pem: the CA certificate clients trust (e.g. through SSL_CERT_FILE)
  std::string cert;  // DIR/server.pem: the server certificate, signed by that CA
  std::string key;   // DIR/server-key.pem: the server's private key (mode 0600)
};

// Generates a fresh P-256 CA and a server certificate for localhost, 127.0.0.1 and ::1 into dir
// (created when missing), replacing earlier files. Returns "" on success, else what failed.
std::string generate_certificates(const std::string& dir, CertFiles* out);

}  // namespace devplane
