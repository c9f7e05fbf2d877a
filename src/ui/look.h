#pragma once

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

}  // namespace brevakt::ui
