/*
 * Checks the update code from its small pieces up to whole installations: the digest, the signed
 * text, the order of versions, then the version store. The store tests work on a temporary
 * directory with a program script that answers 2.0.0. They install packages through applyUpdate or
 * lay out files by hand, then call store.next() as a start of the program would. Results are read
 * from the returned Launch, from the saved state and from the files under versions/, so the order
 * of installing, next() and markGood() matters.
 */
#include "update/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "fixtures/temp_dir.h"
#include "update/package.h"
#include "update/signature.h"
#include "update/test_support.h"
#include "update/versions.h"

namespace {

namespace fs = std::filesystem;
using brevakt::fixtures::readFile;
using brevakt::fixtures::TempDir;
using namespace brevakt::update;
using update_test::errorOf;
using update_test::snapshot;
using update_test::StringBody;
using update_test::versionScript;

TEST(Checksum, IsLowercaseHexSha512WholeOrPiecewise) {
  const std::string abc =
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba"
      "3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
  EXPECT_EQ(checksumFor("abc"), abc);
  Sha512 sha;
  sha.update("a");
  // An empty piece must leave the running digest as it is, so "a", "" and "bc" still hash as
  // "abc".
  sha.update("");
  sha.update("bc");
  EXPECT_EQ(sha.hex(), abc);
}

TEST(Signature, CoversTheTrimmedVersionAndTheChecksum) {
  const std::string sum(128, 'a');
  // Blanks around the version go and each part ends in one newline, so " 2.1.0\n" becomes
  // "2.1.0\n" followed by the checksum and "\n".
  EXPECT_EQ(offerText(" 2.1.0\n", sum), "2.1.0\n" + sum + "\n");
  const std::string sig = update_test::signOffer("2.1.0", sum);
  const std::string key = update_test::testKey(true);
  // The signature was made for plain "2.1.0"; trimming removes the "\r\n" here, so a version text
  // with a line end still verifies.
  EXPECT_EQ(errorOf(verifySignature(offerText("2.1.0\r\n", sum), sig, key)), "");
  // A change in either half must break the signature: first another version with the same
  // checksum, then the same version with another checksum.
  EXPECT_NE(errorOf(verifySignature(offerText("2.1.1", sum), sig, key)), "");
  EXPECT_NE(errorOf(verifySignature(offerText("2.1.0", std::string(128, 'b')), sig, key)), "");
}

TEST(Versions, CompareNumerically) {
  // A missing part counts as zero, so "2.1" equals "2.1.0". A name that is not purely numeric
  // sorts below the numeric ones: "2.0.0-rc1" comes before "1.0.0", and the empty string before
  // "0".
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"2.0.0", "2.0.0", 0},   {"2.0.10", "2.0.9", 1},     {"10.0.0", "9.9.9", 1},
               {"2.1", "2.1.0", 0},     {"1.9.9", "2.0.0", -1},     {"2.0.0", "2", 0},
               {"latest", "0.0.1", -1}, {"2.0.0-rc1", "1.0.0", -1}, {"", "0", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int got = compareVersions(c.a, c.b);
    // Reduces the result to -1, 0 or 1, since only its sign matters: a result of 7 gives 1 - 0 =
    // 1.
    EXPECT_EQ((got > 0) - (got < 0), c.order);
  }
  // Version names become directory names under versions/, so dots alone, slashes, empty parts, a
  // fourth part, blanks and signs are all refused.
  for (const char* bad : {"..", ".", "/2.0.0", "2.0.0/..", "2..0", "1.2.3.4", " 2.0.0", "+1"}) {
    EXPECT_FALSE(isVersionName(bad)) << bad;
  }
}

// A running version in prog/ that answers 2.0.0, and the store in versions/.
struct Store : ::testing::Test {
  // Must stay the first member: store and factory are initialised from it in order of declaration.
  TempDir dir;
  VersionStore store{dir / "versions"};
  fs::path factory = dir / "prog/brevakt";

  void SetUp() override {
    fs::create_directories(dir / "prog");
    dir.write("prog/brevakt", versionScript("2.0.0"));
    fs::permissions(factory, fs::perms(0755));
    // install() packs only the program, so this file in an installed version can only have come
    // from here.
    dir.write("prog/active.en.toml", "en");
  }

