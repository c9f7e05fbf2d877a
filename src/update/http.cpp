#include "update/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace brevakt::update {

namespace {

void globalInit() {
  // libcurl wants its global set-up done once before any handle, in one thread.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer driven by a multi handle, so that the body can be read piece by piece while it
// arrives instead of being held whole before the reader sees any of it.
class CurlBody : public Body {
 public:
  CurlBody(const std::string& url, const HttpLimits& limits) : url_(url) {
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    // https: the server's certificate is checked against the system's store, whatever the
    // library's build defaults are.
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count()));
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlBody::onData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlBody::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_multi_add_handle(multi_, easy_);
  }

  ~CurlBody() override {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }

  // Runs the transfer until the response's headers are in.
  common::Status awaitHeaders() {
    while (!headersDone_ && !finished_) pump();
    if (finished_ && !result_.empty() && buffer_.empty() && !headersDone_) {
      return common::Fail(result_);
    }
    return {};
  }

  std::int64_t contentLength() const {
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length < 0 ? -1 : static_cast<std::int64_t>(length);
  }

  ReadResult Read(char* buf, std::size_t size) override {
    while (buffer_.size() == offset_ && !finished_) pump();
    ReadResult r;
    r.n = std::min(size, buffer_.size() - offset_);
    std::memcpy(buf, buffer_.data() + offset_, r.n);
    offset_ += r.n;
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
      // The end comes with a read of its own, so that a reader sees the last bytes before it.
      if (finished_ && (r.n == 0 || !result_.empty())) {
        if (result_.empty()) {
          r.eof = true;
        } else {
          r.status = common::Fail(result_);
        }
      }
    }
    return r;
  }

 private:
  static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self) {
    auto* body = static_cast<CurlBody*>(self);
    body->headersDone_ = true;
    body->buffer_.append(data, size * count);
    return size * count;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* body = static_cast<CurlBody*>(self);
    const std::string_view line(data, size * count);
    // The blank line ends a response's headers; a redirect's are followed by the next ones, and
    // an interim 1xx answer's by the final answer's.
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(body->easy_, CURLINFO_RESPONSE_CODE, &code);
      char* location = nullptr;
      curl_easy_getinfo(body->easy_, CURLINFO_REDIRECT_URL, &location);
      if (code >= 200 && location == nullptr) body->headersDone_ = true;
    }
    return size * count;
  }

  void pump() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      finished_ = true;
      const CURLcode code = msg->data.result;
      if (code != CURLE_OK) {
        const char* detail = errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(code);
        result_ = fmt::format("Get \"{}\": {}", url_, detail);
      }
    }
    if (!finished_ && running > 0) curl_multi_poll(multi_, nullptr, 0, 200, nullptr);
    if (running == 0 && !finished_) finished_ = true;
  }

  std::string url_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  std::string buffer_;
  std::size_t offset_ = 0;
  bool headersDone_ = false;
  bool finished_ = false;
  std::string result_;
};

class CurlClient : public HttpClient {
 public:
  explicit CurlClient(const HttpLimits& limits) : limits_(limits) {}

  common::Result<Response> Get(const std::string& url) override {
    // At the first request rather than at start-up, which makes its client early.
    globalInit();
    auto body = std::make_unique<CurlBody>(url, limits_);
    if (common::Status headers = body->awaitHeaders(); !headers.ok()) return headers.error();
    Response r;
    r.contentLength = body->contentLength();
    r.body = std::move(body);
    return r;
  }

 private:
  HttpLimits limits_;
};

}  // namespace

std::shared_ptr<HttpClient> newCurlClient(const HttpLimits& limits) {
  return std::make_shared<CurlClient>(limits);
}

common::Result<std::string> readAll(Body& body, std::size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ReadResult r = body.Read(buf, sizeof buf);
    if (out.size() + r.n > limit) {
      return common::Fail(fmt::format("the response is larger than the limit of {} bytes", limit));
    }
    out.append(buf, r.n);
    if (!r.status.ok()) return r.status.error();
    if (r.eof) return out;
  }
}

}  // namespace brevakt::update
