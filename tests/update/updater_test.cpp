/*
 * Drives the updater end to end: a loopback server offers versions, the updater checks, verifies
 * and unpacks them into a temporary store, and the tests compare files, printed lines, requests
 * and recorded restarts. The UpdaterTest fixture supplies a running 2.0.0, a signed 2.1.0 package
 * and a base configuration that each test adjusts. Scheduled tests move time only through
 * TestTime, advancing its clock by the exact wait the updater reports. Checks started by the
 * schedule run on another task, so those tests poll with eventually before they look at results.
 */
#include "update/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>

#include "common/clock.h"
#include "common/timer_queue.h"
#include "fixtures/child_process.h"
#include "fixtures/eventually.h"
#include "fixtures/temp_dir.h"
#include "update/package.h"
#include "update/signature.h"
#include "update/test_support.h"
#include "update/update_server.h"
#include "update/versions.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace brevakt::update;
using brevakt::common::Result;
using brevakt::fixtures::eventually;
using brevakt::fixtures::readFile;
using brevakt::fixtures::TempDir;
using update_test::errorOf;
using update_test::kPackagePath;
using update_test::SilentServer;
using update_test::snapshot;
using update_test::UpdateServer;

// The total of 10 s stays below the 20 s that the dead server test waits for its checks.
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
  // The returned function keeps a pointer to this object, so a Lines has to outlive every updater
  // that prints to it. The fixture's members do, as the updaters are locals of the test bodies.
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
    // Searches a copy taken by all, which has already released the lock; locking here as well
    // would deadlock, as the mutex is not recursive.
    const auto a = all();
    return std::find(a.begin(), a.end(), line) != a.end();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

// The schedule's time: a clock that only the test moves, its wall time set to start, and a timer
// queue on it as the program's.
struct TestTime {
  // The cast bridges the two clocks' duration types, since SetWall takes a time point of
  // system_clock.
  explicit TestTime(TimePoint start) {
    steady.SetWall(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(start.time_since_epoch())));
  }

  // How long until the updater's next check, once the updater has scheduled it (its check at
  // start or its last check has run by then); nothing when it does not in time.
  std::optional<std::chrono::nanoseconds> untilNextCheck(const Updater& u,
                                                         std::chrono::milliseconds within = 10s) {
    // An empty nextCheck means that nothing is scheduled yet, for instance because a check is
    // still running. The polling uses real time, as the manual clock does not move by itself.
    if (!eventually([&] { return u.nextCheck().has_value(); }, within)) return std::nullopt;
    const auto next = u.nextCheck();
    // The value is read a second time after the polling, so it is tested again before use.
    if (!next) return std::nullopt;
    // Measured on the timer queue's clock, so setting the wall clock alone does not change the
    // result until the updater plans again.
    return *next - timers.Now();
  }

  brevakt::common::ManualClock steady;
  // The queue refers to the clock, so steady must stay declared first: it is then built earlier
  // and destroyed later.
  brevakt::common::TimerQueue timers{steady};
};

// A source whose version request runs a hook first, so that a test can make a check slow.
struct HookedSource : Source {
  HookedSource(std::shared_ptr<Source> source, std::function<void()> fn)
      : inner(std::move(source)), hook(std::move(fn)) {}
  Result<Package> Get(const std::optional<Version>& v) override { return inner->Get(v); }
  Result<std::string> GetChecksum() override { return inner->GetChecksum(); }
  // The version request opens a check, so the hook runs once per check, on the task that runs it
  // and before any request goes out. The other calls pass straight through.
  Result<Version> LatestVersion() override {
    hook();
    return inner->LatestVersion();
  }
  bool isTar() const override { return inner->isTar(); }
  Result<std::string> GetSignature() override { return inner->GetSignature(); }

  std::shared_ptr<Source> inner;
  std::function<void()> hook;
};

const Zone utc = Zone::Fixed(0s);

// The machine's time zone, set while this lives (before the threads that read it start).
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    const char* old = std::getenv("TZ");
    // Remembers whether TZ was set at all, because restoring an empty value is not the same as
    // removing the variable.
    had_ = old != nullptr;
    // Copied now, since the setenv below may invalidate the pointer.
    if (had_) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore the old zone a second time, possibly while another object's zone should
  // be in force.
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// The running version lives in prog/, the self-update's versions in versions/.
struct UpdaterTest : ::testing::Test {
  UpdateServer server;
  TempDir dir;
  Lines out, err;
  std::vector<std::string> restarts;
  std::string newPackage;
  std::shared_ptr<VersionStore> store;

