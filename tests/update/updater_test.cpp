#include "update/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fixtures/child_process.h"
#include "fixtures/eventually.h"
#include "fixtures/temp_dir.h"
#include "update/package.h"
#include "update/signature.h"
#include "update/test_support.h"
#include "update/update_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace brevakt::update;
using brevakt::fixtures::eventually;
using brevakt::fixtures::readFile;
using brevakt::fixtures::TempDir;
using update_test::kPackagePath;
using update_test::SilentServer;
using update_test::snapshot;
using update_test::UpdateServer;

HttpLimits quickLimits() {
  HttpLimits l;
  l.connect = 2s;
  l.lowSpeedTime = 1s;
  l.total = 10s;
  return l;
}

// Lines printed by the updater, in order, from whichever task printed them.
class Lines {
 public:
  Print print() {
    return [this](const std::string& line) {
      std::lock_guard guard(m_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard guard(m_);
    return lines_;
  }
  bool has(const std::string& line) const {
    const auto a = all();
    return std::find(a.begin(), a.end(), line) != a.end();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

// A clock that jumps over each sleep at once, recording it; after `sleeps` sleeps it blocks
// until stop is requested, so that a test sees a fixed number of scheduled checks.
class FakeClock {
 public:
  explicit FakeClock(TimePoint start, int sleeps = 1000) : now_(start), left_(sleeps) {}

  Clock clock() {
    Clock c;
    c.now = [this] {
      std::lock_guard guard(m_);
      return now_;
    };
    c.sleep = [this](std::chrono::nanoseconds d, std::stop_token stop) {
      std::unique_lock lock(m_);
      if (left_ == 0) {
        cv_.wait(lock, stop, [] { return false; });
        return false;
      }
      --left_;
      slept_.push_back(d);
      now_ += d;
      return true;
    };
    return c;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard guard(m_);
    now_ += d;
  }
  std::vector<std::chrono::nanoseconds> slept() {
    std::lock_guard guard(m_);
    return slept_;
  }

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  TimePoint now_;
  int left_;
  std::vector<std::chrono::nanoseconds> slept_;
};

const Zone utc = Zone::Fixed(0s);

struct UpdaterTest : ::testing::Test {
  UpdateServer server;
  TempDir dir;
  Lines out, err;
  std::vector<std::pair<std::string, int>> fatals;
  std::vector<std::string> restarts;
  std::string newPackage;

  void SetUp() override {
    for (const char* f : {"brevakt", "active.en.toml", "active.zh_CN.toml"}) {
      dir.write(f, std::string("old ") + f);
    }
    auto pkg = makeTarGz({{"brevakt", "new brevakt", 0755},
                          {"active.en.toml", "new en"},
                          {"active.zh_CN.toml", "new zh"}});
    ASSERT_TRUE(pkg.ok());
    newPackage = pkg.value;
  }

  Config config() {
    Config c;
    c.Current = {"2.0.0", 0};
    c.Source = NewHTTPSource(newCurlClient(quickLimits()), server.url());
    c.TargetPath = (dir / "brevakt").string();
    c.out = out.print();
    c.errLog = err.print();
    c.fatal = [this](const std::string& text, int status) { fatals.emplace_back(text, status); };
    c.RestartConfirmCallback = [this](const std::string& exe) {
      restarts.push_back(exe);
      return true;
    };
    return c;
  }
};

TEST_F(UpdaterTest, SameVersionDownloadsNothing) {
  server.publish("2.0.0\n", newPackage, checksumFor(newPackage));
  Updater u(config());
  EXPECT_EQ(u.CheckNow(), "");
  EXPECT_EQ(out.all(), std::vector<std::string>{
                           "Local binary (2.0.0) is same as the online version (2.0.0)."});
  EXPECT_EQ(server.requests(), std::vector<std::string>{kPackagePath + ".version"});
  EXPECT_TRUE(restarts.empty());
}

TEST_F(UpdaterTest, OlderVersionCountsAsNewAndIsInstalledThenRestarted) {
  server.publish("1.9.9", newPackage, checksumFor(newPackage));
  Updater u(config());
  EXPECT_EQ(u.CheckNow(), "");
  EXPECT_EQ(readFile(dir / "brevakt"), "new brevakt");
  EXPECT_EQ(readFile(dir / "active.zh_CN.toml"), "new zh");
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{kPackagePath + ".version", kPackagePath + ".checksum",
                                      kPackagePath + "?version=2.0.0"}));
  // The restart gets the installed executable, not an empty path.
  EXPECT_EQ(restarts, std::vector<std::string>{(dir / "brevakt").string()});
  EXPECT_EQ(u.executable(), (dir / "brevakt").string());
  EXPECT_EQ(err.all(), std::vector<std::string>{"calculate checksum : " + checksumFor(newPackage)});
  EXPECT_TRUE(fatals.empty());
}

TEST_F(UpdaterTest, FailedChecksChangeNothing) {
  const std::string sum = checksumFor(newPackage);
  const struct {
    const char* what;
    UpdateServer::Answer checksum, package;
    const char* error;
  } cases[] = {
      {"checksum with a line end",
       {sum + "\n"},
       {newPackage},
       "checksum must be 128 bytes long and was 129"},
      {"checksum without a declared length",
       {sum, 200, UpdateServer::Mode::Chunked},
       {newPackage},
       "checksum must be 128 bytes long and was -1"},
      {"package of another digest",
       {std::string(128, 'f')},
       {newPackage},
       "updated file has wrong checksum. Expected: fff"},
      {"package cut in the middle", {sum}, {newPackage, 200, UpdateServer::Mode::Cut}, "Get \""},
      {"error page instead of the package",
       {sum},
       {"<html>oops</html>", 500},
       "updated file has wrong checksum"},
  };
  const auto before = snapshot(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.set(kPackagePath + ".version", {"2.1.0"});
    server.set(kPackagePath + ".checksum", c.checksum);
    server.set(kPackagePath, c.package);
    Updater u(config());
    const std::string e = u.CheckNow();
    EXPECT_TRUE(e.starts_with(c.error)) << e;
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_EQ(u.executable(), "");
  }
  EXPECT_TRUE(restarts.empty());
  EXPECT_TRUE(fatals.empty());
}

TEST_F(UpdaterTest, DeclinedUpgradeOrRestartIsPrinted) {
  server.publish("2.1.0", newPackage, checksumFor(newPackage));
  Config c = config();
  c.UpgradeConfirmCallback = [](const std::string& msg) { return msg != "New version found"; };
  EXPECT_EQ(Updater(c).CheckNow(), "");
  EXPECT_TRUE(out.has("The user didn't confirm the upgrade."));
  EXPECT_EQ(readFile(dir / "brevakt"), "old brevakt");

  c = config();
  c.RestartConfirmCallback = [](const std::string&) { return false; };
  EXPECT_EQ(Updater(c).CheckNow(), "");
  EXPECT_TRUE(out.has("The user didn't confirm restarting the application after upgrade."));
  EXPECT_EQ(readFile(dir / "brevakt"), "new brevakt");
}

TEST_F(UpdaterTest, SignedBuildRefusesUnsignedOrForeignPackages) {
  const auto keys = generateKeyPair();
  const auto other = generateKeyPair();
  ASSERT_TRUE(keys.ok() && other.ok());
  server.publish("2.1.0", newPackage, checksumFor(newPackage));
  Config c = config();
  c.PublicKey = keys.value.publicPem;
  const auto before = snapshot(dir.path());

  server.set(kPackagePath + ".sig", {signPackage(newPackage, other.value.privatePem).value});
  EXPECT_EQ(Updater(c).CheckNow(), "package signature does not match the update public key");
  server.set(kPackagePath + ".sig", {"404 page not found", 404});
  EXPECT_EQ(Updater(c).CheckNow(), "package signature is not 128 hexadecimal digits");
  EXPECT_EQ(snapshot(dir.path()), before);

  server.set(kPackagePath + ".sig", {signPackage(newPackage, keys.value.privatePem).value + "\n"});
  EXPECT_EQ(Updater(c).CheckNow(), "");
  EXPECT_EQ(readFile(dir / "brevakt"), "new brevakt");
}

// The tar installation fails on a file the program does not have: the failure goes to the fatal
// handler (status 1) and the directory keeps the old version.
TEST_F(UpdaterTest, FailedInstallationIsFatalAndLeavesTheOldVersion) {
  auto pkg = makeTarGz({{"brevakt", "new brevakt"}, {"libnew.so", "x"}});
  server.publish("2.1.0", pkg.value, checksumFor(pkg.value));
  const auto before = snapshot(dir.path());
  Updater u(config());
  EXPECT_NE(u.CheckNow().find("libnew.so"), std::string::npos);
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0].second, 1);
  EXPECT_EQ(snapshot(dir.path()), before);
  EXPECT_TRUE(restarts.empty());
}

