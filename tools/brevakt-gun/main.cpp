// brevakt-gun: a gun on the command line. Sends gun-link messages to a target and prints each
// reply with its round-trip time; in load mode, many guns at a rate, with throughput and latency.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gunlink/codec.h"
#include "gunlink/udpserver/address.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = R"(usage: brevakt-gun [options] TYPE
       brevakt-gun --load [options] [TYPE]

Sends gun-link messages to a target and prints every reply in text form with its round-trip time.
TYPE is REQUEST, ACK, SHOT, RESULT, KEEPALIVE or a number (default REQUEST).

Addressing:
  --host IP              target address (default 127.0.0.1; 255.255.255.255 with --broadcast)
  --port N               target port (default 10000)
  --broadcast            send as a broadcast; head.pkt defaults to BROADCAST
Message:
  --gun ID               gun id (default gun1); --no-gun sends no gun
  --target ID            target id; without it the message names no target
  --mode M               NORMAL, MATCH, LOOKUP or a number (default NORMAL)
  --pkt P                UNICAST, BROADCAST or a number
  --seq N                sequence number (default 1)
  --ver N                protocol version number (default 0, V1)
  --keepalive-duration N, --keepalive-times N
                         params fields (either adds params); --params adds empty params
  --geo LAT,LON          gun position
  --result R --x X --y Y target result fields (adds a target)
  --raw HEX              send these bytes instead of a message (e.g. 0a04100228071204)
Sending:
  --count N              messages to send, seq counting up (default 1)
  --wait MS              how long to wait for replies after the last send (default 2000)
Load mode (--load):
  --guns N               guns, each with its own socket and id <gun>-<n> (default 100)
  --rate R               messages per second over all guns (default 1000; 0: no pacing)
  --total N              stop after N messages (default: until --duration)
  --duration S           bound of the sending time in seconds (default 10)
)";

// Used for bad arguments, with exit status 2; socket and send errors end the program with status 1
// instead. Being noreturn, it lets decimal() end without a return value.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "brevakt-gun: %s\nRun brevakt-gun --help for the options.\n",
               message.c_str());
  std::exit(2);
}

// Takes the whole text or nothing: from_chars skips no spaces and accepts no leading plus, and the
// test on end refuses trailing characters, so "10s" fails. Values too large for long long are
// reported through ec and get the same message as those outside lo to hi.
long long number(const std::string& opt, const std::string& text, long long lo, long long hi) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) {
    fail(opt + ": \"" + text + "\" is not a number from " + std::to_string(lo) + " to " +
         std::to_string(hi));
  }
  return v;
}

float decimal(const std::string& opt, const std::string& text) {
  try {
    std::size_t used = 0;
    const float v = std::stof(text, &used);
    // stof stops quietly at the first character it cannot use, so "1.5x" gives used = 3 against a
    // size of 4 and falls through to fail(). Its exceptions for unusable or out-of-range text end
    // there too.
    if (used == text.size()) return v;
  } catch (...) {
  }
  fail(opt + ": \"" + text + "\" is not a number");
}

// Tries the enum name first, then a plain number. The number needs no matching name, only to fit
// in 32 bits, so messages with values unknown to this program can be sent.
template <class IsValid, class Parse>
int enumValue(const std::string& opt, const std::string& text, IsValid valid, Parse parse) {
  int v = 0;
  if (parse(text, &v)) return v;
  const auto n = number(opt, text, INT32_MIN, INT32_MAX);
  (void)valid;
  return static_cast<int>(n);
}