  void SetUp() override {
    // The running program is a shell script that answers --version with 2.0.0 and otherwise exits.
    // Its message files say "old", and the package's say "new", so a file written to the wrong
    // place shows in a snapshot.
    std::filesystem::create_directories(dir / "prog");
    dir.write("prog/brevakt", update_test::versionScript("2.0.0"));
    fs::permissions(dir / "prog/brevakt", fs::perms(0755));
    for (const char* f : {"active.en.toml", "active.zh_CN.toml"}) {
      dir.write(std::string("prog/") + f, std::string("old ") + f);
    }
    newPackage = package("2.1.0");
    store = std::make_shared<VersionStore>(dir / "versions");
  }

  // Entries in more follow the three regular ones, so a test can add a single bad entry to a
  // package that is otherwise complete.
  static std::string package(const std::string& version, std::vector<PackEntry> more = {}) {
    std::vector<PackEntry> entries{{"brevakt", update_test::versionScript(version), 0755},
                                   {"active.en.toml", "new en"},
                                   {"active.zh_CN.toml", "new zh"}};
    entries.insert(entries.end(), more.begin(), more.end());
    auto pkg = makeTarGz(entries);
    EXPECT_TRUE(pkg.ok());
    return *pkg;
  }

  // The signature covers the version together with the package's checksum, so changing either one
  // afterwards makes it invalid.
  void publish(const std::string& version, const std::string& pkg) {
    const std::string sum = checksumFor(pkg);
    server.publish(version, pkg, sum, update_test::signOffer(version, sum));
  }

  // The program's self-update of version 2.0.0 on time's clock, its check at start right away,
  // after which out holds two lines.
  std::unique_ptr<Updater> autoUpdate(TestTime& time) {
    AutoUpdateOptions o;
    o.store = store;
    o.baseUrl = server.url();
    o.version = "2.0.0";
    o.startDelay = 0s;
    o.out = out.print();
    // The updater keeps using this queue through a pointer, so the TestTime has to be declared
    // before the updater it serves.
    o.timers = &time.timers;
    auto u = autoUpdateVersion(o);
    EXPECT_NE(u, nullptr);
    // Returning only after the second line means that the check at start has printed its outcome,
    // and tests can count lines from two.
    EXPECT_TRUE(eventually([&] { return out.all().size() >= 2; }));
    return u;
  }

  // Returned by value, so a test can change its copy and call config again for fresh defaults. The
  // store is shared by all copies: what one updater records there is seen by the next.
  Config config() {
    Config c;
    c.Current = {"2.0.0", 0};
    c.Source = NewHTTPSource(newCurlClient(quickLimits()), server.url());
    c.TargetPath = (dir / "prog/brevakt").string();
    c.PublicKey = update_test::testKey(true);
    c.Store = store;
    c.out = out.print();
    c.errLog = err.print();
    // Records the path and agrees to the restart, so an empty restarts list shows that no restart
    // was asked for.
    c.RestartConfirmCallback = [this](const std::string& exe) {
      restarts.push_back(exe);
      return true;
    };
    return c;
  }

  // Nothing of a refused update is left: the running version as it was, no new version, no
  // download and no half-made directory.
  void expectUntouched(const std::map<std::string, std::string>& prog) {
    EXPECT_EQ(snapshot(dir / "prog"), prog);
    if (fs::exists(dir / "versions")) {
      // The store's own state file may remain, as it also remembers failed attempts; any other
      // name would be a leftover download or directory.
      for (const auto& e : fs::directory_iterator(dir / "versions")) {
        EXPECT_EQ(e.path().filename(), "state") << e.path();
      }
    }
    EXPECT_EQ(store->load()->current, "");
  }
};

TEST_F(UpdaterTest, SameVersionDownloadsNothing) {
  publish("2.0.0\n", newPackage);
  Updater u(config());
  EXPECT_EQ(errorOf(u.CheckNow()), "");
  EXPECT_EQ(out.all(), std::vector<std::string>{
                           "Local binary (2.0.0) is same as the online version (2.0.0)."});
  // The comparison needs only the version file, so neither checksum, signature nor package is
  // requested. The newline in the served version does not count as a difference.
  EXPECT_EQ(server.requests(), std::vector<std::string>{kPackagePath + ".version"});
  EXPECT_TRUE(restarts.empty());
}

