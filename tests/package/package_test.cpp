// The Debian package as a board gets it: its control data and file list, its lint, and its
// program unpacked into a temporary root and started the way its user service starts it, under a
// virtual X server, with a real broker and stand-in device programs, shot at with the package's
// own gun tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "fixtures/child_process.h"
#include "fixtures/eventually.h"
#include "fixtures/fake_tool.h"
#include "fixtures/mosquitto_broker.h"
#include "fixtures/temp_dir.h"
#include "synth/target_render.h"

namespace brevakt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::ChildProcess;

const fs::path kDeb = BREVAKT_DEB_FILE;
const fs::path kBinDir = BREVAKT_BIN_DIR;
const std::string kInstallDir = "/usr/lib/brevakt";
const std::string kStateDir = "/var/lib/brevakt";
const std::vector<std::string> kTools = {"brevakt-gun",      "brevakt-demo",    "brevakt-detect",
                                         "brevakt-announce", "brevakt-release", "brevakt-screens",
                                         "brevakt-synth"};

struct Result {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs a program to its end (at most timeout) in dir.
Result run(const fixtures::TempDir& dir, const std::string& name, const fs::path& program,
           std::vector<std::string> args, std::map<std::string, std::string> env = {},
           std::chrono::milliseconds timeout = 120s) {
  ChildProcess p({.program = program,
                  .args = std::move(args),
                  .workDir = dir.path(),
                  .env = std::move(env),
                  .outputFile = dir / (name + ".out")});
  const auto status = p.wait(timeout);
  return {status.value_or(-1), p.output()};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The package unpacked once for all tests: its files under root(), its control files in control().
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(kDeb)) << kDeb << " is missing; build it first: cmake --build --preset "
                                  << "release --target package";
    dir_ = new fixtures::TempDir;
    const auto x = run(*dir_, "extract", "/usr/bin/dpkg-deb", {"-x", kDeb, root()});
    ASSERT_EQ(x.status, 0) << x.output;
    const auto e = run(*dir_, "control", "/usr/bin/dpkg-deb", {"-e", kDeb, control()});
    ASSERT_EQ(e.status, 0) << e.output;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path root() { return *dir_ / "root"; }
  static fs::path control() { return *dir_ / "control"; }
  static fs::path installed(const std::string& path) { return root() / path.substr(1); }

  static fixtures::TempDir* dir_;
};

fixtures::TempDir* Package::dir_ = nullptr;

TEST_F(Package, ControlDataNamesTheLibrariesAndTheFont) {
  fixtures::TempDir work;
  const auto f = run(work, "fields", "/usr/bin/dpkg-deb",
                     {"-f", kDeb, "Package", "Version", "Architecture", "Depends"});
  ASSERT_EQ(f.status, 0) << f.output;
  EXPECT_NE(f.output.find("Package: brevakt\n"), std::string::npos) << f.output;
  EXPECT_NE(f.output.find("Version: 2.0.0\n"), std::string::npos) << f.output;
  // Found by dpkg-shlibdeps in the binaries, and the CJK font that the Chinese interface needs.
  for (const char* dependency :
       {"libc6", "libqt6widgets6", "libopencv-imgproc", "libpaho-mqttpp3", "fonts-noto-cjk"}) {
    EXPECT_NE(f.output.find(dependency), std::string::npos) << dependency << "\n" << f.output;
  }
}