TEST_F(UpdaterTest, ScheduleStartsAfterTheCheckAtStart) {
  // 01:00; the check at start takes until 03:30, so the first trigger is tomorrow's 04:30.
  FakeClock fake(timeFromCivil({2024, 3, 5, 1, 0, 0}, utc), 2);
  server.publish("2.0.0", newPackage, checksumFor(newPackage));
  Config c = config();
  c.Clock = fake.clock();
  c.Schedule = {true, 0ns, {Daily, {timeFromCivil({2000, 1, 1, 4, 30, 0}, utc), utc}}};
  std::atomic<int> checks{0};
  auto slow = [&] {
    if (checks++ == 0) fake.advance(2h + 30min);
  };
  // The first version request is slow; later ones answer at once.
  struct SlowSource : Source {
    std::shared_ptr<Source> inner;
    std::function<void()> hook;
    Package Get(const std::optional<Version>& v) override { return inner->Get(v); }
    Result<std::string> GetChecksum() override { return inner->GetChecksum(); }
    Result<Version> LatestVersion() override {
      hook();
      return inner->LatestVersion();
    }
    bool isTar() const override { return inner->isTar(); }
    Result<std::string> GetSignature() override { return inner->GetSignature(); }
  };
  auto src = std::make_shared<SlowSource>();
  src->inner = c.Source;
  src->hook = slow;
  c.Source = src;
  auto u = Manage(std::move(c));
  ASSERT_TRUE(u.ok());
  ASSERT_TRUE(eventually([&] { return out.all().size() >= 6; }));
  const std::string same = "Local binary (2.0.0) is same as the online version (2.0.0).";
  EXPECT_EQ(out.all(), (std::vector<std::string>{"Doing an initial upgrade check.", same,
                                                 "Scheduled upgrade check after 25h0m0s.", same,
                                                 "Scheduled upgrade check after 24h0m0s.", same}));
  EXPECT_EQ(fake.slept(), (std::vector<std::chrono::nanoseconds>{25h, 24h}));
}

