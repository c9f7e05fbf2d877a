// brevakt-demo: a simulated shooter. Fires a SHOT at a target every few seconds, in whatever mode
// the target is in, and prints the score it gets back. For a target without a camera it also
// keeps the synthetic face that the target reads as its camera, with each shot's hole drawn in.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "common/json_writer.h"
#include "common/result.h"
#include "common/signal_pipe.h"
#include "detect/center.h"
#include "gunlink/codec.h"
#include "gunlink/udpserver/address.h"
#include "online/messages.h"
#include "online/receive.h"
#include "synth/target_render.h"

namespace {

using Clock = std::chrono::steady_clock;
using brevakt::gunlink::udpserver::Address;
using namespace std::chrono_literals;

// The defaults named here are plain text, repeated from the initial values in Options (port 10000,
// 4 s, 2000 ms and so on); change both together.
constexpr const char* kUsage = R"(usage: brevakt-demo [options]

A simulated shooter: every few seconds it fires a SHOT over the gun link at a target, in the mode
the target is in, and prints the score it gets back, one line per shot. Ends on SIGINT or SIGTERM.

  --target HOST[:PORT]  the target (default 127.0.0.1, port 10000; [IPv6]:PORT)
  --frame FILE          keep a synthetic target face in the image FILE, for a target that reads
                        its camera frames from it (BREVAKT_CAMERA=FILE): each shot's hole is
                        drawn in before the SHOT goes out and taken out once it is answered.
                        Without it the tool only shoots, at a target with a real camera
  --interval S          seconds between shots (default 4)
  --count N             fire N shots, then end (default: no limit); 0 only draws the face
  --seed N              seed of the shots' scatter (default: a new one, printed at start)
  --gun ID              gun id (default demo)
  --wait MS             how long a SHOT's answer is waited for (default 2000)
  --announce ADDRESS    point the target at the MQTT broker ADDRESS (e.g. tcp://127.0.0.1:1883):
                        sends the discovery datagram to HOST every 5 s, since a target listens
                        for it only from 20 s to 140 s after its start
  --announce-user NAME  the login name in that datagram (default shoot); it carries no password,
                        so the target keeps the one it has
  --announce-port N     the discovery port (default 12345)
)";

// For wrong options, with exit status 2; errors met once the shooter runs go through
// Shooter::failed and end with 1. Since it does not return, the parsing code after a call can rely
// on the check having held.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "brevakt-demo: %s\nRun brevakt-demo --help for the options.\n",
               message.c_str());
  std::exit(2);
}

// from_chars takes no leading space or plus sign and stops at the first character that does not
// fit, so the end is compared too: "12x" parses 12 but stops before the x and is refused. Empty
// text and values too large for long long come back as an error code.
long long integer(const std::string& opt, const std::string& text, long long lo, long long hi) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) {
    fail(opt + ": \"" + text + "\" is not a whole number from " + std::to_string(lo) + " to " +
         std::to_string(hi));
  }
  return v;
}

// Filled by parse and then read by Shooter. An empty frame means no picture is kept, an empty
// count means no limit, and an empty announce turns the discovery datagrams off.
struct Options {
  std::string host = "127.0.0.1";
  int port = 10000;
  std::optional<std::filesystem::path> frame;
  double interval = 4;
  std::optional<long long> count;
  std::uint64_t seed = 0;
  bool seedGiven = false;
  std::string gunId = "demo";
  int waitMs = 2000;
  std::string announce;
  std::string announceUser = "shoot";
  int announcePort = brevakt::online::kDiscoveryPort;
};

