/*
 * Holds the gun protocol's codec to fixed wire bytes, to protobuf's own text output, and to set
 * results on unusual or malformed input. The first two tests share the messages from vectors();
 * the text test adds one with unknown content, an empty one and 3000 generated ones. The later
 * tests mostly decode short byte strings and look at which sub-messages are present, and at what
 * becomes of enum numbers and fields the schema does not declare.
 */
#include "gunlink/codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>

#include "fixtures/log_capture.h"
#include "helpers.h"

namespace brevakt::gunlink {
namespace {

// Sets only type and seq in the head, so nothing else of it reaches the wire: with seq 7 the head
// is 10 02 28 07, four bytes after its tag and length.
Msg shot(int seq) {
  Msg m;
  m.mutable_head()->set_type(SHOT);
  m.mutable_head()->set_seq(seq);
  m.mutable_gun()->set_id("g1");
  return m;
}

// A failed encoding is recorded as a test failure and gives an empty string, so the caller's
// comparison still runs instead of reading a missing value.
std::string encode(const Msg& m) {
  auto out = gunlink::Encode(m);
  EXPECT_TRUE(out.ok());
  return out.value_or(std::string());
}

// wire is the exact encoding of msg and is checked in both directions; name only labels a failure.
struct Vector {
  const char* name;
  Msg msg;
  std::string wire;
};

std::vector<Vector> vectors() {
  Msg request;
  request.mutable_head()->set_pkt(BROADCAST);
  request.mutable_head()->set_seq(1);
  request.mutable_gun()->set_id("g1");

  // Starts from the finished request. Setting pkt back to UNICAST, which is zero, takes the field
  // off the wire: the request's head holds 20 01 28 01, the ack's 10 01 28 01.
  Msg ack = request;
  ack.mutable_head()->set_type(ACK);
  ack.mutable_head()->set_pkt(UNICAST);
  ack.mutable_target()->set_id("123456");

  Msg result = shot(7);
  result.mutable_head()->set_type(RESULT);
  result.mutable_target()->set_id("123456");
  // Floats travel as four bytes, lowest first: 9.5 is 0x41180000 and so appears as 00 00 18 41
  // after its tag 15.
  result.mutable_target()->set_result(9.5f);
  result.mutable_target()->set_x(1.25f);
  result.mutable_target()->set_y(-2.0f);

  // Has no head or gun, so the target alone is encoded: three floats of five bytes each, tag
  // included, give the length 0F.
  Msg miss;
  miss.mutable_target()->set_result(1000.0f);
  miss.mutable_target()->set_x(1000.0f);
  miss.mutable_target()->set_y(1000.0f);

  return {
      {"shot", shot(7),
       bytes({0x0A, 0x04, 0x10, 0x02, 0x28, 0x07, 0x12, 0x04, 0x0A, 0x02, 0x67, 0x31})},
      {"broadcast request", request,
       bytes({0x0A, 0x04, 0x20, 0x01, 0x28, 0x01, 0x12, 0x04, 0x0A, 0x02, 0x67, 0x31})},
      {"ack", ack, bytes({0x0A, 0x04, 0x10, 0x01, 0x28, 0x01, 0x12, 0x04, 0x0A, 0x02, 0x67,
                          0x31, 0x1A, 0x08, 0x0A, 0x06, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36})},
      {"result", result,
       bytes({0x0A, 0x04, 0x10, 0x03, 0x28, 0x07, 0x12, 0x04, 0x0A, 0x02, 0x67, 0x31, 0x1A,
              0x17, 0x0A, 0x06, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x15, 0x00, 0x00, 0x18,
              0x41, 0x1D, 0x00, 0x00, 0xA0, 0x3F, 0x25, 0x00, 0x00, 0x00, 0xC0})},
      {"no hit", miss,
       bytes({0x1A, 0x0F, 0x15, 0x00, 0x00, 0x7A, 0x44, 0x1D, 0x00, 0x00, 0x7A, 0x44, 0x25, 0x00,
              0x00, 0x7A, 0x44})},
  };
}

TEST(Codec, EncodesAndDecodesTheReferenceVectorsExactly) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(encode(v.msg), v.wire);
    Msg decoded;
    ASSERT_TRUE(gunlink::Decode(v.wire, decoded).ok());
    // Encoding the decoded message again shows that no value was lost; the text comparison shows
    // that each one landed in the field it was set in.
    EXPECT_EQ(decoded.SerializeAsString(), v.wire);
    EXPECT_EQ(decoded.ShortDebugString(), v.msg.ShortDebugString());
  }
}

