#pragma once

#include <string>

#include "brevakt/build_settings.h"

// The broker login a target uses until a discovery datagram names another one.
namespace brevakt::online {

// Defaults of the build; a deployment overrides them at run time with BREVAKT_MQTT_USER and
// BREVAKT_MQTT_PASSWORD. The password is never logged or printed.
inline constexpr const char* kDefaultMqttUser = brevakt::build::kMqttUser;
inline constexpr const char* kDefaultMqttPassword = brevakt::build::kMqttPassword;

struct Credentials {
  std::string username;
  std::string password;
};

// The defaults above, each replaced by its environment variable when that is set (also to an
// empty text, which a deployment may mean).
Credentials defaultCredentials();

}  // namespace brevakt::online
