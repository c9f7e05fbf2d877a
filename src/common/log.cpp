#include "common/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <memory>
#include <system_error>

namespace brevakt::log {
namespace {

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

std::unique_ptr<spdlog::formatter> makeFormatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelTag>('*').set_pattern("%Y-%m-%d %H:%M:%S.%e %* %v");
  return f;
}

void install(std::shared_ptr<spdlog::logger> logger) {
  logger->set_formatter(makeFormatter());
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace

void useStdoutLogger() {
  install(std::make_shared<spdlog::logger>("brevakt",
                                           std::make_shared<spdlog::sinks::stdout_sink_mt>()));
}

std::string makeLog(const Config& config) {
  std::error_code ec;
  std::filesystem::create_directories(config.directory, ec);
  if (ec) return fmt::format("mkdir {}: {}", config.directory.string(), ec.message());
  try {
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (config.directory / config.fileName).string(), config.rotationBytes, config.keptFiles);
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    install(std::make_shared<spdlog::logger>("brevakt", spdlog::sinks_init_list{file, out}));
  } catch (const spdlog::spdlog_ex& e) {
    return e.what();
  }
  return {};
}

void flush() {
  if (auto logger = spdlog::default_logger()) logger->flush();
}

}  // namespace brevakt::log
