// One QApplication on the offscreen platform for every test of the binary, made on the main
// thread before the first test runs.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <QApplication>

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The log's registry is made on first use; made here, before the screens' script runs log
    // from threads of their own, as the program makes it at start.
    spdlog::default_logger();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "ui_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  QApplication* app_ = nullptr;
};

[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