TEST_F(UpdaterTest, NewerSignedVersionIsInstalledBesideTheRunningOneAndRestarted) {
  publish("2.1.0", newPackage);
  const auto prog = snapshot(dir / "prog");
  Updater u(config());
  EXPECT_EQ(errorOf(u.CheckNow()), "");
  const fs::path exe = dir / "versions/2.1.0/brevakt";
  EXPECT_EQ(readFile(exe), update_test::versionScript("2.1.0"));
  EXPECT_EQ(readFile(dir / "versions/2.1.0/active.zh_CN.toml"), "new zh");
  EXPECT_EQ(snapshot(dir / "prog"), prog);
  // The order matters: checksum and signature come before the package, so an offer with a bad
  // signature can be turned down without downloading it.
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{kPackagePath + ".version", kPackagePath + ".checksum",
                                      kPackagePath + ".sig", kPackagePath + "?version=2.0.0"}));
  // The restart is asked for with the new executable's path, not the configured TargetPath, which
  // still holds 2.0.0.
  EXPECT_EQ(restarts, std::vector<std::string>{exe.string()});
  EXPECT_EQ(u.executable(), exe.string());
  EXPECT_EQ(err.all(), std::vector<std::string>{"calculate checksum : " + checksumFor(newPackage)});
  const StoreState s = store->load().value();
  EXPECT_EQ(s.current, "2.1.0");
  // The store notes the checksum of the version on trial, which ties a later failure to this very
  // package and not just to its version number.
  EXPECT_EQ(s.trialChecksum, checksumFor(newPackage));
}

// Whoever answers for the update server: every offer below is refused with one line, and
// nothing changes.
TEST_F(UpdaterTest, HostileServerChangesNothing) {
  const auto other = generateKeyPair();
  ASSERT_TRUE(other.ok());
  const std::string sum = checksumFor(newPackage);
  auto hostile = [&](const std::string& version, std::vector<PackEntry> more) {
    return package(version, std::move(more));
  };
  using Kind = PackEntry::Kind;
  // The last field is the start of the expected error, since some messages continue with details.
  // It follows mode, so every row has to spell out the mode as well.
  struct Case {
    const char* what;
    std::string version, package, checksum, signature;
    UpdateServer::Mode mode = UpdateServer::Mode::Plain;
    const char* error;
  };
  // Signs the package with the right key, so the refusal must come from the version or the content
  // and not from the signature.
  auto signedCase = [&](const char* what, const std::string& version, const std::string& pkg,
                        const char* error) {
    const std::string s = checksumFor(pkg);
    return Case{
        what, version, pkg, s, update_test::signOffer(version, s), UpdateServer::Mode::Plain,
        error};
  };
  // In the replay case the signature is genuine but was made for 2.1.0; as the version is part of
  // the signed text, it does not hold for 3.0.0.
  const std::vector<Case> cases = {
      {"unsigned", "2.1.0", newPackage, sum, "404 page not found", UpdateServer::Mode::Plain,
       "version 2.1.0 refused: the update signature is not 128 hexadecimal digits"},
      {"signed with another key", "2.1.0", newPackage, sum,
       sign(offerText("2.1.0", sum), other->privatePem).value(), UpdateServer::Mode::Plain,
       "version 2.1.0 refused: the update signature does not match the update key"},
      {"a signed release replayed as a newer version", "3.0.0", newPackage, sum,
       update_test::signOffer("2.1.0", sum), UpdateServer::Mode::Plain,
       "version 3.0.0 refused: the update signature does not match the update key"},
      signedCase("an older signed release", "1.9.9", package("1.9.9"),
                 "version 1.9.9 offered by the update server is not newer than the running "
                 "2.0.0: refused"),
      signedCase("no version number", "latest", newPackage,
                 "the update server offers \"latest\", which is no version number"),
      signedCase("a symbolic link named like the program", "2.1.0",
                 makeTarGz({{"brevakt", "/bin/sh", 0777, 0, false, Kind::Symlink},
                            {"active.en.toml", "x"}})
                     .value(),
                 "tar entry brevakt is a symbolic link: only files and folders are installed"),
      signedCase("a hard link", "2.1.0",
                 hostile("2.1.0", {{"resources/sh", "/bin/sh", 0755, 0, false, Kind::Hardlink}}),
                 "tar entry resources/sh is a hard link"),
      signedCase("a device", "2.1.0",
                 hostile("2.1.0", {{"mem", "", 0666, 0, false, Kind::CharDevice}}),
                 "tar entry mem is a character device"),
      signedCase("a fifo", "2.1.0", hostile("2.1.0", {{"fifo", "", 0644, 0, false, Kind::Fifo}}),
                 "tar entry fifo is a fifo"),
      signedCase("a name leading out", "2.1.0", hostile("2.1.0", {{"../escape", "x"}}),
                 "tar entry ../escape leads outside the version's directory"),
      signedCase("a program of another version", "2.1.0", package("2.0.5"),
                 "the package's program is version \"2.0.5\", not the offered 2.1.0"),
      signedCase("a program that does not run", "2.1.0",
                 makeTarGz({{"brevakt",
                             "\x7f"
                             "ELF garbage",
                             0755}})
                     .value(),
                 "the package's program does not run"),
      {"a package of another digest", "2.1.0", newPackage, std::string(128, 'f'),
       update_test::signOffer("2.1.0", std::string(128, 'f')), UpdateServer::Mode::Plain,
       "updated file has wrong checksum. Expected: fff"},
      {"a package cut in the middle", "2.1.0", newPackage, sum,
       update_test::signOffer("2.1.0", sum), UpdateServer::Mode::Cut, "Get \""},
  };
  const auto prog = snapshot(dir / "prog");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Also removes the state of the previous case. Most cases offer 2.1.0, and a remembered
    // failure would otherwise answer in place of the check under test.
    fs::remove_all(dir / "versions");
    server.set(kPackagePath + ".version", {c.version});
    server.set(kPackagePath + ".checksum", {c.checksum});
    server.set(kPackagePath + ".sig", {c.signature});
    server.set(kPackagePath, {c.package, 200, c.mode});
    Updater u(config());
    const std::string e = errorOf(u.CheckNow());
    EXPECT_TRUE(e.starts_with(c.error)) << e;
    expectUntouched(prog);
    // No executable may be reported after a refusal, or a caller could start something that was
    // never installed.
    EXPECT_EQ(u.executable(), "");
  }
  EXPECT_TRUE(restarts.empty());
}

