#include "ui/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSettings>
#include <QSize>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ui_fixture.h"

namespace brevakt::ui {
namespace {

// Where the store lives: Qt fixes the place once per process, whichever test came first.
std::filesystem::path storeFile() {
  return QSettings(QSettings::NativeFormat, QSettings::UserScope, Preferences::kAppId)
      .fileName()
      .toStdString();
}

// The store outlives a test: each leaves it empty for the next.
class PreferencesTest : public UiTest {
 protected:
  ~PreferencesTest() override {
    prefs.flush();
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, Preferences::kAppId);
    store.clear();
    store.sync();
  }
};

TEST_F(PreferencesTest, StoredValueOfAnotherTypeCountsAsAbsent) {
  struct Case {
    const char* key;
    QVariant stored;
    bool isString;  // read as text, else as a truth value
  };
  const Case cases[] = {
      {"TargetId", QStringList{"a", "b"}, true},
      {"TargetId", QStringList{}, true},
      {"Lang", QSize(3, 4), true},
      {"currentShotting", QByteArray("\x01\x02", 2), true},
      {"AutoUpdate", QStringList{"true"}, false},
      {"AutoUpdate", QString("maybe"), false},
      {"PreciseScoring", QSize(1, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.stored.typeName());
    {
      QSettings store(QSettings::NativeFormat, QSettings::UserScope, Preferences::kAppId);
      store.clear();
      store.setValue(c.key, c.stored);
      store.sync();
    }
    Preferences fresh;
    if (c.isString) {
      EXPECT_EQ(fresh.String(c.key, "fallback"), "fallback");
    } else {
      EXPECT_TRUE(fresh.Bool(c.key, true));
      EXPECT_FALSE(fresh.Bool(c.key, false));
    }
  }
  // Values of the right type read back as stored, after a restart too.
  {
    Preferences first;
    first.SetString("TargetId", "lane-7");
    first.SetBool("AutoUpdate", false);
    EXPECT_EQ(first.String("TargetId", "x"), "lane-7");
  }
  Preferences next;
  EXPECT_EQ(next.String("TargetId", "x"), "lane-7");
  EXPECT_FALSE(next.Bool("AutoUpdate", true));
}

// The store file is replaced by a pipe that nobody writes to, so a write of the store that runs on
// the calling thread would hang there. The helper thread gives it an end, but only after a
// generous wait that a write off the calling thread never needs.
TEST_F(PreferencesTest, SavingAPreferenceLeavesTheCallingThreadFree) {
  prefs.SetString("Lang", "en");
  prefs.flush();
  const auto file = storeFile();
  ASSERT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);

  std::mutex m;
  std::condition_variable cv;
  bool returned = false;
  std::atomic<bool> released{false};
  std::thread release([&] {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return returned; });
    released = true;
    // Whoever reads the pipe sees its end.
    const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  prefs.SetString("currentShotting", "light");
  prefs.SetBool("PreciseScoring", true);
  {
    std::lock_guard lock(m);
    returned = true;
  }
  const bool blocked = released.load();
  cv.notify_all();
  EXPECT_FALSE(blocked);
  EXPECT_EQ(prefs.String("currentShotting", "welcome"), "light");
  EXPECT_TRUE(prefs.Bool("PreciseScoring", false));
  // The writer may be reading the pipe by now: give it its end until the changes are out.
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    prefs.flush();
    flushed = true;
  });
  while (!flushed) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  flusher.join();
  release.join();
  Preferences next;
  EXPECT_EQ(next.String("currentShotting", "welcome"), "light");
}

}  // namespace
}  // namespace brevakt::ui
