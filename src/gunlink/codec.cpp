#include "gunlink/codec.h"

#include <limits>

namespace gunlink {

std::string Decode(std::string_view bytes, Msg& msg) {
  msg.Clear();
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return "proto: message too large";
  }
  if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return "proto: cannot parse invalid wire-format data";
  }
  return {};
}

std::string Encode(const Msg& msg, std::string& out) {
  out.clear();
  if (!msg.SerializeToString(&out)) return "proto: cannot encode message";
  return {};
}

std::string TextForm(const Msg& msg) {
  return msg.ShortDebugString();
}

namespace {
template <class NameFn>
std::string nameOr(int value, bool valid, NameFn name) {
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

}  // namespace gunlink
