/*
 * Checks a CSV shot journal from the formatting of single fields up to rotation, write failures
 * and overload. The formatting tests call free functions directly, while the others push entries
 * through a ShotJournal, either by hand or through HitDispatch, and then read the files back with
 * lines() and parseCsv(). Entries are queued and written by the journal's own task, so a test must
 * call flush() or let the journal go out of scope before it looks at a file. That is why journals
 * sit in inner blocks, with the objects their callbacks capture declared outside.
 */
#include "detect/shot_journal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <sstream>
#include <vector>

#include "detect/hit_dispatch.h"
#include "detect/scoring.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"

namespace brevakt::detect {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Splits one CSV line as a spreadsheet would (RFC 4180), so that the tests read what a user reads.
std::vector<std::string> parseCsv(const std::string& line) {
  // Starting with one empty field means an empty line gives one field, and a comma at the end of a
  // line gives an empty last one: "a," becomes "a" and "".
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one, so this case must come before the closing
      // quote below, and it consumes both characters. The length check keeps a quote at the very
      // end of the line from reading past it.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// The newline that ends the file adds no extra entry, so the size is the header plus the rows. A
// quoted field holding a newline would be split over two entries, so this suits only journals
// without such fields.
std::vector<std::string> lines(const fs::path& path) {
  std::istringstream in(fixtures::readFile(path));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Positions in a parsed row, in the order the journal writes its columns. The enum is unscoped so
// that its names index a vector directly, and a column added to the journal must be added here at
// the same place.
enum Column { Time, TargetId, GunId, Seq, Event, ShotType, XPx, YPx, XMm, YMm, Score, Picture };

// A fixed entry whose line length varies only with the digits of seq and the gun ID, which the
// rotation tests rely on to compute file sizes. The target ID is not part of it, since the journal
// gets that from its callback.
JournalEntry entry(std::int32_t seq, std::string gunId = "G7") {
  JournalEntry e;
  e.time = std::chrono::system_clock::time_point(1'781'000'000'123ms);
  e.gunId = std::move(gunId);
  e.seq = seq;
  e.shotType = "Rifle";
  e.centerFrame = 14;
  e.dx = 28;
  e.dy = -7;
  e.score = 9.5f;
  return e;
}

// Sets TZ for one test and puts the previous zone back.
class TimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. tzset
  // then makes the C library take up the new zone.
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (previous_)
      ::setenv("TZ", previous_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from being set to an empty text: the
  // destructor then removes the variable instead of writing one.
  std::optional<std::string> previous_;
};

TEST(ShotJournalFormat, CsvFieldQuotesOnlyWhatNeedsIt) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"G7", "G7"},
      {"", ""},
      {"G,7", "\"G,7\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(csvField(c.in), c.out) << c.in;
    // Reading the field back with a second one behind it shows that the quoting also ends in the
    // right place: a missing closing quote would swallow the ",x".
    EXPECT_EQ(parseCsv(csvField(c.in) + ",x"), (std::vector<std::string>{c.in, "x"})) << c.in;
  }
}

TEST(ShotJournalFormat, MillimetresFromTheRingWidth) {
  const struct {
    float px, ring;
    const char* type;
    float mm;
  } cases[] = {
      {28, 14, "Rifle", 5.0f},    // two rings of 2.5 mm
      {-7, 14, "Rifle", -1.25f},  // sign kept
      {28, 14, "Pistol", 16.0f},  // two rings of 8 mm
      {28, 14, "pistol", 5.0f},   // only exactly "Pistol" selects the pistol face
      {28, 0, "Rifle", 0.0f},     // no calibration yet: no division by zero
  };
  for (const auto& c : cases) {
    // The distance is counted in rings and multiplied by the ring's width on the real target: -7
    // px over 14 px is half a ring, and half of 2.5 mm with the sign kept is -1.25.
    EXPECT_FLOAT_EQ(toMillimetres(c.px, c.ring, c.type), c.mm) << c.px << " " << c.type;
  }
}

// POSIX zone strings count hours west of UTC, so XXX-1 lies east and prints +01:00, while XXX+3:30
// prints -03:30 and moves the epoch back into the previous day. The 5 ms case checks that
// milliseconds are padded to three digits.
TEST(ShotJournalFormat, LocalTimeWithMillisecondsAndOffset) {
  const struct {
    const char* zone;
    std::chrono::milliseconds sinceEpoch;
    const char* text;
  } cases[] = {
      {"UTC0", 1'781'000'000'123ms, "2026-06-09T10:13:20.123+00:00"},
      {"XXX-1", 1'781'000'000'005ms, "2026-06-09T11:13:20.005+01:00"},
      {"XXX+3:30", 0ms, "1969-12-31T20:30:00.000-03:30"},
  };
  for (const auto& c : cases) {
    TimeZone zone(c.zone);
    EXPECT_EQ(journalTime(std::chrono::system_clock::time_point(c.sinceEpoch)), c.text) << c.zone;
  }
}

TEST(ShotJournal, HeaderOnlyOnceAcrossRestarts) {
  fixtures::TempDir dir;
  dir.write("shots.csv", "");  // an empty file left behind still gets its header
  for (int run = 0; run < 3; ++run) {
    // Each run destroys its journal without a flush, so the destructor has to write what is still
    // queued before the next run opens the same file.
    ShotJournal journal({.path = dir / "shots.csv"}, [] { return "T1"; });
    journal.record(entry(run));
  }
  const auto got = lines(dir / "shots.csv");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], kJournalHeader);
  for (int run = 0; run < 3; ++run) EXPECT_EQ(parseCsv(got[run + 1])[Seq], std::to_string(run));
}