// The log shows the codec's own single-line text form, unknown fields and enum values included.
TEST(Codec, TextFormIsTheCodecsShortDebugString) {
  std::vector<Msg> messages;
  for (const auto& v : vectors()) messages.push_back(v.msg);
  Msg odd;
  // head { type: 99 }, gun { id: "a\"\xe7\x9b\xae\n" }, unknown field 15: 5.
  ASSERT_TRUE(gunlink::Decode(bytes({0x0A, 0x02, 0x10, 0x63, 0x12, 0x08, 0x0A, 0x06, 0x61, 0x22,
                                     0xE7, 0x9B, 0xAE, 0x0A, 0x78, 0x05}),
                              odd)
                  .ok());
  messages.push_back(odd);
  messages.emplace_back();
  // Random messages: any field present or not, enum values outside the declared ones, floats
  // of every kind, strings of any bytes.
  std::mt19937 rng(20261216);
  // True about two times in three. The seed is a constant, so a failing message comes back on the
  // next run; adding or removing a draw changes all messages after it.
  auto coin = [&] { return rng() % 3 != 0; };
  auto anyInt = [&]() -> std::int32_t {
    const std::int32_t picks[] = {0,
                                  1,
                                  -1,
                                  7,
                                  1000,
                                  std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max()};
    return rng() % 2 ? picks[rng() % std::size(picks)] : static_cast<std::int32_t>(rng());
  };
  // Half the values come from the list, the rest are raw 32-bit patterns, which also reach NaNs
  // with other payloads. Messages are compared as text, so a NaN does not break equality.
  auto anyFloat = [&]() -> float {
    const float picks[] = {0.0f,
                           -0.0f,
                           1000.0f,
                           9.5f,
                           0.1f,
                           -2.0f,
                           1e-7f,
                           123456789.0f,
                           3.4028235e38f,
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::denorm_min(),
                           std::numeric_limits<float>::min()};
    return rng() % 2 ? picks[rng() % std::size(picks)]
                     : std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
  };
  auto anyString = [&] {
    // Characters with escapes of their own, and printable ones, more often than other bytes.
    const std::string_view special = "a\"'\\\n\r\t 9~";
    std::string v(rng() % 6, '\0');
    // Three characters in four come from the special ones; the others are a random number cut to
    // one byte, which may be zero or not valid UTF-8.
    for (auto& c : v) c = static_cast<char>(rng() % 4 ? special[rng() % special.size()] : rng());
    return v;
  };
  for (int i = 0; i < 3000; ++i) {
    Msg m;
    if (coin()) {
      auto* h = m.mutable_head();
      if (coin()) h->set_ver(static_cast<VER>(rng() % 3));
      // The cast to int comes before the subtraction because rng() is unsigned: a drawn 0 must
      // become -1, not wrap around. The range is -1 to 6.
      if (coin()) h->set_type(static_cast<TYPE>(static_cast<int>(rng() % 8) - 1));
      if (coin()) h->set_mode(static_cast<MODE>(rng() % 4));
      if (coin()) h->set_pkt(static_cast<PKT>(rng() % 3));
      if (coin()) h->set_seq(anyInt());
    }
    if (coin()) {
      auto* g = m.mutable_gun();
      if (coin()) g->set_id(anyString());
      if (coin()) {
        g->mutable_geo()->set_lat(anyFloat());
        g->mutable_geo()->set_lon(anyFloat());
      }
    }
    if (coin()) {
      auto* t = m.mutable_target();
      if (coin()) t->set_id(anyString());
      t->set_result(anyFloat());
      t->set_x(anyFloat());
      t->set_y(anyFloat());
    }
    if (coin()) {
      m.mutable_params()->set_keepalive_duration(anyInt());
      if (coin()) m.mutable_params()->set_keepalive_times(anyInt());
    }
    messages.push_back(std::move(m));
  }
  for (const auto& m : messages) {
    ASSERT_EQ(gunlink::TextForm(m), m.ShortDebugString()) << m.SerializeAsString().size();
  }
  // The loop only shows that two texts agree; this literal fixes what the text looks like.
  EXPECT_EQ(gunlink::TextForm(shot(7)), R"(head { type: SHOT seq: 7 } gun { id: "g1" })");
}

TEST(Codec, DefaultsWrittenExplicitlyAreAccepted) {
  // head {ver: V1 type: REQUEST mode: NORMAL pkt: UNICAST seq: 3}, all written out.
  Msg m;
  // An encoder leaves zero values out, so encode() would not produce these bytes, yet another
  // sender may. The head's length 0A covers five fields of two bytes each.
  ASSERT_TRUE(
      gunlink::Decode(
          bytes({0x0A, 0x0A, 0x08, 0x00, 0x10, 0x00, 0x18, 0x00, 0x20, 0x00, 0x28, 0x03}), m)
          .ok());
  EXPECT_TRUE(m.has_head());
  EXPECT_EQ(m.head().seq(), 3);
  EXPECT_EQ(m.head().type(), REQUEST);
}