TEST_F(Package, InstallsTheProgramItsToolsAndAutostartButNoTestsOrOperatorFiles) {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root())) {
    files.insert("/" + e.path().lexically_relative(root()).string());
  }
  std::vector<std::string> expected = {
      kInstallDir + "/brevakt",
      kInstallDir + "/brevakt-supervise",
      kInstallDir + "/brevakt-session",
      kInstallDir + "/brevakt.desktop",
      kInstallDir + "/active.en.toml",
      kInstallDir + "/active.zh_CN.toml",
      kStateDir,
      "/usr/lib/systemd/user/brevakt.service",
      "/usr/lib/systemd/system/tmp-brevakt.mount",
      "/usr/lib/systemd/system/local-fs.target.wants/tmp-brevakt.mount",
      "/usr/share/doc/brevakt/copyright",
      "/usr/share/doc/brevakt/changelog.gz"};
  for (const auto& tool : kTools) {
    expected.push_back(kInstallDir + "/" + tool);
    expected.push_back("/usr/bin/" + tool);
    expected.push_back("/usr/share/man/man1/" + tool + ".1.gz");
  }
  for (const auto& path : expected) EXPECT_TRUE(files.count(path)) << path << " is not installed";

  const std::regex unwanted(
      R"((_test|_bench|_fuzz|restart_probe|install_probe|o_center|shot_config|shots\.csv|light\.cfg|/pictures|\.lock|^/opt.*|^/etc.*)$)");
  for (const auto& path : files) {
    EXPECT_FALSE(std::regex_search(path, unwanted)) << path << " must not be in the package";
  }

  // The tools in /usr/bin lead to the installed ones, with relative links as Debian wants them
  // within /usr.
  for (const auto& tool : kTools) {
    const fs::path link = installed("/usr/bin/" + tool);
    ASSERT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(fs::read_symlink(link), "../lib/brevakt/" + tool);
    EXPECT_TRUE(fs::exists(link)) << link;
  }
  // Every program in the directory can be run.
  for (const char* program : {"brevakt", "brevakt-supervise", "brevakt-session"}) {
    struct stat st {};
    ASSERT_EQ(::stat((installed(kInstallDir) / program).c_str(), &st), 0) << program;
    EXPECT_EQ(st.st_mode & 0755, 0755) << program;
  }
}

// What root or any user runs can be changed by root only: every entry of the package is root's
// and writable by its owner alone (the working directory gets its group when installed).
TEST_F(Package, NothingItInstallsIsWritableByTheGroupOrOthers) {
  fixtures::TempDir work;
  const auto listing = run(work, "contents", "/usr/bin/dpkg-deb", {"-c", kDeb});
  ASSERT_EQ(listing.status, 0) << listing.output;
  std::size_t entries = 0;
  for (const auto& line : lines(listing.output)) {
    std::istringstream fields(line);
    std::string mode, owner;
    fields >> mode >> owner;
    ++entries;
    EXPECT_EQ(owner, "root/root") << line;
    if (mode[0] == 'l') continue;  // a link's own mode is never used
    ASSERT_EQ(mode.size(), 10u) << line;
    EXPECT_EQ(mode[5], '-') << line;  // group write
    EXPECT_EQ(mode[8], '-') << line;  // others write
    EXPECT_TRUE(mode[3] != 's' && mode[6] != 's') << line;
  }
  EXPECT_GT(entries, 20u);
}

TEST_F(Package, MaintainerScriptsAreValidAndMarkTheWorkingDirectoryForTheGroup) {
  fixtures::TempDir work;
  for (const char* script : {"postinst", "postrm"}) {
    ASSERT_TRUE(fs::exists(control() / script)) << script;
    const auto r = run(work, script, "/bin/sh", {"-n", (control() / script).string()});
    EXPECT_EQ(r.status, 0) << script << ": " << r.output;
  }
  EXPECT_FALSE(fs::exists(control() / "prerm"));
  const std::string postinst = fixtures::readFile(control() / "postinst");
  EXPECT_NE(postinst.find("dpkg-statoverride --update --add root brevakt 2775 \"$state\""),
            std::string::npos)
      << postinst;
  EXPECT_NE(
      postinst.find("ln -sfn /usr/lib/brevakt/brevakt.desktop /etc/xdg/autostart/brevakt.desktop"),
      std::string::npos)
      << postinst;
  // Removal takes the autostart entry and the installed versions, and leaves no directory that
  // the group may write; the operator's files stay.
  const std::string postrm = fixtures::readFile(control() / "postrm");
  for (const char* step : {"rm -f /etc/xdg/autostart/brevakt.desktop", "rm -rf \"$state/versions\"",
                           "find \"$state\" -type d -exec chmod g-w,g-s,o-w {} +"}) {
    EXPECT_NE(postrm.find(step), std::string::npos) << step << "\n" << postrm;
  }
  std::size_t removals = 0;
  for (auto at = postrm.find("rm -"); at != std::string::npos; at = postrm.find("rm -", at + 1)) {
    ++removals;
  }
  EXPECT_EQ(removals, 2u) << postrm;
  EXPECT_FALSE(fs::exists(control() / "conffiles"));
  const std::string unit = fixtures::readFile(installed("/usr/lib/systemd/user/brevakt.service"));
  EXPECT_NE(unit.find("\nConditionGroup=brevakt\n"), std::string::npos) << unit;
}

