// Signature and digest checks of a release: strict base64, Ed25519 and SHA-256 through OpenSSL.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "base/text.h"
#include "updater/internal.h"

namespace hv::updater {

namespace {

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    if (!is_base64_char(text[i])) return std::nullopt;
  }
  if (text.empty()) return std::string();
  // EVP_DecodeBlock strips trailing '=' and then wants whole quads, so the padding is decoded as
  // zero bits ('A') and the bytes it stands for are dropped afterwards.
  std::string in(text);
  for (size_t i = in.size() - pad; i < in.size(); ++i) in[i] = 'A';
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - pad);
  return out;
}

bool ed25519_verify(std::string_view key, std::string_view message, std::string_view signature) {
  if (key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md) return false;
  // Ed25519 hashes internally: no digest is named, and the message goes in whole.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  static const unsigned char kEmpty = 0;
  const unsigned char* msg = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  bool ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(), msg,
                             message.size()) == 1;
  // A refused signature leaves its reason on this thread's OpenSSL error queue, where a later TLS
  // exchange on the same thread would take it for its own.
  if (!ok) ERR_clear_error();
  return ok;
}

bool verify_ed25519(const std::string& public_key_b64, std::string_view message, const std::string& signature_b64) {
  std::optional<std::string> key = decode_base64(public_key_b64);
  std::optional<std::string> sig = decode_base64(signature_b64);
  return key && sig && ed25519_verify(*key, message, *sig);
}

}  // namespace hv::updater
