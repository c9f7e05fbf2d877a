#pragma once

#include <string>
#include <string_view>

#include "update/source.h"

// Digests of update packages and signatures of what a server offers, over OpenSSL's EVP interface.
namespace brevakt::update {

// The SHA-512 digest of bytes as 128 lowercase hexadecimal digits.
std::string checksumFor(std::string_view bytes);

// The same digest taken piecewise, as a download arrives.
class Sha512 {
 public:
  Sha512();
  ~Sha512();
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;
  void update(std::string_view bytes);
  std::string hex();  // once, at the end

 private:
  void* ctx_;
};

// What a release signs: the offered version (white space around it removed), a line feed, the
// package's checksum, a line feed. Signing the version with the checksum keeps a signed package
// from being offered as another version (an older release replayed as a new one).
std::string offerText(std::string_view version, std::string_view checksum);

// Ed25519 signatures travel as 128 lowercase hexadecimal digits (64 bytes), keys as PEM text
// ("PUBLIC KEY", "PRIVATE KEY").
common::Result<std::string> sign(std::string_view message, const std::string& privateKeyPem);
struct KeyPair {
  std::string privatePem;
  std::string publicPem;
};
// A new Ed25519 key pair, for a release engineer's signing key.
common::Result<KeyPair> generateKeyPair();

// Success when signatureHex is a valid signature of message by the key, else why not.
common::Status verifySignature(std::string_view message, const std::string& signatureHex,
                               const std::string& publicKeyPem);

}  // namespace brevakt::update
