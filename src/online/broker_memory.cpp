/*
 * Saves the broker's address and login as one line of JSON and reads them back at a later start.
 * Reading is all or nothing: the three keys that the first function writes must come back as
 * strings in the second, otherwise the caller gets no broker.
 */
#include "online/broker_memory.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/log.h"

namespace brevakt::online {

common::Status rememberBroker(const std::filesystem::path& file, const BrokerSettings& broker) {
  const nlohmann::json j{{"mqtt_srv", broker.mqttServer},
                         {"mqtt_user", broker.mqttUsername},
                         {"mqtt_pwd", broker.mqttPassword}};
  return common::writeFileAtomically(file, j.dump() + "\n", 0640);
}

std::optional<BrokerSettings> rememberedBroker(const std::filesystem::path& file) {
  // A missing file returns quietly; a file that exists but cannot be opened or understood is
  // logged.
  if (file.empty() || !common::FileExists(file)) return std::nullopt;
  std::ifstream in(file);
  if (!in) {
    spdlog::warn("MQTT: the remembered broker is not used: {}",
                 common::fileError("open", file, errno));
    return std::nullopt;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions off, broken text yields a value that is no object, so the lookups below give
  // null instead of throwing.
  const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto field = [&](const char* key) -> const nlohmann::json* {
    if (!j.is_object()) return nullptr;
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? &*it : nullptr;
  };
  const auto* server = field("mqtt_srv");
  const auto* user = field("mqtt_user");
  const auto* password = field("mqtt_pwd");
  if (!server || !user || !password) {
    spdlog::warn("MQTT: the remembered broker is not used: {} is not readable", file.string());
    return std::nullopt;
  }
  return BrokerSettings{server->get<std::string>(), user->get<std::string>(),
                        password->get<std::string>()};
}

}  // namespace brevakt::online
