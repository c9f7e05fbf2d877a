/*
 * Runs the release tool as a child process on small made-up bin directories and on the real build,
 * and checks what it writes: package, checksum, version and signature. The first test carries the
 * result the whole way, from a generated key through a local update server to an Updater that
 * installs it. The others cover the version check, stripping and bad arguments.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "brevakt/build_settings.h"
#include "fixtures/child_process.h"
#include "fixtures/temp_dir.h"
#include "update/signature.h"
#include "update/test_support.h"
#include "update/update_server.h"
#include "update/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brevakt::fixtures::ChildProcess;
using brevakt::fixtures::readFile;
using brevakt::fixtures::TempDir;
using namespace brevakt::update;
using update_test::kPackagePath;
using update_test::UpdateServer;

// Runs the tool and returns its exit status, or -1 after 30 s, with its output. The braces
// evaluate from left to right, so the output is read only after the wait.
std::pair<int, std::string> release(const TempDir& tmp, std::vector<std::string> args) {
  ChildProcess child({RELEASE_TOOL, std::move(args), tmp.path(), {}, tmp / "release.out"});
  return {child.wait(30s).value_or(-1), child.output()};
}

// Each file's text begins with the version, so files of the old and the new version can be told
// apart by their contents.
void writeBin(const fs::path& dir, const std::string& version) {
  fs::create_directories(dir / "resources");
  for (const char* f : {"active.en.toml", "active.zh_CN.toml", "resources/SourceHan.ttf"}) {
    std::ofstream(dir / f) << version << " " << f;
  }
  std::ofstream(dir / "brevakt") << update_test::versionScript(version);
  fs::permissions(dir / "brevakt", fs::perms(0755));
}

// A release made by the tool from a build's bin directory, published on a web server, is
// installed by a target that requires signed updates.
TEST(Release, PackageFromTheToolInstallsThroughTheUpdater) {
  TempDir tmp;
  writeBin(tmp / "bin", "2.1.0");
  writeBin(tmp / "target", "2.0.0");
  ::chmod((tmp / "bin/brevakt").c_str(), 0750);

  // Besides key.pem this leaves the public half in key.pub.pem, which is read further down.
  auto [status, out] = release(tmp, {"--genkey", (tmp / "key.pem").string()});
  ASSERT_EQ(status, 0) << out;
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "key.pem").c_str(), &st), 0);
  // The private key may be readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::tie(status, out) =
      release(tmp, {"--from", (tmp / "bin").string(), "--out", (tmp / "www").string(), "--sign",
                    (tmp / "key.pem").string()});
  ASSERT_EQ(status, 0) << out;

  const std::string package = readFile(tmp / "www/update.tar.gz");
  const std::string checksum = readFile(tmp / "www/update.tar.gz.checksum");
  // regex_match has to cover the whole text, so even a line end after the 128 digits would fail.
  EXPECT_TRUE(std::regex_match(checksum, std::regex("[0-9a-f]{128}")));
  EXPECT_EQ(checksum, checksumFor(package));
  // No version was given to the tool: 2.1.0 is what the program script in bin answered.
  EXPECT_EQ(readFile(tmp / "www/update.tar.gz.version"), "2.1.0");
  EXPECT_EQ(update_test::errorOf(verifySignature(offerText("2.1.0", checksum),
                                                 readFile(tmp / "www/update.tar.gz.sig"),
                                                 readFile(tmp / "key.pub.pem"))),
            "");

  UpdateServer server;
  // The empty suffix is the package itself; the other three are the files published beside it
  // under the same name.
  for (const char* suffix : {"", ".checksum", ".version", ".sig"}) {
    server.set(kPackagePath + suffix,
               {readFile(tmp / ("www/update.tar.gz" + std::string(suffix)))});
  }
  Config c;
  // Lower than the published 2.1.0, so the updater has something to install.
  c.Current = {"2.0.0", 0};
  c.Source = NewHTTPSource(nullptr, server.url());
  c.TargetPath = (tmp / "target/brevakt").string();
  // The key generated above, not the test key: the signature made by the tool has to verify
  // against it.
  c.PublicKey = readFile(tmp / "key.pub.pem");
  c.Store = std::make_shared<VersionStore>(tmp / "versions");
  c.out = [](const std::string&) {};
  c.errLog = [](const std::string&) {};
  std::string restarted;
  // Only notes the path handed over for the restart, which is compared at the end.
  c.RestartConfirmCallback = [&](const std::string& exe) {
    restarted = exe;
    return true;
  };
  Updater u(c);
  EXPECT_EQ(update_test::errorOf(u.CheckNow()), "");
  for (const char* f :
       {"brevakt", "active.en.toml", "active.zh_CN.toml", "resources/SourceHan.ttf"}) {
    EXPECT_EQ(readFile(tmp / "versions/2.1.0" / f), readFile(tmp / "bin" / f)) << f;
  }
  ASSERT_EQ(::stat((tmp / "versions/2.1.0/brevakt").c_str(), &st), 0);
  // The program in bin was set to 0750, so 0755 here shows that the build's file mode does not
  // reach the target.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(restarted, (tmp / "versions/2.1.0/brevakt").string());
}

// The version a release announces is the one its program reports, and the program goes out
// stripped, as the Debian package ships it.
TEST(Release, VersionComesFromTheProgramWhichIsStripped) {
  TempDir tmp;
  writeBin(tmp / "bin", "2.1.0");
  // The version given on the command line must agree with the program's own answer; it cannot
  // override it.
  auto [status, out] = release(tmp, {"--from", (tmp / "bin").string(), "--version", "2.2.0"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("the program reports version 2.1.0, not 2.2.0"), std::string::npos) << out;
  // "next" is an answer but not a numeric version, so the tool must refuse it even when no version
  // was asked for.
  std::ofstream(tmp / "bin/brevakt") << update_test::versionScript("next");
  std::tie(status, out) = release(tmp, {"--from", (tmp / "bin").string()});
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("no version number"), std::string::npos) << out;

  // Only a real executable has sections to strip, so the script gives way to the built program
  // from here on.
  fs::copy_file(fs::path(BREVAKT_BIN_DIR) / "brevakt", tmp / "bin/brevakt",
                fs::copy_options::overwrite_existing);
  std::tie(status, out) =
      release(tmp, {"--from", (tmp / "bin").string(), "--out", (tmp / "www").string()});
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(readFile(tmp / "www/update.tar.gz.version"), brevakt::build::kVersion);
  // Unpacks beside the archive, so the packed program lands in www/brevakt, apart from the
  // original in bin.
  ChildProcess tar({"/bin/tar",
                    {"-xzf", (tmp / "www/update.tar.gz").string(), "-C", (tmp / "www").string()},
                    tmp.path(),
                    {},
                    tmp / "tar.out"});
  ASSERT_EQ(tar.wait(60s), 0) << tar.output();
  EXPECT_LT(fs::file_size(tmp / "www/brevakt"), fs::file_size(tmp / "bin/brevakt"));
  ChildProcess sections({"/usr/bin/readelf",
                         {"-S", (tmp / "www/brevakt").string()},
                         tmp.path(),
                         {},
                         tmp / "readelf.out"});
  ASSERT_EQ(sections.wait(60s), 0);
  // A smaller file alone does not prove stripping; the section list must also have no debug
  // information left.
  EXPECT_EQ(sections.output().find(".debug_info"), std::string::npos);
}

TEST(Release, HelpAndBadArguments) {
  TempDir tmp;
  auto [status, out] = release(tmp, {"--help"});
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("update.tar.gz.checksum"), std::string::npos);
  // The directory does not exist, so the tool already fails when it tries to run the program in
  // it.
  std::tie(status, out) = release(tmp, {"--from", (tmp / "nothing").string()});
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("brevakt-release: cannot ask the program its version"), std::string::npos)
      << out;
}

}  // namespace
