/*
 * Speaks MQTT 3.1.1 to one broker over a plain socket, on a thread of its own. That thread runs
 * run(), which dials, hands the socket to session() and waits before it dials again; session()
 * cuts the incoming bytes into packets, gives publications to the handler and acknowledges what
 * the handler kept. Other threads only append to outgoing_ under lock_ and wake the thread through
 * wakeFd_. An entry stays in outgoing_ until the broker confirms it, so a broken connection does
 * not lose it.
 */
#include "range/mqtt_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace brevakt::range {
namespace {

using Clock = std::chrono::steady_clock;

// Replies nobody confirms are dropped from the oldest once this many wait.
constexpr std::size_t kMaxOutgoing = 100000;

// MQTT strings carry a two-byte length, high byte first, so s must not exceed 65535 bytes.
void putString(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>((s.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(s.size() & 0xff));
  out.append(s);
}

void putId(std::string& out, std::uint16_t id) {
  out.push_back(static_cast<char>(id >> 8));
  out.push_back(static_cast<char>(id & 0xff));
}

// Puts the fixed header before the body: the type byte, then the body's length in groups of seven
// bits, lowest first, with the top bit set while more follow. A body of 300 bytes gives 300 % 128
// = 44, sent as 0xAC, then 2. The loop runs at least once because an empty body still needs its
// zero length byte.
std::string packet(std::uint8_t first, const std::string& body) {
  std::string out(1, static_cast<char>(first));
  std::size_t n = body.size();
  do {
    std::uint8_t b = n % 128;
    n /= 128;
    if (n) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n);
  out += body;
  return out;
}

// Builds the replies whose body is just a packet identifier: ack(0x40, 7) gives the bytes 40 02 00
// 07.
std::string ack(std::uint8_t first, std::uint16_t id) {
  std::string body;
  putId(body, id);
  return packet(first, body);
}

// send() may take only part of the data, so the rest is offered again until nothing is left. False
// also covers the send timeout set in dial(); part of a packet may be out by then, so the
// connection cannot be used further.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Tries the host's addresses in turn and returns the first socket that connects, which the caller
// must close. On -1, why holds the resolver's message or that of the last failed connect.
int dial(const BrokerAddress& broker, std::string& why) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int rc =
          ::getaddrinfo(broker.host.c_str(), std::to_string(broker.port).c_str(), &hints, &res);
      rc != 0) {
    why = ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    why = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd >= 0) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A broker that stops reading would otherwise block send() without limit, and stop() would
    // wait for it in join().
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return fd;
}

}  // namespace

