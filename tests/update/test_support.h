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
        r.error = error_;
      }
    }
    return r;
  }

 private:
  std::string data_;
  std::string error_;
  std::size_t offset_ = 0;
};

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

}  // namespace update_test
