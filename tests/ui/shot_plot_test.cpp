#include "ui/shot_plot.h"

#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <memory>
#include <random>
#include <thread>

#include "detect/scoring.h"
#include "ui/look.h"
#include "ui/panels.h"
#include "ui/shot_group.h"
#include "ui/shot_list_model.h"
#include "ui_fixture.h"

namespace brevakt::ui {
namespace {

using Point = ShotGroup::Point;

double bruteForceSize(const std::vector<Point>& points) {
  double best = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (std::size_t j = i + 1; j < points.size(); ++j) {
      const double dx = points[i].x - points[j].x, dy = points[i].y - points[j].y;
      best = std::max(best, dx * dx + dy * dy);
    }
  }
  return std::sqrt(best);
}

TEST(ShotGroup, MeanAndSizeOfSmallGroups) {
  const struct {
    const char* name;
    std::vector<Point> shots;
    std::optional<Point> mean;
    std::optional<double> size;
  } cases[] = {
      {"none", {}, std::nullopt, std::nullopt},
      {"one", {{1.5, -2}}, Point{1.5, -2}, std::nullopt},
      {"two", {{0, 0}, {3, 4}}, Point{1.5, 2}, 5.0},
      {"two in one hole", {{1, 1}, {1, 1}}, Point{1, 1}, 0.0},
      {"on a line, farthest added in the middle",
       {{0, 0}, {1, 0}, {-5, 0}, {2, 0}},
       Point{-0.5, 0},
       7.0},
      {"square with a shot inside",
       {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {1, 1}},
       Point{1.8, 1.8},
       std::sqrt(32.0)},
      {"a flyer far outside a tight group",
       {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {-10, 20}},
       Point{-1.6, 4.4},
       std::hypot(11.0, 20.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shot by shot and in one go: the same figures.
    ShotGroup one, all;
    for (const Point& p : c.shots) one.add(p);
    all.add(c.shots);
    for (const ShotGroup* g : {&one, &all}) {
      EXPECT_EQ(g->count(), c.shots.size());
      ASSERT_EQ(g->mean().has_value(), c.mean.has_value());
      if (c.mean) {
        EXPECT_DOUBLE_EQ(g->mean()->x, c.mean->x);
        EXPECT_DOUBLE_EQ(g->mean()->y, c.mean->y);
      }
      ASSERT_EQ(g->size().has_value(), c.size.has_value());
      if (c.size) {
        EXPECT_DOUBLE_EQ(*g->size(), *c.size);
      }
    }
  }
}

// Every way a group can grow, against the comparison of every pair after every shot: random
// groups, shots all on a circle (every shot a corner), on a line, on a coarse grid with many
// shots in one hole, and shots added in bursts.
TEST(ShotGroup, SizeIsTheLargestDistanceAfterEveryShot) {
  std::mt19937 rng(7);
  std::normal_distribution<double> spread(0, 3);
  std::uniform_int_distribution<int> grid(-3, 3);
  const auto random = [&](int) { return Point{spread(rng), spread(rng)}; };
  const auto circle = [](int i) { return Point{10 * std::cos(i * 2.4), 10 * std::sin(i * 2.4)}; };
  const auto line = [](int i) {
    return Point{(i % 7) * 1.5 - i * 0.1, 2 * ((i % 7) * 1.5 - i * 0.1)};
  };
  const auto coarse = [&](int) { return Point{0.5 * grid(rng), 0.5 * grid(rng)}; };
  const std::function<Point(int)> shapes[] = {random, circle, line, coarse};
  for (const auto& shape : shapes) {
    for (const std::size_t burst : {1u, 7u}) {
      ShotGroup group;
      std::vector<Point> shots;
      for (int i = 0; i < 300;) {
        std::vector<Point> next;
        for (std::size_t k = 0; k < burst; ++k) next.push_back(shape(i++));
        group.add(next);
        shots.insert(shots.end(), next.begin(), next.end());
        ASSERT_EQ(group.size().value_or(-1), shots.size() < 2 ? -1 : bruteForceSize(shots))
            << "after " << shots.size() << " shots, burst " << burst;
      }
      group.clear();
      EXPECT_EQ(group.count(), 0u);
      EXPECT_FALSE(group.mean());
      EXPECT_FALSE(group.size());
      group.add(Point{1, 1});
      group.add(Point{1, 2});
      EXPECT_EQ(group.size(), 1.0);  // nothing of the cleared group is left
    }
  }
}

TEST(ShotGroup, FiguresAsShown) {
  EXPECT_EQ(meanText(std::nullopt), "-");
  EXPECT_EQ(meanText(Point{1.25, -0.04}), "x 1.2 mm, y 0.0 mm");  // 1.25 rounds to even
  EXPECT_EQ(meanText(Point{-3.06, 12.0}), "x -3.1 mm, y 12.0 mm");
  EXPECT_EQ(groupText(std::nullopt), "-");
  EXPECT_EQ(groupText(12.345), "12.3 mm");
  EXPECT_EQ(groupText(0.0), "0.0 mm");
}

// A shot lies on the plot inside the ring it scored: the face's ring edges are those of the
// scoring rules, measured in millimetres as the hit dispatch converts a hit's offsets.
TEST(ShotPlotFace, RingsWhereTheScoreChanges) {
  const struct {
    bool pistol;
    std::size_t edges;
    float outer, mark;
  } faces[] = {{false, 11, 25.25f, 15.25f}, {true, 10, 80.0f, 29.75f}};
  for (const auto& f : faces) {
    const Face face = faceOf(f.pistol);
    EXPECT_EQ(face.pistol, f.pistol);
    ASSERT_EQ(face.edgesMm.size(), f.edges);
    EXPECT_NEAR(face.outerMm(), f.outer, 1e-4);
    EXPECT_NEAR(face.markRadiusMm, f.mark, 1e-4);
  }
  // A calibration of 14 px a ring, 1.4 px for the rifle's 10.9 zone.
  const float frame = 14, point = 1.4f;
  for (const bool pistol : {false, true}) {
    const Face face = faceOf(pistol);
    const float ringMm = pistol ? 8 : 2.5f;
    for (int step = 0; step < 115; ++step) {
      const float px = 0.7f + 1.3f * static_cast<float>(step);
      const float score = pistol ? detect::distanceToPistolSocre(px, frame)
                                 : detect::distanceToRifleSocre(px, point, frame);
      const float mm = px / frame * ringMm;
      if (std::any_of(face.edgesMm.begin(), face.edgesMm.end(),
                      [mm](float e) { return std::abs(e - mm) < 1e-3f; }))
        continue;  // on an edge: which side is a matter of rounding
      // Edges crossed on the way out from the centre: rings inside this one.
      const auto crossed =
          std::count_if(face.edgesMm.begin(), face.edgesMm.end(), [mm](float e) { return e < mm; });
      const int ring = score >= 11 ? 0 : static_cast<int>(score);
      const auto inside = score >= 11      ? std::ssize(face.edgesMm)
                          : pistol         ? 10 - ring
                          : score > 10.85f ? 0
                                           : 11 - ring;
      EXPECT_EQ(crossed, inside) << (pistol ? "pistol " : "rifle ") << px << " px scores " << score;
    }
  }
}

QColor pixel(QWidget* w, QPointF at) {
  return w->grab().toImage().pixelColor(at.toPoint());
}

// What the screen shows at a point of w: only the parts repainted after a change are new there,
// while grab() paints the whole widget afresh.
QColor shownAt(QWidget* w, QPointF at) {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  const QPoint p = w->mapTo(w->window(), at.toPoint());
  return w->screen()
      ->grabWindow(w->window()->winId(), p.x(), p.y(), 1, 1)
      .toImage()
      .pixelColor(0, 0);
}

// The plot on the records screen, with shots that carry their marks.
class ShotPlotTest : public UiTest {
 protected:
  void open() {
    screen.reset(targetScreen(services, &window));
    screen->resize(800, 540);
    screen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    plot = screen->findChild<ShotPlot*>("shotPlot");
    list = screen->findChild<QListView*>("records");
    mean = screen->findChild<QLabel*>("meanPoint");
    group = screen->findChild<QLabel*>("groupSize");
    ASSERT_TRUE(plot && list && mean && group);
  }
  void shoot(double score, float x, float y, const char* type = "Rifle") {
    shared.dataList.append(score, {.xMm = x, .yMm = y, .shotType = type, .picture = {}});
  }

  std::unique_ptr<QWidget> screen;
  ShotPlot* plot = nullptr;
  QListView* list = nullptr;
  QLabel* mean = nullptr;
  QLabel* group = nullptr;
};

TEST_F(ShotPlotTest, FollowsHitsAndClearWithoutRebuild) {
  shoot(10.2, -2, 0);
  shoot(9.8, 4, 0);
  shared.dataList.append(0);  // a miss: a row, but no shot on the face
  open();
  EXPECT_FALSE(plot->pistol());
  EXPECT_EQ(plot->group().count(), 2u);
  EXPECT_EQ(mean->text(), "x 1.0 mm, y 0.0 mm");
  EXPECT_EQ(group->text(), "6.0 mm");
  EXPECT_EQ(plot->latestRow(), 1);
  EXPECT_EQ(pixel(plot, plot->toWidget(4, 0)), theme::kFresh);

  // The mean's cross: red near its middle.
  const auto crossAt = [this](double x, double y) {
    const QPointF at = plot->toWidget(x, y);
    for (const QPointF d : {QPointF(0, 0), QPointF(1, 0), QPointF(0, 1), QPointF(1, 1)}) {
      if (shownAt(plot, at + d) == theme::kBrightText) return true;
    }
    return false;
  };
  EXPECT_TRUE(crossAt(1, 0));

  QSignalSpy reset(list->model(), &QAbstractItemModel::modelReset);
  std::thread([this] { shoot(9.1, 0, -6); }).join();
  EXPECT_TRUE(processUntil([&] { return plot->group().count() == 3; }));
  EXPECT_EQ(reset.count(), 0);
  EXPECT_EQ(screen->findChild<ShotPlot*>("shotPlot"), plot);
  EXPECT_EQ(plot->latestRow(), 3);
  EXPECT_EQ(group->text(), "7.2 mm");  // from (4, 0) to (0, -6)
  EXPECT_EQ(mean->text(), "x 0.7 mm, y -2.0 mm");
  // The newest shot in its own colour, the one before it back in the plain one, on the screen.
  EXPECT_EQ(shownAt(plot, plot->toWidget(0, -6)), theme::kFresh);
  EXPECT_EQ(shownAt(plot, plot->toWidget(4, 0)), theme::kAccent);
  EXPECT_FALSE(crossAt(1, 0));
  EXPECT_TRUE(crossAt(2 / 3.0, -2));

  QTest::mouseClick(screen->findChild<QPushButton*>("clear"), Qt::LeftButton);
  EXPECT_EQ(plot->group().count(), 0u);
  EXPECT_EQ(plot->latestRow(), -1);
  EXPECT_EQ(mean->text(), "-");
  EXPECT_EQ(group->text(), "-");
  EXPECT_NE(pixel(plot, plot->toWidget(0, -6)), theme::kFresh);
  EXPECT_NE(pixel(plot, plot->toWidget(4, 0)), theme::kAccent);

  shoot(8.0, 0, 5);
  EXPECT_TRUE(processUntil([&] { return plot->group().count() == 1; }));
  EXPECT_EQ(mean->text(), "x 0.0 mm, y 5.0 mm");
  EXPECT_EQ(group->text(), "-");
}

TEST_F(ShotPlotTest, FaceOfTheNewestShotType) {
  open();
  EXPECT_FALSE(plot->pistol());  // rifle while the list is empty
  const double rifleScale = plot->pixelsPerMm();
  shoot(9.0, 10, 10, "Pistol");
  EXPECT_TRUE(processUntil([&] { return plot->pistol(); }));
  EXPECT_LT(plot->pixelsPerMm(), rifleScale);  // a pistol face is larger
  EXPECT_EQ(pixel(plot, plot->toWidget(10, 10)), theme::kFresh);
  shared.dataList.append(0);  // without a mark: the face stays
  shoot(9.5, 1, 1, "Rifle");
  EXPECT_TRUE(processUntil([&] { return !plot->pistol(); }));
  EXPECT_EQ(plot->group().count(), 2u);
}

TEST_F(ShotPlotTest, SelectedShotIsRinged) {
  shoot(10.0, -8, 0);
  shoot(9.0, 8, 0);
  open();
  EXPECT_EQ(plot->selectedRow(), 1);  // the last row, selected on opening
  const QRect first = list->visualRect(list->model()->index(0, 0));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, first.center());
  EXPECT_EQ(plot->selectedRow(), 0);
  const QImage image = plot->grab().toImage();
  // The ring's white stroke, a few dot sizes out from the selected shot and from no other.
  const double ring = plot->ringRadius();
  const auto ringed = [&](double x) {
    const QPointF below = plot->toWidget(x, 0) + QPointF(0, ring);
    for (const double dy : {-1.0, 0.0, 1.0}) {
      if (image.pixelColor((below + QPointF(0, dy)).toPoint()) == Qt::white) return true;
    }
    return false;
  };
  EXPECT_TRUE(ringed(-8));
  EXPECT_FALSE(ringed(8));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, first.center());
  EXPECT_EQ(plot->selectedRow(), -1);
}

}  // namespace
}  // namespace brevakt::ui
