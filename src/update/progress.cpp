/*
 * Counts the bytes of every read of the wrapped body and, when a callback is set, tells it how far
 * the stream has come.
 */
#include "update/progress.h"

namespace brevakt::update {

ReadResult progressReader::Read(char* buf, std::size_t size) {
  ReadResult r = Reader->Read(buf, size);
  downloaded += static_cast<std::int64_t>(r.n);
  if (!progressCallback) return r;
  if (r.eof) {
    progressCallback(1.0, common::Status{});
  } else if (contentLength > 0) {
    // 768 of 1024 bytes give 0.75.
    progressCallback(static_cast<double>(downloaded) / static_cast<double>(contentLength),
                     r.status);
  } else {
    progressCallback(static_cast<double>(contentLength), r.status);
  }
  return r;
}

}  // namespace brevakt::update