TEST_F(UpdaterTest, TheLimitsRefuseLargePackagesUpFrontOrAsTheyArrive) {
  publish("2.1.0", newPackage);
  const auto prog = snapshot(dir / "prog");
  Config c = config();
  // With a declared length the package is refused before its body is read, and the message can
  // name the size.
  c.MaxBytes = 100;
  EXPECT_EQ(errorOf(Updater(c).CheckNow()), "update package of " +
                                                std::to_string(newPackage.size()) +
                                                " bytes is larger than the limit of 100 bytes");
  expectUntouched(prog);

  fs::remove_all(dir / "versions");
  // A chunked answer declares no length, so the limit is applied while bytes arrive and the
  // message has no size to give.
  server.set(kPackagePath, {newPackage, 200, UpdateServer::Mode::Chunked});
  EXPECT_EQ(errorOf(Updater(c).CheckNow()), "update package is larger than the limit of 100 bytes");
  expectUntouched(prog);

  fs::remove_all(dir / "versions");
  c = config();
  // This limit counts unpacked bytes. Calling config again lifts the 100-byte download limit, so
  // the package arrives whole and fails only while unpacking.
  c.limits.maxBytes = 20;
  EXPECT_EQ(errorOf(Updater(c).CheckNow()), "the package unpacks to more than 20 bytes");
  expectUntouched(prog);
}