TEST_F(UpdaterTest, DeadServerFailsTheCheckAndTheScheduleGoesOn) {
  SilentServer silent;
  FakeClock fake(timeFromCivil({2024, 3, 5, 1, 0, 0}, utc), 1);
  Config c = config();
  c.Source = NewHTTPSource(newCurlClient(quickLimits()), silent.url());
  c.Clock = fake.clock();
  c.Schedule = {true, 10min, {Hourly, {timeFromCivil({2000, 1, 1, 0, 30, 0}, utc), utc}}};
  auto u = Manage(std::move(c));
  ASSERT_TRUE(eventually([&] { return out.all().size() >= 4; }, 20s));
  const auto lines = out.all();
  EXPECT_EQ(lines[0], "Doing an initial upgrade check.");
  EXPECT_TRUE(lines[1].starts_with("Upgrade error: Get \"" + silent.url() + ".version\": "))
      << lines[1];
  EXPECT_EQ(lines[2], "Scheduled upgrade check after 10m0s.");
  EXPECT_TRUE(lines[3].starts_with("Upgrade error: ")) << lines[3];
}

TEST_F(UpdaterTest, AutoUpdateWaitsThenInstallsAndRestartsTheInstalledExecutable) {
  server.publish("1.9.9\n", newPackage, checksumFor(newPackage));
  FakeClock fake(timeFromCivil({2024, 3, 5, 1, 0, 0}, utc), 1);
  AutoUpdateOptions o;
  o.baseUrl = server.url();
  o.version = "2.0.0";
  o.client = newCurlClient(quickLimits());
  o.targetPath = (dir / "brevakt").string();
  o.clock = fake.clock();
  o.out = out.print();
  o.errLog = err.print();
  std::vector<double> progress;
  o.progress = [&](double p, const std::string&) { progress.push_back(p); };
  Lines restarted;
  o.restart = [&](const std::string& exe) {
    restarted.print()(exe);
    return std::string("no new copy started");
  };
  auto u = autoUpdateVersion(o);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(fake.slept().at(0), 60s);
  // The restart is asked for once the done signal is out: it may still be on its way.
  ASSERT_TRUE(eventually([&] { return !restarted.all().empty(); }));
  EXPECT_EQ(restarted.all(), std::vector<std::string>{(dir / "brevakt").string()});
  EXPECT_EQ(readFile(dir / "brevakt"), "new brevakt");
  EXPECT_EQ(server.requests().at(2), kPackagePath + "?version=2.0.0");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
}

TEST_F(UpdaterTest, AutoUpdateEndsOnStopWhileNothingIsNew) {
  server.publish("2.0.0", newPackage, checksumFor(newPackage));
  AutoUpdateOptions o;
  o.baseUrl = server.url();
  o.version = "2.0.0";
  o.startDelay = 0s;
  o.out = out.print();
  std::stop_source stop;
  std::unique_ptr<Updater> u;
  std::jthread task([&] { u = autoUpdateVersion(o, stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return out.all().size() >= 2; }));
  stop.request_stop();
  task.join();
  EXPECT_EQ(out.all().at(1), "Local binary (2.0.0) is same as the online version (2.0.0).");
}

TEST(UpdateUrl, EnvironmentOverridesTheBuildSetting) {
  ::unsetenv("BREVAKT_UPDATE_URL");
  EXPECT_EQ(updateUrl(), brevakt::build::kUpdateUrl);
  EXPECT_TRUE(updateUrl().ends_with(":8088/target/v2/arm64/online/update.tar.gz"));
  ::setenv("BREVAKT_UPDATE_URL", "http://127.0.0.1:1/u.tar.gz", 1);
  EXPECT_EQ(updateUrl(), "http://127.0.0.1:1/u.tar.gz");
  ::unsetenv("BREVAKT_UPDATE_URL");
}

}  // namespace
