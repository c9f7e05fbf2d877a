/*
 * Builds the operator's window and moves it between panels. A selection in the navigation leads to
 * select, which stores the panel's id, and then to setPanel, which replaces the header texts and
 * the screen in the scroll area. The language buttons store a language and may end in the restart
 * hook. Camera and update reports can come from other threads, so they are queued to the window's
 * own thread before they touch a widget. Preferences are flushed before a restart and on closing.
 */
#include "ui/main_window.h"

#include <spdlog/spdlog.h>

#include <QCloseEvent>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/services.h"
#include "ui/text_label.h"

namespace brevakt::ui {
namespace {

QFrame* separator() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// The item data that holds a panel's id. Selection and restoring go by this id, so the visible
// title can change with the language.
constexpr int kIdRole = Qt::UserRole;

}  // namespace

QString cameraLine(bool openFailed, double width, double height) {
  if (openFailed) return "Open Camera failed, Please RESTART YOUR DEVICE! ";
  return QString("Open Camera Success: %1x%2")
      .arg(static_cast<long long>(width))
      .arg(static_cast<long long>(height));
}

// A lost or frozen camera returns its fault alone, since size and scene mean nothing without a
// live picture. A working one starts with the size line and collects remarks after " | ": first
// the wrong size, then the scene, then one for each detection file set aside.
QString cameraLine(const detect::HealthStatus& status, const i18n::Catalog& texts) {
  using detect::CameraState;
  using detect::SceneState;
  auto tr = [&](std::string_view id) {
    return QString::fromStdString(texts.MustLocalizeWithId(id));
  };
  switch (status.camera) {
    case CameraState::Lost:
      // Lost covers two cases: a camera that was not opened gets the same text as a failed opening
      // at start, and one that was opened gets the text for a lost camera.
      if (!status.opened) return cameraLine(true, 0, 0);
      return tr("CameraLost");
    case CameraState::Frozen:
      return tr("CameraFrozen");
    case CameraState::Ok:
    case CameraState::WrongSize:
      break;
  }
  QString line = cameraLine(false, status.width, status.height);
  if (status.camera == CameraState::WrongSize) line += " | " + tr("CameraWrongSize");
  switch (status.scene) {
    case SceneState::BrightSpot:
      line += " | " + tr("SceneBrightSpot");
      break;
    case SceneState::OverExposed:
      line += " | " + tr("SceneOverExposed");
      break;
    case SceneState::Dark:
      line += " | " + tr("SceneDark");
      break;
    case SceneState::Ok:
      break;
  }
  for (const std::string& name : status.setAside) {
    line += " | " + tr("DetectionFileSetAside").arg(QString::fromStdString(name));
  }
  return line;
}

// Puts the widgets together without choosing a panel: the content area stays empty and
// currentScreen() null until loadPrevious or the operator selects one. The object names given here
// are also used for lookups, as in showUpdateProgress, so rename them in both places.
MainWindow::MainWindow(Services& services, Shottings panels, HeaderInfo header, Hooks hooks,
                       QWidget* parent)
    : QMainWindow(parent),
      services_(services),
      panels_(std::move(panels)),
      header_(std::move(header)),
      hooks_(std::move(hooks)) {
  setWindowTitle(services_.tr("Title"));

  auto* area = new QWidget;
  auto* column = new QVBoxLayout(area);
  // The host name comes from the system: plain text, cut when it would widen the window.
  title_ = new ElidedLabel(titleLine(services_.tr("Title")));
  title_->setObjectName("title");
  QFont titleFont = title_->font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
  title_->setFont(titleFont);
  auto* camera = camera_ = plainLabel(header_.cameraLine);
  camera->setObjectName("camera");
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setBold(true);
  camera->setFont(mono);
  camera->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  intro_ = plainLabel("An introduction would probably go\nhere, as well as a");
  intro_->setObjectName("intro");
  intro_->setWordWrap(true);
  column->addWidget(title_);
  column->addWidget(separator());
  column->addWidget(camera);
  column->addWidget(separator());
  column->addWidget(intro_);
  update_ = new QWidget;
  update_->setObjectName("update");
  auto* updateRow = new QHBoxLayout(update_);
  updateRow->setContentsMargins(0, 0, 0, 0);
  // Its text is looked up when it is shown: the language may have changed since start.
  updateRow->addWidget(plainLabel({}, "updateText"));
  auto* updateBar = new QProgressBar;
  updateBar->setObjectName("updateProgress");
  updateBar->setRange(0, 100);
  updateRow->addWidget(updateBar, 1);
  update_->hide();
  column->addWidget(update_);
  updateQuiet_ = new QTimer(this);
  updateQuiet_->setSingleShot(true);
  // Ten seconds without a report; showUpdateProgress starts the count again with each one.
  updateQuiet_->setInterval(10000);
  connect(updateQuiet_, &QTimer::timeout, update_, &QWidget::hide);
  // The window keeps the screen's size whatever a panel holds: a panel larger than its area
  // scrolls inside it.
  content_ = new QScrollArea;
  content_->setObjectName("content");
  content_->setWidgetResizable(true);
  content_->setFrameShape(QFrame::NoFrame);
  column->addWidget(content_, 1);

  auto* split = new QSplitter(Qt::Horizontal);
  split->addWidget(makeNav());
  split->addWidget(area);
  // Extra width goes to the panel's side; the navigation keeps its own when the window grows.
  split->setStretchFactor(1, 1);
  split->setChildrenCollapsible(false);
  setCentralWidget(split);
  resize(800, 600);
  split->setSizes({160, 640});  // the divider at 0.2 of the width
}

QString MainWindow::titleLine(const QString& title) const {
  return title + " - V" + header_.version + " (" + header_.hostName + ")";
}

QWidget* MainWindow::makeNav() {
  auto* nav = new QWidget;
  auto* column = new QVBoxLayout(nav);
  column->setContentsMargins(0, 0, 0, 0);
  nav_ = new QListWidget;
  nav_->setObjectName("navigation");
  // Rows a finger can hit on the touch screen.
  nav_->setStyleSheet("QListWidget::item { min-height: 44px; padding: 0 6px; }");
  const auto& index = ShottingIndex();
  for (const auto& id : index.at("")) {
    auto* item = new QListWidgetItem("Collection Widgets", nav_);
    item->setData(kIdRole, QString::fromStdString(id));
    const auto it = panels_.find(id);
    if (it == panels_.end()) {
      spdlog::error("Missing shotting panel: {}", id);
      // An id without a panel stays visible under the placeholder text but cannot be selected, and
      // loadPrevious passes over it for the same reason.
      item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
      continue;
    }
    item->setText(it->second.Title);
  }
  connect(nav_, &QListWidget::itemSelectionChanged, this, [this] {
    const auto items = nav_->selectedItems();
    // The signal also comes when the selection is cleared, and then there is no item to read.
    if (!items.isEmpty()) select(items.front()->data(kIdRole).toString().toStdString());
  });
  column->addWidget(nav_, 1);

  auto* languages = new QGridLayout;
  auto* chinese = new QPushButton("中文");
  chinese->setObjectName("chinese");
  auto* english = new QPushButton("English");
  english->setObjectName("english");
  connect(chinese, &QPushButton::clicked, this, [this] { chooseLanguage("zh_CN"); });
  connect(english, &QPushButton::clicked, this, [this] { chooseLanguage("en"); });
  languages->addWidget(chinese, 0, 0);
  languages->addWidget(english, 0, 1);
  column->addLayout(languages);
  return nav;
}

// An unknown id is neither stored nor shown, so the stored choice names a panel that existed when
// it was picked.
void MainWindow::select(const std::string& id) {
  const auto it = panels_.find(id);
  if (it == panels_.end()) return;
  services_.prefs.SetString("currentShotting", QString::fromStdString(id));
  setPanel(it->second);
}

void MainWindow::setPanel(const Shotting& p) {
  // title_ is declared as a QLabel but holds the ElidedLabel made in the constructor.
  // QLabel::setText is not virtual, so a call through the base pointer would go to QLabel's own
  // version.
  static_cast<ElidedLabel*>(title_)->setText(titleLine(p.Title));
  intro_->setText(p.Intro);
  // takeWidget hands the old screen over, so it has to be deleted here; on the first panel it
  // gives null, which delete accepts. The old screen goes at once and before the new one is built,
  // so do not call setPanel from a signal handler of a widget inside that screen.
  delete content_->takeWidget();
  screen_ = p.View(this);
  content_->setWidget(screen_);
}

void MainWindow::loadPrevious() {
  const QString id = services_.prefs.String("currentShotting", "welcome");
  for (int i = 0; i < nav_->count(); ++i) {
    QListWidgetItem* item = nav_->item(i);
    if (item->data(kIdRole).toString() == id && (item->flags() & Qt::ItemIsSelectable)) {
      // Setting the current item selects it, and the selection handler then shows the panel,
      // exactly as a tap would. If no selectable item has the stored id, nothing is selected.
      nav_->setCurrentItem(item);
      return;
    }
  }
}

// The language is switched and stored before the question is asked, so answering no only puts off
// the restart. Texts already set on widgets stay as they are, while those looked up later come in
// the new language.
void MainWindow::chooseLanguage(const QString& lang) {
  services_.texts.SetLanguages(lang.toStdString());
  services_.prefs.SetString("Lang", lang);
  const bool chinese = lang == "zh_CN";
  if (chinese) {
    spdlog::debug("localizer: , Cn: {}", services_.texts.MustLocalizeWithId("Title"));
  } else {
    spdlog::debug("localizer: en, En: {}", services_.texts.MustLocalizeWithId("Title"));
  }
  auto* box = new QMessageBox(QMessageBox::Question, chinese ? "提示" : "Confirmation",
                              chinese ? "已经设置中文语言，是否重启生效?"
                                      : "English Language Selected, Restart to take effect?",
                              QMessageBox::NoButton, this);
  box->setObjectName("languageDialog");
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QPushButton* yes = box->addButton(chinese ? "重启" : "Yes", QMessageBox::AcceptRole);
  box->addButton(chinese ? "不重启" : "No", QMessageBox::RejectRole);
  // The dialog is opened without blocking, so the answer arrives here. It is told by the clicked
  // button: closing the box in another way than by the accepting button counts as no.
  connect(box, &QMessageBox::finished, this,
          [this, box, yes] { confirmCallback(box->clickedButton() == yes); });
  box->open();
}

void MainWindow::confirmCallback(bool answer) {
  spdlog::info("Responded with {}", answer);
  if (!answer) return;
  // The new copy reads the language from the store: it must be on disk before the hand-over.
  services_.prefs.flush();
  // The hook may be empty, and then the answer has no effect beyond the flush.
  if (hooks_.restart) hooks_.restart();
}

void MainWindow::setCameraLine(const QString& line) {
  // The text is captured by value because the caller's string may be gone when the queued call
  // runs. The call is queued even from the window's own thread, so the label still shows the old
  // line right after the return.
  QMetaObject::invokeMethod(
      this, [this, line] { camera_->setText(line); }, Qt::QueuedConnection);
}

void MainWindow::showUpdateProgress(double progress) {
  QMetaObject::invokeMethod(
      this,
      [this, progress] {
        auto* bar = update_->findChild<QProgressBar*>("updateProgress");
        update_->findChild<QLabel*>("updateText")->setText(services_.tr("InstallingUpdate"));
        if (progress < 0) {
          bar->setRange(0, 0);  // busy: the server declared no size
        } else {
          // Brings back the normal range after a busy phase, and before the value is set: a
          // progress bar ignores a value outside its range.
          bar->setRange(0, 100);
          // Limited to 0 to 1 and rounded to the nearest percent: 0.456 gives 45.6 + 0.5 = 46.1,
          // cut to 46, and 1.0 gives 100.5, cut to 100.
          bar->setValue(static_cast<int>(std::clamp(progress, 0.0, 1.0) * 100 + 0.5));
        }
        update_->show();
        updateQuiet_->start();
      },
      Qt::QueuedConnection);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The hook is emptied before it runs, so a second close event, even one caused by the handler
  // itself, does not run it again.
  if (auto handler = std::exchange(hooks_.onClose, nullptr)) handler();
  // The process ends without running destructors: what the operator chose is written now.
  services_.prefs.flush();
  event->accept();
}

}  // namespace brevakt::ui