// The journal as the camera loop feeds it: one line per outcome, with the fields of that outcome.
class ShotJournalDispatch : public ::testing::Test {
 protected:
  ShotJournalDispatch() {
    cal.centerPointX = 640;
    cal.centerPointY = 400;
    cal.centerPoint = 1.4f;
    cal.centerFrame = 14;
  }

  std::vector<std::string> dispatchAll(const std::string& gunId, const std::string& targetId) {
    {
      // The dispatcher is declared after the journal and so is destroyed first, which matters
      // because it holds a pointer to it. Closing the block then writes out the last entries
      // before the file is read.
      ShotJournal journal({.path = dir / "shots.csv"}, [&] { return targetId; });
      HitDispatch dispatch(
          cal, records, shotCache,
          [&](const std::string&, std::int32_t, float r, float, float) { results.push_back(r); },
          [](const std::string&, float, float, float, std::int64_t) {}, &journal);
      dispatch.scored({gunId, 41}, 660, 395, 9.5f);
      dispatch.missed({gunId, 42});
      dispatch.repeated({gunId, 41}, resultPoint{9.5f, 20, -5});
      // Switching the type after three outcomes checks that each line carries the type in force
      // when its shot was dispatched, even if the journal's task writes it later.
      cal.shotType.store("Pistol");
      dispatch.scored({gunId, 43}, 640 + 140, 400, kScoreOutside);
    }
    return lines(dir / "shots.csv");
  }

  fixtures::TempDir dir;
  Calibration cal;
  shottings::FloatList records;
  cache::Cache<resultPoint> shotCache{0ns, 0ns};
  std::vector<float> results;
};

// With the centre at (640, 400), the hit at (660, 395) is 20 px right and 5 px up. At 14 px a ring
// and 2.5 mm a ring this gives 3.57 and -0.89 mm; the pistol shot's 140 px are ten rings of 8 mm,
// so 80 mm.
TEST_F(ShotJournalDispatch, OneLinePerEventWithItsFields) {
  const auto got = dispatchAll("G7", "T1");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], kJournalHeader);
  using Row = std::vector<std::string>;
  // Time is checked for its form only: the clock is the real one.
  const Row want[] = {
      {"", "T1", "G7", "41", "scored", "Rifle", "20.00", "-5.00", "3.57", "-0.89", "9.5", ""},
      {"", "T1", "G7", "42", "missed", "Rifle", "", "", "", "", "1000", ""},
      {"", "T1", "G7", "41", "repeated", "Rifle", "20.00", "-5.00", "3.57", "-0.89", "9.5", ""},
      {"", "T1", "G7", "43", "scored", "Pistol", "140.00", "0.00", "80.00", "0.00", "500", ""},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    Row row = parseCsv(got[i + 1]);
    ASSERT_EQ(row.size(), 12u) << got[i + 1];
    EXPECT_EQ(row[Time].size(), std::string("2026-06-09T10:13:20.123+00:00").size()) << row[Time];
    EXPECT_EQ(row[Time][10], 'T');
    EXPECT_EQ(row[Time][19], '.');
    // The time has been checked by its form, so it is blanked to let the rest of the row be
    // compared in one go.
    row[Time].clear();
    EXPECT_EQ(row, want[i]) << got[i + 1];
  }
  EXPECT_EQ(results, (std::vector<float>{9.5f, 1000, 9.5f, 500}));

  // The records list gets a row per scored or missed shot (not per repeat), with the same place in
  // millimetres as the journal; outside ring 1 reads 0.
  std::vector<double> values;
  std::vector<shottings::ShotMark> marks;
  records.snapshot(values, marks);
  EXPECT_EQ(values, (std::vector<double>{9.5, 0, 0}));
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_NEAR(marks[0].xMm.value_or(-1), 3.5714f, 1e-3);
  // The fallback of -1 lies about 0.107 from the expected value, far beyond the tolerance, so a
  // missing coordinate still fails here.
  EXPECT_NEAR(marks[0].yMm.value_or(-1), -0.8929f, 1e-3);
  EXPECT_EQ(marks[0].shotType, "Rifle");
  // A missed shot has no place at all, which is kept apart from a hit at 0, 0.
  EXPECT_FALSE(marks[1].xMm || marks[1].yMm);
  EXPECT_NEAR(marks[2].xMm.value_or(-1), 80.0f, 1e-3);
  EXPECT_EQ(marks[2].shotType, "Pistol");
}

