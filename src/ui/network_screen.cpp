/*
 * Builds the network screen for one visit: tabs of widgets around one NetworkController, which
 * makes the script calls. Clicks and toggles go to the controller's slots, and its signals come
 * back to redraw a card, enable a button or fill the list of names. The controller is a child of
 * the screen and ends with it, while the runner hangs on the window and lets a join or a 4G switch
 * outlast the visit. Widgets are connected before start() is called, as that call already emits
 * the loading signals that set their first state.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/network_controller.h"
#include "ui/panels.h"
#include "ui/services.h"
#include "ui/text_label.h"

namespace brevakt::ui {
namespace {

using Interface = NetworkController::Interface;

// A status card: its form shows the map's rows, or that the answer is still to come. The first
// `fixed` rows belong to the tab and stay.
class StatusCard {
 public:
  // The box has no parent yet: tabPage puts it in a layout, and from then on the widget tree owns
  // it and its form. The card never deletes them.
  StatusCard(const QString& title, const QString& objectName, QString loadingText)
      : box_(new QGroupBox(title)), loadingText_(std::move(loadingText)) {
    box_->setObjectName(objectName);
    form_ = new QFormLayout(box_);
    form_->setObjectName(objectName + "Form");
  }

  QGroupBox* box() const { return box_; }
  QFormLayout* form() const { return form_; }

  // Rows go from the last upwards, so the fixed ones keep their indexes; removeRow also deletes
  // the row's widgets. With fixed = 1 and four rows, rows 3, 2 and 1 go and row 0 stays.
  void show(const NetworkController& controller, Interface which, int fixed) {
    while (form_->rowCount() > fixed) form_->removeRow(form_->rowCount() - 1);
    if (controller.loading(which)) {
      auto* loading = plainLabel(loadingText_);
      loading->setObjectName("loading");
      form_->addRow(loading);
      return;
    }
    // Everything the script wrote is shown as it is, never read as markup; a long key or value
    // is cut with the whole of it in its tooltip, and many rows scroll inside the tab.
    for (const auto& [key, value] : controller.status(which)) {
      auto* valueLabel = new ElidedLabel(value);
      valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
      form_->addRow(new ElidedLabel(key), valueLabel);
    }
  }

 private:
  QGroupBox* box_;
  QFormLayout* form_;
  QString loadingText_;
};

// A tab's column: the card and its buttons stacked, as wide as they need, at the top left. What
// does not fit the window scrolls inside the tab, so the tabs stay in view.
QWidget* tabPage(QWidget* card, const QList<QWidget*>& buttons) {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget;
  auto* column = new QVBoxLayout;
  column->addWidget(card);
  for (auto* button : buttons) column->addWidget(button);
  column->addStretch(1);
  auto* row = new QHBoxLayout(page);
  row->addLayout(column);
  row->addStretch(1);
  scroll->setWidget(page);
  return scroll;
}

QPushButton* refreshButton(Services& s, NetworkController* controller, Interface which,
                           const QString& objectName) {
  auto* button = new QPushButton(s.tr("Refresh"));
  button->setObjectName(objectName);
  QObject::connect(button, &QPushButton::clicked, controller,
                   [controller, which] { controller->refresh(which); });
  // One signal serves all the tabs, hence the test of which. The button starts enabled and is
  // first disabled by the signal that start() causes.
  QObject::connect(controller, &NetworkController::loadingChanged, button,
                   [button, which](Interface changed, bool loading) {
                     if (changed == which) button->setEnabled(!loading);
                   });
  return button;
}

// Binds a status card to its tab's answers.
void bindCard(const std::shared_ptr<StatusCard>& card, NetworkController* controller,
              Interface which, int fixed) {
  // StatusCard is no QObject, so the copies of card held by these connections keep it alive. The
  // box is their context: when it is deleted the connections end, and a late signal cannot reach a
  // freed form.
  auto redraw = [card, controller, which, fixed](Interface changed) {
    if (changed == which) card->show(*controller, which, fixed);
  };
  QObject::connect(controller, &NetworkController::statusChanged, card->box(), redraw);
  // When new rows arrive, statusChanged comes while loading is still true and draws the loading
  // text once more; the loadingChanged after it draws the rows. An answer equal to the last one
  // sends loadingChanged alone, so this connection is what brings the rows back.
  QObject::connect(controller, &NetworkController::loadingChanged, card->box(),
                   [redraw](Interface changed, bool) { redraw(changed); });
  card->show(*controller, which, fixed);
}

QWidget* ethernetTab(Services& s, NetworkController* controller) {
  auto card = std::make_shared<StatusCard>("Ethernet:", "ethernetCard", s.tr("Loading"));
  bindCard(card, controller, NetworkController::Ethernet, 0);
  return tabPage(card->box(),
                 {refreshButton(s, controller, NetworkController::Ethernet, "ethernetRefresh")});
}

// The join form, built once with the tab, so the chosen network and the typed name stay while
// the screen lives. Shown over the window; it goes when the screen goes.
QDialog* connectDialog(Services& s, NetworkController* controller, QWidget* window,
                       QWidget* screen) {
  auto* dialog = new QDialog(window ? window : screen);
  dialog->setObjectName("connectWiFiDialog");
  dialog->setWindowTitle("Connect WiFi");
  // With the window as its parent the dialog would outlive the screen, and one more would pile up
  // on each visit.
  QObject::connect(screen, &QObject::destroyed, dialog, &QObject::deleteLater);

  auto* ssid = new QComboBox;
  ssid->setObjectName("ssid");
  ssid->setPlaceholderText("(Select one)");
  // A scan can bring very long names; the box must not grow with them.
  ssid->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  ssid->setMinimumContentsLength(20);
  ssid->addItem(NetworkController::kManualEntry);
  auto* namesLoading = plainLabel(s.tr("Loading"));
  namesLoading->setObjectName("ssidLoading");
  auto* ssidRow = new QHBoxLayout;
  ssidRow->addWidget(ssid, 1);
  ssidRow->addWidget(namesLoading);

  auto* typedName = new QLineEdit;
  typedName->setObjectName("typedSsid");
  auto* password = new QLineEdit;
  password->setObjectName("password");
  password->setEchoMode(QLineEdit::Password);

  auto* form = new QFormLayout;
  form->addRow(plainLabel("SSID:"), ssidRow);
  form->addRow(typedName);
  form->addRow(plainLabel("Password:"), password);
  form->setRowVisible(typedName, false);

  auto* buttons = new QDialogButtonBox;
  buttons->addButton("Connect", QDialogButtonBox::AcceptRole)->setObjectName("connectConfirm");
  buttons->addButton(s.tr("Cancel"), QDialogButtonBox::RejectRole)->setObjectName("connectCancel");
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

  auto* layout = new QVBoxLayout(dialog);
  layout->addLayout(form);
  layout->addWidget(buttons);

  // Also runs when showNames changes the selection, so the typed-name row follows it without a
  // call of its own.
  QObject::connect(ssid, &QComboBox::currentIndexChanged, dialog, [=] {
    form->setRowVisible(typedName, ssid->currentIndex() >= 0 &&
                                       ssid->currentText() == NetworkController::kManualEntry);
  });
  // The text is read before clear() drops the selection, then looked up again, as its index may
  // have moved. With "A" chosen and "B", "A" arriving, findText gives 1; a network no longer
  // listed gives -1, which shows the placeholder. The manual entry is put back last, so a choice
  // of it survives too.
  auto showNames = [ssid](const QStringList& names) {
    const QString chosen = ssid->currentIndex() >= 0 ? ssid->currentText() : QString();
    ssid->clear();
    ssid->addItems(names);
    ssid->addItem(NetworkController::kManualEntry);
    ssid->setCurrentIndex(chosen.isEmpty() ? -1 : ssid->findText(chosen));
  };
  QObject::connect(controller, &NetworkController::wifiNamesChanged, ssid, showNames);
  QObject::connect(controller, &NetworkController::wifiNamesLoadingChanged, namesLoading,
                   &QLabel::setVisible);
  namesLoading->setVisible(controller->wifiNamesLoading());
  showNames(controller->wifiNames());

  // The controller is the context, so the connection ends with the screen even though the dialog
  // waits for the event loop to be deleted.
  QObject::connect(dialog, &QDialog::accepted, controller, [=] {
    const QString option = ssid->currentIndex() >= 0 ? ssid->currentText() : QString();
    controller->connectWiFi(NetworkController::chosenSsid(option, typedName->text()),
                            password->text());
  });
  return dialog;
}

QWidget* wifiTab(Services& s, NetworkController* controller, QWidget* window, QWidget* screen) {
  auto card = std::make_shared<StatusCard>("WiFi:", "wifiCard", s.tr("Loading"));
  bindCard(card, controller, NetworkController::WiFi, 0);

  QDialog* dialog = connectDialog(s, controller, window, screen);
  auto* connectButton = new QPushButton("Connect");
  connectButton->setObjectName("wifiConnect");
  // Non-blocking: the window keeps drawing while the form is up.
  QObject::connect(connectButton, &QPushButton::clicked, dialog, &QDialog::open);
  // A join from an earlier visit may still be running: start() then emits joiningChanged(true), so
  // this must be connected before it.
  QObject::connect(controller, &NetworkController::joiningChanged, connectButton,
                   [connectButton](bool joining) { connectButton->setEnabled(!joining); });

  // Turns null if the window is deleted first, so the message box would then get no parent rather
  // than a dangling one.
  QPointer<QWidget> over(window);
  QObject::connect(controller, &NetworkController::wifiJoined, screen, [over](const QString& ssid) {
    auto* info =
        new QMessageBox(QMessageBox::Information, "Connect WiFi",
                        QString("Connected to WiFi SSID: %1").arg(ssid), QMessageBox::Ok, over);
    info->setObjectName("wifiJoinedInfo");
    info->setTextFormat(Qt::PlainText);
    // open() returns at once and nothing keeps the pointer, so the box deletes itself when closed.
    info->setAttribute(Qt::WA_DeleteOnClose);
    info->open();
  });

  return tabPage(card->box(), {refreshButton(s, controller, NetworkController::WiFi, "wifiRefresh"),
                               connectButton});
}

QWidget* cellularTab(Services& s, NetworkController* controller) {
  auto card = std::make_shared<StatusCard>("4G:", "cellularCard", s.tr("Loading"));
  // Bound before the state comes back, so that the state that comes back runs the handler.
  auto* enabled = new QCheckBox;
  enabled->setObjectName("enable4G");
  enabled->setChecked(controller->enabled4G());
  enabled->setEnabled(!controller->state4GLoading());
  // This connection and the next form a loop that stops itself. If the script reports 4G on while
  // the box is off, the controller stores true and emits enabled4GChanged, setChecked fires
  // toggled, and the nested setEnabled4G(true) returns because the value is already stored, so one
  // switch is posted.
  QObject::connect(enabled, &QCheckBox::toggled, controller, &NetworkController::setEnabled4G);
  QObject::connect(controller, &NetworkController::enabled4GChanged, enabled,
                   &QCheckBox::setChecked);
  QObject::connect(controller, &NetworkController::state4GLoadingChanged, enabled,
                   [enabled](bool loading) { enabled->setEnabled(!loading); });
  auto* enabledLabel = plainLabel(s.tr("EnableStatus"));
  // Has to be row 0: bindCard gets fixed = 1 below, so show() keeps this row and replaces those
  // after it.
  card->form()->addRow(enabledLabel, enabled);
  bindCard(card, controller, NetworkController::Cellular, 1);
  return tabPage(card->box(),
                 {refreshButton(s, controller, NetworkController::Cellular, "cellularRefresh")});
}

}  // namespace

QWidget* networkScreen(Services& s, QWidget* window) {
  auto* screen = new QWidget;
  screen->setObjectName("networkScreen");
  // Without a window the screen itself holds the runner, whose destructor then finishes the queued
  // jobs when the screen goes.
  auto* controller = new NetworkController(
      s.network, ScriptRunner::of(window ? static_cast<QObject*>(window) : screen), screen);
  controller->setObjectName("networkController");

  auto* tabs = new QTabWidget;
  tabs->setObjectName("networkTabs");
  tabs->setTabPosition(QTabWidget::North);
  tabs->addTab(wifiTab(s, controller, window, screen), "WiFi");
  tabs->addTab(ethernetTab(s, controller), "Ethernet");
  tabs->addTab(cellularTab(s, controller), "4G");

  auto* layout = new QVBoxLayout(screen);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(tabs);

  controller->start();
  return screen;
}

}  // namespace brevakt::ui