  // Installs a package of version through the same path as an update.
  std::string install(const std::string& version, const std::string& body = "exit 0") {
    auto pkg = makeTarGz({{"brevakt", versionScript(version, body), 0755}});
    StringBody stream(pkg.value());
    Options o;
    o.TargetPath = factory.string();
    o.Checksum = checksumFor(pkg.value());
    o.TarFile = true;
    o.Version = version;
    o.store = &store;
    o.errLog = {};
    const auto r = applyUpdate(stream, o);
    // Gives the installed program's path or the error message, so a failed comparison with a path
    // shows the reason.
    return r.ok() ? *r : r.error().message;
  }
};

TEST_F(Store, ATrialVersionHasTwoStartsThenThePreviousOneIsBack) {
  EXPECT_EQ(install("2.1.0"), (dir / "versions/2.1.0/brevakt").string());
  EXPECT_EQ(readFile(dir / "versions/2.1.0/active.en.toml"), "en");  // taken from the running one
  for (int start = 1; start <= VersionStore::kTrialStarts; ++start) {
    const Launch l = store.next(factory, "2.0.0");
    EXPECT_EQ(l.exe, dir / "versions/2.1.0/brevakt");
    EXPECT_TRUE(l.trial);
    // next() saves the count before the program runs: 1 after the first call, 2 after the second.
    // A version that dies at once has still used up a start.
    EXPECT_EQ(store.load()->trialStarts, start);
  }
  // Both starts are used and markGood() was never called, so this call removes 2.1.0 and returns
  // to the factory copy, as no other version came before it.
  const Launch back = store.next(factory, "2.0.0");
  EXPECT_EQ(back.exe, factory);
  EXPECT_FALSE(back.trial);
  EXPECT_EQ(back.rolledBack,
            "Version 2.1.0 did not come up after 2 starts and was rolled back to 2.0.0");
  EXPECT_FALSE(fs::exists(dir / "versions/2.1.0"));
  const StoreState s = store.load().value();
  EXPECT_EQ(s.current, "");
  // The failed package's checksum outlives its directory, so the same package can be recognised
  // later.
  EXPECT_FALSE(s.failedChecksum.empty());
  // The notice is handed out once; the second call finds it gone.
  EXPECT_EQ(store.takeNotice(), back.rolledBack);
  EXPECT_EQ(store.takeNotice(), "");
}

TEST_F(Store, AProvedVersionStaysAndItsPredecessorGoes) {
  install("2.1.0");
  store.next(factory, "2.0.0");
  EXPECT_EQ(store.markGood(factory).value(), "");  // not the version on trial
  EXPECT_EQ(store.markGood(dir / "versions/2.1.0/brevakt").value(),
            "Version 2.1.0 has proved itself");
  // Five starts are more than a trial allows, so a version still on trial would have been rolled
  // back within this loop.
  for (int start = 0; start < 5; ++start) {
    const Launch l = store.next(factory, "2.0.0");
    EXPECT_EQ(l.exe, dir / "versions/2.1.0/brevakt");
    EXPECT_FALSE(l.trial);
  }
  // The next version's trial goes back to 2.1.0, not to the factory copy.
  install("2.2.0");
  EXPECT_EQ(store.load()->previous, "2.1.0");
  // The first two calls are the trial starts of 2.2.0 and the third rolls back; the fourth, below,
  // shows that 2.1.0 then stays.
  for (int start = 0; start < 3; ++start) store.next(factory, "2.0.0");
  EXPECT_EQ(store.next(factory, "2.0.0").exe, dir / "versions/2.1.0/brevakt");
  EXPECT_FALSE(fs::exists(dir / "versions/2.2.0"));
}