TEST_F(ShotJournalDispatch, IdentitiesWithCommasAndQuotesAreQuoted) {
  const auto got = dispatchAll("G\"7\",left", "lane, 3");
  ASSERT_EQ(got.size(), 5u);
  // The raw text is checked as well as the parsed row, so that a mistake shared by the writer and
  // parseCsv() could not go unnoticed.
  EXPECT_NE(got[1].find(",\"lane, 3\",\"G\"\"7\"\",left\",41,"), std::string::npos) << got[1];
  for (std::size_t i = 1; i < got.size(); ++i) {
    const auto row = parseCsv(got[i]);
    ASSERT_EQ(row.size(), 12u) << got[i];
    EXPECT_EQ(row[TargetId], "lane, 3");
    EXPECT_EQ(row[GunId], "G\"7\",left");
  }
}

TEST(ShotJournal, RotatesPastTheLimitKeepingThreeOldFiles) {
  fixtures::TempDir dir;
  const fs::path path = dir / "shots.csv";
  // The numbers 10 to 28 all have two digits, so this one line, with its newline, gives the size
  // of every line in the test.
  const std::string line = journalLine(entry(10), "T1") + "\n";
  const std::size_t header = kJournalHeader.size() + 1;
  // Room for the header and three lines per file.
  const std::uintmax_t limit = header + 3 * line.size();
  {
    ShotJournal journal({.path = path, .maxBytes = limit, .keep = 3}, [] { return "T1"; });
    for (int seq = 10; seq < 10 + 3 * 6 + 1; ++seq) {
      journal.record(entry(seq));
      // Flushing after each entry makes every line a write of its own, so the limit is tested
      // against the size of the file already on disk.
      journal.flush();
    }
  }
  // 19 lines: 10..12 and 13..15 fell off, 16..18 in .3, 19..21 in .2, 22..24 in .1, 25..27 and 28.
  const struct {
    const char* name;
    std::vector<std::string> seqs;
  } files[] = {
      {"shots.csv", {"28"}},
      {"shots.csv.1", {"25", "26", "27"}},
      {"shots.csv.2", {"22", "23", "24"}},
      {"shots.csv.3", {"19", "20", "21"}},
  };
  for (const auto& f : files) {
    const auto got = lines(dir / f.name);
    ASSERT_FALSE(got.empty()) << f.name;
    EXPECT_EQ(got[0], kJournalHeader) << f.name;
    std::vector<std::string> seqs;
    for (std::size_t i = 1; i < got.size(); ++i) seqs.push_back(parseCsv(got[i])[Seq]);
    EXPECT_EQ(seqs, f.seqs) << f.name;
    // A file may reach the limit exactly: the header and three lines add up to it, and rotation
    // comes with the fourth.
    EXPECT_LE(fs::file_size(dir / f.name), limit) << f.name;
  }
  EXPECT_FALSE(fs::exists(dir / "shots.csv.4"));
}

TEST(ShotJournal, RotatesWithinOneBatch) {
  fixtures::TempDir dir;
  const std::string line = journalLine(entry(10), "T1") + "\n";
  // The sample has a two-digit number while the entries below have one digit, so real lines are
  // one byte shorter. A third line still does not fit, and five entries spread as 2, 2 and 1 over
  // three files.
  const std::uintmax_t limit = kJournalHeader.size() + 1 + 2 * line.size();
  {
    ShotJournal journal({.path = dir / "shots.csv", .maxBytes = limit}, [] { return "T1"; });
    // Without a flush in between, several entries may be waiting when the task writes, so the
    // limit has to be applied between the lines of one batch too.
    for (int seq = 0; seq < 5; ++seq) journal.record(entry(seq));
  }
  std::size_t total = 0;
  for (const char* name : {"shots.csv", "shots.csv.1", "shots.csv.2"}) {
    const auto got = lines(dir / name);
    ASSERT_FALSE(got.empty()) << name;
    EXPECT_EQ(got[0], kJournalHeader) << name;
    EXPECT_LE(fs::file_size(dir / name), limit) << name;
    total += got.size() - 1;
  }
  EXPECT_EQ(total, 5u);
}

