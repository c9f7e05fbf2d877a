// brevakt-announce: points targets at an MQTT broker by sending the discovery datagram they listen
// for after start-up (UDP port 12345, during their listening window).

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "online/messages.h"
#include "online/receive.h"

namespace {

// Goes to standard error for --help as well as for wrong arguments, and leaves the exit status to
// its callers: 0 for help, 2 otherwise.
void usage() {
  std::fprintf(
      stderr,
      "usage: brevakt-announce --server ADDRESS --user NAME [--to HOST | --broadcast] [--port N]\n"
      "                        [--password-stdin | --no-password]\n"
      "\n"
      "Sends one discovery datagram naming the broker ADDRESS (for example "
      "tcp://192.168.1.10:1883)\n"
      "and the login NAME to HOST, or to the broadcast address 255.255.255.255 (the default).\n"
      "The password is read from the first line of standard input with --password-stdin, else\n"
      "from the environment variable BREVAKT_MQTT_PASSWORD; without either (or with\n"
      "--no-password) the datagram carries none and targets keep the password they have.\n"
      "The datagram travels in clear text on the local network, as targets expect it.\n");
}

}  // namespace

// Exit status 2 means the arguments or the payload size were refused before a socket was opened, 1
// that resolving or sending failed, 0 that the datagram was sent.
int main(int argc, char** argv) {
  std::string server, user, host;
  bool broadcast = false, passwordStdin = false, noPassword = false;
  int port = brevakt::online::kDiscoveryPort;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves the loop's own i forward, so the value is not looked at again as an option. An option
    // at the end of the line, with no value left, ends the program here.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--server")
      server = value();
    else if (a == "--user")
      user = value();
    else if (a == "--to")
      host = value();
    else if (a == "--broadcast")
      broadcast = true;
    else if (a == "--port")
      port = std::atoi(value().c_str());
    else if (a == "--password-stdin")
      passwordStdin = true;
    else if (a == "--no-password")
      noPassword = true;
    else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "brevakt-announce: unknown argument %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  // A --port value that is no number arrives as 0 from atoi and is caught by the range check.
  // Naming a host together with --broadcast is refused, so from here on an empty host stands for
  // broadcast.
  if (server.empty() || user.empty() || (broadcast && !host.empty()) || port <= 0 || port > 65535) {
    usage();
    return 2;
  }

  // Absent and empty differ: an empty first line on standard input sets an empty password, while
  // no source at all leaves the optional without a value.
  std::optional<std::string> password;
  if (passwordStdin) {
    std::string line;
    std::getline(std::cin, line);
    // getline removes only the newline, so a line ending in CR LF would otherwise leave the CR as
    // the last character of the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    password = line;
  } else if (const char* env = std::getenv("BREVAKT_MQTT_PASSWORD"); env && !noPassword) {
    password = env;
  }
  // Clears a password read from standard input too, so --no-password wins over --password-stdin in
  // whichever order they were given.
  if (noPassword) password.reset();

  const std::string payload = brevakt::online::announcementPayload(server, user, password);
  if (payload.size() > 1024) {
    std::fprintf(stderr,
                 "brevakt-announce: the datagram would be %zu bytes; targets read at most 1024\n",
                 payload.size());
    return 2;
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = broadcast || host.empty() ? AF_INET : AF_UNSPEC;
  const std::string target = host.empty() ? "255.255.255.255" : host;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(target.c_str(), std::to_string(port).c_str(), &hints, &res);
      rc != 0) {
    std::fprintf(stderr, "brevakt-announce: %s: %s\n", target.c_str(), ::gai_strerror(rc));
    return 1;
  }
  const int fd = ::socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  const int on = 1;
  // The order matters: the system refuses a send to the broadcast address until SO_BROADCAST is
  // set on the socket. The chain stops at the first call that fails, so errno belongs to that
  // call.
  if (fd < 0 || (host.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) ||
      ::sendto(fd, payload.data(), payload.size(), 0, res->ai_addr, res->ai_addrlen) < 0) {
    std::fprintf(stderr, "brevakt-announce: sending to %s port %d: %s\n", target.c_str(), port,
                 std::strerror(errno));
    ::freeaddrinfo(res);
    return 1;
  }
  ::freeaddrinfo(res);
  ::close(fd);
  // The password itself is never shown.
  std::printf("Announced broker %s for user %s (%s) to %s port %d\n", server.c_str(), user.c_str(),
              password ? "with password" : "without password", target.c_str(), port);
  // UDP gives no receipt, so success means the datagram was handed to the system, not that a
  // target read it.
  return 0;
}
