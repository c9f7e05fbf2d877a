#pragma once

#include <QColor>
#include <QString>

class QApplication;

namespace brevakt::ui {

// The environment variable that carries the chosen font file from InitFont to applyFont (and on
// to a restarted copy, which chooses again anyway).
inline constexpr const char* kFontVariable = "BREVAKT_FONT";

// Chooses the interface font before the application exists: "resources/SourceHan.ttf" when it
// is there, "resources/simhei.ttf" when it is missing, nothing on any other failure of the status
// query. Returns the chosen file, empty when none.
QString InitFont();

// Loads the chosen font file into the application. When there is none, or it cannot be loaded,
// the interface uses a CJK font of the system (Noto Sans CJK from Debian), so Chinese texts never
// show boxes. Returns the family in use.
QString applyFont(QApplication& app);

// The built-in style in its dark variant.
void applyDarkTheme(QApplication& app);

// The dark theme's colours, for the widgets that draw themselves.
namespace theme {
inline const QColor kWindow{37, 37, 38};
inline const QColor kBase{24, 24, 26};
inline const QColor kText{230, 230, 230};
inline const QColor kButton{53, 53, 56};
inline const QColor kDisabled{128, 128, 128};
inline const QColor kAccent{33, 150, 243};  // also the selection
inline const QColor kBrightText{255, 0, 0};
// Stands apart from the accent and from black and white alike: the newest shot on the plot.
inline const QColor kFresh{255, 167, 38};
}  // namespace theme

}  // namespace brevakt::ui
