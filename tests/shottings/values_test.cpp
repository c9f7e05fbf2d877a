/*
 * Checks the values that threads share: a list of shot scores, each with a mark of where and how
 * it was shot, and texts that tell their listeners of each change. A writer appends or sets, the
 * listeners are called, and a reader then takes a snapshot or asks for just the rows it has not
 * had. Such a reader passes back the generation and the number of rows it knows, and gets
 * everything that is kept when these no longer fit the list. The last test runs writers on several
 * threads at once.
 */
#include "shottings/values.h"

#include <gtest/gtest.h>

#include <thread>

namespace brevakt::shottings {
namespace {

TEST(DataList, AppendsInOrderAndClears) {
  Values v;
  int changes = 0;
  const int id = v.dataList.listen([&] { ++changes; });
  v.dataList.append(9.7);
  v.dataList.append(0);
  v.dataList.append(10);
  EXPECT_EQ(v.dataList.snapshot(), (std::vector<double>{9.7, 0, 10}));
  v.dataList.clear();
  EXPECT_EQ(v.dataList.size(), 0u);
  v.dataList.append(8.5);
  EXPECT_EQ(v.dataList.size(), 1u);
  EXPECT_EQ(v.dataList.at(0), 8.5);
  // Reading past the end gives 0.0 and does not fail.
  EXPECT_EQ(v.dataList.at(5), 0.0);
  // Three appends, the clear and the append after it make 5 calls.
  EXPECT_EQ(changes, 5);
  v.dataList.unlisten(id);
  v.dataList.append(1);
  EXPECT_EQ(changes, 5);
}

TEST(DataList, KeepsEachValueWithItsMarkAcrossClears) {
  FloatList list;
  list.append(9.7, {.xMm = 1.5f, .yMm = -2.0f, .shotType = "Rifle", .picture = "p/a.jpg"});
  // A value without a mark still gets an empty one, so that values and marks keep the same
  // indexes.
  list.append(0);
  std::vector<double> values;
  std::vector<ShotMark> marks;
  // Both vectors are filled in one call, so each mark belongs to the value at its index even if
  // another thread writes in between.
  list.snapshot(values, marks);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(values, (std::vector<double>{9.7, 0}));
  EXPECT_EQ(marks[0].xMm, 1.5f);
  EXPECT_EQ(marks[0].picture, "p/a.jpg");
  EXPECT_FALSE(marks[1].xMm);
  EXPECT_EQ(list.markAt(0).yMm, -2.0f);
  EXPECT_FALSE(list.markAt(2).xMm);  // past the end: an empty mark
  list.clear();
  list.append(8.0, {.xMm = 3.0f, .yMm = 0.0f, .shotType = "Pistol", .picture = {}});
  list.snapshot(values, marks);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].shotType, "Pistol");
}

TEST(DataList, RowsSinceGivesOnlyNewRowsWithinAGeneration) {
  FloatList list;
  std::vector<double> values;
  std::vector<ShotMark> marks;
  // A reader that knows nothing starts with 0, 0 and learns the current generation from the
  // result.
  const auto first = list.rowsSince(0, 0, values, marks);
  EXPECT_TRUE(values.empty());
  list.clear();  // nothing removed: still the same rows
  EXPECT_EQ(list.rowsSince(first.generation, 0, values, marks).generation, first.generation);

  list.append(9.7, {.xMm = 1.0f, .yMm = 2.0f, .shotType = "Rifle", .picture = "a.jpg"});
  list.append(8.1);
  // The reader has had 1 of the 2 rows, so only the second comes, and from tells that it is row 1.
  auto read = list.rowsSince(first.generation, 1, values, marks);
  EXPECT_EQ(read.generation, first.generation);
  EXPECT_EQ(read.from, 1u);
  EXPECT_EQ(values, std::vector<double>{8.1});
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_FALSE(marks[0].xMm);

  // Cleared and refilled with the same value: a reader of the old rows gets every row again.
  list.clear();
  list.append(9.7, {.xMm = -4.0f, .yMm = 0.5f, .shotType = "Rifle", .picture = "b.jpg"});
  list.append(8.1);
  // The reader had 2 rows and the list has 2 again, so the count alone would say nothing is new.
  // Only the changed generation shows that the rows are others.
  read = list.rowsSince(first.generation, 2, values, marks);
  EXPECT_NE(read.generation, first.generation);
  EXPECT_EQ(read.from, 0u);
  EXPECT_EQ(values, (std::vector<double>{9.7, 8.1}));
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].picture, "b.jpg");
  // A reader claiming more rows than there are gets every row.
  EXPECT_EQ(list.rowsSince(read.generation, 3, values, marks).from, 0u);
  EXPECT_EQ(values.size(), 2u);
}