TEST_F(UpdaterTest, ModesAreAtMostThoseOfProgramsAndData) {
  const std::string pkg = package("2.1.0", {{"resources/setuid", "x", 06777},
                                            {"resources/secret", "x", 0600},
                                            {"resources/tool", "x", 0700}});
  publish("2.1.0", pkg);
  EXPECT_EQ(errorOf(Updater(config()).CheckNow()), "");
  auto mode = [&](const char* name) {
    // permissions also returns the set-user and set-group bits, so comparing with plain 0755
    // proves that they were dropped.
    return static_cast<int>(fs::status(dir / "versions/2.1.0" / name).permissions());
  };
  EXPECT_EQ(mode("brevakt"), 0755);
  // Modes are reduced to two: 06777 and 0700 both become 0755, and 0600 becomes 0644. The
  // directory resources has no entry of its own in the package and gets 0755.
  EXPECT_EQ(mode("resources/setuid"), 0755);
  EXPECT_EQ(mode("resources/secret"), 0644);
  EXPECT_EQ(mode("resources/tool"), 0755);
  EXPECT_EQ(mode("active.en.toml"), 0644);
  EXPECT_EQ(mode("resources"), 0755);
}

TEST_F(UpdaterTest, BuildWithoutKeyRefusesEveryUpdateUnlessUnsignedIsAllowed) {
  publish("2.1.0", newPackage);
  const auto prog = snapshot(dir / "prog");
  Config c = config();
  c.PublicKey.clear();
  EXPECT_EQ(errorOf(Updater(c).CheckNow()),
            "version 2.1.0 is offered, but updates are refused: this build has no update key "
            "(BREVAKT_UPDATE_PUBKEY)");
  // The lack of a key is noticed right after the version answer, so nothing else is requested.
  EXPECT_EQ(server.requests(), std::vector<std::string>{kPackagePath + ".version"});
  expectUntouched(prog);

  // The same offer is accepted at once with the same store, so a refusal for lack of a key must
  // not count as a failed attempt that has to wait.
  c.AllowUnsigned = true;
  server.set(kPackagePath + ".sig", {"404 page not found", 404});
  EXPECT_EQ(errorOf(Updater(c).CheckNow()), "");
  EXPECT_EQ(store->load()->current, "2.1.0");
}

// A failing package is fetched at most once per retry interval, whatever restarts happen
// meanwhile, and one that was verified and still failed is never fetched again until another
// package is offered.
TEST_F(UpdaterTest, AFailedPackageIsNotFetchedInALoop) {
  TestTime time(timeFromCivil({2024, 3, 5, 1, 0, 0}, utc));
  // Among the requests only the one for the package carries the running version as its query, so
  // counting that ending counts downloads.
  auto downloads = [&] {
    int n = 0;
    for (const auto& r : server.requests()) n += r.ends_with("?version=2.0.0");
    return n;
  };
  const std::string sum = checksumFor(newPackage);
  server.publish("2.1.0", newPackage, sum, update_test::signOffer("2.1.0", sum));
  server.set(kPackagePath, {newPackage, 200, UpdateServer::Mode::Cut});
  Config c = config();
  // The retry interval is measured on the test's clock, so twelve hours pass in one call.
  c.clock = &time.steady;
  // Each pass builds a new Updater, so only the store can carry the memory of the failed download.
  // The first pass fetches and fails; the other two are told to wait.
  for (int start = 0; start < 3; ++start) {
    const std::string e = errorOf(Updater(c).CheckNow());  // a new updater: as after a restart
    if (start > 0) {
      EXPECT_TRUE(e.find("next attempt after 12h0m0s") != std::string::npos) << e;
    }
  }
  EXPECT_EQ(downloads(), 1);
  // The full interval has passed, so the next check fetches again and is cut off again; only the
  // count matters here.
  time.steady.Advance(12h);
  static_cast<void>(Updater(c).CheckNow());
  EXPECT_EQ(downloads(), 2);

  const std::string wrong = package("2.0.5");
  // A new checksum makes this another package, so it is fetched at once, without waiting out the
  // interval. It arrives whole and verified, but its program says 2.0.5.
  publish("2.1.0", wrong);
  EXPECT_NE(errorOf(Updater(c).CheckNow()).find("is version \"2.0.5\""), std::string::npos);
  // Four intervals pass and the count still stays at 3: after a verified package has failed, time
  // alone does not bring it back.
  time.steady.Advance(48h);
  EXPECT_EQ(errorOf(Updater(c).CheckNow()),
            "version 2.1.0 failed before (installation or first start) and is not installed "
            "again; waiting for another package");
  EXPECT_EQ(downloads(), 3);

  publish("2.1.1", package("2.1.1"));
  EXPECT_EQ(errorOf(Updater(c).CheckNow()), "");
  EXPECT_EQ(downloads(), 4);
  EXPECT_EQ(store->load()->current, "2.1.1");
}

