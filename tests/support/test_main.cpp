/*
 * Runs the registered QtTest classes one after another in one process and turns their results into
 * one exit code. Fonts are pinned before the application object exists, and a GUI build stops with
 * 2 when a needed family is missing.
 */
#include "support/test_main.h"
#include "support/test_fonts.h"

#include <QtTest/QTest>
#ifdef KT_TEST_GUI
#include <QApplication>
#include <QFont>
#include <QFontInfo>
#else
#include <QCoreApplication>
#endif
#include <cstdio>
#include <cstring>

namespace kt::test {
std::vector<Registration>& registry()
{
    // Built on the first call, so registrars in other source files can add to it during static
    // initialisation, whatever their order.
    static std::vector<Registration> r;
    return r;
}
} // namespace kt::test

// Usage: tst_x [ClassName [QtTest arguments...]]; without a class name every class runs.
int main(int argc, char** argv)
{
    kt::test::pin_test_fonts();
#ifdef KT_TEST_GUI
    QApplication app(argc, argv);
    for (const QString& family : kt::test::test_font_families()) {
        // QFontInfo gives the family really used, so a substituted font shows up as another name.
        if (QFontInfo(QFont(family)).family() == family) continue;
        std::fprintf(stderr, "the tests measure text in %s, which is not installed: run scripts/setup\n",
                     qPrintable(family));
        return 2;
    }
#else
    QCoreApplication app(argc, argv);
#endif
    const char* only = argc > 1 && argv[1][0] != '-' ? argv[1] : nullptr;
    std::vector<char*> args;
    args.push_back(argv[0]);
    for (int i = only ? 2 : 1; i < argc; ++i) args.push_back(argv[i]);
    int failed = 0;
    bool found = false;
    for (auto& reg : kt::test::registry()) {
        if (only && std::strcmp(only, reg.name) != 0) continue;
        found = true;
        auto obj = reg.make();
        failed += QTest::qExec(obj.get(), int(args.size()), args.data());
    }
    if (only && !found) {
        std::fprintf(stderr, "no test class named %s\n", only);
        return 2;
    }
    // Folded to 1 because a POSIX exit status keeps eight bits: 256 failures would read as 0.
    return failed ? 1 : 0;
}
