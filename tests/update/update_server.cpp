/*
 * Implements the two loopback servers that the update tests talk to. UpdateServer runs httplib on
 * its own thread: a single catch-all handler logs each request, looks up the answer set for the
 * path and sends it whole, chunked or cut short. The log and the answers are shared between the
 * test's thread and the handler under one mutex. SilentServer only listens and has no thread.
 */
#include "update/update_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace update_test {

UpdateServer::UpdateServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Answer a;
    {
      // The lock covers the log entry and the copy of the answer but not the sending, so set can
      // replace an answer while an earlier one is still going out.
      std::lock_guard guard(m_);
      std::string seen = req.path;
      if (req.has_param("version")) seen += "?version=" + req.get_param_value("version");
      requests_.push_back(seen);
      const auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain");
        return;
      }
      a = it->second;
    }
    res.status = a.status;
    // The content providers run after this handler has returned, so they share ownership of the
    // bytes instead of pointing into the local answer.
    const auto body = std::make_shared<std::string>(a.body);
    switch (a.mode) {
      case Mode::Plain:
        res.set_content(*body, "application/octet-stream");
        break;
      case Mode::Chunked:
        res.set_chunked_content_provider("text/plain", [body](size_t, httplib::DataSink& sink) {
          sink.write(body->data(), body->size());
          sink.done();
          return true;
        });
        break;
      case Mode::Cut:
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                   // With 200,000 bytes declared, data is sent up to offset
                                   // 100,000; the next call starts there and returns false, which
                                   // makes httplib drop the connection with half the body owed.
                                   const size_t half = body->size() / 2;
                                   if (offset >= half) return false;
                                   sink.write(body->data() + offset,
                                              std::min(length, half - offset));
                                   return true;
                                 });
        break;
    }
  });
  // Binding here, before the thread starts, makes the port known to url as soon as the constructor
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("no free port for the update server");
  // The loop below waits until the server runs, so that the destructor's stop has a running server
  // to end.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdateServer::~UpdateServer() {
  // stop makes listen_after_bind return; joining first would wait forever.
  server_->stop();
  thread_.join();
}

void UpdateServer::set(const std::string& path, Answer answer) {
  std::lock_guard guard(m_);
  answers_[path] = std::move(answer);
}

// An empty signature is served as a 404. The four answers are set one by one, so publish before
// the check that should see them.
void UpdateServer::publish(const std::string& version, const std::string& package,
                           const std::string& checksum, const std::string& signature) {
  set(kPackagePath + ".version", {version});
  set(kPackagePath + ".sig",
      signature.empty() ? Answer{"404 page not found", 404} : Answer{signature});
  set(kPackagePath + ".checksum", {checksum});
  set(kPackagePath, {package});
}

std::string UpdateServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> UpdateServer::requests() const {
  std::lock_guard guard(m_);
  return requests_;
}

// Nothing here calls accept: the kernel completes the handshake from the backlog, so a client
// connects and then waits for an answer that does not come.
SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no port for the silent server");
  }
  port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() {
  ::close(fd_);
}

std::string SilentServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace update_test
