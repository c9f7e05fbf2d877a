#include "update/source.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "update/osext.h"

namespace brevakt::update {

namespace {

constexpr std::size_t kMaxTextBytes = 1 << 20;

std::string trim(const std::string& s) {
  const char* space = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

std::string firstArgument() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  std::getline(in, arg, '\0');
  return arg;
}

}  // namespace

std::string executableName() {
  const ExecutablePath exe = getExecutableRealPath();
  const std::string path = exe.error.empty() ? exe.path : firstArgument();
  return std::filesystem::path(path).filename().string();
}

std::string replaceURLTemplate(const std::string& base, const platform& values) {
  std::string out;
  std::size_t pos = 0;
  while (pos < base.size()) {
    const auto open = base.find("{{", pos);
    if (open == std::string::npos) {
      out.append(base, pos);
      break;
    }
    const auto close = base.find("}}", open + 2);
    if (close == std::string::npos) return base;
    out.append(base, pos, open - pos);
    const std::string field = trim(base.substr(open + 2, close - open - 2));
    if (field == ".OS") {
      out += values.OS;
    } else if (field == ".Arch") {
      out += values.Arch;
    } else if (field == ".Ext") {
      out += values.Ext;
    } else if (field == ".Executable") {
      out += values.Executable;
    } else {
      return base;
    }
    pos = close + 2;
  }
  return out;
}

HTTPSource::HTTPSource(std::shared_ptr<HttpClient> client, std::string baseURL)
    : client_(std::move(client)), baseURL_(std::move(baseURL)) {}

Result<Version> HTTPSource::LatestVersion() {
  Response r = client_->Get(baseURL_ + ".version");
  if (!r.error.empty()) return {{}, r.error};
  std::string text;
  if (std::string err = readAll(*r.body, kMaxTextBytes, text); !err.empty()) return {{}, err};
  return {{trim(text), 0}, {}};
}

Result<std::string> HTTPSource::GetChecksum() {
  Response r = client_->Get(baseURL_ + ".checksum");
  if (!r.error.empty()) return {{}, r.error};
  if (r.contentLength != 128) {
    return {{}, fmt::format("checksum must be 128 bytes long and was {}", r.contentLength)};
  }
  std::string text;
  if (std::string err = readAll(*r.body, kMaxTextBytes, text); !err.empty()) {
    return {{}, "Error reading response body: " + err};
  }
  return {text, {}};
}

Result<std::string> HTTPSource::GetSignature() {
  Response r = client_->Get(baseURL_ + ".sig");
  if (!r.error.empty()) return {{}, r.error};
  std::string text;
  if (std::string err = readAll(*r.body, kMaxTextBytes, text); !err.empty()) {
    return {{}, "Error reading response body: " + err};
  }
  return {trim(text), {}};
}

Package HTTPSource::Get(const std::optional<Version>& current) {
  std::string url = baseURL_;
  if (current) url += "?version=" + current->Number;
  Response r = client_->Get(url);
  if (!r.error.empty()) return {nullptr, -1, r.error};
  return {std::move(r.body), r.contentLength, {}};
}

bool HTTPSource::isTar() const {
  return baseURL_.ends_with(".tar.gz");
}

std::shared_ptr<HTTPSource> NewHTTPSource(std::shared_ptr<HttpClient> client,
                                          const std::string& baseURL) {
  if (!client) client = newCurlClient();
  platform values;
  values.Executable = executableName();
  return std::make_shared<HTTPSource>(std::move(client), replaceURLTemplate(baseURL, values));
}

}  // namespace brevakt::update
