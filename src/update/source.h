#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "update/http.h"

// The update server: from one base address B it offers B + ".version", B + ".checksum",
// B + ".sig" (when packages are signed) and the package at B + "?version=" + the running version.
namespace brevakt::update {

struct Version {
  std::string Number;  // as the version file writes it
  int Build = 0;
};

// The values of the placeholders of the base address ({{.OS}}, {{.Arch}}, {{.Ext}},
// {{.Executable}}).
struct platform {
  std::string OS = "linux";
  std::string Arch = "arm64";
  std::string Ext;
  std::string Executable;
};

// The running executable's file name, for the {{.Executable}} placeholder.
std::string executableName();

// base with its placeholders filled in; base unchanged when it is no template of these fields
// (an unclosed "{{", an unknown field or construct).
std::string replaceURLTemplate(const std::string& base, const platform& values);

struct Package {
  std::unique_ptr<Body> body;
  std::int64_t contentLength = -1;
};

class Source {
 public:
  virtual ~Source() = default;
  // The package, for the running version when one is given.
  virtual common::Result<Package> Get(const std::optional<Version>& current) = 0;
  virtual common::Result<std::string> GetChecksum() = 0;
  virtual common::Result<Version> LatestVersion() = 0;
  virtual bool isTar() const = 0;
  // The package's detached Ed25519 signature as the server offers it (hex text).
  virtual common::Result<std::string> GetSignature() = 0;
};

class HTTPSource : public Source {
 public:
  HTTPSource(std::shared_ptr<HttpClient> client, std::string baseURL);

  common::Result<Package> Get(const std::optional<Version>& current) override;
  common::Result<std::string> GetChecksum() override;
  common::Result<Version> LatestVersion() override;
  bool isTar() const override;
  common::Result<std::string> GetSignature() override;

  const std::string& baseURL() const { return baseURL_; }

 private:
  std::shared_ptr<HttpClient> client_;
  std::string baseURL_;
};

// client absent: the default client. The base address is expanded with this program's platform.
std::shared_ptr<HTTPSource> NewHTTPSource(std::shared_ptr<HttpClient> client,
                                          const std::string& baseURL);

}  // namespace brevakt::update