TEST(DataList, KeepsTheNewestRowsAndCountsTheDroppedOnes) {
  FloatList list(3);
  std::vector<double> values;
  std::vector<ShotMark> marks;
  const auto start = list.rowsSince(0, 0, values, marks);
  // With room for 3 rows, the values 1 and 2 are dropped when 4 and 5 arrive.
  for (double v : {1, 2, 3, 4, 5}) list.append(v, {.picture = std::to_string(int(v))});
  EXPECT_EQ(list.snapshot(), (std::vector<double>{3, 4, 5}));
  EXPECT_EQ(list.markAt(0).picture, "3");

  // Rows are counted from the start of the generation, dropped ones included, so the kept values
  // 3, 4, 5 are rows 2, 3 and 4. A reader that has seen 4 gets row 4, the value 5. One that has
  // seen 0 starts at row 2, as rows 0 and 1 are gone.
  const struct {
    const char* name;
    std::size_t seen;  // rows the reader has had, counted from the generation's start
    std::size_t from;
    std::vector<double> values;
  } cases[] = {
      {"up to date", 5, 5, {}},
      {"one behind", 4, 4, {5}},
      {"behind by the capacity", 2, 2, {3, 4, 5}},
      {"behind further: from the oldest kept", 0, 2, {3, 4, 5}},
      {"claims more than there are: every row", 6, 2, {3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = list.rowsSince(start.generation, c.seen, values, marks);
    EXPECT_EQ(read.generation, start.generation);
    EXPECT_EQ(read.from, c.from);
    EXPECT_EQ(read.dropped, 2u);
    EXPECT_EQ(values, c.values);
  }
  // A clear of a list whose kept rows are gone starts over: counts from 0 again.
  list.clear();
  list.append(7);
  const auto read = list.rowsSince(start.generation, 5, values, marks);
  EXPECT_NE(read.generation, start.generation);
  EXPECT_EQ(read.from, 0u);
  EXPECT_EQ(read.dropped, 0u);
  EXPECT_EQ(values, std::vector<double>{7});
}

TEST(SharedValues, StartWithDefaultsAndTellListenersEveryText) {
  Values v;
  EXPECT_EQ(v.targetCenter.get(), "");
  EXPECT_EQ(v.gunMode.get(), "Rifle");
  EXPECT_EQ(v.calibrationFlag.load(), kIdle);
  EXPECT_EQ(v.targetIdChangeFlag.load(), kIdle);
  std::vector<std::string> seen;
  // Listening does not report the current text: seen holds just the two texts set afterwards,
  // passed on unchanged even when they are not numbers.
  v.targetCenter.listen([&](const std::string& t) { seen.push_back(t); });
  v.targetCenter.set("641.50,402.25");
  v.targetCenter.set("NaN, NaN");
  EXPECT_EQ(seen, (std::vector<std::string>{"641.50,402.25", "NaN, NaN"}));
}

TEST(SharedValues, WritesFromSeveralThreadsAllReachTheListeners) {
  Values v;
  // Atomic because the listener runs on the thread that changes the list, here both the camera
  // thread and this one.
  std::atomic<int> told{0};
  v.dataList.listen([&] { ++told; });
  // Needs no lock: only the center thread sets the text, and it is read here after the join.
  std::string last;
  v.targetCenter.listen([&](const std::string& t) { last = t; });
  std::thread camera([&] {
    for (int i = 0; i < 1000; ++i) v.dataList.append(i);
  });
  std::thread center([&] {
    for (int i = 0; i < 1000; ++i) v.targetCenter.set(std::to_string(i));
  });
  for (int i = 0; i < 100; ++i) {
    (void)v.dataList.size();
    (void)v.targetCenter.get();
    // Clears run against the appends and may call the listener too, so the count below is at least
    // 1000 and not exactly that.
    if (i % 10 == 0) v.dataList.clear();
  }
  camera.join();
  center.join();
  EXPECT_EQ(last, v.targetCenter.get());
  EXPECT_GE(told.load(), 1000);
}

}  // namespace
}  // namespace brevakt::shottings