// Turns digit pairs into bytes, skipping spaces and colons: "0a:04" becomes "0a04" and then the
// two bytes 10 and 4.
std::string fromHex(const std::string& hex) {
  std::string clean;
  for (char c : hex) {
    if (c != ' ' && c != ':') clean.push_back(c);
  }
  // An even length also keeps i + 2 within the string in the loop below.
  if (clean.size() % 2) fail("--raw: odd number of hex digits");
  std::string out;
  for (std::size_t i = 0; i < clean.size(); i += 2) {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(clean.data() + i, clean.data() + i + 2, v, 16);
    // from_chars accepts a single valid digit, so "1g" would pass as 1 without the test that both
    // characters were used.
    if (ec != std::errc() || end != clean.data() + i + 2) fail("--raw: \"" + hex + "\" is not hex");
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// The settled command line, read-only for both modes. msg is the template that each mode copies
// and numbers. An empty host means that none was given, until parse() fills it in, and total 0
// means no limit on the number of messages.
struct Options {
  std::string host;
  int port = 10000;
  bool broadcast = false;
  std::optional<std::string> raw;
  Msg msg;
  long long count = 1;
  int waitMs = 2000;
  bool load = false;
  int guns = 100;
  double rate = 1000;
  long long total = 0;
  double duration = 10;
};

// Fills the message while reading the options, but keeps type, packet kind and gun id aside until
// the end, because they depend on defaults or on other options. It returns only with usable
// options; errors and --help end the program.
Options parse(int argc, char** argv) {
  Options o;
  std::string gunId = "gun1";
  bool noGun = false;
  std::optional<int> pkt;
  auto* head = o.msg.mutable_head();
  head->set_seq(1);
  std::optional<std::string> type;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Steps i past the value, so the loop never sees it as an option. This is what lets "--x -3.5"
    // work although it starts with a dash.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--host") {
      o.host = value();
    } else if (a == "--port") {
      o.port = static_cast<int>(number(a, value(), 1, 65535));
    } else if (a == "--broadcast") {
      o.broadcast = true;
    } else if (a == "--gun") {
      gunId = value();
    } else if (a == "--no-gun") {
      noGun = true;
    } else if (a == "--target") {
      o.msg.mutable_target()->set_id(value());
    } else if (a == "--mode") {
      head->set_mode(static_cast<MODE>(enumValue(a, value(), MODE_IsValid, [](auto& t, int* v) {
        MODE m;
        if (!MODE_Parse(t, &m)) return false;
        *v = m;
        return true;
      })));
    } else if (a == "--pkt") {
      pkt = enumValue(a, value(), PKT_IsValid, [](auto& t, int* v) {
        PKT p;
        if (!PKT_Parse(t, &p)) return false;
        *v = p;
        return true;
      });
    } else if (a == "--seq") {
      head->set_seq(static_cast<int>(number(a, value(), INT32_MIN, INT32_MAX)));
    } else if (a == "--ver") {
      head->set_ver(static_cast<VER>(number(a, value(), INT32_MIN, INT32_MAX)));
    } else if (a == "--keepalive-duration") {
      o.msg.mutable_params()->set_keepalive_duration(
          static_cast<int>(number(a, value(), INT32_MIN, INT32_MAX)));
    } else if (a == "--keepalive-times") {
      o.msg.mutable_params()->set_keepalive_times(
          static_cast<int>(number(a, value(), INT32_MIN, INT32_MAX)));
    } else if (a == "--params") {
      // Calling the mutable accessor is enough to make the submessage present, even with no field
      // set.
      o.msg.mutable_params();
    } else if (a == "--geo") {
      const auto v = value();
      const auto comma = v.find(',');
      if (comma == std::string::npos) fail("--geo: expected LAT,LON");
      o.msg.mutable_gun()->mutable_geo()->set_lat(decimal(a, v.substr(0, comma)));
      o.msg.mutable_gun()->mutable_geo()->set_lon(decimal(a, v.substr(comma + 1)));
    } else if (a == "--result") {
      o.msg.mutable_target()->set_result(decimal(a, value()));
    } else if (a == "--x") {
      o.msg.mutable_target()->set_x(decimal(a, value()));
    } else if (a == "--y") {
      o.msg.mutable_target()->set_y(decimal(a, value()));
    } else if (a == "--raw") {
      o.raw = fromHex(value());
    } else if (a == "--count") {
      o.count = number(a, value(), 1, 1000000000);
    } else if (a == "--wait") {
      o.waitMs = static_cast<int>(number(a, value(), 0, 3600000));
    } else if (a == "--load") {
      o.load = true;
    } else if (a == "--guns") {
      o.guns = static_cast<int>(number(a, value(), 1, 20000));
    } else if (a == "--rate") {
      o.rate = static_cast<double>(number(a, value(), 0, 10000000));
    } else if (a == "--total") {
      o.total = number(a, value(), 1, 1000000000000LL);
    } else if (a == "--duration") {
      o.duration = decimal(a, value());
      // Written as a negation so that NaN, which stof accepts, is refused as well.
      if (!(o.duration > 0)) fail("--duration: must be above 0");
    } else if (!a.empty() && a[0] == '-') {
      // A negative number as TYPE also ends here, since only option values may start with a dash.
      fail("unknown option " + a);
    } else if (!type) {
      type = a;
    } else {
      fail("unexpected argument " + a);
    }
  }
  if (type) {
    head->set_type(static_cast<TYPE>(enumValue("TYPE", *type, TYPE_IsValid, [](auto& t, int* v) {
      TYPE ty;
      if (!TYPE_Parse(t, &ty)) return false;
      *v = ty;
      return true;
    })));
  }
  // Settled after the loop so that an explicit --pkt wins over --broadcast, whichever comes first.
  head->set_pkt(static_cast<PKT>(pkt.value_or(o.broadcast ? BROADCAST : UNICAST)));
  if (noGun) {
    // Clears the whole gun, so --no-gun also drops a position given with --geo.
    o.msg.clear_gun();
  } else {
    o.msg.mutable_gun()->set_id(gunId);
  }
  if (o.host.empty()) o.host = o.broadcast ? "255.255.255.255" : "127.0.0.1";
  // Both modes dereference the result of the same FromIp call unchecked and rely on this test.
  if (!brevakt::gunlink::udpserver::Address::FromIp(o.host, o.port))
    fail("--host: \"" + o.host + "\" is not an IP address");
  if (o.load && o.raw) fail("--raw cannot be combined with --load");
  return o;
}