// The session script starts the service for members of the group brevakt only.
TEST_F(Package, AutostartDoesNothingForAUserOutsideTheGroup) {
  for (const bool member : {false, true}) {
    SCOPED_TRACE(member ? "member" : "not a member");
    fixtures::TempDir work;
    fs::create_directory(work / "bin");
    work.write("bin/id",
               std::string("#!/bin/sh\necho \"kiosk video") + (member ? " brevakt" : "") + "\"\n");
    work.write("bin/systemctl",
               "#!/bin/sh\necho \"$*\" >> \"" + (work / "systemctl.log").string() + "\"\n");
    fs::permissions(work / "bin/id", fs::perms(0755));
    fs::permissions(work / "bin/systemctl", fs::perms(0755));
    const auto r = run(work, "session", installed(kInstallDir + "/brevakt-session"), {},
                       {{"PATH", (work / "bin").string() + ":/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string calls = fixtures::readFile(work / "systemctl.log");
    EXPECT_EQ(calls.find("--user start brevakt.service") != std::string::npos, member) << calls;
    if (!member) {
      EXPECT_EQ(calls, "");
    }
  }
}

// The package manager installs a factory copy, the self-update versions beside the operator's
// data: in either order of the two, the supervisor of the service starts the newest.
TEST_F(Package, AptUpgradeAndSelfUpdateInEitherOrderLeaveTheNewestRunning) {
  fixtures::TempDir work;
  const fs::path supervise = installed(kInstallDir + "/brevakt-supervise");
  auto program = [](const std::string& version) {
    // Ends as the operator's close does, which the supervisor does not undo.
    return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version + "; exit 0; fi\necho " +
           version + " >> ran\necho quit >&$BREVAKT_WATCHDOG_FD\nexit 0\n";
  };
  auto install = [&](const fs::path& path, const std::string& version) {
    fs::create_directories(path.parent_path());
    work.write(fs::relative(path, work.path()).string(), program(version));
    fs::permissions(path, fs::perms(0755));
  };
  auto selfUpdate = [&](const std::string& version) {
    install(work / "state/versions" / version / "brevakt", version);
    work.write("state/versions/state", "brevakt versions 1\ncurrent " + version + "\n");
  };
  auto started = [&] {
    fs::remove(work / "state/ran");
    const auto r = run(work, "supervise", "/usr/bin/env",
                       {"-C", (work / "state").string(), supervise.string(), "--versions",
                        (work / "state/versions").string(), (work / "lib/brevakt").string()});
    EXPECT_EQ(r.status, 0) << r.output;
    return fixtures::readFile(work / "state/ran");
  };
  fs::create_directories(work / "state");
  // apt first (2.1.0), then a self-update to 2.2.0, then apt upgrades to 2.3.0.
  install(work / "lib/brevakt", "2.1.0");
  EXPECT_EQ(started(), "2.1.0\n");
  selfUpdate("2.2.0");
  EXPECT_EQ(started(), "2.2.0\n");
  install(work / "lib/brevakt", "2.3.0");
  EXPECT_EQ(started(), "2.3.0\n");
  EXPECT_FALSE(fs::exists(work / "state/versions/2.2.0"));
  // A self-update past the package manager's version runs again.
  selfUpdate("2.4.0");
  EXPECT_EQ(started(), "2.4.0\n");
}

TEST_F(Package, LintianFindsNoErrors) {
  if (!fs::exists("/usr/bin/lintian")) GTEST_SKIP() << "lintian is not installed (scripts/setup)";
  fixtures::TempDir work;
  const auto r =
      run(work, "lintian", "/usr/bin/lintian", {"--tag-display-limit", "0", kDeb}, {}, 280s);
  for (const auto& line : lines(r.output)) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
  }
  std::cout << r.output;
  // Status 1 comes with errors only (or with lintian's own failure, shown above).
  EXPECT_EQ(r.status, 0) << r.output;
}

// The values of Key= lines of a systemd unit.
std::string unitValue(const std::string& unit, const std::string& key) {
  for (const auto& line : lines(unit)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The examined frames and the log land in memory: the package mounts a tmpfs on /tmp/brevakt
// alone, at every boot, and its options make a mount that the group brevakt may write. Mounted
// here in a mount namespace of the test's own, with the group of the test when brevakt is absent.
TEST_F(Package, TheSaveDirectoryIsATmpfsOfItsOwnMountedAtBoot) {
  const fs::path unitFile = installed("/usr/lib/systemd/system/tmp-brevakt.mount");
  const std::string unit = fixtures::readFile(unitFile);
  EXPECT_EQ(unitValue(unit, "What"), "tmpfs") << unit;
  EXPECT_EQ(unitValue(unit, "Where"), "/tmp/brevakt") << unit;
  EXPECT_EQ(unitValue(unit, "Type"), "tmpfs") << unit;
  const std::string options = unitValue(unit, "Options");
  for (const char* o : {"mode=2770", "gid=brevakt", "size=64M", "nosuid", "nodev", "noexec"}) {
    EXPECT_NE(("," + options + ",").find(std::string(",") + o + ","), std::string::npos)
        << o << " in " << options;
  }
  const fs::path wants =
      installed("/usr/lib/systemd/system/local-fs.target.wants/tmp-brevakt.mount");
  ASSERT_TRUE(fs::is_symlink(wants));
  EXPECT_EQ(fs::read_symlink(wants), "../tmp-brevakt.mount");
  // Installed: mounted at once; removed: unmounted.
  EXPECT_NE(fixtures::readFile(control() / "postinst").find("systemctl start tmp-brevakt.mount"),
            std::string::npos);
  EXPECT_NE(fixtures::readFile(control() / "postrm").find("systemctl stop tmp-brevakt.mount"),
            std::string::npos);

  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  fixtures::TempDir work;
  fs::create_directory(work / "brevakt");
  const bool group = run(work, "getent", "/usr/bin/getent", {"group", "brevakt"}).status == 0;
  const std::string mountOptions = group ? options : replaceAll(options, "gid=brevakt", "gid=0");
  const auto mounted =
      run(work, "mount", "/usr/bin/unshare",
          {"-m", "/bin/sh", "-c",
           "mount -t tmpfs -o \"$1\" tmpfs \"$2\" && findmnt -no FSTYPE,OPTIONS \"$2\" && "
           "stat -c %a \"$2\"",
           "sh", mountOptions, (work / "brevakt").string()});
  ASSERT_EQ(mounted.status, 0) << mounted.output;
  EXPECT_TRUE(std::regex_search(mounted.output, std::regex(R"(^tmpfs +\S*size=65536k)")))
      << mounted.output;
  EXPECT_NE(mounted.output.find("\n2770\n"), std::string::npos) << mounted.output;
}

// An XWD file (as xwd writes it for a 24-bit TrueColor screen) as a BGR picture; empty when it is
// not one.
cv::Mat readXwd(const std::string& data) {
  const auto card32 = [&](std::size_t at) -> std::uint32_t {
    if (at + 4 > data.size()) return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(data.data() + at);
    return (std::uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  };
  const std::uint32_t headerSize = card32(0), version = card32(4), format = card32(8);
  const std::uint32_t width = card32(16), height = card32(20), byteOrder = card32(28);
  const std::uint32_t bitsPerPixel = card32(44), bytesPerLine = card32(48);
  const std::uint32_t masks[3] = {card32(64), card32(60), card32(56)};  // blue, green, red
  const std::uint32_t colours = card32(76);
  if (version != 7 || format != 2 || width == 0 || height == 0) return {};
  // 24-bit pixels come in 3 or 4 bytes each (xwd says 24 bits per pixel for the latter, too).
  const std::uint32_t step = bytesPerLine / width;
  if (bitsPerPixel < 24 || (step != 3 && step != 4)) return {};
  const std::size_t pixels = std::size_t(headerSize) + std::size_t(colours) * 12;
  if (pixels + std::size_t(bytesPerLine) * height > data.size()) return {};
  cv::Mat image(int(height), int(width), CV_8UC3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto* b = reinterpret_cast<const unsigned char*>(data.data() + pixels +
                                                             y * bytesPerLine + x * step);
      std::uint32_t v = 0;
      for (std::uint32_t k = 0; k < step; ++k) {
        const std::uint32_t byte = b[byteOrder == 0 ? k : step - 1 - k];
        v |= byte << (8 * k);
      }
      auto& px = image.at<cv::Vec3b>(int(y), int(x));
      for (int c = 0; c < 3; ++c) {
        const int shift = masks[c] ? __builtin_ctz(masks[c]) : 0;
        px[c] = static_cast<unsigned char>((v & masks[c]) >> shift);
      }
    }
  }
  return image;
}

// A virtual X server on a display it chose itself.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fixtures::TempDir& dir)
      : server_({.program = "/usr/bin/Xvfb",
                 .args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                 .workDir = dir.path(),
                 .env = {},
                 .outputFile = dir / "xvfb.out"}) {
    fixtures::eventually(
        [&] { return std::regex_search(server_.output(), std::regex(R"((^|\n)\d+\n)")); }, 60s);
    std::smatch m;
    const std::string out = server_.output();
    if (std::regex_search(out, m, std::regex(R"((^|\n)(\d+)\n)"))) name_ = ":" + m[2].str();
  }
  ~VirtualDisplay() {
    server_.signal(SIGTERM);
    server_.wait(10s);
  }
  const std::string& name() const { return name_; }
  std::string output() const { return server_.output(); }

 private:
  ChildProcess server_;
  std::string name_;
};

// The whole virtual display as xwd takes it; empty (with a failure noted) when it cannot.
cv::Mat grabScreen(const fixtures::TempDir& work, const std::string& display,
                   const std::string& name) {
  const fs::path file = work / (name + ".xwd");
  const auto grab = run(work, "xwd-" + name, "/usr/bin/xwd",
                        {"-root", "-silent", "-display", display, "-out", file.string()});
  EXPECT_EQ(grab.status, 0) << grab.output;
  const std::string xwd = fixtures::readFile(file);
  cv::Mat screen = readXwd(xwd);
  EXPECT_FALSE(screen.empty()) << file << " (" << xwd.size() << " bytes) is no 24-bit XWD picture";
  return screen;
}

struct Reply {
  float score, x, y;
};

TEST_F(Package, InstalledProgramScoresShotsReportsThemAndShowsThem) {
  fixtures::TempDir work;
  // The installed programs where the package put them, and a working directory of the test's
  // own in place of /var/lib/brevakt.
  const fs::path lib = installed(kInstallDir);
  const fs::path opt = work / "state";
  fs::create_directory(opt);

  // The service's own command line and working directory, moved to the copy.
  const std::string unit = fixtures::readFile(installed("/usr/lib/systemd/user/brevakt.service"));
  const auto moved = [&](const std::string& value) {
    return replaceAll(replaceAll(value, kStateDir, opt.string()), kInstallDir, lib.string());
  };
  const std::string workDir = moved(unitValue(unit, "WorkingDirectory"));
  std::vector<std::string> command;
  {
    std::istringstream in(moved(unitValue(unit, "ExecStart")));
    for (std::string word; in >> word;) command.push_back(word);
  }
  ASSERT_EQ(workDir, opt.string()) << unit;
  ASSERT_EQ(command,
            (std::vector<std::string>{(lib / "brevakt-supervise").string(), "--versions",
                                      (opt / "versions").string(), (lib / "brevakt").string()}))
      << unit;

  // The device's programs: the strip, the network script (an address, so no yellow blinking) and
  // the match button, not held, so the target stays in normal mode.
  fs::create_directory(work / "devices");
  const fixtures::FakeTool strip(work / "devices", "ws2812b");
  const fixtures::FakeTool script(work / "devices", "netcli.sh");
  script.setOutput("ip=192.168.1.20,mac=02:00:00:00:00:01");
  const fixtures::FakeTool button(work / "devices", "pairgpio");
  button.setOutput("1");

  const std::string targetId = "T42";
  fs::create_directory(work / "config");
  work.write("config/com.quorvel.shotting.conf",
             "[General]\nAutoUpdate=false\nTargetId=" + targetId + "\ncurrentShotting=record\n");

  // The camera: a synthetic face, into which each hit is drawn before its shot is sent.
  synth::Scene scene;
  const fs::path frame = work / "frame.png";
  const auto show = [&] {
    const fs::path next = work / ".frame.next.png";
    ASSERT_TRUE(cv::imwrite(next.string(), synth::render(scene)));
    fs::rename(next, frame);
  };
  show();

  fixtures::MosquittoBroker broker;
  fixtures::MqttSubscriber reports(broker, "shoot/#");
  VirtualDisplay display(work);
  ASSERT_FALSE(display.name().empty()) << display.output();

  ChildProcess program({.program = command[0],
                        .args = {command.begin() + 1, command.end()},
                        .workDir = workDir,
                        .env = {{"DISPLAY", display.name()},
                                {"QT_QPA_PLATFORM", "xcb"},
                                {"XDG_CONFIG_HOME", (work / "config").string()},
                                {"BREVAKT_SAVE_DIR", (work / "save").string()},
                                {"BREVAKT_CAMERA", frame.string()},
                                {"BREVAKT_DEVICE_PROGRAMS", (work / "devices").string()},
                                {"BREVAKT_DISCOVERY_START_DELAY", "0"},
                                {"BREVAKT_DISCOVERY_WINDOW", "4"}},
                        .outputFile = work / "program.out"});
  ASSERT_TRUE(program.waitForOutput("Start reading device", 120s)) << program.output();
  ASSERT_TRUE(program.waitForOutput("Start UDP listener...", 60s)) << program.output();

  // The broker is announced with the package's own tool while the target listens.
  const auto announced =
      run(work, "announce", lib / "brevakt-announce",
          {"--server", broker.address(), "--user", broker.user(), "--to", "127.0.0.1"},
          {{"BREVAKT_MQTT_PASSWORD", broker.password()}});
  ASSERT_EQ(announced.status, 0) << announced.output;
  ASSERT_TRUE(program.waitForOutput("Received mqtt_srv: " + broker.address(), 30s))
      << program.output();
  // The target registers with the broker once the listening window has closed.
  const std::string registerTopic = "shoot/target/register/" + targetId + " ";
  ASSERT_TRUE(fixtures::eventually(
      [&] {
        for (const auto& m : reports.messages()) {
          if (m.rfind(registerTopic, 0) == 0) return true;
        }
        return false;
      },
      60s))
      << program.output();

  // The gun announces itself and is acknowledged.
  const auto request =
      run(work, "request", lib / "brevakt-gun", {"--gun", "pkg-gun", "--wait", "3000", "REQUEST"});
  ASSERT_EQ(request.status, 0) << request.output;
  EXPECT_TRUE(std::regex_search(
      request.output,
      std::regex("reply from 127\\.0\\.0\\.1:10000 after .*type: ACK.*id: \"" + targetId + "\"")))
      << request.output;

  // The records screen before the shots, to see them arrive on it.
  const cv::Mat before = grabScreen(work, display.name(), "before");
  ASSERT_FALSE(before.empty());

  const std::vector<synth::Hit> hits = {{660, 385, 18}, {560, 470, 18}, {700, 300, 18}};
  std::vector<Reply> replies;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // The shooter's new hole only, as the demo range shows it: the camera loop scores the hit
    // nearest to the centre that it finds in the frame.
    scene.hits = {hits[i]};
    show();
    const auto shot =
        run(work, "shot" + std::to_string(i + 1), lib / "brevakt-gun",
            {"--gun", "pkg-gun", "--seq", std::to_string(i + 1), "--wait", "3000", "SHOT"});
    ASSERT_EQ(shot.status, 0) << shot.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        shot.output, m,
        std::regex(
            R"(reply from 127\.0\.0\.1:10000 after .*type: RESULT.*result: ([-\d.e]+) x: ([-\d.e]+) y: ([-\d.e]+))")))
        << shot.output;
    replies.push_back({std::stof(m[1]), std::stof(m[2]), std::stof(m[3])});
    synth::Scene one;
    one.hits = {hits[i]};
    const float truth = synth::groundTruth(one)["hits"][0]["rifle_score"].get<float>();
    // The program calibrated itself on the face: its centre is off by about a pixel.
    EXPECT_NEAR(replies.back().score, truth, 0.25) << "shot " << i + 1 << "\n" << shot.output;
  }

  // One score report per shot, with the score the gun was answered.
  const std::string scoreTopic = "shoot/score/" + targetId + " ";
  std::vector<nlohmann::json> scores;
  ASSERT_TRUE(fixtures::eventually(
      [&] {
        scores.clear();
        for (const auto& m : reports.messages()) {
          if (m.rfind(scoreTopic, 0) == 0)
            scores.push_back(nlohmann::json::parse(m.substr(scoreTopic.size())));
        }
        return scores.size() >= hits.size();
      },
      30s));
  ASSERT_EQ(scores.size(), hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(scores[i]["gun_id"], "pkg-gun");
    EXPECT_EQ(scores[i]["target_id"], targetId);
    EXPECT_FLOAT_EQ(std::stof(scores[i]["score"].dump()), replies[i].score) << scores[i];
  }

  // The records screen, as the operator sees it, on the virtual display.
  const cv::Mat screen = grabScreen(work, display.name(), "after");
  ASSERT_FALSE(screen.empty());
  EXPECT_EQ(screen.cols, 1280);
  EXPECT_EQ(screen.rows, 800);
  // Kept beside the test for whoever looks at a run.
  cv::imwrite((kBinDir / "package-records-screen.png").string(), screen);
  cv::Mat grey;
  cv::extractChannel(screen, grey, 1);
  double lo = 0, hi = 0;
  cv::minMaxLoc(grey, &lo, &hi);
  EXPECT_GT(hi - lo, 100) << "the screen is blank";
  cv::Mat changed;
  cv::absdiff(screen, before, changed);
  cv::extractChannel(changed, grey, 1);
  EXPECT_GT(cv::countNonZero(grey), 0) << "the records screen did not change with the shots";

  // The journal holds each shot once, with the score the gun got.
  std::map<int, std::vector<std::string>> journal;
  for (const auto& line : lines(fixtures::readFile(opt / "shots.csv"))) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) f.push_back(field);
    if (f.size() < 11 || f[2] != "pkg-gun") continue;
    EXPECT_EQ(f[4], "scored") << line;
    EXPECT_TRUE(journal.emplace(std::stoi(f[3]), f).second) << "journalled twice: " << line;
  }
  ASSERT_EQ(journal.size(), hits.size()) << fixtures::readFile(opt / "shots.csv");
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(std::stof(journal[int(i) + 1][10]), replies[i].score) << "shot " << i + 1;
  }

  // The device programs were the stand-ins: the strip got the brightness of a new target (0).
  EXPECT_GT(strip.callCount(), 0u);
  EXPECT_GT(button.callCount(), 0u);

  // Killed, the program is back through the supervisor, which says why in the working directory.
  pid_t child = -1;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string status = fixtures::readFile(e.path() / "status");
    const auto at = status.find("\nPPid:");
    if (at != std::string::npos && std::atoi(status.c_str() + at + 6) == program.pid()) {
      child = std::atoi(e.path().filename().c_str());
    }
  }
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  ASSERT_TRUE(fixtures::eventually(
      [&] {
        const std::string out = program.output();
        return out.find("Start UDP listener...") != out.rfind("Start UDP listener...");
      },
      60s))
      << program.output();
  EXPECT_NE(fixtures::readFile(opt / "supervise.log").find(" was killed by SIGKILL after "),
            std::string::npos)
      << fixtures::readFile(opt / "supervise.log");

  // A stop of the service ends the program cleanly through the supervisor.
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(60s), 0) << program.output();
  EXPECT_FALSE(fs::exists(opt / ".target-app.lock"));
}

}  // namespace
}  // namespace brevakt
