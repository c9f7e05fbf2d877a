/*
 * Converts gun-link messages to and from wire bytes and renders them as one line of text for logs.
 * TextForm first asks writable whether the hand-written TextWriter can reproduce protobuf's output
 * for this message, and otherwise falls back to ShortDebugString. TextWriter appends pieces to a
 * single string, each ending in a space, so nesting needs no separator logic. Wire failures come
 * back as a Status or Result, which the caller has to check before using the output.
 */
#include "gunlink/codec.h"

#include <google/protobuf/stubs/logging.h>
#include <spdlog/spdlog.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace brevakt::gunlink {

common::Status Decode(std::string_view bytes, Msg& msg) {
  // Cleared before the size check, so an oversized datagram leaves msg empty instead of holding
  // the previous one. After a failed parse msg may hold the fields read so far, so callers go by
  // the Status.
  msg.Clear();
  // ParseFromArray takes an int length; this bound keeps the cast below from changing the size.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return common::Fail("proto: message too large");
  }
  if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return common::Fail("proto: cannot parse invalid wire-format data");
  }
  return {};
}

common::Result<std::string> Encode(const Msg& msg) {
  std::string out;
  if (auto encoded = EncodeInto(msg, out); !encoded) return encoded.error();
  return out;
}

common::Status EncodeInto(const Msg& msg, std::string& out) {
  if (!msg.SerializeToString(&out)) return common::Fail("proto: cannot encode message");
  return {};
}

namespace {

// protobuf's single-line text format, written directly for this schema: the reflective printer
// cost more than everything else in a datagram's log lines. What this writer does not know
// (fields the schema does not declare, subnormal floats, a schema that has grown) goes to the
// reflective printer, so the text is the same either way.
class TextWriter {
 public:
  std::string text;

  void Int(std::string_view name, std::int32_t v) {
    // Zero counts as unset, so a head with seq 0 shows no seq in its line.
    if (v != 0) put(name, std::to_string(v));
  }
  void Enum(std::string_view name, int v, std::string (*nameOf)(int)) {
    if (v != 0) put(name, nameOf(v));
  }
  void Float(std::string_view name, float v) {
    // Present unless all bits are zero: -0 is printed.
    if (std::bit_cast<std::uint32_t>(v) != 0) put(name, floatText(v));
  }
  void String(std::string_view name, const std::string& v) {
    if (v.empty()) return;
    text.append(name).append(": \"");
    // Read as unsigned char: a signed byte above 0x7F would be negative and break the range test
    // and shifts in escape.
    for (const unsigned char c : v) escape(c);
    text.append("\" ");
  }
  void Open(std::string_view name) { text.append(name).append(" { "); }
  void Close() { text.append("} "); }

 private:
  // value may view a temporary string made by the caller, so it is copied into text before the
  // call ends.
  void put(std::string_view name, std::string_view value) {
    text.append(name).append(": ").append(value).push_back(' ');
  }
  // The shortest of %.6g and %.9g that reads back as the same float, as protobuf prints it.
  static std::string floatText(float v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::general, 6);
    float back = 0;
    const auto [_, readEc] = std::from_chars(buf, end, back);
    // 0.1f gives "0.1", which reads back equal and is kept. One third gives "0.333333", which
    // reads back as another float, so nine digits are written: "0.333333343". Nine digits identify
    // any float and fit easily in buf.
    if (ec != std::errc() || readEc != std::errc() || back != v) {
      end = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::general, 9).ptr;
    }
    return std::string(buf, end);
  }
  // C escapes, and three octal digits for bytes outside printable ASCII.
  void escape(unsigned char c) {
    switch (c) {
      case '\n':
        text.append("\\n");
        return;
      case '\r':
        text.append("\\r");
        return;
      case '\t':
        text.append("\\t");
        return;
      case '"':
        text.append("\\\"");
        return;
      case '\'':
        text.append("\\'");
        return;
      case '\\':
        text.append("\\\\");
        return;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7F) {
      text.push_back(static_cast<char>(c));
      return;
    }
    // Always three digits, so a digit that follows in the string cannot be taken as part of the
    // escape. Byte 0xE9 is 233: 233 >> 6 is 3, (233 >> 3) & 7 is 5 and 233 & 7 is 1, giving \351.
    const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                          static_cast<char>('0' + ((c >> 3) & 7)),
                          static_cast<char>('0' + (c & 7))};
    text.append(octal, sizeof(octal));
  }
};