// "HOST", "HOST:PORT", "[IPv6]" or "[IPv6]:PORT"; a bare IPv6 address has no port.
void parseTarget(const std::string& text, Options& o) {
  std::string host = text, port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) fail("--target: \"" + text + "\" lacks the closing ]");
    // For "[::1]:9000" the bracket closes at index 4, so the host is the 3 characters "::1", the
    // rest is ":9000" and the port "9000".
    host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') fail("--target: \"" + text + "\" has text after ]");
      port = rest.substr(1);
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) fail("--target: \"" + text + "\" names no host");
  o.host = host;
  // A colon with nothing after it, as in "host:", reaches integer with empty text and is refused
  // rather than falling back to the default port. The text cannot be empty here, since an empty
  // host has already ended the program.
  if (!port.empty() || text.back() == ':')
    o.port = static_cast<int>(integer("--target port", port, 1, 65535));
}

// Each option is checked as it is read; the checks that need several options, or the final value
// of one, come after the loop. When an option is repeated, the last value counts.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--target") {
      parseTarget(value(), o);
    } else if (a == "--frame") {
      const std::string f = value();
      if (f.empty()) fail("--frame needs a file name");
      o.frame = f;
    } else if (a == "--interval") {
      const std::string v = value();
      char* end = nullptr;
      o.interval = std::strtod(v.c_str(), &end);
      // Written as !(x > 0) so that NaN, which strtod accepts, is refused too. The upper limit
      // also keeps the wait in serve within an int: 86400 s are 86,400,000 ms.
      if (v.empty() || *end != '\0' || !(o.interval > 0) || o.interval > 86400) {
        fail("--interval: \"" + v + "\" is not a number of seconds above 0 (at most 86400)");
      }
    } else if (a == "--count") {
      // The upper limit of 1,000,000,000 keeps the shot number within the 32-bit seq that run
      // counts with.
      o.count = integer(a, value(), 0, 1000000000);
    } else if (a == "--seed") {
      const std::string v = value();
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.seed);
      if (ec != std::errc() || end != v.data() + v.size()) {
        fail("--seed: \"" + v + "\" is not a whole number from 0 to 2^64-1");
      }
      o.seedGiven = true;
    } else if (a == "--gun") {
      o.gunId = value();
      if (o.gunId.empty()) fail("--gun needs an id");
    } else if (a == "--wait") {
      o.waitMs = static_cast<int>(integer(a, value(), 1, 3600000));
    } else if (a == "--announce") {
      o.announce = value();
      if (o.announce.empty()) fail("--announce needs a broker address");
    } else if (a == "--announce-user") {
      o.announceUser = value();
    } else if (a == "--announce-port") {
      o.announcePort = static_cast<int>(integer(a, value(), 1, 65535));
    } else {
      fail((!a.empty() && a[0] == '-' ? "unknown option " : "unexpected argument ") + a);
    }
  }
  // The image format follows from the file's extension, so a name that OpenCV cannot write is
  // refused here, before the first shot.
  if (o.frame && !cv::haveImageWriter(o.frame->string())) {
    fail("--frame: no image format for \"" + o.frame->string() + "\" (use .png)");
  }
  if (!o.announce.empty()) {
    // Builds the same payload that Shooter::announce sends later, so one that is too long is
    // reported at start and not in the middle of a session.
    const std::string payload =
        brevakt::online::announcementPayload(o.announce, o.announceUser, std::nullopt);
    if (payload.size() > 1024) fail("--announce: the datagram would exceed the 1024 bytes read");
  }
  if (!o.seedGiven) o.seed = std::random_device{}();
  return o;
}

// The family is left open, so IPv4 and IPv6 both resolve, and the first address in the list is
// used. The Address is built before the list that holds the raw one is freed.
brevakt::common::Result<Address> resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
      rc != 0) {
    return brevakt::common::Fail(host + ": " + ::gai_strerror(rc), rc);
  }
  // The list has at least one entry whenever getaddrinfo returns 0, so res needs no check.
  Address a(res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  return a;
}

// Falls back to std::to_string when float32Text yields no text for the value.
std::string number(float v) {
  return brevakt::common::float32Text(v).value_or(std::to_string(v));
}

