#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "update/http.h"
#include "update/signature.h"

namespace update_test {

// A package already downloaded: the bytes of a string, read in small pieces.
class StringBody : public brevakt::update::Body {
 public:
  explicit StringBody(std::string data, std::string error = {})
      : data_(std::move(data)), error_(std::move(error)) {}
  brevakt::update::ReadResult Read(char* buf, std::size_t size) override {
    brevakt::update::ReadResult r;
    r.n = std::min({size, data_.size() - offset_, std::size_t{4096}});
    std::memcpy(buf, data_.data() + offset_, r.n);
    offset_ += r.n;
    if (offset_ == data_.size()) {
      if (error_.empty()) {
        r.eof = true;
      } else {
        r.status = brevakt::common::Fail(error_);
      }
    }
    return r;
  }

 private:
  std::string data_;
  std::string error_;
  std::size_t offset_ = 0;
};

// The error text of a result, empty on success: a table of cases names either.
template <class R>
std::string errorOf(const R& r) {
  return r.ok() ? std::string() : r.error().message;
}

// Every file and directory under dir with its content (files) and permission bits.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::ostringstream v;
    v << std::oct << (st.st_mode & 07777) << ":";
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      v << in.rdbuf();
    } else {
      v << "<dir>";
    }
    out[e.path().lexically_relative(dir).string()] = v.str();
  }
  return out;
}

// A stand-in program: answers "--version" with version, and otherwise runs body.
inline std::string versionScript(const std::string& version, const std::string& body = "exit 0") {
  return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version + "; exit 0; fi\n" + body +
         "\n";
}

// The test key pair that the test builds take as their update key (BREVAKT_UPDATE_PUBKEY).
inline std::string testKey(bool publicHalf = false) {
  std::ifstream in(std::string(BREVAKT_SOURCE_DIR) + "/tests/update/keys/test-update" +
                       (publicHalf ? ".pub.pem" : ".pem"),
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The signature a release makes of the offered version and the package's checksum.
inline std::string signOffer(const std::string& version, const std::string& checksum,
                             const std::string& privateKey = testKey()) {
  return brevakt::update::sign(brevakt::update::offerText(version, checksum), privateKey).value();
}

}  // namespace update_test