// A journal that cannot be written is logged once, however many shots follow, and every shot is
// still scored and answered.
TEST(ShotJournal, UnwritableJournalIsLoggedOnceAndScoringGoesOn) {
  fixtures::TempDir dir;
  dir.write("plain-file", "x");
  struct Case {
    const char* what;
    fs::path path;
  };
  std::vector<Case> cases = {
      {"directory is a file", dir / "plain-file" / "shots.csv"},
      {"missing directory", dir / "gone" / "shots.csv"},
  };
  // On Linux this device can be opened but refuses every write for lack of space, which tests a
  // failure after a successful open. Systems without it skip the case.
  if (fs::exists("/dev/full")) cases.push_back({"full disk", "/dev/full"});
  for (const auto& c : cases) {
    fixtures::LogCapture log;
    Calibration cal;
    shottings::FloatList records;
    cache::Cache<resultPoint> shotCache{0ns, 0ns};
    int answered = 0;
    {
      ShotJournal journal({.path = c.path}, [] { return "T1"; });
      HitDispatch dispatch(
          cal, records, shotCache,
          [&](const std::string&, std::int32_t, float, float, float) { ++answered; },
          [](const std::string&, float, float, float, std::int64_t) {}, &journal);
      for (int seq = 0; seq < 4; ++seq) {
        dispatch.scored({"G7", seq}, 30, 0, 9.0f);
        // Each shot gets its own failing write. Without the flush all of them could share one
        // attempt, and a single log line would prove nothing.
        journal.flush();
      }
      dispatch.missed({"G7", 9});
    }
    EXPECT_EQ(answered, 5) << c.what;
    EXPECT_EQ(records.size(), 5u) << c.what;
    EXPECT_EQ(log.count("cannot be written"), 1) << c.what;
    EXPECT_TRUE(log.has("WARN shot journal")) << c.what;
  }
}

TEST(ShotJournal, WritesAgainAfterAFailureAndSaysSo) {
  fixtures::TempDir dir;
  fixtures::LogCapture log;
  ShotJournal journal({.path = dir / "later" / "shots.csv"}, [] { return "T1"; });
  journal.record(entry(1));
  journal.flush();
  fs::create_directory(dir / "later");
  journal.record(entry(2));
  journal.flush();
  // The file goes first because fs::remove takes only empty directories. The next entry must fail
  // again, which it would not if the journal kept writing to a file handle opened earlier.
  fs::remove(dir / "later" / "shots.csv");
  fs::remove(dir / "later");
  journal.record(entry(3));
  journal.flush();
  // One warning for each run of failures: entry 1 starts the first, the success of entry 2 ends
  // it, and entry 3 starts the second.
  EXPECT_EQ(log.count("cannot be written"), 2);
  EXPECT_EQ(log.count("written again"), 1);
}

TEST(ShotJournal, AFullQueueDropsAndCountsWithoutWaiting) {
  fixtures::TempDir dir;
  fixtures::LogCapture log;
  std::promise<void> writing, release;
  std::shared_future<void> released = release.get_future().share();
  // The callback runs for later entries too, and a promise can be set only once, so this flag
  // limits the stall to the first call.
  bool first = true;
  const fs::path path = dir / "shots.csv";
  {
    ShotJournal journal({.path = path, .queueCapacity = 2}, [&] {
      // Holds the journal's task in its first write, as a stalled disk would.
      if (first) {
        first = false;
        writing.set_value();
        released.wait();
      }
      return std::string("T1");
    });
    journal.record(entry(0));
    // Once the task is held in the callback, entry 0 has left the queue, so both places are free
    // and the counts below do not depend on timing.
    writing.get_future().wait();
    for (int seq = 1; seq <= 5; ++seq) journal.record(entry(seq));  // 1, 2 fit; 3..5 do not
    EXPECT_EQ(journal.dropped(), 3u);
    // The release must come before the flush, which would otherwise wait for a task that is itself
    // waiting for the release.
    release.set_value();
    journal.flush();
    journal.record(entry(6));
  }
  const auto got = lines(path);
  std::vector<std::string> seqs;
  for (std::size_t i = 1; i < got.size(); ++i) seqs.push_back(parseCsv(got[i])[Seq]);
  EXPECT_EQ(seqs, (std::vector<std::string>{"0", "1", "2", "6"}));
  // Three lost entries give one log message, so an overloaded journal does not flood the log.
  EXPECT_EQ(log.count("queue full"), 1);
}

}  // namespace
}  // namespace brevakt::detect
