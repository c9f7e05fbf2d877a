#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "online/credentials.h"
#include "online/print.h"
#include "online/session.h"

// Broker discovery: after start-up the target listens for a while for a datagram that names its
// broker and login, then runs the MQTT session with what it learnt.
namespace brevakt::online {

inline constexpr int kDiscoveryPort = 12345;

struct DiscoveryOptions {
  int port = kDiscoveryPort;
  std::chrono::milliseconds startDelay = std::chrono::seconds(20);
  std::chrono::milliseconds window = std::chrono::seconds(120);
  Print print = stdoutPrint();
};

// What the listener learnt; only the listener writes it, Receive reads it after the listener ended.
struct BrokerSettings {
  std::string mqttServer;
  std::string mqttUsername;
  std::string mqttPassword;
};

// Empty server, the login of the build (see credentials.h).
BrokerSettings defaultBrokerSettings();

// A UDP socket on port of every local address, IPv4 and IPv6 (IPv4 alone where the machine has
// no IPv6); fails when the port cannot be bound.
common::Result<int> openDiscoverySocket(int port);

// The listener task: reads datagrams of fd (cut to 1024 bytes) into settings until stop is
// requested, the last valid one winning, then closes fd.
void listenForUDPBroadcast(std::stop_token stop, int fd, BrokerSettings& settings,
                           const Print& print);

// The online reporting task started at start-up: waits startDelay, listens for a window, then runs
// session.online() with targetID and the broker learnt (returning when it ends), or prints
// "MQTT server is not set!" and returns. A port that cannot be bound only means that nothing is
// learnt. A stop request ends the waits, and the session as an interrupt does.
void Receive(std::stop_token stop, Session& session, const std::string& targetID,
             const DiscoveryOptions& options = {},
             BrokerSettings settings = defaultBrokerSettings());

}  // namespace brevakt::online
