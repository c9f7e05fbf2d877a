/*
 * Computes SHA-512 checksums, and makes and checks Ed25519 signatures through OpenSSL, with binary
 * values passed in and out as hexadecimal text. Signing and checking both parse the PEM key first
 * and refuse other key types, then run a one-shot operation over the whole message. For a release,
 * that message is the text offerText builds, so signer and checker have to build it from the same
 * version and checksum. Failures carry OpenSSL's reason where it has one, and its error queue is
 * emptied so that no old reason turns up in a later message.
 */
#include "update/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

namespace brevakt::update {

namespace {

// One deleter for the three OpenSSL types; the overload picks the matching free function, so early
// returns release what they hold.
struct Free {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xf];
  }
  return out;
}

// Takes digits of either case: "aF" is 10 * 16 + 15 = 175. Empty text succeeds with no bytes, so
// the caller has to check the length. After a failure out may hold the bytes decoded before the
// bad digit.
bool unhex(const std::string& text, std::vector<unsigned char>& out) {
  if (text.size() % 2 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

std::string opensslError(const char* what) {
  // Takes the oldest queued error, usually nearest the cause, and drops the rest. With an empty
  // queue the message is what alone.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Null stands for unreadable PEM as well as for a key of another type.
Owned<EVP_PKEY> readKey(const std::string& pem, bool isPrivate) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  EVP_PKEY* key = isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                            : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  // PEM can hold RSA, EC and other keys, which the reading functions accept just as well. The key
  // has no owner yet, so it is freed by hand here.
  if (key != nullptr && EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return Owned<EVP_PKEY>(key);
}

}  // namespace

common::Result<KeyPair> generateKeyPair() {
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return common::Fail(opensslError("key generation failed"));
  auto pem = [&](bool isPrivate) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    const int ok = isPrivate ? PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0,
                                                        nullptr, nullptr)
                             : PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    // data points into the BIO's own memory, which goes away with bio, so the text is copied out
    // before the return. A failed write leaves the size at 0 and yields an empty string, which the
    // check after both calls turns into an error.
    const long size = ok == 1 ? BIO_get_mem_data(bio.get(), &data) : 0;
    return std::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
  };
  KeyPair pair{pem(true), pem(false)};
  if (pair.privatePem.empty() || pair.publicPem.empty()) {
    return common::Fail(opensslError("PEM failed"));
  }
  return pair;
}

Sha512::Sha512() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha512(), nullptr);
}

Sha512::~Sha512() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha512::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Finalising ends the digest, so no update may follow.
std::string Sha512::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &size);
  // Qualified because the member of the same name hides the free function.
  return update::hex(digest, size);
}

// Trimming makes " 1.4.0\n" and "1.4.0" sign alike. A version of nothing but white space leaves an
// empty first line. The checksum goes in as given, so a difference in letter case changes the
// signed text.
std::string offerText(std::string_view version, std::string_view checksum) {
  const char* space = " \t\r\n\v\f";
  const auto first = version.find_first_not_of(space);
  const std::string_view trimmed =
      first == std::string_view::npos
          ? std::string_view{}
          : version.substr(first, version.find_last_not_of(space) - first + 1);
  return std::string(trimmed) + "\n" + std::string(checksum) + "\n";
}

std::string checksumFor(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha512(), nullptr);
  return hex(digest, size);
}

common::Result<std::string> sign(std::string_view bytes, const std::string& privateKeyPem) {
  Owned<EVP_PKEY> key = readKey(privateKeyPem, true);
  if (!key) return common::Fail(opensslError("not an Ed25519 private key"));
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  std::size_t size = sizeof sig;
  // Ed25519 does its own hashing, so no digest is named, and it needs the whole message in one
  // call instead of piecewise updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &size, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    return common::Fail(opensslError("signing failed"));
  }
  return hex(sig, size);
}

common::Status verifySignature(std::string_view bytes, const std::string& signatureHex,
                               const std::string& publicKeyPem) {
  Owned<EVP_PKEY> key = readKey(publicKeyPem, false);
  if (!key) return common::Fail(opensslError("the update public key is not an Ed25519 public key"));
  std::vector<unsigned char> sig;
  // The length check also catches empty text, which unhex accepts.
  if (!unhex(signatureHex, sig) || sig.size() != 64) {
    return common::Fail("the update signature is not 128 hexadecimal digits");
  }
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return common::Fail(opensslError("signature check could not start"));
  }
  const int ok =
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // A failed check can leave entries in the queue, and the message below doesn't use them.
  ERR_clear_error();
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
  // exactly 1 counts as a match.
  if (ok != 1) return common::Fail("the update signature does not match the update key");
  return {};
}

}  // namespace brevakt::update
