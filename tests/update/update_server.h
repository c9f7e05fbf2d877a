#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace update_test {

inline const std::string kPackagePath = "/target/v2/arm64/online/update.tar.gz";

// An update server on a free loopback port that answers each path as told, rightly or wrongly.
class UpdateServer {
 public:
  enum class Mode {
    Plain,    // with a declared length
    Chunked,  // without one
    Cut,      // declares the whole length, sends half and closes
  };
  struct Answer {
    std::string body;
    int status = 200;
    Mode mode = Mode::Plain;
  };

  UpdateServer();
  ~UpdateServer();

  void set(const std::string& path, Answer answer);
  // Serves the files of a release at the package's path; signed with privateKey when given.
  void publish(const std::string& version, const std::string& package, const std::string& checksum,
               const std::string& signature = {});
  std::string url(const std::string& path = kPackagePath) const;
  // Path and query of every request so far.
  std::vector<std::string> requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
};

// A listening loopback port whose connections are never answered.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  std::string url(const std::string& path = kPackagePath) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace update_test
