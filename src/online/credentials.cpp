/*
 * Builds the login from two environment variables, each falling back to the build's default on its
 * own.
 */
#include "online/credentials.h"

#include <cstdlib>

namespace brevakt::online {

Credentials defaultCredentials() {
  const char* user = std::getenv("BREVAKT_MQTT_USER");
  const char* password = std::getenv("BREVAKT_MQTT_PASSWORD");
  return {user ? user : kDefaultMqttUser, password ? password : kDefaultMqttPassword};
}

}  // namespace brevakt::online