common::Result<BrokerAddress> parseBrokerUrl(const std::string& url) {
  std::string rest = url;
  if (const auto p = rest.find("://"); p != std::string::npos) {
    const std::string scheme = rest.substr(0, p);
    if (scheme != "tcp" && scheme != "mqtt") {
      return common::Error{"broker address " + url + ": only tcp:// and mqtt:// are spoken"};
    }
    rest = rest.substr(p + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  BrokerAddress out;
  std::string host = rest, port;
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:1884" gives host ::1
  // and port 1884, and "[::1]" keeps the default port.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return common::Error{"broker address " + url + ": bad host"};
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return common::Error{"broker address " + url + ": bad host"};
      port = rest.substr(close + 2);
    }
  } else if (const auto c = rest.find(':'); c != std::string::npos && rest.rfind(':') == c) {
    // Reached only with exactly one colon; a bare "::1" has more and stays whole as the host.
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  // The second half catches "broker:", where the port is empty but the host is shorter than the
  // text, so that it is refused instead of quietly getting the default. With rest empty the sizes
  // are equal and front() is not called.
  if (!port.empty() || (host.size() != rest.size() && rest.front() != '[')) {
    int v = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // from_chars stops at the first character that is no digit, so the check on end is what
    // refuses "1883x".
    if (ec != std::errc{} || end != port.data() + port.size() || v <= 0 || v > 65535) {
      return common::Error{"broker address " + url + ": bad port"};
    }
    out.port = v;
  }
  if (host.empty()) host = "127.0.0.1";
  out.host = host;
  return out;
}

MqttLink::MqttLink(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

MqttLink::~MqttLink() {
  // The thread polls wakeFd_, so it must have ended before the descriptor is closed.
  stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void MqttLink::start() {
  if (thread_.joinable()) return;
  // The one blocking socket of the range's broker side lives on its own thread.
  thread_ = std::thread([this] { run(); });
}

void MqttLink::stop() {
  // Set before the write, so that the woken thread sees it. It is not cleared again, so a stopped
  // link cannot be restarted. Must not be called from the handler, as the link's thread would then
  // join itself.
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void MqttLink::publish(const std::string& topic, const std::string& payload) {
  {
    std::lock_guard guard(lock_);
    if (outgoing_.size() >= kMaxOutgoing) {
      spdlog::error("Range MQTT: {} replies unconfirmed by the broker; dropping the oldest, on {}",
                    outgoing_.size(), outgoing_.front().topic);
      outgoing_.pop_front();
    }
    outgoing_.push_back({nextId(), topic, payload, false});
  }
  // Wakes the link's poll, so that the reply goes out now and not at the end of its 500 ms wait.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

std::size_t MqttLink::unconfirmed() const {
  std::lock_guard guard(lock_);
  return outgoing_.size();
}

std::uint16_t MqttLink::nextId() {
  // Caller holds lock_. 0 is no valid packet identifier.
  if (++lastId_ == 0) lastId_ = 1;
  return lastId_;
}

void MqttLink::run() {
  // Limits the warning to the first of a row of failed dials.
  bool said = false;
  while (!stopping_) {
    std::string why;
    const int fd = dial(options_.broker, why);
    if (fd < 0) {
      if (!said) {
        spdlog::warn("Range MQTT: cannot reach the broker at {}:{}: {}; trying again",
                     options_.broker.host, options_.broker.port, why);
        said = true;
      }
    } else {
      const bool clean = session(fd);
      ::close(fd);
      connected_ = false;
      // After an accepted session, failed dials stay quiet; after one that was never accepted, the
      // next failed dial warns again.
      said = clean;
    }
    if (stopping_) break;
    // Waits on wakeFd_ instead of sleeping, so that stop() ends the delay at once.
    pollfd p{wakeFd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(options_.retryDelay.count()));
  }
}

// One connection, until it breaks or the link stops. True when it had been accepted.
bool MqttLink::session(int fd) {
  {
    // The order of the fields is fixed by the protocol, and the flags must match the optional ones
    // that follow: with both user and password they are 0xC0. If they disagreed, the broker would
    // read one field as another.
    std::string body;
    putString(body, "MQTT");
    body.push_back(4);       // protocol level 3.1.1
    std::uint8_t flags = 0;  // clean session off: the broker keeps what we missed
    if (!options_.user.empty()) flags |= 0x80;
    if (!options_.password.empty()) flags |= 0x40;
    body.push_back(static_cast<char>(flags));
    putId(body, static_cast<std::uint16_t>(options_.keepAlive.count()));
    putString(body, options_.clientId);
    if (!options_.user.empty()) putString(body, options_.user);
    if (!options_.password.empty()) putString(body, options_.password);
    if (!sendAll(fd, packet(0x10, body))) return false;
  }

  // Bytes received but not yet parsed; a packet may arrive over several reads.
  std::string in;
  bool accepted = false;
  auto lastSent = Clock::now();
  auto lastHeard = Clock::now();
  const auto keepAlive = std::chrono::duration_cast<Clock::duration>(options_.keepAlive);
  const auto send = [&](const std::string& bytes) {
    lastSent = Clock::now();
    return sendAll(fd, bytes);
  };

  // Sends what waits; after a reconnection what was sent before goes again marked as repeated.
  const auto flush = [&]() -> bool {
    // The packets are built under the lock but sent after it is released, so a slow broker does
    // not hold up publish(). Marking them sent beforehand loses nothing: a failed send ends the
    // session, and the next CONNACK clears the marks.
    std::vector<std::string> batch;
    {
      std::lock_guard guard(lock_);
      for (auto& o : outgoing_) {
        if (o.sent) continue;
        std::string body;
        putString(body, o.topic);
        putId(body, o.id);
        body += o.payload;
        batch.push_back(packet(0x32, body));
        o.sent = true;
      }
    }
    for (auto& b : batch)
      if (!send(b)) return false;
    return true;
  };

  for (;;) {
    // The two bytes are a DISCONNECT. The length is passed because the second byte is zero and
    // would end a plain C string.
    if (stopping_) {
      if (accepted) send(std::string("\xe0\x00", 2));
      return accepted;
    }
    // Replies wait for the CONNACK, which also clears the sent marks of the last connection.
    if (accepted && !flush()) break;
    const auto now = Clock::now();
    // With a keep-alive of 30 s, a PINGREQ goes out after 15 s without sending, well before the
    // broker may give the client up.
    if (accepted && now - lastSent >= keepAlive / 2 && !send(std::string("\xc0\x00", 2))) break;
    // At 30 s this is 45 s without a byte. The broker's answers to the pings keep an idle
    // connection below it, and it also ends the wait for a CONNACK that does not come.
    if (now - lastHeard > keepAlive + keepAlive / 2) {
      spdlog::warn("Range MQTT: the broker stopped answering; reconnecting");
      break;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int rc = ::poll(p, 2, 500);
    if (rc < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) {
      // Reading resets the counter, else poll() would return at once on each round. The flush
      // comes after this, so a reply queued before the read is sent next, and one queued later
      // wakes the poll again.
      std::uint64_t v;
      [[maybe_unused]] auto n = ::read(wakeFd_, &v, sizeof v);
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      if (accepted) spdlog::warn("Range MQTT: connection to the broker lost; reconnecting");
      break;
    }
    lastHeard = Clock::now();
    in.append(buf, static_cast<std::size_t>(n));

    // Every complete packet in the buffer.
    for (;;) {
      // Reads the length that packet() describes: 0xAC 0x02 gives 44 + 2 * 128 = 300. Afterwards
      // pos is the start of the body.
      std::size_t len = 0, pos = 1, mult = 1;
      bool complete = false;
      while (pos < in.size() && pos <= 4) {
        const auto b = static_cast<std::uint8_t>(in[pos++]);
        len += (b & 0x7f) * mult;
        mult *= 128;
        if (!(b & 0x80)) {
          complete = true;
          break;
        }
      }
      // The type and at most four length bytes make five; if the length has not ended by then, it
      // never will, and there is no telling where the next packet starts.
      if (!complete && in.size() >= 5) {
        spdlog::error("Range MQTT: a malformed packet from the broker; reconnecting");
        return accepted;
      }
      if (!complete || in.size() < pos + len) break;
      const auto type = static_cast<std::uint8_t>(in[0]);
      const std::string body = in.substr(pos, len);
      in.erase(0, pos + len);
      const auto id16 = [&](std::size_t at) -> std::uint16_t {
        // nextId() never hands out 0, so an acknowledgement too short to hold an identifier
        // matches no reply.
        if (body.size() < at + 2) return 0;
        return static_cast<std::uint16_t>((static_cast<std::uint8_t>(body[at]) << 8) |
                                          static_cast<std::uint8_t>(body[at + 1]));
      };

      switch (type >> 4) {
        case 2: {  // CONNACK
          const int code = body.size() >= 2 ? static_cast<std::uint8_t>(body[1]) : -1;
          if (code != 0) {
            spdlog::error("Range MQTT: the broker refused the connection (code {}){}", code,
                          code == 4 || code == 5 ? ": check the broker user and password" : "");
            return false;
          }
          accepted = true;
          connected_ = true;
          // While the handler refuses, the link reconnects to be offered the message again: the
          // handler has said why once, the reconnections say nothing.
          if (!refusing_) {
            spdlog::info("Range MQTT: connected to the broker at {}:{}", options_.broker.host,
                         options_.broker.port);
          }
          {
            std::lock_guard guard(lock_);
            // What the last connection left unconfirmed is sent again by the next flush, in queue
            // order.
            for (auto& o : outgoing_) o.sent = false;
          }
          if (!options_.subscriptions.empty()) {
            std::string sub;
            putId(sub, 1);
            for (auto& t : options_.subscriptions) {
              putString(sub, t);
              sub.push_back(1);
            }
            if (!send(packet(0x82, sub))) return true;
          }
          break;
        }
        case 3: {  // PUBLISH
          const int qos = (type >> 1) & 3;
          const std::uint16_t tlen = id16(0);
          // Checked before the body is cut up: with QoS above 0, two identifier bytes follow the
          // topic. This keeps the substr() calls below within the body.
          if (body.size() < 2u + tlen + (qos ? 2u : 0u)) {
            spdlog::error("Range MQTT: a malformed publication from the broker; reconnecting");
            return true;
          }
          const std::string topic = body.substr(2, tlen);
          std::uint16_t id = 0;
          std::size_t at = 2 + tlen;
          if (qos) {
            id = id16(at);
            at += 2;
          }
          bool kept = false;
          try {
            // An exception leaves kept false and so counts as a refusal.
            kept = handler_(topic, body.substr(at));
          } catch (const std::exception& e) {
            spdlog::error("Range MQTT: a message on {} could not be handled: {}", topic, e.what());
          }
          if (!kept) {
            if (!refusing_) {
              spdlog::warn(
                  "Range MQTT: a message on {} is left with the broker; reconnecting until it is "
                  "kept",
                  topic);
            }
            refusing_ = true;
            // Returning without an acknowledgement closes the connection; the broker keeps the
            // message in the session and offers it again on the next one.
            return true;
          }
          refusing_ = false;
          // The acknowledgement follows the handler: what it stored is safe before the broker
          // lets go of it.
          if (qos == 1 && !send(ack(0x40, id))) return true;
          if (qos == 2 && !send(ack(0x50, id))) return true;
          break;
        }
        case 4:    // PUBACK of one of our replies
        case 7: {  // PUBCOMP (not used by us, harmless)
          const std::uint16_t id = id16(0);
          std::lock_guard guard(lock_);
          for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
            // An entry not yet sent on this connection cannot be the one confirmed, whatever its
            // identifier.
            if (it->id == id && it->sent) {
              outgoing_.erase(it);
              break;
            }
          }
          break;
        }
        case 6:  // PUBREL of a QoS 2 delivery, stored already at its PUBLISH
          if (!send(ack(0x70, id16(0)))) return true;
          break;
        default:  // SUBACK, PINGRESP, UNSUBACK
          break;
      }
    }
  }
  return accepted;
}

}  // namespace brevakt::range
