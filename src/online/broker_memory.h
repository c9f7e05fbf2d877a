#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

// The broker a target last took from an announcement, kept in its working directory so that the
// next start reports at once, before (or without) a new announcement.
namespace brevakt::online {

// What the listener learnt, or what was remembered.
struct BrokerSettings {
  std::string mqttServer;
  std::string mqttUsername;
  std::string mqttPassword;
  bool operator==(const BrokerSettings&) const = default;
};

// The file holds the password as the announcement carried it, so it is written readable by the
// owner and the group only (0640), whole, and its content is never logged.
common::Status rememberBroker(const std::filesystem::path& file, const BrokerSettings& broker);

// Absent when there is no file; an unreadable one is reported in the log (without its content)
// and counts as absent.
std::optional<BrokerSettings> rememberedBroker(const std::filesystem::path& file);

}  // namespace brevakt::online