TEST_F(UpdaterTest, DeclinedUpgradeOrRestartIsPrinted) {
  publish("2.1.0", newPackage);
  Config c = config();
  // Only the question starting the upgrade is declined; any other message is agreed to. Declining
  // is not an error, and the next check may ask again at once.
  c.UpgradeConfirmCallback = [](const std::string& msg) { return msg != "New version found"; };
  EXPECT_EQ(errorOf(Updater(c).CheckNow()), "");
  EXPECT_TRUE(out.has("The user didn't confirm the upgrade."));
  EXPECT_FALSE(fs::exists(dir / "versions/2.1.0"));

  c = config();
  c.RestartConfirmCallback = [](const std::string&) { return false; };
  EXPECT_EQ(errorOf(Updater(c).CheckNow()), "");
  EXPECT_TRUE(out.has("The user didn't confirm restarting the application after upgrade."));
  // Declining the restart does not undo the installation: the new version stays in the store.
  EXPECT_TRUE(fs::exists(dir / "versions/2.1.0/brevakt"));
}

TEST_F(UpdaterTest, ScheduleStartsAfterTheCheckAtStart) {
  // 01:00; the check at start takes until 03:30, so the first trigger is tomorrow's 04:30.
  TestTime time(timeFromCivil({2024, 3, 5, 1, 0, 0}, utc));
  publish("2.0.0", newPackage);
  Config c = config();
  c.timers = &time.timers;
  // The first field asks for a check at start. Of the trigger's date only the time of day counts
  // for a daily schedule, so the year 2000 does no harm.
  c.Schedule = {true, 0ns, {Daily, {timeFromCivil({2000, 1, 1, 4, 30, 0}, utc), utc}}};
  std::atomic<int> checks{0};
  // The first version request is slow; later ones answer at once.
  c.Source = std::make_shared<HookedSource>(c.Source, [&] {
    // Moves the clock from inside the running check, as a slow server would; the counter is 0 only
    // for the first request.
    if (checks++ == 0) time.steady.Advance(2h + 30min);
  });
  auto u = Manage(std::move(c));
  ASSERT_TRUE(u.ok());
  std::vector<std::chrono::nanoseconds> waits;
  // Advancing by exactly the reported wait makes the timer due. From 03:30 the next day's 04:30 is
  // 25 h away, and from there the following one is 24 h away.
  for (int i = 0; i < 2; ++i) {
    const auto wait = time.untilNextCheck(**u);
    ASSERT_TRUE(wait.has_value()) << out.all().size();
    waits.push_back(*wait);
    time.steady.Advance(*wait);
  }
  // Six lines are two for the check at start and two for each scheduled check, whose first line is
  // printed when the check runs, not when it is planned.
  ASSERT_TRUE(eventually([&] { return out.all().size() >= 6; }));
  const std::string same = "Local binary (2.0.0) is same as the online version (2.0.0).";
  EXPECT_EQ(out.all(), (std::vector<std::string>{"Doing an initial upgrade check.", same,
                                                 "Scheduled upgrade check after 25h0m0s.", same,
                                                 "Scheduled upgrade check after 24h0m0s.", same}));
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{25h, 24h}));
}

TEST_F(UpdaterTest, DeadServerFailsTheCheckAndTheScheduleGoesOn) {
  SilentServer silent;
  TestTime time(timeFromCivil({2024, 3, 5, 1, 0, 0}, utc));
  Config c = config();
  c.Source = NewHTTPSource(newCurlClient(quickLimits()), silent.url());
  c.timers = &time.timers;
  // Both an interval and an hourly trigger are set, and the interval decides: the wait is 10 min,
  // while the trigger at 02:30 would be 90 min away.
  c.Schedule = {true, 10min, {Hourly, {timeFromCivil({2000, 1, 1, 0, 30, 0}, utc), utc}}};
  auto u = Manage(std::move(c));
  ASSERT_TRUE(u.ok());
  // The check at start has to fail in real time against the silent server before the next one is
  // planned, hence the longer patience.
  const auto wait = time.untilNextCheck(**u, 20s);
  ASSERT_TRUE(wait.has_value());
  time.steady.Advance(*wait);
  ASSERT_TRUE(eventually([&] { return out.all().size() >= 4; }, 20s));
  const auto lines = out.all();
  EXPECT_EQ(lines[0], "Doing an initial upgrade check.");
  EXPECT_TRUE(lines[1].starts_with("Upgrade error: Get \"" + silent.url() + ".version\": "))
      << lines[1];
  EXPECT_EQ(lines[2], "Scheduled upgrade check after 10m0s.");
  EXPECT_TRUE(lines[3].starts_with("Upgrade error: ")) << lines[3];
}

