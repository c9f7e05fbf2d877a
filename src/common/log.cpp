#include "common/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

namespace brevakt::common {
namespace {

constexpr std::chrono::seconds kFlushPeriod{1};
// What the C library buffers of the log's lines before a write. Its default (one page) cost the
// gun link a write to each destination every dozen datagrams; lines wait for the flush below
// (at most a second, at once from a warning on) either way, so the bytes and the moment they
// are due on disk stay the same.
constexpr std::size_t kWriteBuffer = 64 * 1024;

// Standard output's buffer, when it is not a terminal (one watching a terminal sees each line
// as it comes).
void bufferStdout() {
  static const bool done = [] {
    if (::isatty(STDOUT_FILENO) == 0) {
      static char buffer[kWriteBuffer];
      std::setvbuf(stdout, buffer, _IOFBF, sizeof(buffer));
    }
    return true;
  }();
  (void)done;
}

// The rotating file's buffer, given to each file it opens. The file closes its stream before
// the next opens, and before the handlers (which hold the buffer) go.
spdlog::file_event_handlers fileBuffer() {
  spdlog::file_event_handlers handlers;
  auto buffer = std::make_shared<std::vector<char>>(kWriteBuffer);
  handlers.after_open = [buffer](const spdlog::filename_t&, std::FILE* file) {
    std::setvbuf(file, buffer->data(), _IOFBF, buffer->size());
  };
  return handlers;
}

class LevelTag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view tag = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        tag = "DEBU";
        break;
      case spdlog::level::info:
        tag = "INFO";
        break;
      case spdlog::level::warn:
        tag = "WARN";
        break;
      default:
        tag = "ERRO";
        break;
    }
    dest.append(tag.data(), tag.data() + tag.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelTag>();
  }
};

// Writes each line to standard output and to the rotating file, when there is one, formatted once
// and under a single lock: several tasks log at once, and a lock per destination doubled their
// waits. Standard output gets no flush per line of its own (spdlog's stdout sink has one);
// it is written when the logger flushes, like the file.
class LogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LogSink(std::unique_ptr<spdlog::sinks::rotating_file_sink_st> file = nullptr)
      : file_(std::move(file)) {
    // The file's own formatter only ends the line that this sink formatted.
    if (file_) file_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (file_) {
      spdlog::details::log_msg formatted = msg;
      std::string_view text(line.data(), line.size());
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      formatted.payload = spdlog::string_view_t(text.data(), text.size());
      file_->log(formatted);
    }
    // A warning or an error takes every line before it to the disk at once, but at most one such
    // write per gap: a flood of bad datagrams, each logged as an error, must not turn into a
    // flood of writes that holds up the gun link. What a gap held back goes with the next
    // periodic flush at the latest.
    if (msg.level >= spdlog::level::warn) {
      const auto now = std::chrono::steady_clock::now();
      if (now - lastUrgent_ >= kUrgentGap) {
        lastUrgent_ = now;
        flush_();
      }
    }
  }
  void flush_() override {
    std::fflush(stdout);
    if (file_) file_->flush();
  }

 private:
  static constexpr auto kUrgentGap = std::chrono::milliseconds(50);
  std::unique_ptr<spdlog::sinks::rotating_file_sink_st> file_;
  std::chrono::steady_clock::time_point lastUrgent_{};
};

std::unique_ptr<spdlog::formatter> makeFormatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelTag>('*').set_pattern("%Y-%m-%d %H:%M:%S.%e %* %v");
  return f;
}

void install(std::shared_ptr<spdlog::logger> logger) {
  bufferStdout();
  logger->set_formatter(makeFormatter());
  logger->set_level(spdlog::level::trace);
  // A write per line cost the gun link half its throughput. Lines wait at most a second; the sink
  // writes them at once on a warning or an error.
  logger->flush_on(spdlog::level::off);
  spdlog::set_default_logger(std::move(logger));
  spdlog::flush_every(kFlushPeriod);
}

}  // namespace

void useStdoutLogger() {
  install(std::make_shared<spdlog::logger>("brevakt", std::make_shared<LogSink>()));
}

Status makeLog(const LogConfig& config) {
  std::error_code ec;
  std::filesystem::create_directories(config.directory, ec);
  if (ec)
    return Fail(fmt::format("mkdir {}: {}", config.directory.string(), ec.message()), ec.value());
  try {
    auto file = std::make_unique<spdlog::sinks::rotating_file_sink_st>(
        (config.directory / config.fileName).string(), config.rotationBytes, config.keptFiles,
        false, fileBuffer());
    install(
        std::make_shared<spdlog::logger>("brevakt", std::make_shared<LogSink>(std::move(file))));
  } catch (const spdlog::spdlog_ex& e) {
    return Fail(e.what());
  }
  return {};
}

void flushLog() {
  if (auto logger = spdlog::default_logger()) logger->flush();
}

}  // namespace brevakt::common
