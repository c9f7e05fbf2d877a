#include "update/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "fixtures/temp_dir.h"
#include "update/package.h"
#include "update/signature.h"
#include "update/test_support.h"

namespace {

namespace fs = std::filesystem;
using brevakt::fixtures::readFile;
using brevakt::fixtures::TempDir;
using namespace brevakt::update;
using update_test::snapshot;
using update_test::StringBody;

TEST(Checksum, IsLowercaseHexSha512) {
  EXPECT_EQ(checksumFor("abc"),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba"
            "3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

// A program directory with an executable, its message files and a resource below it.
struct ProgramDir : ::testing::Test {
  TempDir dir;
  std::vector<std::string> errLines;
  std::vector<std::pair<std::string, int>> fatals;

  void SetUp() override {
    dir.write("brevakt", "old program");
    ::chmod((dir / "brevakt").c_str(), 0755);
    dir.write("active.en.toml", "old en");
    fs::create_directories(dir / "resources");
    dir.write("resources/SourceHan.ttf", "old font");
  }

  Options options(const std::string& package, bool tar) {
    Options o;
    o.TargetPath = (dir / "brevakt").string();
    o.Checksum = checksumFor(package);
    o.TarFile = tar;
    o.errLog = [this](const std::string& line) { errLines.push_back(line); };
    o.fatal = [this](const std::string& text, int status) { fatals.emplace_back(text, status); };
    o.tempDir = dir.path();
    return o;
  }

  ApplyError install(const std::string& package, Options o) {
    StringBody body(package);
    return apply(body, o);
  }

  static std::string tar(const std::vector<PackEntry>& entries) {
    auto r = makeTarGz(entries);
    EXPECT_TRUE(r.ok()) << r.error;
    return r.value;
  }
};

TEST_F(ProgramDir, WrongChecksumChangesNothingAndLogsTheComputedOne) {
  const auto before = snapshot(dir.path());
  const std::string package = tar({{"brevakt", "new program"}});
  const std::string sum = checksumFor(package);
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& expected : {upper, std::string(128, '0')}) {
    Options o = options(package, true);
    o.Checksum = expected;
    errLines.clear();
    EXPECT_EQ(install(package, o).error,
              "updated file has wrong checksum. Expected: " + expected + ", got: " + sum);
    EXPECT_EQ(errLines, std::vector<std::string>{"calculate checksum : " + sum});
  }
  EXPECT_EQ(snapshot(dir.path()), before);
  EXPECT_TRUE(fatals.empty());
}

TEST_F(ProgramDir, DownloadFailureAndOversizedPackageAreReturnedBeforeAnyWrite) {
  const auto before = snapshot(dir.path());
  Options o = options("x", false);
  StringBody cut("partial", "transfer closed with 100 bytes remaining to read");
  EXPECT_EQ(apply(cut, o).error, "transfer closed with 100 bytes remaining to read");
  o.MaxBytes = 10;
  StringBody big(std::string(11, 'x'));
  EXPECT_EQ(apply(big, o).error, "update package is larger than the limit of 10 bytes");
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(ProgramDir, TarInstallSetsModesAndTimesAndKeepsNamesInside) {
  const std::string package = tar({
      {"brevakt", "new program", 0700, 1'600'000'000},
      {"/active.en.toml", "new en", 0644, 1'500'000'000},
      {"./resources/SourceHan.ttf", "new font", 0640, 1'400'000'000},
      {"resources/icons/", "", 0755, 0, true},
  });
  EXPECT_EQ(install(package, options(package, true)).error, "");
  EXPECT_TRUE(fatals.empty());
  // Before anything reads the file, which would move its access time.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "brevakt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'600'000'000);
  EXPECT_EQ(st.st_atime, 1'600'000'000);
  EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{
                                      {"brevakt", "700:new program"},
                                      {"active.en.toml", "644:new en"},
                                      {"resources", "755:<dir>"},
                                      {"resources/icons", "755:<dir>"},
                                      {"resources/SourceHan.ttf", "640:new font"},
                                  }));
}

// Each package is refused as a whole: the files of entries before the bad one stay old too, and
// the failure goes to the fatal handler with status 1.
TEST_F(ProgramDir, RefusedTarPackageLeavesTheOldVersionWhole) {
  const struct {
    const char* what;
    std::vector<PackEntry> entries;
    const char* error;
  } cases[] = {
      {"a file that does not exist yet", {{"brevakt", "new"}, {"missing.so", "x"}}, "missing.so"},
      {"a name leading out through ..",
       {{"brevakt", "new"}, {"resources/../../escape", "x"}},
       "leads outside the destination directory"},
      {"a directory where a file should be",
       {{"brevakt", "new"}, {"resources", "x"}},
       "is not a regular file"},
      {"a directory entry over a file",
       {{"brevakt", "new"}, {"active.en.toml/", "", 0755, 0, true}},
       "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = snapshot(dir.path());
    fatals.clear();
    const std::string package = tar(c.entries);
    const ApplyError err = install(package, options(package, true));
    EXPECT_NE(err.error.find(c.error), std::string::npos) << err.error;
    ASSERT_EQ(fatals.size(), 1u);
    EXPECT_EQ(fatals[0].second, 1);
    EXPECT_TRUE(fatals[0].first.ends_with(" " + err.error)) << fatals[0].first;
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape"));
  }
}

// A failure while the files are being swapped (the third rename) puts the first two back.
TEST_F(ProgramDir, FailureWhileReplacingRestoresEveryFile) {
  const auto before = snapshot(dir.path());
  const std::string package = tar({{"brevakt", "new program"},
                                   {"active.en.toml", "new en"},
                                   {"resources/SourceHan.ttf", "new font"}});
  Options o = options(package, true);
  int renames = 0;
  o.step = [&](std::string_view op, const fs::path&) {
    return op == "rename" && ++renames == 3 ? EIO : 0;
  };
  const ApplyError err = install(package, o);
  EXPECT_NE(err.error.find("Input/output error"), std::string::npos) << err.error;
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(ProgramDir, SingleFormSwapsTheExecutable) {
  EXPECT_EQ(install("new program", options("new program", false)).error, "");
  EXPECT_EQ(snapshot(dir.path())["brevakt"], "755:new program");
  EXPECT_FALSE(fs::exists(dir / ".brevakt.new"));
  EXPECT_FALSE(fs::exists(dir / ".brevakt.old"));
}

// The old executable keeps its path throughout: a failed swap leaves it there.
TEST_F(ProgramDir, SingleFormFailedSwapKeepsTheOldExecutable) {
  Options o = options("new program", false);
  o.step = [](std::string_view op, const fs::path& p) {
    return op == "rename" && p.filename() == "brevakt" ? EIO : 0;
  };
  const ApplyError err = install("new program", o);
  EXPECT_NE(err.error.find("Input/output error"), std::string::npos) << err.error;
  EXPECT_EQ(err.rollbackErr, "");
  EXPECT_EQ(readFile(dir / "brevakt"), "old program");
  EXPECT_FALSE(fs::exists(dir / ".brevakt.old"));
}

// Without hard links the executable is moved aside first and moved back when the swap fails.
TEST_F(ProgramDir, SingleFormWithoutHardLinksRollsBackAFailedSwap) {
  Options o = options("new program", false);
  o.step = [](std::string_view op, const fs::path& p) {
    if (op == "link") return EPERM;
    return op == "rename" && p.filename() == "brevakt" ? EXDEV : 0;
  };
  ApplyError err = install("new program", o);
  EXPECT_NE(err.error.find("Invalid cross-device link"), std::string::npos) << err.error;
  EXPECT_EQ(err.rollbackErr, "");
  EXPECT_EQ(readFile(dir / "brevakt"), "old program");

  o.step = [](std::string_view op, const fs::path& p) {
    if (op == "link") return EPERM;
    if (op == "rollback") return EIO;
    return op == "rename" && p.filename() == "brevakt" ? EXDEV : 0;
  };
  err = install("new program", o);
  EXPECT_NE(err.error.find("Invalid cross-device link"), std::string::npos);
  EXPECT_NE(err.rollbackErr.find("Input/output error"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "brevakt"));

  dir.write("brevakt", "old program");
  o.step = [](std::string_view op, const fs::path&) { return op == "link" ? EPERM : 0; };
  EXPECT_EQ(install("new program", o).error, "");
  EXPECT_EQ(readFile(dir / "brevakt"), "new program");
}

TEST_F(ProgramDir, SignedPackageNeedsAValidSignature) {
  const auto keys = generateKeyPair();
  const auto other = generateKeyPair();
  ASSERT_TRUE(keys.ok() && other.ok());
  const std::string package = tar({{"brevakt", "new program"}});
  const auto good = signPackage(package, keys.value.privatePem);
  const auto foreign = signPackage(package, other.value.privatePem);
  ASSERT_TRUE(good.ok() && foreign.ok());

  const auto before = snapshot(dir.path());
  for (const std::string& sig : {foreign.value, std::string("zz"), std::string()}) {
    Options o = options(package, true);
    o.PublicKey = keys.value.publicPem;
    o.Signature = sig;
    EXPECT_NE(install(package, o).error.find("signature"), std::string::npos);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  Options o = options(package, true);
  o.PublicKey = keys.value.publicPem;
  o.Signature = good.value;
  EXPECT_EQ(install(package, o).error, "");
  EXPECT_EQ(readFile(dir / "brevakt"), "new program");
}

}  // namespace
