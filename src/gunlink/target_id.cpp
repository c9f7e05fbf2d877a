/*
 * Draws a random starting id and checks the length of later ones before storing them.
 */
#include "gunlink/target_id.h"

#include <fmt/format.h>

#include <chrono>
#include <random>

namespace brevakt::gunlink {
namespace {
std::string randomId() {
  const auto ns = std::chrono::system_clock::now().time_since_epoch().count();
  std::mt19937_64 gen(static_cast<std::uint64_t>(ns));
  // At most 1048575, seven digits, so it fits the length limit.
  return std::to_string(std::uniform_int_distribution<int>(0, (1 << 20) - 1)(gen));
}
}  // namespace

TargetId::TargetId() : id_(randomId()) {}

common::Status TargetId::SetId(std::string id) {
  // Counts bytes: 16 pass, 17 are refused.
  if (id.size() > kMaxIdLength) {
    return common::Fail(fmt::format("id length is maximum then {}", kMaxIdLength));
  }
  id_.store(std::move(id));
  return {};
}

}  // namespace brevakt::gunlink