// A shooter's group: the shots scatter normally around a point near the centre that stays for the
// whole session, and all stay inside the outer ring so that every one of them scores.
class Group {
 public:
  // The generator is seeded once and the aim drawn from it first, x before y; the same seed
  // therefore gives the same group again only as long as the order of the draws stays the same.
  Group(const brevakt::synth::Scene& face, std::uint64_t seed) : face_(face), gen_(seed) {
    std::normal_distribution<float> offset(0, kOffsetSigma);
    aimX_ = face.centerX + offset(gen_);
    aimY_ = face.centerY + offset(gen_);
  }

  // Draws again until a shot lies inside the limit, instead of moving a far one inwards, which
  // would pile shots up along the edge. The distribution is made anew on each call, so the state
  // carried between shots is gen_ alone.
  brevakt::synth::Hit next() {
    std::normal_distribution<float> spread(0, kSpreadSigma);
    const float outer =
        brevakt::detect::ringGeometry(face_.markRadius, face_.shotType).centerFrame * kInsideRings;
    for (;;) {
      // Rounded to tenths of a pixel before the distance is tested, so the point tested is the one
      // returned, drawn and printed: 101.26 becomes 101.3.
      const float x = std::round((aimX_ + spread(gen_)) * 10) / 10;
      const float y = std::round((aimY_ + spread(gen_)) * 10) / 10;
      if (std::hypot(x - face_.centerX, y - face_.centerY) < outer) return {x, y, 18};
    }
  }

 private:
  static constexpr float kOffsetSigma = 8;   // pixels: a shooter's group is seldom centred
  static constexpr float kSpreadSigma = 28;  // about one and a half rings of a rifle face
  static constexpr float kInsideRings = 9;   // ring widths from the centre (ring 1 ends at 10)
  brevakt::synth::Scene face_;
  std::mt19937_64 gen_;
  float aimX_ = 0, aimY_ = 0;
};

