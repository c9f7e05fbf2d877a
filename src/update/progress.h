#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "update/http.h"

namespace brevakt::update {

// Takes the share of the package downloaded so far (1 at its end; the declared length, 0 or -1,
// when none was declared) and the failure of the read, if any.
using ProgressCallback = std::function<void(double progress, const common::Status& status)>;

// Reports the progress of the stream it wraps at every read; bytes and failures pass unchanged.
class progressReader : public Body {
 public:
  progressReader(std::unique_ptr<Body> reader, ProgressCallback callback,
                 std::int64_t contentLength)
      : Reader(std::move(reader)),
        progressCallback(std::move(callback)),
        contentLength(contentLength) {}

  ReadResult Read(char* buf, std::size_t size) override;

  std::unique_ptr<Body> Reader;
  ProgressCallback progressCallback;
  std::int64_t contentLength = -1;
  std::int64_t downloaded = 0;
};

}  // namespace brevakt::update
