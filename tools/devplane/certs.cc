/*
 * Builds a two-level certificate chain with OpenSSL and stores it as PEM files.
 * generate_certificates makes two P-256 keys, has make_cert self-sign the CA and then sign the
 * server certificate with the CA key, and passes the results to write_pem. The CA has to come
 * first, because the server certificate takes its issuer name, authority key identifier and
 * signature from it. The CA's private key is not written to disk, so it is gone once the call
 * returns and no further certificate can be signed by that CA. Errors travel as text, with an
 * empty string for success.
 */
#include "certs.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "crypto.h"

namespace devplane {
namespace {

// These deleters let unique_ptr release the OpenSSL objects, so the early returns below need no
// cleanup of their own.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

std::string ssl_error(const char* what) {
  char buf[256] = "unknown error";
  // ERR_get_error takes the oldest queued error, usually the root cause. The rest of the queue is
  // cleared afterwards, so that a later failure does not report leftovers from this one.
  unsigned long e = ERR_get_error();
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates that some values are computed from: "hash" digests the
  // subject's public key, and "keyid:always" copies the issuer's subject key identifier. The
  // public key must therefore be set before extensions are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy (-1 appends it), so ext is still owned here and is freed whether or
  // not the call worked.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, named cn, signed by issuer_key (issuer == nullptr: self-signed).
CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                  std::string* err) {
  CertPtr cert(X509_new());
  if (!cert) {
    *err = ssl_error("X509_new");
    return nullptr;
  }
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // A random serial: browsers and OpenSSL dislike two certificates with one issuer and serial.
  BIGNUM* serial = BN_new();
  BN_hex2bn(&serial, random_hex(16).c_str());
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // An hour of slack in the past absorbs clock differences between processes and machines.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Ten years of 365 days, 315360000 seconds from now.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("devplane"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be complete before it is
  // copied into the issuer field.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host they connect to against this list, so a server reached by another
    // name or address fails verification.
    ok = ok && add_ext(cert.get(), signer, NID_subject_alt_name,
                       "DNS:localhost,IP:127.0.0.1,IP:::1");
    ok = ok && add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    // This works only because the CA branch gave the issuer a subject key identifier to copy.
    ok = ok && add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) {
    *err = ssl_error("add certificate extension");
    return nullptr;
  }
  // Signing comes last because the signature covers all the fields above; a later change would
  // invalidate it. The call returns the signature's length, hence 0 for failure.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    *err = ssl_error("X509_sign");
    return nullptr;
  }
  return cert;
}

// Writes through a temporary file and a rename, so that a reader never sees half a PEM file.
std::string write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::string tmp = path + ".tmp-" + random_hex(6);
  // The "x" makes fopen fail if the name already exists, instead of truncating that file.
  FILE* f = std::fopen(tmp.c_str(), "wx");
  if (f == nullptr) return "create " + tmp + ": " + std::strerror(errno);
  // The mode is narrowed while the file is still empty, before the key is written.
  if (key != nullptr) ::chmod(tmp.c_str(), 0600);
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) == 1;
  // fclose flushes buffered data and can fail on a full disk, so its result counts too. It stands
  // first in the expression so that the file is closed even after a failed write.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    std::remove(tmp.c_str());
    return ssl_error(("write " + path).c_str());
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = "rename " + tmp + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
    return e;
  }
  return "";
}

}  // namespace

std::string generate_certificates(const std::string& dir, CertFiles* out) {
  // Mode 0700 applies only to a directory created here; an existing one keeps its mode. Missing
  // parent directories are an error.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return "create " + dir + ": " + std::strerror(errno);
  }
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return ssl_error("generate key");
  std::string err;
  CertPtr ca = make_cert(ca_key.get(), "devplane test CA", nullptr, nullptr, true, &err);
  if (!ca) return err;
  CertPtr server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false, &err);
  if (!server) return err;
  CertFiles files{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  if (auto e = write_pem(files.key, nullptr, server_key.get()); !e.empty()) return e;
  if (auto e = write_pem(files.cert, server.get(), nullptr); !e.empty()) return e;
  if (auto e = write_pem(files.ca, ca.get(), nullptr); !e.empty()) return e;
  *out = files;
  return "";
}

}  // namespace devplane
