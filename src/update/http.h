#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"

// The HTTP client of the update source: an interface, so that tests can count or fake requests,
// and its libcurl implementation.
namespace brevakt::update {

// Bytes arrive together with the end or a failure of the stream, so a read carries both.
struct ReadResult {
  std::size_t n = 0;      // bytes placed into the buffer
  bool eof = false;       // the stream has ended; n may be non-zero with it
  common::Status status;  // a failure of the read (the transfer broke off, a time limit passed)
};

// A stream of bytes read piecewise, such as a response body; closed when destroyed.
class Body {
 public:
  virtual ~Body() = default;
  virtual ReadResult Read(char* buf, std::size_t size) = 0;
};

struct Response {
  std::unique_ptr<Body> body;
  std::int64_t contentLength = -1;  // the declared length, -1 when none was declared
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends GET for url; the status code is not looked at: any answer's body is returned.
  virtual common::Result<Response> Get(const std::string& url) = 0;
};

// Bounds that keep a dead or stalled server from holding a check (and with it the updater's lock)
// for ever; generous enough for a large package over a slow mobile link.
struct HttpLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  // A transfer slower than lowSpeedBytes per second for lowSpeedTime is given up; this also ends
  // the wait for a server that accepts a connection and never answers.
  long lowSpeedBytes = 1;
  std::chrono::seconds lowSpeedTime{60};
  std::chrono::milliseconds total = std::chrono::minutes(60);
};

// The default client, over libcurl; follows redirects. Safe to use from several threads, each
// request on its own connection.
std::shared_ptr<HttpClient> newCurlClient(const HttpLimits& limits = {});

// Reads body to its end, at most limit bytes; error past that or on a failed read.
common::Result<std::string> readAll(Body& body, std::size_t limit);

}  // namespace brevakt::update
