#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "online/broker_memory.h"
#include "online/credentials.h"
#include "online/messages.h"
#include "online/print.h"
#include "online/session.h"

// Broker discovery: after start-up the target listens, for the whole run, for datagrams that name
// its broker and login, and runs the MQTT session with the broker last named (or, until one is
// named, with the one remembered from an earlier run).
namespace brevakt::online {

inline constexpr int kDiscoveryPort = 12345;

struct DiscoveryOptions {
  int port = kDiscoveryPort;
  std::chrono::milliseconds startDelay = std::chrono::seconds(20);
  // Without a broker, remembered or announced, by the end of this time "MQTT server is not set!"
  // says so; announcements are still heard afterwards.
  std::chrono::milliseconds window = std::chrono::seconds(120);
  // Where the broker last taken from an announcement is remembered; empty: nowhere.
  std::filesystem::path brokerFile;
  Print print = stdoutPrint();
};

// Empty server, the login of the build (see credentials.h).
BrokerSettings defaultBrokerSettings();

// A UDP socket on port of every local address, IPv4 and IPv6 (IPv4 alone where the machine has
// no IPv6); fails when the port cannot be bound.
common::Result<int> openDiscoverySocket(int port);

// The listener task: reads datagrams of fd (cut to 1024 bytes) until stop is requested, tells
// heard each valid announcement (before its lines are printed), then closes fd.
void listenForUDPBroadcast(std::stop_token stop, int fd, const Print& print,
                           const std::function<void(const Announcement&)>& heard);
// The same, storing into settings: the last valid one wins, a password only when it has one.
void listenForUDPBroadcast(std::stop_token stop, int fd, BrokerSettings& settings,
                           const Print& print);

// The online reporting task started at start-up: waits startDelay, then listens until stop. It
// runs session.online() at once with the remembered broker, if any, and with each newly announced
// one: a working broker is left only for one that accepts the target's login within the
// connection time-out (Session::Probe), so that a broken or hostile announcement never stops the
// reports; a broker that is not connected is left at once. A broker taken is remembered. A port
// that cannot be bound only means that nothing is heard. A target ID that cannot name a topic
// level starts no session (the log says why). A stop request ends the waits and the session as an
// interrupt does; SIGINT ends the session and this task.
void Receive(std::stop_token stop, Session& session, const std::string& targetID,
             const DiscoveryOptions& options = {},
             BrokerSettings settings = defaultBrokerSettings());

}  // namespace brevakt::online
