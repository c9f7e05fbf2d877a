// Feeds arbitrary datagrams to the broker discovery listener, as any host on the range's network
// may send them: each input is one datagram on a local datagram socket, followed by an empty one
// whose report ends the listener. What the listener stores and prints must be what the decoder
// makes of the datagram's first 1024 bytes, and what it keeps must come from the datagram.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "online/messages.h"
#include "online/receive.h"

namespace {

using brevakt::online::Announcement;
using AnnouncementResult = brevakt::common::Result<std::optional<Announcement>>;

constexpr std::size_t kReadSize = 1024;  // the listener's buffer
constexpr std::string_view kDecodeError = "Error unmarshaling JSON data: ";
constexpr std::string_view kMissingKeys = "Missing required keys in JSON data";
constexpr std::string_view kServerLine = "Received mqtt_srv: ";

// Every datagram's report starts with exactly one of these lines.
bool opensReport(std::string_view line) {
  return line.starts_with(kDecodeError) || line == kMissingKeys || line.starts_with(kServerLine);
}

// Without escapes in the payload a decoded text stands in it verbatim, in quotes.
void checkQuotedIn(std::string_view payload, const std::string& value) {
  if (payload.find('\\') != std::string_view::npos) return;
  check(payload.find('"' + value + '"') != std::string_view::npos);
}

void checkSameAnnouncement(const Announcement& a, const Announcement& b) {
  check(a.server == b.server);
  check(a.user == b.user);
  check(a.password == b.password);
}

// The lines the listener prints for a datagram the decoder read as r.
std::vector<std::string> expectedReport(const AnnouncementResult& r) {
  if (!r) return {std::string(kDecodeError) + r.error().message};
  if (!*r) return {std::string(kMissingKeys)};
  std::vector<std::string> lines = {std::string(kServerLine) + (*r)->server,
                                    "Received mqtt_user: " + (*r)->user};
  if ((*r)->password) lines.emplace_back("Received mqtt_pwd:");
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  int pair[2];
  check(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) == 0);
  check(::send(pair[1], datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(size));
  check(::send(pair[1], "", 0, 0) == 0);

  std::stop_source stop;
  std::vector<std::string> lines;
  int reports = 0;
  const brevakt::online::Print print = [&](const std::string& line) {
    lines.push_back(line);
    // The empty datagram's report is the last thing to wait for.
    if (opensReport(line) && ++reports == 2) stop.request_stop();
  };
  const brevakt::online::BrokerSettings before{"server before", "user before", "password before"};
  brevakt::online::BrokerSettings settings = before;
  brevakt::online::listenForUDPBroadcast(stop.get_token(), pair[0], settings, print);
  ::close(pair[1]);

  const std::string_view payload = datagram.substr(0, kReadSize);
  const AnnouncementResult r = brevakt::online::decodeAnnouncement(payload);
  std::vector<std::string> expected = expectedReport(r);
  const auto closing = expectedReport(brevakt::online::decodeAnnouncement(""));
  check(closing.size() == 1);
  expected.push_back(closing[0]);
  check(lines == expected);
  if (!r || !*r) {
    check(settings.mqttServer == before.mqttServer);
    check(settings.mqttUsername == before.mqttUsername);
    check(settings.mqttPassword == before.mqttPassword);
    return 0;
  }
  const Announcement& a = **r;
  check(settings.mqttServer == a.server);
  check(settings.mqttUsername == a.user);
  check(settings.mqttPassword == a.password.value_or(before.mqttPassword));
  checkQuotedIn(payload, a.server);
  checkQuotedIn(payload, a.user);
  if (a.password) checkQuotedIn(payload, *a.password);
  // What brevakt-announce would send for these settings reads back as the same announcement.
  const AnnouncementResult again = brevakt::online::decodeAnnouncement(
      brevakt::online::announcementPayload(a.server, a.user, a.password));
  check(again.ok() && again->has_value());
  checkSameAnnouncement(**again, a);
  return 0;
}
