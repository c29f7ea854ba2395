#pragma once
// The fonts every test process and every program a test starts sees: only the families below, whatever
// else the machine has, so that the fonts a desktop happens to have cannot decide a test that measures text
// or pixels. scripts/setup installs them (fonts-dejavu-core, fonts-noto-cjk).

#include <QStringList>

namespace kt::test {

// "DejaVu Sans", "DejaVu Sans Mono" and "Noto Sans CJK KR".
QStringList test_font_families();

// Points fontconfig (FONTCONFIG_FILE) at a configuration that reads the one in force and then admits only
// test_font_families(). Runs before the application object exists; children inherit it.
void pin_test_fonts();

} // namespace kt::test
