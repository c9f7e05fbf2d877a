/*
 * Fetches what the update server offers: version, checksum, signature and package, each with its
 * own request derived from one base address. NewHTTPSource fills in the address's placeholders
 * once, and the requests then only append their suffix or query to the result. The three small
 * texts are read whole under a size limit, while the package is handed on as an unread stream with
 * its declared length.
 */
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
  // The kernel separates the arguments with NUL bytes, so this reads just the first. If the file
  // can't be opened, arg stays empty.
  std::getline(in, arg, '\0');
  return arg;
}

}  // namespace

std::string executableName() {
  const common::Result<std::string> exe = getExecutableRealPath();
  const std::string path = exe ? *exe : firstArgument();
  return std::filesystem::path(path).filename().string();
}

// Goes through base once from left to right, so braces inside an inserted value are not expanded
// again. With the default values "app-{{ .OS }}-{{.Arch}}" becomes "app-linux-arm64".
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
    // Returns base itself, not out, so a half-filled address never gets out; the unknown field
    // below does the same.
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

common::Result<Version> HTTPSource::LatestVersion() {
  common::Result<Response> r = client_->Get(baseURL_ + ".version");
  if (!r) return r.error();
  common::Result<std::string> text = readAll(*r->body, kMaxTextBytes);
  if (!text) return text.error();
  return Version{trim(*text), 0};
}

common::Result<std::string> HTTPSource::GetChecksum() {
  common::Result<Response> r = client_->Get(baseURL_ + ".checksum");
  if (!r) return r.error();
  // Checked before the body is read. A SHA-512 digest has 64 bytes, hence 128 hexadecimal digits.
  // The text isn't trimmed, so a trailing line feed makes it 129 and is refused, as is a reply
  // that declares no length.
  if (r->contentLength != 128) {
    return common::Fail(
        fmt::format("checksum must be 128 bytes long and was {}", r->contentLength));
  }
  common::Result<std::string> text = readAll(*r->body, kMaxTextBytes);
  if (!text) return common::Fail("Error reading response body: " + text.error().message);
  return text;
}

common::Result<std::string> HTTPSource::GetSignature() {
  common::Result<Response> r = client_->Get(baseURL_ + ".sig");
  if (!r) return r.error();
  common::Result<std::string> text = readAll(*r->body, kMaxTextBytes);
  if (!text) return common::Fail("Error reading response body: " + text.error().message);
  // Trimmed because the signature check accepts nothing but hexadecimal digits, and a signature
  // file may end with a line feed.
  return trim(*text);
}

common::Result<Package> HTTPSource::Get(const std::optional<Version>& current) {
  std::string url = baseURL_;
  if (current) url += "?version=" + current->Number;
  common::Result<Response> r = client_->Get(url);
  if (!r) return r.error();
  // The body moves to the caller, who reads the package from it piece by piece.
  return Package{std::move(r->body), r->contentLength};
}

bool HTTPSource::isTar() const {
  // Looks at the expanded address without the version query, which Get adds only to its own copy.
  return baseURL_.ends_with(".tar.gz");
}

std::shared_ptr<HTTPSource> NewHTTPSource(std::shared_ptr<HttpClient> client,
                                          const std::string& baseURL) {
  if (!client) client = newCurlClient();
  // OS and Arch keep their defaults and Ext stays empty, so {{.Ext}} simply disappears from the
  // address.
  platform values;
  values.Executable = executableName();
  return std::make_shared<HTTPSource>(std::move(client), replaceURLTemplate(baseURL, values));
}

}  // namespace brevakt::update
