// Feeds arbitrary datagrams through the gun link's receive path (DumpMsg, then ProcessMsg) in
// every running mode, with a context that captures replies instead of sending them. Any reply
// must be a well-formed answer to the datagram, and the log's text form the codec's own.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "gunlink/codec.h"
#include "gunlink/link.h"
#include "gunlink/processmsg.h"

namespace {

bool quietLogger() {
  // Every level stays enabled, so the log text of each message is built as in the target.
  auto logger =
      std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  // As in the program: protobuf's complaints about bad datagrams go to the log.
  brevakt::gunlink::routeProtobufLog();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = quietLogger();
  (void)ready;
  const std::string datagram(reinterpret_cast<const char*>(data), size > 1024 ? 1024 : size);
  const auto peer = *brevakt::gunlink::udpserver::Address::FromIp("192.0.2.7", 4321);
  const auto local = *brevakt::gunlink::udpserver::Address::FromIp("192.0.2.1", 10000);

  for (MODE running : {NORMAL, MATCH, LOOKUP}) {
    brevakt::gunlink::Link::Options options;
    options.resultWait = std::chrono::milliseconds(0);
    brevakt::gunlink::Link link(options);
    check(link.id.SetId("123456").ok());
    link.mode.SetMode(running);
    // A scored result waits for every shot, so the hit paths run too.
    Msg in;
    const bool decoded = brevakt::gunlink::Decode(datagram, in).ok();
    // The log's text form is written by hand for speed; it must stay the codec's own.
    if (decoded && running == NORMAL)
      check(brevakt::gunlink::TextForm(in) == in.ShortDebugString());
    if (decoded && in.has_gun()) {
      ::Target t;
      t.set_result(9.5f);
      link.results.AddResult(in.gun().id(), in.head().seq(), t);
    }

    std::vector<std::string> replies;
    brevakt::gunlink::udpserver::MsgContext mc(
        [&](std::string_view bytes) {
          replies.emplace_back(bytes);
          return brevakt::common::Status();
        },
        peer, local, datagram);
    brevakt::gunlink::DumpMsg(mc);
    brevakt::gunlink::ProcessMsg(link.context(), mc);

    check(replies.size() <= 1);
    if (replies.empty()) continue;
    check(decoded && in.has_head() && in.has_gun() && in.head().ver() == V1);
    check(in.head().mode() == running);
    Msg out;
    check(brevakt::gunlink::Decode(replies[0], out).ok());
    check(out.head().seq() == in.head().seq());
    check(out.head().mode() == in.head().mode());
    check(out.head().pkt() == UNICAST);
    check(out.gun().SerializeAsString() == in.gun().SerializeAsString());
    check(out.target().id() == "123456");
    const auto type = out.head().type();
    check(type == ACK || type == RESULT || type == KEEPALIVE);
  }
  return 0;
}