TEST(Codec, EmptyBytesDecodeToAMessageWithoutHead) {
  Msg m;
  // No bytes at all are a valid message with nothing set, so a successful Decode does not promise
  // a head.
  EXPECT_TRUE(gunlink::Decode("", m).ok());
  EXPECT_FALSE(m.has_head());
}

TEST(Codec, GarbageFailsToDecode) {
  Msg m;
  // In turn: a head that claims five bytes with one following, a tag whose varint never ends, and
  // a head of four bytes cut off after the tag of seq.
  for (const auto& bad :
       {bytes({0x0A, 0x05, 0x10}), bytes({0xFF}), bytes({0x0A, 0x04, 0x10, 0x02, 0x28})}) {
    EXPECT_FALSE(gunlink::Decode(bad, m).ok());
  }
}

TEST(Codec, PresentButEmptySubMessagesCountAsPresent) {
  Msg m;
  // Each pair is a tag and the length 0, for head, gun and params. Target's tag 1A is missing, so
  // it alone counts as absent.
  ASSERT_TRUE(gunlink::Decode(bytes({0x0A, 0x00, 0x12, 0x00, 0x22, 0x00}), m).ok());
  EXPECT_TRUE(m.has_head());
  EXPECT_TRUE(m.has_gun());
  EXPECT_FALSE(m.has_target());
  EXPECT_TRUE(m.has_params());
}

TEST(Codec, OpenEnumsKeepUnknownNumbers) {
  Msg m;
  ASSERT_TRUE(gunlink::Decode(bytes({0x0A, 0x04, 0x08, 0x01, 0x10, 0x09}), m).ok());
  EXPECT_EQ(static_cast<int>(m.head().ver()), 1);
  EXPECT_EQ(static_cast<int>(m.head().type()), 9);
  // A number without a declared name is printed in decimal, so an unknown value can still be told
  // from others.
  EXPECT_EQ(gunlink::VerName(m.head().ver()), "1");
  EXPECT_EQ(gunlink::TypeName(m.head().type()), "9");
  EXPECT_EQ(gunlink::ModeName(MATCH), "MATCH");
}

TEST(Codec, NegativeSeqIsATenByteVarint) {
  Msg m;
  m.mutable_head()->set_seq(-1);
  // A negative int32 is widened to 64 bits before encoding: -1 takes nine FF bytes and a final 01.
  // With the tag 28 the head is eleven bytes long, hence 0B.
  EXPECT_EQ(encode(m),
            bytes({0x0A, 0x0B, 0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(Codec, ProtobufDiagnosticsGoToTheDebugLogNotStandardError) {
  routeProtobufLog();
  fixtures::LogCapture log;
  // gun.id holding the single byte 0xff: not UTF-8, which protobuf reports on every decode.
  const std::string datagram("\x12\x03\x0a\x01\xff", 5);
  Msg m;
  ::testing::internal::CaptureStderr();
  // Protobuf reports the bad string while decoding, so the routing and both captures have to be in
  // place before this call.
  EXPECT_FALSE(Decode(datagram, m).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(log.has("DEBU protobuf ")) << ::testing::PrintToString(log.lines());
}

TEST(Codec, UndeclaredFieldsSurviveARoundTrip) {
  // The shot vector plus field 9 (varint 5) at top level and field 7 inside gun.
  const auto wire = bytes({0x0A, 0x04, 0x10, 0x02, 0x28, 0x07, 0x12, 0x06, 0x0A, 0x02, 0x67, 0x31,
                           0x38, 0x01, 0x48, 0x05});
  Msg m;
  ASSERT_TRUE(gunlink::Decode(wire, m).ok());
  // Changes a declared field between decoding and encoding, as when a received message is turned
  // into its answer; the undeclared fields must outlast that.
  m.mutable_head()->set_type(RESULT);
  const auto out = encode(m);
  // Looks only for the tag and value of each undeclared field, 38 01 for field 7 and 48 05 for
  // field 9, and leaves their place in the output open.
  EXPECT_NE(out.find(bytes({0x38, 0x01})), std::string::npos);
  EXPECT_NE(out.find(bytes({0x48, 0x05})), std::string::npos);
}

}  // namespace
}  // namespace brevakt::gunlink