// Takes the address family from the destination, so the socket fits the kind of address given. The
// caller owns the descriptor and closes it.
int openSocket(const brevakt::gunlink::udpserver::Address& dest, bool broadcast) {
  const int fd = ::socket(dest.sa()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "brevakt-gun: socket: %s\n", std::strerror(errno));
    std::exit(1);
  }
  // Without SO_BROADCAST the kernel refuses sends to a broadcast address.
  if (broadcast) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  }
  return fd;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sends all messages first and then collects replies until the wait has run out, since a broadcast
// may bring several per message. Replies are matched to sends by seq. Silence is reported but
// still returns 0; only a failed send returns 1.
int sendMode(const Options& o) {
  const auto dest = *brevakt::gunlink::udpserver::Address::FromIp(o.host, o.port);
  const int fd = openSocket(dest, o.broadcast);
  std::map<int, Clock::time_point> sentAt;  // by seq
  Clock::time_point lastSend;
  Msg msg = o.msg;
  for (long long n = 0; n < o.count; ++n) {
    std::string wire = o.raw ? *o.raw : msg.SerializeAsString();
    // Stamped before the send, so the time spent in sendto counts towards the round trip.
    lastSend = Clock::now();
    if (::sendto(fd, wire.data(), wire.size(), 0, dest.sa(), dest.len()) < 0) {
      std::fprintf(stderr, "brevakt-gun: send to %s: %s\n", dest.String().c_str(),
                   std::strerror(errno));
      return 1;
    }
    sentAt[msg.head().seq()] = lastSend;
    std::printf("sent to %s (%zu bytes): %s\n", dest.String().c_str(), wire.size(),
                o.raw ? "raw" : brevakt::gunlink::TextForm(msg).c_str());
    msg.mutable_head()->set_seq(msg.head().seq() + 1);
  }
  int replies = 0;
  // The wait runs from the last send and is not extended by replies, so a steady stream of them
  // cannot keep the loop going.
  const auto until = lastSend + std::chrono::milliseconds(o.waitMs);
  for (;;) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) break;
    pollfd p{fd, POLLIN, 0};
    // Rounds up to whole milliseconds: with 0.4 ms left, cutting to 0 would make poll return at
    // once and the loop spin until the deadline.
    if (::poll(&p, 1,
               static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count())) <= 0) {
      continue;
    }
    // Larger than the biggest UDP payload, so no datagram is cut short.
    char buf[65536];
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    const auto got = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Taken before decoding, to keep parsing and printing out of the round-trip time.
    const auto now = Clock::now();
    if (got < 0) continue;
    ++replies;
    const brevakt::gunlink::udpserver::Address src(reinterpret_cast<sockaddr*>(&from), len);
    Msg reply;
    const auto err =
        brevakt::gunlink::Decode(std::string_view(buf, static_cast<std::size_t>(got)), reply);
    auto it = sentAt.find(reply.head().seq());
    // A reply that cannot be decoded, or whose seq was not sent, has no send time of its own and
    // is measured from the last send. Entries stay in sentAt, so further replies to the same seq
    // are timed as well.
    const double rtt = ms(now - (err.ok() && it != sentAt.end() ? it->second : lastSend));
    if (!err.ok()) {
      std::printf("reply from %s after %.3f ms: %zd bytes, undecodable: %s\n", src.String().c_str(),
                  rtt, got, err.error().message.c_str());
    } else {
      std::printf("reply from %s after %.3f ms: %s\n", src.String().c_str(), rtt,
                  brevakt::gunlink::TextForm(reply).c_str());
    }
    // Shows each reply as it arrives even when stdout is a pipe or file, which is otherwise
    // buffered in blocks.
    std::fflush(stdout);
  }
  if (replies == 0) std::printf("no reply within %d ms\n", o.waitMs);
  ::close(fd);
  return 0;
}

