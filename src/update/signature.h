#pragma once

#include <string>
#include <string_view>

#include "update/source.h"

// Digests and signatures of update packages, over OpenSSL's EVP interface.
namespace brevakt::update {

// The SHA-512 digest of bytes as 128 lowercase hexadecimal digits.
std::string checksumFor(std::string_view bytes);

// Ed25519 over the whole package. A signature travels as 128 lowercase hexadecimal digits (its
// 64 bytes), keys as PEM text ("PUBLIC KEY", "PRIVATE KEY").
Result<std::string> signPackage(std::string_view bytes, const std::string& privateKeyPem);
struct KeyPair {
  std::string privatePem;
  std::string publicPem;
};
// A new Ed25519 key pair, for a release engineer's signing key.
Result<KeyPair> generateKeyPair();

// Empty when signatureHex is a valid signature of bytes by the key, else why not.
std::string verifySignature(std::string_view bytes, const std::string& signatureHex,
                            const std::string& publicKeyPem);

}  // namespace brevakt::update