// Runs the session on one thread. The socket serves both shots and announcements, and serve does
// all the waiting, so a signal or a due announcement is handled during any wait. Options is held
// by reference and must outlive the object.
class Shooter {
 public:
  explicit Shooter(const Options& o) : o_(o), group_(face(), o.seed) {}
  ~Shooter() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Returns the exit status: 0 after the last shot or a stop by signal, 1 on an error. Resolving
  // comes first because the socket is opened in the address family of the target.
  int run() {
    const auto target = resolve(o_.host, o_.port);
    if (!target) return failed("cannot resolve the target " + target.error().message);
    target_ = *target;
    if (!o_.announce.empty()) {
      const auto discovery = resolve(o_.host, o_.announcePort);
      if (!discovery) return failed("cannot resolve the target " + discovery.error().message);
      discovery_ = *discovery;
    }
    fd_ = ::socket(target_.sa()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return failed(std::string("socket: ") + std::strerror(errno));
    // The signals are caught before the first picture is written, so that a stop can still go
    // through stopped, which puts the face without a hole back.
    stopFds_[0] = brevakt::common::signalPipe(SIGINT);
    stopFds_[1] = brevakt::common::signalPipe(SIGTERM);
    if (stopFds_[0] < 0 || stopFds_[1] < 0) return failed("cannot catch SIGINT and SIGTERM");

    if (o_.frame) {
      if (const auto shown = show(face()); !shown) return failed(shown.error().message);
    }
    if (!o_.announce.empty()) {
      std::printf("announcing the broker %s (user %s) to %s every 5 s\n", o_.announce.c_str(),
                  o_.announceUser.c_str(), discovery_.String().c_str());
      announce();
    }
    // An absent count does not compare equal to 0, so a session without a limit goes on from here.
    if (o_.count == 0) return 0;

    std::printf("gun %s shoots at %s every %g s (seed %llu)%s\n", o_.gunId.c_str(),
                target_.String().c_str(), o_.interval, static_cast<unsigned long long>(o_.seed),
                o_.frame ? (", drawing the face in " + o_.frame->string()).c_str() : "");
    std::fflush(stdout);

    std::int32_t seq = 0;
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.interval));
    // The pause comes before each shot, the first included, and is counted from the end of the
    // shot before, so a slow answer moves the later shots back. Numbers start at 1: with --count 3
    // the shots are 1, 2 and 3.
    while (!o_.count || seq < *o_.count) {
      if (!serve(Clock::now() + interval)) return stopped();
      if (const auto shot = shoot(++seq); !shot) return failed(shot.error().message);
      if (stop_) return stopped();
    }
    return 0;
  }

 private:
  // The one source of the scene: Group takes its centre and ring sizes from it and show draws it,
  // so the scatter always fits the picture. Calling it again gives a face without holes.
  static brevakt::synth::Scene face() {
    brevakt::synth::Scene s;
    s.noiseSigma = 2;  // a camera's noise and softness, which the detection is made for
    s.blur = 3;
    return s;
  }

  int failed(const std::string& error) {
    std::fprintf(stderr, "brevakt-demo: %s\n", error.c_str());
    return 1;
  }

  // Also reached when a signal cuts a shot short after its hole was drawn, hence the clean face is
  // written again.
  int stopped() {
    if (o_.frame) {
      if (const auto shown = show(face()); !shown) return failed(shown.error().message);
    }
    std::printf("stopped\n");
    return 0;
  }

  // The target reads the frame file at any moment: the new picture is written beside it and
  // renamed over it, so that a read sees the old picture or the new one, never half of one.
  brevakt::common::Status show(const brevakt::synth::Scene& scene) const {
    const auto& path = *o_.frame;
    // For "face.png" this gives ".face.next.png". The extension stays last because imwrite picks
    // the format by it, and the same directory keeps the rename within one file system.
    const auto next =
        path.parent_path() / ("." + path.stem().string() + ".next" + path.extension().string());
    bool written = false;
    // imwrite reports trouble in two ways, by an exception or by returning false, and both become
    // an error status.
    try {
      written = cv::imwrite(next.string(), brevakt::synth::render(scene));
    } catch (const cv::Exception& e) {
      return brevakt::common::Fail("cannot write " + next.string() + ": " + e.what());
    }
    if (!written) return brevakt::common::Fail("cannot write " + next.string());
    std::error_code ec;
    std::filesystem::rename(next, path, ec);
    if (ec) {
      // The error is put together before the clean-up, since remove overwrites ec with its own
      // outcome.
      auto failure = brevakt::common::Fail("cannot replace " + path.string() + ": " + ec.message(),
                                           ec.value());
      std::filesystem::remove(next, ec);
      return failure;
    }
    return {};
  }

  // A failed send does not end the session: the first failure is printed, later ones are silent,
  // and the next try is due 5 s later either way.
  void announce() {
    const std::string payload =
        brevakt::online::announcementPayload(o_.announce, o_.announceUser, std::nullopt);
    if (::sendto(fd_, payload.data(), payload.size(), 0, discovery_.sa(), discovery_.len()) < 0 &&
        !announceFailed_) {
      std::printf("cannot announce the broker to %s: %s\n", discovery_.String().c_str(),
                  std::strerror(errno));
      announceFailed_ = true;
    }
    nextAnnounce_ = Clock::now() + 5s;
  }

  // On false, errno still tells why, and the caller has to read it before making another system
  // call.
  bool send(const Msg& msg) {
    const std::string wire = msg.SerializeAsString();
    return ::sendto(fd_, wire.data(), wire.size(), 0, target_.sa(), target_.len()) >= 0;
  }

  // Waits until the deadline, announcing when due; false as soon as SIGINT or SIGTERM came. With
  // type set, returns early with the first reply of that type and seq from this gun.
  bool serve(Clock::time_point deadline, std::optional<TYPE> type = {}, std::int32_t seq = 0,
             Msg* reply = nullptr, bool* got = nullptr) {
    // With type set, reply and got must both be given. Reaching the deadline also returns true, so
    // the caller tells an answer from a timeout by got. Without type, datagrams are still read and
    // dropped, which keeps late answers from piling up in the socket.
    for (;;) {
      if (!o_.announce.empty() && Clock::now() >= nextAnnounce_) announce();
      const auto now = Clock::now();
      if (now >= deadline) return true;
      auto until = deadline;
      if (!o_.announce.empty()) until = std::min(until, nextAnnounce_);
      pollfd p[3] = {{fd_, POLLIN, 0}, {stopFds_[0], POLLIN, 0}, {stopFds_[1], POLLIN, 0}};
      // Rounded up, since poll counts whole milliseconds: with 0.4 ms left, rounding down would
      // give 0 and the loop would spin until the deadline.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      // A timeout and an interrupted poll take the same way, back to the top, where the
      // announcement and the deadline are looked at again.
      if (::poll(p, 3, static_cast<int>(std::max<long long>(wait, 0))) <= 0) continue;
      // Looked at before the socket, so a stop wins over a reply that arrived at the same time.
      // The result is kept in stop_ because some callers do not use the return value.
      if ((p[1].revents | p[2].revents) & POLLIN) {
        stop_ = true;
        return false;
      }
      if (!(p[0].revents & POLLIN)) continue;
      char buf[2048];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      Msg m;
      // Decode returns something non-empty for a datagram it cannot accept; such a one is skipped
      // without ending the wait.
      if (n <= 0 || !brevakt::gunlink::Decode(std::string_view(buf, static_cast<std::size_t>(n)), m)
                         .empty()) {
        continue;
      }
      // The number keeps a late RESULT of shot 4 from being taken for that of shot 5, and the type
      // keeps an ACK apart from a RESULT, as probe and shoot use the same number.
      if (type && m.head().type() == *type && m.head().seq() == seq && m.gun().id() == o_.gunId) {
        *reply = m;
        *got = true;
        return true;
      }
    }
  }

  // Sets the three things serve compares in a reply: the type differs there, but the number and
  // the gun id must come back unchanged.
  Msg message(TYPE type, MODE mode, std::int32_t seq) const {
    Msg m;
    m.mutable_head()->set_type(type);
    m.mutable_head()->set_mode(mode);
    m.mutable_head()->set_seq(seq);
    m.mutable_gun()->set_id(o_.gunId);
    return m;
  }

  // A target answers a REQUEST with an ACK only in its own running mode, and none in match mode:
  // so a gun knows the mode from which REQUEST gets an answer. Absent when none did (match mode,
  // or no target), or when stopped.
  std::optional<MODE> probe(std::int32_t seq) {
    // At most half a second for each mode, so a target in match mode costs about 1 s in all; a
    // shorter --wait shortens it further, for example 200 ms to 0.4 s.
    const auto wait = std::min(std::chrono::milliseconds(o_.waitMs), 500ms);
    for (const MODE mode : {NORMAL, LOOKUP}) {
      if (!send(message(REQUEST, mode, seq))) continue;
      Msg ack;
      bool got = false;
      if (!serve(Clock::now() + wait, ACK, seq, &ack, &got)) return std::nullopt;
      if (got) return mode;
    }
    return std::nullopt;
  }

  // Prints only when the mode changes, so repeated probes with the same outcome leave no lines.
  // The first call always prints, as mode_ is still empty.
  void learnt(MODE mode) {
    if (mode_ == mode) return;
    mode_ = mode;
    if (mode == MATCH) {
      std::printf(
          "no ACK in normal or lookup mode (the target is in match mode, or does not run): "
          "shooting in match mode\n");
    } else {
      std::printf("target answers in %s mode\n", brevakt::gunlink::ModeName(mode).c_str());
    }
  }

  // One shot: its hole drawn into the face, the SHOT in the mode learnt, and, when no answer
  // came, the mode learnt again and the same shot sent once more if the target changed mode (the
  // target ignored the first, sent in another mode). Fails only when the frame cannot be kept.
  brevakt::common::Status shoot(std::int32_t seq) {
    // Probed before the first shot only; later shots use the mode remembered in mode_ until one of
    // them gets no answer.
    if (!mode_) {
      const auto mode = probe(seq);
      if (stop_) return {};
      learnt(mode.value_or(MATCH));
    }
    // Drawn once per shot, outside fire, so a second SHOT is for the same hole that is already in
    // the picture.
    const brevakt::synth::Hit hit = group_.next();
    if (o_.frame) {
      brevakt::synth::Scene scene = face();
      scene.hits = {hit};
      if (auto shown = show(scene); !shown) return shown;
    }
    Msg reply;
    bool got = false;
    std::string sendError;
    // Sends the SHOT in the mode known at that moment and waits for its RESULT. The outcome is
    // left in sendError, got and stop_, which is why it can be called twice.
    const auto fire = [&] {
      if (!send(message(SHOT, mode_.value_or(NORMAL), seq))) {
        sendError = std::strerror(errno);
        return;
      }
      serve(Clock::now() + std::chrono::milliseconds(o_.waitMs), RESULT, seq, &reply, &got);
    };
    fire();
    // For example, the mode was lookup and the target has gone to normal: the first SHOT times
    // out, probe finds normal, and fire runs again. If the mode is the same as before, the shot is
    // not repeated. A failed send is not probed, since nothing went out.
    if (!got && !stop_ && sendError.empty()) {
      const auto before = mode_;
      const auto mode = probe(seq);
      if (!stop_) {
        learnt(mode.value_or(MATCH));
        if (mode_ != before) fire();
      }
    }
    // No line is printed for a shot cut off by a signal; run sees stop_ and calls stopped, which
    // also cleans the face.
    if (stop_) return {};

    std::string line = "shot " + std::to_string(seq);
    if (o_.frame) line += " drawn at " + number(hit.x) + "," + number(hit.y);
    if (!sendError.empty()) {
      line += ": cannot send to " + target_.String() + ": " + sendError;
    } else if (!got) {
      line += ": no answer within " + std::to_string(o_.waitMs) + " ms";
    } else {
      const auto& t = reply.target();
      line += ": score " + number(t.result()) + " x " + number(t.x()) + " y " + number(t.y()) +
              " (" + brevakt::gunlink::ModeName(reply.head().mode()) + " mode)";
      // The higher limit has to be tested first, as a result of 1000 would pass the test for 500
      // too.
      if (t.result() >= 1000) {
        line += ", no hit found";
      } else if (t.result() >= 500) {
        line += ", outside the rings";
      }
    }
    std::printf("%s\n", line.c_str());
    // Flushed per shot so that each line shows at once when the output goes to a pipe or a file.
    std::fflush(stdout);
    // The hole goes out whether or not an answer came, so the next picture starts from a clean
    // face.
    if (o_.frame) return show(face());
    return {};
  }

  // Declared before group_ and held as a reference to the Options in main, which lives until run
  // has returned.
  const Options& o_;
  Group group_;
  Address target_;
  Address discovery_;
  int fd_ = -1;
  int stopFds_[2] = {-1, -1};
  bool stop_ = false;
  bool announceFailed_ = false;
  Clock::time_point nextAnnounce_;
  // Empty until the first probe; MATCH here stands for no answer to either probe, not for a
  // confirmed mode.
  std::optional<MODE> mode_;  // as learnt from the target
};

}  // namespace

// parse ends the program itself on --help or a wrong option, so a Shooter is made only from
// options that passed its checks.
int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  return Shooter(o).run();
}
