#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "online/broker_memory.h"
#include "online/pending_reports.h"

namespace brevakt::online {
namespace {

std::vector<std::string> bodies(const PendingReports& p) {
  std::vector<std::string> out;
  for (auto r = p.After(0); r; r = p.After(r->seq)) out.push_back(r->body);
  return out;
}

mode_t modeOf(const std::filesystem::path& f) {
  struct stat st {};
  EXPECT_EQ(::stat(f.c_str(), &st), 0) << f;
  return st.st_mode & 0777;
}

std::string readAll(const std::filesystem::path& f) {
  std::ifstream in(f);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PendingReports, WhatIsNotAcknowledgedOutlivesTheObjectInOrder) {
  fixtures::TempDir dir;
  const auto file = dir / "pending.jsonl";
  {
    PendingReports p({.file = file});
    for (int i = 1; i <= 5; ++i) p.Add("shoot/score/7", "b" + std::to_string(i));
    p.Acknowledge(2);
    p.Acknowledge(4);
    p.Acknowledge(4);   // twice: no harm
    p.Acknowledge(99);  // unknown: no harm
    EXPECT_EQ(bodies(p), (std::vector<std::string>{"b1", "b3", "b5"}));
  }
  // A power cut in the middle of a line: the cut line is passed over, the rest is kept.
  { std::ofstream(file, std::ios::app) << R"({"n":6,"t":"shoot/score/7","b":"cu)"; }
  PendingReports again({.file = file});
  EXPECT_EQ(bodies(again), (std::vector<std::string>{"b1", "b3", "b5"}));
  EXPECT_EQ(again.After(0)->topic, "shoot/score/7");
  // Numbers go on from the highest one seen, so that order holds across runs.
  EXPECT_EQ(again.Add("t", "b6"), 6u);
  EXPECT_EQ(bodies(again).back(), "b6");
  EXPECT_EQ(modeOf(file), 0640u);
}

TEST(PendingReports, BoundedTheOldestGoesWithALogLineAndTheFileStaysSmall) {
  fixtures::TempDir dir;
  const auto file = dir / "pending.jsonl";
  fixtures::LogCapture log;
  {
    PendingReports p({.file = file, .capacity = 3, .compactAfter = 4});
    for (int i = 1; i <= 5; ++i) p.Add("t", "b" + std::to_string(i));
    EXPECT_EQ(bodies(p), (std::vector<std::string>{"b3", "b4", "b5"}));
    EXPECT_EQ(p.Dropped(), 2u);
    EXPECT_EQ(log.count("the oldest one is dropped"), 2) << ::testing::PrintToString(log.lines());
    p.Acknowledge(3);
    // Many acknowledged reports later the file holds about what waits, not the history.
    for (int i = 6; i <= 200; ++i) {
      const auto seq = p.Add("t", "b" + std::to_string(i));
      p.Acknowledge(seq);
    }
    EXPECT_EQ(bodies(p), (std::vector<std::string>{"b4", "b5"}));
  }
  EXPECT_LT(readAll(file).size(), 800u) << readAll(file);
  PendingReports again({.file = file, .capacity = 3});
  EXPECT_EQ(bodies(again), (std::vector<std::string>{"b4", "b5"}));
}

TEST(BrokerMemory, KeptWholeForOwnerAndGroupAndUnreadableCountsAsAbsent) {
  fixtures::TempDir dir;
  const auto file = dir / "broker.json";
  EXPECT_FALSE(rememberedBroker(file));
  const BrokerSettings b{"tcp://10.0.0.5:1883", "shoot", "se\"cret"};
  ASSERT_TRUE(rememberBroker(file, b).ok());
  EXPECT_EQ(modeOf(file), 0640u);
  EXPECT_EQ(rememberedBroker(file), b);
  // Rewriting keeps the mode even when the file was opened up meanwhile.
  ::chmod(file.c_str(), 0666);
  ASSERT_TRUE(rememberBroker(file, {"tcp://b:1", "u", ""}).ok());
  EXPECT_EQ(modeOf(file), 0640u);

  fixtures::LogCapture log;
  // Cut by a crash of another writer, wrong types, a key missing, no object.
  for (const char* bad : {R"({"mqtt_srv":"s","mqtt_user":"u","mqtt_pwd":"the-secr)",
                          R"({"mqtt_srv":1,"mqtt_user":"u","mqtt_pwd":"the-secret"})",
                          R"({"mqtt_srv":"s","mqtt_user":"u"})", "[]", ""}) {
    std::ofstream(file, std::ios::trunc) << bad;
    EXPECT_FALSE(rememberedBroker(file)) << bad;
  }
  EXPECT_EQ(log.count("is not readable"), 5);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("the-secret"), std::string::npos);
}

}  // namespace
}  // namespace brevakt::online