// A check downloads for minutes: the timer that is due hands it to the updater's lane, and every
// other timer of the program runs on while it is in progress.
TEST_F(UpdaterTest, AScheduledCheckNeverHoldsTheTimerQueue) {
  TestTime time(timeFromCivil({2024, 3, 5, 1, 0, 0}, utc));
  publish("2.0.0", newPackage);
  Config c = config();
  c.timers = &time.timers;
  // No check at start and a plain interval: the first check is due one hour after Manage.
  c.Schedule = {false, 1h, {}};
  std::promise<void> release;
  // Shared because the hook is stored in a std::function, which needs a copyable closure, and a
  // plain future can only be moved.
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false}, finished{false};
  c.Source = std::make_shared<HookedSource>(c.Source, [&, released] {
    entered = true;
    // The wait is bounded, so a test that stops at an earlier assertion does not leave the check
    // blocked for good.
    released.wait_for(20s);
    finished = true;
  });
  auto u = Manage(std::move(c));
  ASSERT_TRUE(u.ok());
  const auto wait = time.untilNextCheck(**u);
  ASSERT_EQ(wait, std::optional<std::chrono::nanoseconds>(1h));
  // Returns although the check it sets off is still blocked in the hook, which is the point: the
  // timer only hands the work over.
  time.steady.Advance(*wait);
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  EXPECT_FALSE(finished.load());
  std::atomic<bool> fired{false};
  // A second timer on the same queue must fire inside the Advance below while the check is still
  // held.
  time.timers.Schedule(1s, [&] { fired = true; });
  time.steady.Advance(1s);
  EXPECT_TRUE(fired.load());
  EXPECT_FALSE(finished.load());
  release.set_value();
  ASSERT_TRUE(eventually([&] { return out.all().size() >= 2; }));
  EXPECT_EQ(out.all().at(0), "Scheduled upgrade check after 1h0m0s.");
  // Counted from the end of the check: the clock stands one second past the hour, so counting from
  // its start would give 59 min 59 s.
  EXPECT_EQ(time.untilNextCheck(**u), std::optional<std::chrono::nanoseconds>(1h));
}

TEST_F(UpdaterTest, AutoUpdateWaitsThenInstallsAndRestartsTheInstalledExecutable) {
  // The newline goes into the served version and into the text that is signed, and the update must
  // still be accepted.
  publish("2.1.0\n", newPackage);
  TestTime time(timeFromCivil({2024, 3, 5, 1, 0, 0}, utc));
  AutoUpdateOptions o;
  o.baseUrl = server.url();
  o.version = "2.0.0";
  o.publicKey = update_test::testKey(true);
  o.store = store;
  o.client = newCurlClient(quickLimits());
  o.targetPath = (dir / "prog/brevakt").string();
  o.timers = &time.timers;
  o.out = out.print();
  o.errLog = err.print();
  std::vector<double> progress;
  o.progress = [&](double p, const brevakt::common::Status&) { progress.push_back(p); };
  // The restart is called from the updater's task, so the path goes into a Lines, which locks, and
  // not into a plain vector.
  Lines restarted;
  o.restart = [&](const std::string& exe) {
    restarted.print()(exe);
    return brevakt::common::Status(brevakt::common::Fail("no new copy started"));
  };
  auto u = autoUpdateVersion(o);
  ASSERT_NE(u, nullptr);
  // No startDelay is set, so this is the default of 60 s; until it has passed, the server must not
  // see a single request.
  EXPECT_EQ(time.untilNextCheck(*u), std::optional<std::chrono::nanoseconds>(60s));
  EXPECT_TRUE(server.requests().empty());
  time.steady.Advance(60s);
  // The restart comes after the download, so once it is seen, the progress values can be read
  // without a lock.
  ASSERT_TRUE(eventually([&] { return !restarted.all().empty(); }));
  EXPECT_EQ(restarted.all(), std::vector<std::string>{(dir / "versions/2.1.0/brevakt").string()});
  // Index 3 is the package request, after version, checksum and signature.
  EXPECT_EQ(server.requests().at(3), kPackagePath + "?version=2.0.0");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
}