TEST_F(Store, TheNewerOfFactoryCopyAndSelfUpdateRuns) {
  install("2.1.0");
  ASSERT_TRUE(store.markGood(dir / "versions/2.1.0/brevakt").ok());
  // The package manager installed 2.1.0 or newer: its copy runs and the self-update's goes.
  EXPECT_EQ(store.next(factory, "2.1.0").exe, factory);
  EXPECT_FALSE(fs::exists(dir / "versions/2.1.0"));
  EXPECT_EQ(store.load()->current, "");
  // A self-update newer than the factory copy runs again.
  install("2.5.0");
  ASSERT_TRUE(store.markGood(dir / "versions/2.5.0/brevakt").ok());
  EXPECT_EQ(store.next(factory, "2.4.0").exe, dir / "versions/2.5.0/brevakt");
}

TEST_F(Store, StateNamingPathsOutsideIsNotFollowed) {
  fs::create_directories(dir / "versions");
  fs::create_directories(dir / "victim");
  dir.write("victim/brevakt", "keep");
  for (const char* name : {"../victim", "/tmp", "..", ".staging-x"}) {
    SCOPED_TRACE(name);
    // With 9 starts already used, a state that was believed would be rolled back at the next
    // start, and that deletes the directory named as current. This is how a bad name could reach
    // victim/.
    dir.write("versions/state", std::string("brevakt versions 1\ncurrent ") + name +
                                    "\nprevious ../victim\ntrial " + std::string(128, 'a') +
                                    "\ntrial-starts 9\n");
    const auto loaded = store.load();
    // load() fails here, so the default state stands in and its current is empty.
    EXPECT_EQ(loaded.value_or(StoreState{}).current, "");
    EXPECT_NE(errorOf(loaded).find("unreadable version state"), std::string::npos);
    EXPECT_EQ(store.next(factory, "2.0.0").exe, factory);
    EXPECT_EQ(readFile(dir / "victim/brevakt"), "keep");
  }
}

TEST_F(Store, WhatAnInterruptedUpdateLeftIsRemoved) {
  install("2.1.0");
  fs::create_directories(dir / "versions/.staging-1234/resources");
  dir.write("versions/.download-99", "part");
  fs::create_directories(dir / "versions/3.0.0");  // made, never adopted
  // Of the version directories only the one the state names may stay; 3.0.0 goes although its name
  // is valid.
  store.removeStale();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "versions")) {
    left.push_back(e.path().filename().string());
  }
  // directory_iterator gives entries in no fixed order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"2.1.0", "state"}));
}

TEST_F(Store, SingleFormIsTheProgramWithTheRunningVersionsFiles) {
  const std::string program = versionScript("2.1.0");
  StringBody stream(program);
  // TarFile keeps its default here: the body is the program itself, not an archive.
  Options o;
  o.TargetPath = factory.string();
  o.Checksum = checksumFor(program);
  o.Version = "2.1.0";
  o.store = &store;
  o.errLog = {};
  const auto r = applyUpdate(stream, o);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(readFile(dir / "versions/2.1.0/brevakt"), program);
  // A bare program brings no file mode with it, so the installation has to make it executable.
  EXPECT_EQ(fs::status(dir / "versions/2.1.0/brevakt").permissions(), fs::perms(0755));
  EXPECT_EQ(readFile(dir / "versions/2.1.0/active.en.toml"), "en");
}

TEST_F(Store, UnpackingKeepsNamesInsideAndTimes) {
  // A leading "/" or "./" must not lead out of the version's directory: "/brevakt" has to land as
  // versions/2.1.0/brevakt.
  auto pkg = makeTarGz({{"/brevakt", versionScript("2.1.0"), 0755, 1700000000},
                        {"./lib/", "", 0700, 0, true},
                        {"lib/a.so", "so", 0640, 1600000000}});
  StringBody stream(pkg.value());
  Options o;
  o.TargetPath = factory.string();
  o.Checksum = checksumFor(pkg.value());
  o.TarFile = true;
  o.Version = "2.1.0";
  o.store = &store;
  o.errLog = {};
  ASSERT_TRUE(applyUpdate(stream, o).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "versions/2.1.0/lib/a.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  // Times come from the package but modes are evened out: the file's 0640 becomes 0644 and the
  // directory's 0700 becomes 0755. The mask 07777 also takes in the set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir / "versions/2.1.0/lib").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir / "versions/2.1.0/brevakt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
}

}  // namespace
