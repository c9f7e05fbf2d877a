/*
 * Checks the records screen from its widgets down to the list model and the controller behind it,
 * all fed from one shared result list. Screen tests fill that list, call open() and then act as
 * the operator does, with real mouse events, while other threads append or clear as the camera
 * does. A change to the list reaches the model only through the event loop, so a test appends
 * first and then waits for the rows, never reading them straight after the append. The model and
 * controller tests leave the screen out and count signals, so that a needless reset or a repeated
 * notice shows up as a failure.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "ui/panels.h"
#include "ui/picture_view.h"
#include "ui/records_controller.h"
#include "ui/shot_list_model.h"
#include "ui/shot_plot.h"
#include "ui_fixture.h"

namespace brevakt::ui {
namespace {

// Upper limit in milliseconds for waits on the event loop. qWaitFor returns as soon as its
// condition holds, so the full time is spent only when a test is about to fail.
constexpr int kWait = 5000;

// Reads the rows through the display role, the text a view would paint, so value formatting is
// checked along with row order.
QStringList rowTexts(const QAbstractItemModel& model) {
  QStringList texts;
  for (int row = 0; row < model.rowCount(); ++row) texts << model.index(row, 0).data().toString();
  return texts;
}

// One visit of the records screen, shown at the window's size.
class RecordsScreenTest : public UiTest {
 protected:
  // Can be called again within a test: the new screen is built before reset() destroys the old
  // one, and the child pointers are then looked up afresh. Pointers a test took from the earlier
  // screen are dangling from then on.
  void open() {
    screen.reset(targetScreen(services, &window));
    screen->resize(640, 540);
    screen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    list = screen->findChild<QListView*>("records");
    detail = screen->findChild<QLabel*>("detail");
    icon = screen->findChild<QLabel*>("documentIcon");
    clear = screen->findChild<QPushButton*>("clear");
    ASSERT_TRUE(list && detail && icon && clear);
  }

  // Gives -1 when nothing is selected, the same convention the plot and the controller use, so the
  // three can be compared directly.
  int selectedRow() const {
    const QModelIndexList rows = list->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
  }
  bool iconShown() const { return !icon->pixmap().isNull(); }

  // Sends a real click to the viewport, whose coordinates visualRect() uses, so the row must be
  // scrolled into view. With ControlModifier a click on the selected row takes the selection away.
  void clickRow(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    const QRect rect = list->visualRect(list->model()->index(row, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, rect.center());
  }

  // Owns the screen; the raw pointers below are its children and live only as long as it does.
  std::unique_ptr<QWidget> screen;
  QListView* list = nullptr;
  QLabel* detail = nullptr;
  QLabel* icon = nullptr;
  QPushButton* clear = nullptr;
};

TEST_F(RecordsScreenTest, OpensWithOneRowPerResultAndTheLastSelected) {
  // The value 1000.0 lies outside the range of normal scores and shows that the text is neither
  // clipped nor cut. The empty case expects no rows, no icon and the hint.
  const struct {
    std::vector<double> values;
    QStringList rows;
    QString detail;  // empty: the hint
  } cases[] = {
      {{}, {}, ""},
      {{9.7, 0, 10}, {"Result: 9.7", "Result: 0.0", "Result: 10.0"}, "10.0"},
      {{10.9, 1000}, {"Result: 10.9", "Result: 1000.0"}, "1000.0"},
      {{8.25}, {"Result: 8.2"}, "8.2"},  // 8.25 is exact in binary: printf rounds it to even
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows.join(", ").toStdString());
    // The list belongs to the fixture and outlives each screen, so results of the previous case
    // must go before the next one is filled in.
    shared.dataList.clear();
    for (double v : c.values) shared.dataList.append(v);
    open();
    EXPECT_EQ(rowTexts(*list->model()), c.rows);
    const bool empty = c.values.empty();
    // The cast comes before the subtraction, so an empty case gives 0 - 1 = -1, which is what
    // selectedRow() returns for no selection; unsigned arithmetic would wrap instead.
    EXPECT_EQ(selectedRow(), static_cast<int>(c.values.size()) - 1);
    EXPECT_EQ(detail->text(), empty ? services.tr("SelectItem") : c.detail);
    EXPECT_EQ(iconShown(), !empty);
    EXPECT_EQ(clear->text(), "Clear");
  }
}

TEST_F(RecordsScreenTest, LastRowSelectedAndInViewWithManyResults) {
  // The remainder is taken first, so values run from 0.0 to 10.9 in steps of a tenth and repeat
  // every 110 rows; a row's expected text follows from its number.
  for (int i = 0; i < 10000; ++i) shared.dataList.append(i % 110 / 10.0);
  open();
  EXPECT_EQ(list->model()->rowCount(), 10000);
  EXPECT_EQ(selectedRow(), 9999);
  EXPECT_EQ(detail->text(), "9.9");  // 9999 % 110 / 10
  // An overlap is enough: the last row may be partly cut off by the edge of the viewport but must
  // not be scrolled out of it.
  EXPECT_TRUE(list->viewport()->rect().intersects(list->visualRect(list->model()->index(9999, 0))));
}

TEST_F(RecordsScreenTest, FullRecordsDropTheOldestAndTheSelectedShotMovesUp) {
  // Filling to exactly the capacity makes each further append push one old row out at the front.
  constexpr int kFull = static_cast<int>(shottings::FloatList::kDefaultCapacity);
  for (int i = 0; i < kFull; ++i)
    shared.dataList.append(i % 110 / 10.0,
                           {.xMm = 1.0f, .yMm = 1.0f, .picture = std::to_string(i)});
  open();
  list->setCurrentIndex(list->model()->index(5000, 0));  // 5000 % 110 / 10 = 5.0
  ASSERT_EQ(selectedRow(), 5000);
  auto* plot = screen->findChild<ShotPlot*>("shotPlot");
  ASSERT_NE(plot, nullptr);
  ASSERT_EQ(plot->selectedRow(), 5000);

  for (double v : {10.1, 10.2, 10.3}) shared.dataList.append(v);
  // The row count is kFull before and after, so it can't tell when the delivery has come; the text
  // of the last row can.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return list->model()->index(kFull - 1, 0).data().toString() == "Result: 10.3"; },
      kWait));
  EXPECT_EQ(list->model()->rowCount(), kFull);
  EXPECT_EQ(list->model()->index(0, 0).data().toString(), "Result: 0.3");  // row 3's value
  // Three rows dropped at the front move the selected shot from 5000 to 4997. The selection
  // follows the shot, not the row number, so the detail text stays 5.0.
  EXPECT_EQ(selectedRow(), 4997);
  EXPECT_EQ(plot->selectedRow(), 4997);
  EXPECT_EQ(detail->text(), "5.0");

  // Rows that move past the selected one take the selection with them.
  for (int i = 0; i < 4998; ++i) shared.dataList.append(1.0);
  // The 4998 appends drop rows 0 to 4997, so the selected shot is the very last to go. One append
  // fewer would leave it selected at row 0.
  EXPECT_TRUE(QTest::qWaitFor([&] { return selectedRow() == -1; }, kWait));
  EXPECT_EQ(plot->selectedRow(), -1);
  EXPECT_EQ(detail->text(), services.tr("SelectItem"));
}

TEST_F(RecordsScreenTest, SplitInTheMiddleWithTheListOnTheLeft) {
  open();
  auto* split = screen->findChild<QSplitter*>();
  ASSERT_NE(split, nullptr);
  ASSERT_EQ(split->count(), 2);
  EXPECT_TRUE(split->widget(0)->isAncestorOf(list));
  EXPECT_TRUE(split->widget(0)->isAncestorOf(clear));
  EXPECT_TRUE(split->widget(1)->isAncestorOf(detail));
  // The left pane's part of the width both panes share. QSplitter::sizes() leaves the handle out,
  // so equal panes give exactly one half.
  auto share = [split] {
    const QList<int> sizes = split->sizes();
    return static_cast<double>(sizes[0]) / (sizes[0] + sizes[1]);
  };
  EXPECT_NEAR(share(), 0.5, 0.01);
  screen->resize(1000, 540);
  // Lets the layout work triggered by the resize run before the pane sizes are read again.
  QCoreApplication::processEvents();
  EXPECT_NEAR(share(), 0.5, 0.01);

  // The operator drags the divider to a quarter; the quarter holds when the screen grows.
  QSplitterHandle* handle = split->handle(1);
  const QPoint from = handle->rect().center();
  const int quarter = (split->width() - split->handleWidth()) / 4;
  // The target in the screen's coordinates. The grab offset inside the handle is added because the
  // splitter subtracts it again, which puts the handle's left edge at the quarter.
  const QPoint to = split->mapTo(screen.get(), QPoint(quarter, 0)) + QPoint(from.x(), from.y());
  auto send = [handle](QEvent::Type type, QPoint local, Qt::MouseButton button,
                       Qt::MouseButtons buttons) {
    // The global position is worked out anew for each event, since the handle itself moves during
    // the drag and a local point means a different place afterwards.
    QMouseEvent event(type, local, handle->mapToGlobal(local), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(handle, &event);
  };
  send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
  // A move is caused by no button but must report the left one as held, or the handle ignores it.
  // The target is mapped from the screen for this event and once more for the release.
  send(QEvent::MouseMove, handle->mapFrom(screen.get(), to), Qt::NoButton, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, handle->mapFrom(screen.get(), to), Qt::LeftButton, Qt::NoButton);
  EXPECT_NEAR(share(), 0.25, 0.02);
  screen->resize(1400, 540);
  QCoreApplication::processEvents();
  EXPECT_NEAR(share(), 0.25, 0.02);
}

TEST_F(RecordsScreenTest, SelectingShowsTheValueAndUnselectingTheHint) {
  for (double v : {9.7, 0.0, 10.0}) shared.dataList.append(v);
  open();
  clickRow(0);
  EXPECT_EQ(selectedRow(), 0);
  EXPECT_EQ(detail->text(), "9.7");
  EXPECT_TRUE(iconShown());
  clickRow(1);
  EXPECT_EQ(detail->text(), "0.0");
  EXPECT_TRUE(iconShown());
  // Ctrl on the row already selected toggles it off, the way an operator gets back to the hint
  // without clearing the list.
  clickRow(1, Qt::ControlModifier);
  EXPECT_EQ(selectedRow(), -1);
  EXPECT_EQ(detail->text(), services.tr("SelectItem"));
  EXPECT_FALSE(iconShown());
}

TEST_F(RecordsScreenTest, HitsFromTheCameraThreadAddRowsWithoutRebuild) {
  for (double v : {9.7, 0.0, 10.0}) shared.dataList.append(v);
  open();
  auto* model = list->model();
  // Both spies are made after open(), so signals from filling the screen aren't counted.
  QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
  QSignalSpy reset(model, &QAbstractItemModel::modelReset);

  // Joining at once means the append is complete before the wait starts; what remains is the
  // delivery to the user-interface thread.
  std::thread([this] { shared.dataList.append(8.5); }).join();
  EXPECT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 4; }, kWait));
  EXPECT_EQ(model->index(3, 0).data().toString(), "Result: 8.5");
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(reset.count(), 0);
  // The operator's selection stays where it was.
  EXPECT_EQ(selectedRow(), 2);
  EXPECT_EQ(detail->text(), "10.0");

  // A burst, as the camera loop can give between two turns of the event loop.
  std::thread([this] {
    for (int i = 0; i < 500; ++i) shared.dataList.append(i / 50.0);
  }).join();
  // 4 rows plus the burst of 500. The last one, i = 499, is 499 / 50.0 = 9.98, shown as 10.0 in
  // row 503.
  EXPECT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 504; }, kWait));
  EXPECT_EQ(reset.count(), 0);
  EXPECT_EQ(model->index(503, 0).data().toString(), "Result: 10.0");
  // The same model and the same view as before the hits: new rows must not come from building
  // either of them again.
  EXPECT_EQ(list->model(), model);
  EXPECT_EQ(screen->findChild<QListView*>("records"), list);
  EXPECT_EQ(selectedRow(), 2);
}

TEST_F(RecordsScreenTest, ClearEmptiesTheListAndANewHitGivesOneRow) {
  for (double v : {9.7, 0.0, 10.0}) shared.dataList.append(v);
  open();
  QTest::mouseClick(clear, Qt::LeftButton);
  EXPECT_EQ(shared.dataList.size(), 0u);
  // Checked without waiting: after the click the screen must be empty at once, not only when a
  // later delivery arrives.
  EXPECT_EQ(list->model()->rowCount(), 0);
  EXPECT_EQ(selectedRow(), -1);
  EXPECT_EQ(detail->text(), services.tr("SelectItem"));
  EXPECT_FALSE(iconShown());

  std::thread([this] { shared.dataList.append(7.3); }).join();
  EXPECT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount() == 1; }, kWait));
  QTest::qWait(20);  // a stale delivery of the clear must not take the row away
  EXPECT_EQ(rowTexts(*list->model()), QStringList{"Result: 7.3"});
  EXPECT_EQ(shared.dataList.snapshot(), std::vector<double>{7.3});
}

TEST_F(RecordsScreenTest, SelectingARowShowsItsPicture) {
  // A real JPEG as the verification pictures are written, 4:3 to show that the aspect is kept.
  std::filesystem::create_directories(dir / "pictures");
  QImage shot(120, 90, QImage::Format_RGB32);
  shot.fill(QColor(200, 40, 40));
  ASSERT_TRUE(shot.save(QString::fromStdString((dir / "pictures/a.jpg").string()), "JPG"));
  dir.write("pictures/broken.jpg", "not a picture");
  // Row order matters: the good picture is last, so it is the one selected on opening, and rows 0
  // to 2 are the three ways a picture can be absent.
  const char* pictures[] = {"", "pictures/gone.jpg", "pictures/broken.jpg", "pictures/a.jpg"};
  for (const char* name : pictures)
    shared.dataList.append(9.5, {.xMm = 1.0f, .yMm = 1.0f, .shotType = "Rifle", .picture = name});
  open();
  auto* picture = screen->findChild<PictureView*>("picture");
  ASSERT_NE(picture, nullptr);
  // The last row's, selected on opening, read off the user-interface thread.
  ASSERT_TRUE(processUntil([&] { return !picture->loading(); }));
  EXPECT_TRUE(picture->hasPicture());
  EXPECT_EQ(picture->pictureSize(), QSize(120, 90));
  const QRect at = picture->pictureRect();
  EXPECT_TRUE(picture->rect().contains(at));
  // The shown aspect divided by 120:90, so 1.0 means undistorted; the tolerance leaves room for
  // rounding to whole pixels.
  EXPECT_NEAR(at.width() * 90.0 / (at.height() * 120.0), 1.0, 0.02);
  // The picture must fill the view in at least one direction, so a small picture left at its own
  // size in a larger view would fail.
  EXPECT_TRUE(at.width() == picture->width() || at.height() == picture->height());
  const QColor middle = picture->grab().toImage().pixelColor(at.center());
  // JPEG is lossy and the picture is scaled, so the colour is compared within a margin rather than
  // exactly.
  EXPECT_NEAR(middle.red(), 200, 12);
  EXPECT_NEAR(middle.green(), 40, 12);

  // No name, a file since removed, a file that is no picture: a short message and nothing else.
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(pictures[row]);
    clickRow(row);
    EXPECT_EQ(detail->text(), "9.5");
    ASSERT_TRUE(processUntil([&] { return !picture->loading(); }));
    EXPECT_FALSE(picture->hasPicture());
    EXPECT_EQ(picture->message(), services.tr("NoPicture"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // A message box need not be modal, so every visible top-level window other than the screen
    // itself counts as a failure.
    for (QWidget* top : QApplication::topLevelWidgets())
      EXPECT_FALSE(top->isVisible() && top != screen.get()) << top->metaObject()->className();
  }
  clickRow(3);
  ASSERT_TRUE(processUntil([&] { return !picture->loading(); }));
  EXPECT_TRUE(picture->hasPicture());
  clickRow(3, Qt::ControlModifier);
  EXPECT_FALSE(picture->hasPicture());
  // With no row selected the message is empty; the text for a missing picture belongs only to a
  // selected shot without one.
  EXPECT_EQ(picture->message(), "");
}

TEST_F(RecordsScreenTest, APictureNamedByAPipeNeverHoldsTheScreenUp) {
  // Opening a FIFO for reading blocks until some process opens it for writing, so a plain read on
  // the user-interface thread would hang in open().
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  shared.dataList.append(9.5,
                         {.xMm = 1.0f, .yMm = 1.0f, .shotType = "Rifle", .picture = "pipe.jpg"});
  // Gives the pipe an end after a generous wait, should anything read it on this thread.
  std::atomic<bool> opened{false};
  std::atomic<bool> released{false};
  std::thread writer([&] {
    // Up to 2000 waits of 10 ms, about 20 seconds, ended early once the screen is open.
    for (int i = 0; i < 2000 && !opened; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (opened) return;
    released = true;
    // Opening the write end frees a blocked reader, so a failing test ends instead of hanging.
    // O_NONBLOCK makes the call fail at once if there is no reader, so this thread can't get stuck
    // either.
    const int fd = ::open((dir / "pipe.jpg").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  open();
  opened = true;
  writer.join();
  // Still false only if open() came back by itself, without the writer having to free it.
  EXPECT_FALSE(released);
  auto* picture = screen->findChild<PictureView*>("picture");
  ASSERT_TRUE(processUntil([&] { return !picture->loading(); }));
  EXPECT_FALSE(picture->hasPicture());
  EXPECT_EQ(picture->message(), services.tr("NoPicture"));
}

TEST_F(RecordsScreenTest, EachVisitSelectsTheLastRowAgain) {
  for (double v : {9.7, 0.0, 10.0}) shared.dataList.append(v);
  open();
  clickRow(0);
  EXPECT_EQ(detail->text(), "9.7");
  shared.dataList.append(6.4);
  open();
  // The four results make the last row 3; row 0, clicked on the earlier visit, must not carry
  // over.
  EXPECT_EQ(selectedRow(), 3);
  EXPECT_EQ(detail->text(), "6.4");
}

TEST_F(RecordsScreenTest, TextsFollowTheLanguage) {
  texts.SetLanguages("zh_CN");
  open();
  EXPECT_EQ(clear->text(), "清空");
  EXPECT_EQ(detail->text(), "请选择一条记录查看详情");
}

TEST_F(RecordsScreenTest, ScreensComeAndGoWhileHitsArrive) {
  std::atomic<bool> stop{false};
  std::thread camera([&] {
    while (!stop) {
      shared.dataList.append(9.1);
      // Keeps the list short and mixes clears with appends, so deliveries of both kinds meet
      // screens being built and destroyed.
      if (shared.dataList.size() > 200) shared.dataList.clear();
      std::this_thread::yield();
    }
  });
  for (int visit = 0; visit < 20; ++visit) {
    open();
    QTest::qWait(5);
    screen.reset();
    // Runs events still queued after the screen is gone, where a delivery aimed at a destroyed
    // object would do its harm.
    QCoreApplication::processEvents();
  }
  open();
  stop = true;
  camera.join();
  // Read only after the camera thread has been joined, so the size is final and the model has a
  // fixed count to reach.
  const auto expected = static_cast<int>(shared.dataList.size());
  EXPECT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount() == expected; }, kWait));
}

// The model on its own: the list says only that it changed, so each delivery works out how.
class ShotListModelTest : public UiTest {
 protected:
  shottings::FloatList& data = shared.dataList;
};

TEST_F(ShotListModelTest, ChangesBetweenDeliveriesBecomeInsertsOrAReset) {
  // NaN is unequal to itself, so telling rows apart by comparing their values would take an
  // untouched row for a changed one and reset the model.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<double> before;
    std::function<void(shottings::FloatList&)> change;
    QStringList rows;
    bool reset;
  } cases[] = {
      {"appends",
       {1},
       [](auto& l) { l.append(2), l.append(3); },
       {"Result: 1.0", "Result: 2.0", "Result: 3.0"},
       false},
      {"clear", {1, 2}, [](auto& l) { l.clear(); }, {}, true},
      {"clear and refill to the same length",
       {1, 2},
       [](auto& l) { l.clear(), l.append(3), l.append(4); },
       {"Result: 3.0", "Result: 4.0"},
       true},
      {"clear and refill longer",
       {1},
       [](auto& l) { l.clear(), l.append(5), l.append(6); },
       {"Result: 5.0", "Result: 6.0"},
       true},
      // The row looks the same but is another shot, with a mark (a picture) of its own.
      {"clear and refill with the same values",
       {1},
       [](auto& l) { l.clear(), l.append(1); },
       {"Result: 1.0"},
       true},
      {"not a number stays a row",
       {nan},
       [](auto& l) { l.append(1); },
       {"Result: nan", "Result: 1.0"},
       false},
      {"clear of an empty list", {}, [](auto& l) { l.clear(); }, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    data.clear();
    for (double v : c.before) data.append(v);
    // Built after the list is filled, so the model starts with the earlier rows and the spies see
    // only what the change brings.
    ShotListModel model(data);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    c.change(data);
    EXPECT_EQ(model.rowCount(), static_cast<int>(c.before.size()));  // not before the delivery
    EXPECT_TRUE(QTest::qWaitFor([&] { return rowTexts(model) == c.rows; }, kWait))
        << rowTexts(model).join(", ").toStdString();
    // Where the expected texts equal the old ones, as in the refill with the same values, the wait
    // above returns at once. This turn of the event loop brings the delivery in before the signals
    // are counted.
    QCoreApplication::processEvents();
    // Several changes between two deliveries give one signal: a clear and two appends make a
    // single reset, and two appends make a single insert.
    EXPECT_EQ(reset.count(), c.reset ? 1 : 0);
    EXPECT_EQ(inserted.count(),
              !c.reset && c.rows.size() > static_cast<qsizetype>(c.before.size()) ? 1 : 0);
  }
}

TEST_F(ShotListModelTest, EachRowKeepsItsMark) {
  data.append(9.7, {.xMm = 1.0f, .yMm = 2.0f, .shotType = "Rifle", .picture = "pictures/a.jpg"});
  ShotListModel model(data);
  data.append(0);
  data.append(8.4, {.xMm = -3.0f, .yMm = 0.5f, .shotType = "Pistol", .picture = "pictures/b.jpg"});
  EXPECT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == 3; }, kWait));
  EXPECT_EQ(model.mark(0).picture, "pictures/a.jpg");
  // A result appended without a mark has no coordinates at all, rather than coordinates of zero.
  EXPECT_FALSE(model.mark(1).xMm);
  EXPECT_EQ(model.mark(2).xMm, -3.0f);
  EXPECT_EQ(model.mark(2).shotType, "Pistol");
  EXPECT_EQ(model.mark(3).picture, "");  // no such row
  EXPECT_EQ(model.mark(-1).picture, "");
  data.clear();
  data.append(9.7, {.xMm = 4.0f, .yMm = 4.0f, .shotType = "Rifle", .picture = "pictures/c.jpg"});
  // Row 0 reads "Result: 9.7" before and after the refill, so only the mark shows that it is now
  // another shot.
  EXPECT_TRUE(QTest::qWaitFor([&] { return model.mark(0).picture == "pictures/c.jpg"; }, kWait));
  EXPECT_EQ(model.rowCount(), 1);
}

TEST_F(ShotListModelTest, IndexesOnlyForRowsShown) {
  data.append(9.7);
  data.append(0);
  ShotListModel model(data);
  const QModelIndex first = model.index(0, 0);
  ASSERT_TRUE(first.isValid());
  EXPECT_EQ(model.index(1, 0).data().toString(), "Result: 0.0");
  // A row below zero, a row past the end, a second column, and a child of a row: none exists in a
  // flat list of two rows.
  for (const QModelIndex& index :
       {model.index(-1, 0), model.index(2, 0), model.index(0, 1), model.index(0, 0, first)})
    EXPECT_FALSE(index.isValid()) << index.row() << "," << index.column();
  EXPECT_EQ(model.rowCount(first), 0);
  EXPECT_EQ(model.data(first, Qt::EditRole), QVariant());
  // A row that isn't there gives 0.0, so callers must check the row themselves to tell it from a
  // miss.
  EXPECT_EQ(model.value(5), 0.0);
}

TEST_F(ShotListModelTest, DeliveryAfterTheModelWentIsDropped) {
  auto model = std::make_unique<ShotListModel>(data);
  data.append(1);  // posts a delivery
  model.reset();
  // Runs the event loop with the model already destroyed; the delivery posted for it must not
  // reach it.
  QCoreApplication::processEvents();
  // A new model still hears of changes: nothing was left marked as posted by the old one.
  ShotListModel next(data);
  data.append(2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return next.rowCount() == 2; }, kWait));
}

TEST_F(UiTest, RecordsControllerSignalsOnlyRealChanges) {
  for (double v : {2.0, 2.0, 3.5}) shared.dataList.append(v);
  RecordsController c(shared.dataList, "hint");
  QSignalSpy row(&c, &RecordsController::selectedRowChanged);
  QSignalSpy detail(&c, &RecordsController::detailChanged);
  QSignalSpy icon(&c, &RecordsController::documentShownChanged);
  // Signals so far for row, detail and icon, in that order; the counts below are running totals.
  auto counts = [&] { return std::tuple(row.count(), detail.count(), icon.count()); };

  EXPECT_EQ(c.detail(), "hint");
  c.select(7);  // no such row: stays unselected
  c.select(-1);
  EXPECT_EQ(counts(), std::tuple(0, 0, 0));
  c.select(0);
  EXPECT_EQ(counts(), std::tuple(1, 1, 1));
  EXPECT_EQ(c.detail(), "2.0");
  EXPECT_TRUE(c.documentShown());
  c.select(0);
  c.select(1);  // the same value
  // Selecting row 0 again signals nothing. Row 1 moves the selection but has the same text and
  // icon, so only the first count goes from 1 to 2.
  EXPECT_EQ(counts(), std::tuple(2, 1, 1));
  c.selectLast();
  EXPECT_EQ(c.selectedRow(), 2);
  EXPECT_EQ(c.detail(), "3.5");
  EXPECT_EQ(counts(), std::tuple(3, 2, 1));
  c.clear();
  EXPECT_EQ(c.selectedRow(), -1);
  EXPECT_EQ(c.detail(), "hint");
  EXPECT_FALSE(c.documentShown());
  // Clearing changes all three: the row goes to -1, the detail back to the hint and the icon off.
  // Selecting the last of an empty list afterwards changes nothing.
  EXPECT_EQ(counts(), std::tuple(4, 3, 2));
  EXPECT_EQ(shared.dataList.size(), 0u);
  c.selectLast();
  EXPECT_EQ(counts(), std::tuple(4, 3, 2));
}

TEST_F(UiTest, RecordsControllerNamesThePictureInTheWorkingDirectory) {
  shared.dataList.append(9.1,
                         {.xMm = 1.0f, .yMm = 1.0f, .shotType = "Rifle", .picture = "p/a.jpg"});
  shared.dataList.append(8.0, {.xMm = 2.0f, .yMm = 1.0f, .shotType = "Rifle", .picture = {}});
  shared.dataList.append(7.5,
                         {.xMm = 3.0f, .yMm = 1.0f, .shotType = "Rifle", .picture = "p/b.jpg"});
  RecordsController c(shared.dataList, "hint", "/srv/target");
  QSignalSpy picture(&c, &RecordsController::pictureFileChanged);
  EXPECT_EQ(c.pictureFile(), "");
  c.select(0);
  EXPECT_EQ(c.pictureFile(), "/srv/target/p/a.jpg");
  c.select(1);
  // A shot without a picture gives an empty name, not the bare directory.
  EXPECT_EQ(c.pictureFile(), "");
  c.select(2);
  EXPECT_EQ(c.pictureFile(), "/srv/target/p/b.jpg");
  // Three changes: from empty to the first file, back to empty, and on to the second file.
  // Clearing then makes the fourth.
  EXPECT_EQ(picture.count(), 3);
  c.clear();
  EXPECT_EQ(c.pictureFile(), "");
  EXPECT_EQ(picture.count(), 4);
}

}  // namespace
}  // namespace brevakt::ui
