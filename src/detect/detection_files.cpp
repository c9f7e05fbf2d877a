/*
 * Moves the calibration and the circle search limits between memory and their files in the working
 * directory. Reading a centre file fills the shared Calibration and the texts on display; saving
 * takes a snapshot of the Calibration first, so values must be set there before saveCenterFileJSON
 * is called. The search limits live in the public config member, which holds zeros until
 * parseShotFile or createShotFile has run. convertLegacyCenterFile chains the old reader and the
 * new writer.
 */
#include "detect/detection_files.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>

#include "common/files.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace brevakt::detect {
namespace {

// The next blank-separated decimal number of line from pos, or absent when none can be read.
std::optional<float> scanFloat(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  float value = 0;
  // from_chars ignores the locale, so the decimal sign is a point everywhere, but it does not skip
  // leading blanks itself; hence the loop above.
  const auto res = std::from_chars(line.data() + pos, line.data() + line.size(), value,
                                   std::chars_format::general);
  // from_chars also accepts "inf" and "nan", which must not become a coordinate.
  if (res.ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  // Leaves pos just behind the number for the next call: in "641.5 402.25" it is 5 after the first
  // number and 12 after the second.
  pos = static_cast<std::size_t>(res.ptr - line.data());
  return value;
}

}  // namespace

std::string centerText(float x, float y) {
  return fmt::format("{:.2f},{:.2f}", x, y);
}

// The keys must stay the same as those parseShotFile looks up.
std::string encodeConfig(const Config& c) {
  return common::indentedJson({{"shot_min", std::to_string(c.ShotMin)},
                               {"shot_max", std::to_string(c.ShotMax)},
                               {"center_min", std::to_string(c.CenterMin)},
                               {"center_max", std::to_string(c.CenterMax)}});
}

// Stops at the first value that has no JSON form, so no partial text is ever returned. The keys
// must match those in parseCenterFileJSON.
common::Result<std::string> encodeCenterConfig(const CenterConfig& c) {
  std::vector<common::JsonField> fields;
  for (const auto& [key, value] :
       {std::pair{"x", c.X}, std::pair{"y", c.Y}, std::pair{"center_point", c.CenterPoint},
        std::pair{"center_frame", c.CenterFrame}}) {
    auto text = common::float32Text(value);
    if (!text) return common::Fail(fmt::format("unsupported value: {}", value));
    fields.push_back({key, std::move(*text)});
  }
  fields.push_back({"shot_type", common::stringText(c.ShotType)});
  return common::indentedJson(fields);
}

// The calibration, the shared values and the stream are held by reference and must outlive this
// object.
DetectionFiles::DetectionFiles(std::filesystem::path dir, Calibration& calibration,
                               shottings::Values& shared, std::ostream& out)
    : dir_(std::move(dir)), calibration_(calibration), shared_(shared), out_(out) {}

bool DetectionFiles::centerFileExists() const {
  return common::FileExists(path(kCenterFile));
}
bool DetectionFiles::shotFileExists() const {
  return common::FileExists(path(kShotFile));
}

void DetectionFiles::showCenter(float x, float y) {
  shared_.targetCenter.set(centerText(x, y));
}

common::Status DetectionFiles::parseCenterFile() {
  std::ifstream in(path(kLegacyCenterFile));
  if (!in) {
    // Taken at once, before another library call can change errno.
    const int err = errno;
    return common::FileFail("open", kLegacyCenterFile, err);
  }
  std::string line;
  std::getline(in, line);
  std::size_t pos = 0;
  // An unreadable x leaves both coordinates as they were, and y is not tried; an unreadable y
  // leaves only y. Neither is a failure: the status covers only the opening of the file.
  if (auto x = scanFloat(line, pos)) {
    calibration_.centerPointX = *x;
    if (auto y = scanFloat(line, pos)) calibration_.centerPointY = *y;
  }
  showCenter(calibration_.centerPointX, calibration_.centerPointY);
  return {};
}

common::Status DetectionFiles::saveCenterFileJSON() {
  // One snapshot serves both the file and the gun mode shown below, so the two agree even if the
  // calibration changes during the write.
  centerConfig = {calibration_.centerPointX, calibration_.centerPointY, calibration_.centerPoint,
                  calibration_.centerFrame, calibration_.shotType.load()};
  const auto text = encodeCenterConfig(centerConfig);
  // Encoded in full before the file is touched, so a NaN or an infinity leaves the old file as it
  // was.
  if (!text) {
    out_ << "Error encoding center file object: " << text.error().message << std::endl;
    return text.error();
  }
  if (auto written = common::writeFileAtomically(path(kCenterFile), *text); !written) {
    out_ << "Error creating center config json: " << written.error().message << std::endl;
    return written;
  }
  // Reached only after a successful write, so the mode on display does not run ahead of the file.
  shared_.gunMode.set(centerConfig.ShotType);
  out_ << "o_center.json created successfully." << std::endl;
  return {};
}

common::Status DetectionFiles::parseCenterFileJSON() {
  std::ifstream in(path(kCenterFile));
  if (!in) {
    const std::string err = common::fileError("open", kCenterFile, errno);
    out_ << "Error opening centerFileJson file: " << err << std::endl;
    return common::Fail(err);
  }
  // Decoded straight into the member, which serves as staging: nothing reaches the calibration
  // until the whole decoding has succeeded.
  auto& c = centerConfig;
  const auto err = common::decodeInto(in, {{"x", &c.X},
                                           {"y", &c.Y},
                                           {"center_point", &c.CenterPoint},
                                           {"center_frame", &c.CenterFrame},
                                           {"shot_type", &c.ShotType}});
  if (!err) {
    out_ << "Error parsing config file: " << err.error().message << std::endl;
    return err;
  }
  // A zero in either coordinate counts as no centre: 641.5, 0 is refused just like 0, 0.
  const bool centre = c.X != 0 && c.Y != 0;
  if (centre) {
    calibration_.centerPointX = c.X;
    calibration_.centerPointY = c.Y;
    showCenter(c.X, c.Y);
  }
  // The ring scale and the shot type are taken independently of the centre. A zero or an empty
  // text means "not given" and leaves the value in force.
  if (c.CenterPoint != 0) calibration_.centerPoint = c.CenterPoint;
  if (c.CenterFrame != 0) calibration_.centerFrame = c.CenterFrame;
  if (!c.ShotType.empty()) {
    calibration_.shotType.store(c.ShotType);
    shared_.gunMode.set(c.ShotType);
  }
  // Checked last on purpose of order: a file without a centre still hands over its ring scale and
  // shot type before the failure is returned.
  if (!centre) return common::Fail("no centre in it");
  return {};
}

common::Status DetectionFiles::createShotFile() {
  // Set before the write, so the default limits are in force for this run even when the file
  // cannot be created.
  config = kDefaultConfig;
  if (auto err = common::writeFileAtomically(path(kShotFile), encodeConfig(config)); !err) {
    out_ << "Error creating config file: " << err.error().message << std::endl;
    return err;
  }
  out_ << "Default config.json created successfully." << std::endl;
  return {};
}

common::Status DetectionFiles::parseShotFile() {
  std::ifstream in(path(kShotFile));
  if (!in) {
    const std::string err = common::fileError("open", kShotFile, errno);
    out_ << "Error opening config file: " << err << std::endl;
    return common::Fail(err);
  }
  // Decoded directly into the limits in use, without staging, so after a failure config may hold a
  // mix of new and earlier values.
  const auto err = common::decodeInto(in, {{"shot_min", &config.ShotMin},
                                           {"shot_max", &config.ShotMax},
                                           {"center_min", &config.CenterMin},
                                           {"center_max", &config.CenterMax}});
  if (!err) out_ << "Error parsing config file: " << err.error().message << std::endl;
  return err;
}

void DetectionFiles::setAside(const char* name, const std::string& reason) {
  const auto from = path(name);
  const auto to = path((std::string(name) + kUnreadableSuffix).c_str());
  std::error_code ec;
  // The error_code form reports a failure instead of throwing. Source and target share a
  // directory, so "o_center.json" simply becomes "o_center.json.unreadable".
  std::filesystem::rename(from, to, ec);
  if (ec) {
    spdlog::error("{} unreadable ({}) and cannot be set aside: {}", name, reason, ec.message());
    // The unreadable file is then still under its old name.
    return;
  }
  spdlog::warn("{} unreadable ({}): kept as {}, made again as at a first start", name, reason,
               to.filename().string());
}

// The old file holds only a centre; the ring scale and shot type written to the new one are those
// in the calibration at that moment.
common::Status DetectionFiles::convertLegacyCenterFile() {
  const auto legacy = path(kLegacyCenterFile);
  // Nothing to convert is a success, which makes the call harmless at every start.
  if (!common::FileExists(legacy)) return {};
  if (auto read = parseCenterFile(); !read) return read;
  // Tried again at the next start; the failure was printed.
  if (!saveCenterFileJSON()) return {};
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing; the new file is already written by
  // then.
  std::filesystem::remove(legacy, ignored);
  return {};
}

}  // namespace brevakt::detect