// This thread sends on a schedule while a second one receives on all sockets. They share each
// gun's pending map under its own lock, and the sending flag and sent count as atomics. The
// receiver takes latLock before a gun's lock; the sender takes only the latter, so the two cannot
// block each other for good.
int loadMode(const Options& o) {
  const auto dest = *brevakt::gunlink::udpserver::Address::FromIp(o.host, o.port);
  const std::string baseId = o.msg.has_gun() ? o.msg.gun().id() : "gun";
  // Holds a mutex and so cannot be moved, which is why the vector stores pointers. The vector is
  // complete before the receiver starts and does not change while it runs.
  struct Gun {
    int fd;
    Msg msg;
    std::mutex lock;
    std::map<int, Clock::time_point> pending;  // seq -> send time
  };
  std::vector<std::unique_ptr<Gun>> guns;
  for (int g = 0; g < o.guns; ++g) {
    auto gun = std::make_unique<Gun>();
    gun->fd = openSocket(dest, o.broadcast);
    gun->msg = o.msg;
    // Ids of one width: the target files results under id and seq run together, so "x-1" with
    // seq 12 and "x-11" with seq 2 would meet.
    if (o.msg.has_gun()) {
      auto n = std::to_string(g + 1);
      // Pads to the width of the highest number: with 100 guns, the seventh becomes "007". g + 1
      // never exceeds the number of guns, so the difference in length cannot be negative.
      n.insert(0, std::to_string(o.guns).size() - n.size(), '0');
      gun->msg.mutable_gun()->set_id(baseId + "-" + n);
    }
    guns.push_back(std::move(gun));
  }
  std::atomic<bool> sending{true};
  std::atomic<long long> sent{0};
  std::mutex latLock;
  std::vector<double> latencies;
  long long undecodable = 0, unmatched = 0;

  std::thread receiver([&] {
    std::vector<pollfd> fds;
    // Built in the order of guns, so one index finds both the descriptor and its gun.
    for (auto& g : guns) fds.push_back({g->fd, POLLIN, 0});
    Clock::time_point stopAt = Clock::time_point::max();
    char buf[65536];
    for (;;) {
      const auto now = Clock::now();
      // Fixes the deadline once, on the first pass that sees sending finished; until then the
      // maximum value means "not set".
      if (!sending && stopAt == Clock::time_point::max()) {
        stopAt = now + std::chrono::milliseconds(o.waitMs);
      }
      if (now >= stopAt) break;
      {
        std::lock_guard g(latLock);
        // Ends the wait early once every sent message is accounted for. sending is cleared after
        // the last increment of sent, so the count is final when this test sees it.
        if (!sending && static_cast<long long>(latencies.size()) + undecodable + unmatched >= sent)
          break;
      }
      // The 20 ms limit bounds how long the thread can sleep before it looks at the flag and the
      // deadline again.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        // MSG_DONTWAIT because a socket reported as readable may still have nothing to deliver,
        // and a blocking read would hold up all the other guns.
        const auto got = ::recv(fds[i].fd, buf, sizeof(buf), MSG_DONTWAIT);
        const auto at = Clock::now();
        if (got < 0) continue;
        Msg reply;
        std::lock_guard g(latLock);
        if (!brevakt::gunlink::Decode(std::string_view(buf, static_cast<std::size_t>(got)),
                                      reply)) {
          ++undecodable;
          continue;
        }
        auto& gun = *guns[i];
        std::lock_guard gl(gun.lock);
        auto it = gun.pending.find(reply.head().seq());
        // The entry is erased at the first match, so a second reply to the same seq counts as
        // unmatched and not as another latency.
        if (it == gun.pending.end()) {
          ++unmatched;
          continue;
        }
        latencies.push_back(ms(at - it->second));
        gun.pending.erase(it);
      }
    }
  });

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(o.duration));
  long long n = 0;
  for (;;) {
    const auto now = Clock::now();
    if (now >= end || (o.total > 0 && n >= o.total)) break;
    if (o.rate > 0) {
      // Each due time is counted from the start, not from the previous send: at 1000 per second,
      // message 250 is due at 250 ms. Late sends are thus caught up instead of lowering the rate.
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(n / o.rate));
      // Sleeping no further than end keeps a low rate from running past the duration; the test
      // that follows then stops the loop.
      if (due > now) std::this_thread::sleep_until(std::min(due, end));
      if (Clock::now() >= end) break;
    }
    // Guns take turns: with 100 guns, message 0 goes to the first gun and message 100 to the first
    // again.
    auto& gun = *guns[static_cast<std::size_t>(n % o.guns)];
    std::string wire;
    {
      std::lock_guard gl(gun.lock);
      // The first round uses the seq from the command line as it is; later rounds add one per gun.
      // With 100 guns and seq 1, message 100 carries seq 2.
      gun.msg.mutable_head()->set_seq(gun.msg.head().seq() + (n >= o.guns ? 1 : 0));
      wire = gun.msg.SerializeAsString();
      // Recorded before the send, because a fast reply could otherwise reach the receiver before
      // its entry exists and count as unmatched.
      gun.pending[gun.msg.head().seq()] = Clock::now();
    }
    // A failed send is reported and left out of sent, but still uses up its turn, so the schedule
    // and --total move on.
    if (::sendto(gun.fd, wire.data(), wire.size(), 0, dest.sa(), dest.len()) < 0) {
      std::fprintf(stderr, "brevakt-gun: send to %s: %s\n", dest.String().c_str(),
                   std::strerror(errno));
    } else {
      ++sent;
    }
    ++n;
  }
  const double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  sending = false;
  // After the join, latencies and the two counters belong to this thread alone and are read
  // without a lock. The sockets must stay open until then, as the receiver polls them.
  receiver.join();
  const double allSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& g : guns) ::close(g->fd);

  std::sort(latencies.begin(), latencies.end());
  // Picks the nearest sample from the sorted list, where adding 0.5 rounds the index. With 100
  // samples, p99 gives 0.99 * 99 + 0.5 = 98.51, so index 98. No samples give 0.
  auto pct = [&](double p) {
    if (latencies.empty()) return 0.0;
    const auto idx =
        static_cast<std::size_t>(p / 100.0 * static_cast<double>(latencies.size() - 1) + 0.5);
    return latencies[std::min(idx, latencies.size() - 1)];
  };
  std::printf(
      "guns %d, sent %lld in %.2f s (%.0f/s), replies %zu (%.0f/s over %.2f s), "
      "no reply %lld, unmatched %lld, undecodable %lld\n",
      o.guns, sent.load(), sendSeconds, sendSeconds > 0 ? sent / sendSeconds : 0.0,
      latencies.size(), allSeconds > 0 ? latencies.size() / allSeconds : 0.0, allSeconds,
      sent - static_cast<long long>(latencies.size()) - unmatched - undecodable, unmatched,
      undecodable);
  std::printf("latency ms: p50 %.3f  p90 %.3f  p99 %.3f  max %.3f\n", pct(50), pct(90), pct(99),
              latencies.empty() ? 0.0 : latencies.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  return o.load ? loadMode(o) : sendMode(o);
}