// Looks at this message only, not at its submessages, which is why writable asks again for each
// one present.
bool known(const google::protobuf::Message& m) {
  return m.GetReflection()->GetUnknownFields(m).empty();
}

// Zero, infinities and NaN pass, as the writer handles them itself.
bool plainFloat(float v) {
  return std::fpclassify(v) != FP_SUBNORMAL;
}

// True when the writer above prints msg as protobuf does.
bool writable(const Msg& msg) {
  // Evaluated once per process. A field added to the schema changes a count and sends every
  // message to the reflective printer until TextForm writes the field and the count here is raised
  // with it.
  static const bool schemaKnown =
      Msg::descriptor()->field_count() == 4 && Head::descriptor()->field_count() == 5 &&
      Gun::descriptor()->field_count() == 2 && Geo::descriptor()->field_count() == 2 &&
      ::Target::descriptor()->field_count() == 4 && Params::descriptor()->field_count() == 2;
  if (!schemaKnown || !known(msg)) return false;
  if (msg.has_head() && !known(msg.head())) return false;
  if (msg.has_gun()) {
    const Gun& g = msg.gun();
    if (!known(g)) return false;
    if (g.has_geo() &&
        (!known(g.geo()) || !plainFloat(g.geo().lat()) || !plainFloat(g.geo().lon()))) {
      return false;
    }
  }
  if (msg.has_target()) {
    const ::Target& t = msg.target();
    if (!known(t) || !plainFloat(t.result()) || !plainFloat(t.x()) || !plainFloat(t.y())) {
      return false;
    }
  }
  return !msg.has_params() || known(msg.params());
}

}  // namespace

std::string TextForm(const Msg& msg) {
  if (!writable(msg)) return msg.ShortDebugString();
  TextWriter w;
  w.text.reserve(160);  // a whole message's text as a rule, grown in one piece
  if (msg.has_head()) {
    const Head& h = msg.head();
    w.Open("head");
    w.Enum("ver", h.ver(), VerName);
    w.Enum("type", h.type(), TypeName);
    w.Enum("mode", h.mode(), ModeName);
    w.Enum("pkt", h.pkt(), PktName);
    w.Int("seq", h.seq());
    w.Close();
  }
  if (msg.has_gun()) {
    const Gun& g = msg.gun();
    w.Open("gun");
    w.String("id", g.id());
    if (g.has_geo()) {
      w.Open("geo");
      w.Float("lat", g.geo().lat());
      w.Float("lon", g.geo().lon());
      w.Close();
    }
    w.Close();
  }
  if (msg.has_target()) {
    const ::Target& t = msg.target();
    w.Open("target");
    w.String("id", t.id());
    w.Float("result", t.result());
    w.Float("x", t.x());
    w.Float("y", t.y());
    w.Close();
  }
  if (msg.has_params()) {
    w.Open("params");
    w.Int("keepalive_duration", msg.params().keepalive_duration());
    w.Int("keepalive_times", msg.params().keepalive_times());
    w.Close();
  }
  // A message with only a gun whose id is A1 has built 'gun { id: "A1" } ' by now. A message
  // without submessages has built nothing, and pop_back on an empty string is undefined.
  if (!w.text.empty()) w.text.pop_back();  // the space after the last field
  // A member of a local is not moved implicitly on return; without std::move the text would be
  // copied.
  return std::move(w.text);
}

namespace {
template <class NameFn>
std::string nameOr(int value, bool valid, NameFn name) {
  // name is called just for declared values; an undeclared 57 comes out as "57".
  if (valid) return name();
  return std::to_string(value);
}
}  // namespace

std::string VerName(int v) {
  return nameOr(v, VER_IsValid(v), [v] { return VER_Name(static_cast<VER>(v)); });
}
std::string TypeName(int v) {
  return nameOr(v, TYPE_IsValid(v), [v] { return TYPE_Name(static_cast<TYPE>(v)); });
}
std::string ModeName(int v) {
  return nameOr(v, MODE_IsValid(v), [v] { return MODE_Name(static_cast<MODE>(v)); });
}
std::string PktName(int v) {
  return nameOr(v, PKT_IsValid(v), [v] { return PKT_Name(static_cast<PKT>(v)); });
}

void routeProtobufLog() {
  // The handler is process-wide and a plain function pointer, so the lambda captures nothing. The
  // protobuf level is dropped: errors and warnings alike are logged at debug.
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char* file, int line, const std::string& message) {
        spdlog::debug("protobuf {}:{}: {}", file, line, message);
      });
}

}  // namespace brevakt::gunlink