// The daily check is at 04:30 local time; dropping the updater ends its schedule: no check runs
// after it is gone.
TEST_F(UpdaterTest, AutoUpdateChecksDailyAt0430LocalAndEndsWhenDropped) {
  publish("2.0.0", newPackage);
  // Set before the updater exists, because its daily trigger is built in the local zone.
  const LocalZone zone("Asia/Shanghai");
  // 01:00 UTC is 09:00 in Shanghai: the next 04:30 there is 19 h 30 min away.
  TestTime time(timeFromCivil({2024, 3, 5, 1, 0, 0}, utc));
  auto u = autoUpdate(time);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(time.untilNextCheck(*u), std::optional<std::chrono::nanoseconds>(19h + 30min));
  u.reset();
  // Two daily checks, after 19 h 30 min and 43 h 30 min, would fall into these 48 hours if the
  // schedule had survived.
  time.steady.Advance(48h);
  EXPECT_EQ(out.all().size(), 2u);
  EXPECT_EQ(out.all().at(1), "Local binary (2.0.0) is same as the online version (2.0.0).");
}

// A board without a clock battery starts at an old time; when the network sets the clock, the
// daily check planned from the old time is planned again from the new one at the next look.
TEST_F(UpdaterTest, TheDailyCheckIsPlannedAgainWhenTheWallClockIsSet) {
  publish("2.0.0", newPackage);
  const LocalZone zone("Asia/Shanghai");
  TestTime time(timeFromCivil({2000, 1, 1, 1, 0, 0}, utc));  // 09:00 in Shanghai
  auto u = autoUpdate(time);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(time.untilNextCheck(*u), std::optional<std::chrono::nanoseconds>(19h + 30min));

  // A second's drift is no setting of the clock.
  time.steady.SetWall(time.steady.Wall() + 1s);
  time.steady.Advance(1min);
  // The plan still counts on the steady clock. Planning again from the shifted wall time would
  // give 19 h 28 min 59 s.
  EXPECT_EQ(time.untilNextCheck(*u), std::optional<std::chrono::nanoseconds>(19h + 29min));

  // 20:00 in Shanghai on another day: the check comes at the next 04:30 there, in 8 h 30 min,
  // not 19 hours later.
  time.steady.SetWall(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          timeFromCivil({2024, 3, 5, 12, 0, 0}, utc).time_since_epoch())));
  // The updater compares the clocks at its next look, which this minute makes due; until then the
  // old plan stands.
  time.steady.Advance(1min);
  // 12:00 UTC is 20:00 in Shanghai, 8 h 30 min before 04:30, of which one minute has just passed.
  EXPECT_EQ(time.untilNextCheck(*u), std::optional<std::chrono::nanoseconds>(8h + 29min));
  time.steady.Advance(8h + 29min);
  ASSERT_TRUE(eventually([&] { return out.all().size() >= 4; }));
  // The line names the wait as planned again after the clock was set, not the 19 h 30 min of the
  // first plan.
  EXPECT_EQ(out.all().at(2), "Scheduled upgrade check after 8h29m0s.");
  // Planned from the new time after that check, too.
  EXPECT_EQ(time.untilNextCheck(*u), std::optional<std::chrono::nanoseconds>(24h));
}

// The variable is read on each call, so changing it takes effect at once, and unset it falls back
// to the build's address. It is removed at the end so that later tests in this process do not
// inherit it.
TEST(UpdateUrl, EnvironmentOverridesTheBuildSetting) {
  ::unsetenv("BREVAKT_UPDATE_URL");
  EXPECT_EQ(updateUrl(), brevakt::build::kUpdateUrl);
  EXPECT_TRUE(updateUrl().ends_with(":8088/target/v2/arm64/online/update.tar.gz"));
  ::setenv("BREVAKT_UPDATE_URL", "http://127.0.0.1:1/u.tar.gz", 1);
  EXPECT_EQ(updateUrl(), "http://127.0.0.1:1/u.tar.gz");
  ::unsetenv("BREVAKT_UPDATE_URL");
}

}  // namespace
