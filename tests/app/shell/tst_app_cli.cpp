// The command line: accepted forms, the checks and their texts, help.
#include "support/test_main.h"
#include "app/shell/app_cli.h"

#include <QRegularExpression>
#include <QtTest/QTest>
#include <cmath>

using namespace kt;

// parse_args either returns a CommandLine or throws CommandLineExit, which carries a status and
// the text to print: 0 for help, 2 for a refusal. requested_language picks the language out of the
// same arguments on its own and gives a result even where parse_args would throw.
class CommandLineTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row names the one field it checks; the other fields of the result are not looked at.
    void accepted_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        // Without arguments the speed is 1.
        QTest::newRow("nothing") << QStringList{} << "speed" << "1";
        QTest::newRow("roaster") << QStringList{"--roaster", "sim-2"} << "roaster" << "sim-2";
        QTest::newRow("joined") << QStringList{"--level=dark"} << "level" << "dark";
        // A shortened option is accepted as long as it fits one option only: "--lev" can only be
        // --level, while "--l" is refused as ambiguous.
        QTest::newRow("prefix") << QStringList{"--lev", "light"} << "level" << "light";
        QTest::newRow("load") << QStringList{"--load", "150"} << "load" << "150";
        QTest::newRow("load blanks") << QStringList{"--load", " 45.5 "} << "load" << "45.5";
        // Three forms at once: a prefix, a value joined with "=", and an exponent, so 5e1 becomes
        // 50.
        QTest::newRow("load exponent") << QStringList{"--lo=5e1"} << "load" << "50";
        QTest::newRow("speed") << QStringList{"--speed", "10"} << "speed" << "10";
        QTest::newRow("last wins") << QStringList{"--speed", "2", "--speed", "3"} << "speed" << "3";
        QTest::newRow("lang") << QStringList{"--lang", "en"} << "lang" << "en";
        QTest::newRow("hidden quit-after") << QStringList{"--quit-after", "0.0004"} << "quit" << "0.0004";
        QTest::newRow("quit prefix") << QStringList{"--q", "2"} << "quit" << "2";
        QTest::newRow("reference") << QStringList{"--reference", "a b.alog"} << "reference" << "a b.alog";
    }
    void accepted()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, field);
        QFETCH(QString, value);
        const CommandLine cl = parse_args(args);
        // Twelve significant digits in the short form give 1 and not 1.0, and keep 0.0004 out of
        // exponent notation, so the rows can state values as plain text.
        auto num = [](double v) { return QString::number(v, 'g', 12); };
        QString got;
        // A field that was not set reads "-", which no row expects. A misspelt field name leaves
        // got empty and fails the comparison as well.
        if (field == "roaster") got = cl.roaster.value_or("-");
        else if (field == "level") got = cl.level.value_or("-");
        else if (field == "load") got = cl.load_pct ? num(*cl.load_pct) : "-";
        else if (field == "speed") got = num(cl.speed);
        else if (field == "lang") got = cl.lang.value_or("-");
        else if (field == "quit") got = cl.quit_after_s ? num(*cl.quit_after_s) : "-";
        else if (field == "reference") got = cl.reference.value_or("-");
        QCOMPARE(got, value);
    }

    void refused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        // A value for --load is checked twice: first that it is a number, then that it is finite
        // and above 0, each with its own message. "nan" and "inf" pass the first check and are
        // stopped by the second.
        QTest::newRow("load abc") << QStringList{"--load", "abc"} << "argument --load: 숫자가 아닙니다: abc";
        QTest::newRow("load zero") << QStringList{"--load", "0"} << "argument --load: 0보다 큰 유한한 수여야 합니다: 0";
        // "-5" counts as a value despite its dash, so it reaches the range check. "--speed" in a
        // later row is an option, which leaves --load without a value.
        QTest::newRow("load negative") << QStringList{"--load", "-5"} << "argument --load: 0보다 큰 유한한 수여야 합니다: -5";
        QTest::newRow("load nan") << QStringList{"--load", "nan"} << "argument --load: 0보다 큰 유한한 수여야 합니다: nan";
        QTest::newRow("load inf") << QStringList{"--load=inf"} << "argument --load: 0보다 큰 유한한 수여야 합니다: inf";
        // An empty value after "=" is present but not a number, unlike the missing one in the next
        // row. The message therefore ends right after the colon and blank.
        QTest::newRow("speed empty") << QStringList{"--speed="} << "argument --speed: 숫자가 아닙니다: ";
        QTest::newRow("missing value") << QStringList{"--load"} << "argument --load: expected one argument";
        QTest::newRow("option as value") << QStringList{"--load", "--speed", "2"} << "argument --load: expected one argument";
        QTest::newRow("level choice") << QStringList{"--level", "extra"}
                                      << "argument --level: invalid choice: 'extra' (choose from 'light', 'medium', 'dark')";
        QTest::newRow("lang choice") << QStringList{"--lang", "de"} << "argument --lang: invalid choice: 'de' (choose from 'ko', 'en')";
        // The candidates are named in the order level, load, lang, which is not alphabetical.
        QTest::newRow("ambiguous") << QStringList{"--l", "x"} << "ambiguous option: --l could match --level, --load, --lang";
        // The word after an unknown option is reported along with it, since nothing tells whether
        // it was meant as its value.
        QTest::newRow("unknown") << QStringList{"--colour", "red"} << "unrecognized arguments: --colour red";
        QTest::newRow("positional") << QStringList{"roast.ktlog"} << "unrecognized arguments: roast.ktlog";
        QTest::newRow("quit-after text") << QStringList{"--quit-after", "soon"} << "argument --quit-after: invalid float value: 'soon'";
    }
    void refused()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        try {
            (void)parse_args(args);
            // Reached only when nothing was thrown. QFAIL returns from the function, so a wrongly
            // accepted command line can't pass as refused.
            QFAIL("accepted");
        } catch (const CommandLineExit& e) {
            QCOMPARE(e.status(), 2);
            QVERIFY(e.text().endsWith('\n'));
            // The closing line break is cut off first; otherwise split would add an empty third
            // entry to the usage line and the error line.
            const QStringList lines = e.text().chopped(1).split('\n');
            QCOMPARE(lines.size(), 2);
            QVERIFY(lines[0].startsWith("usage: kalvo-torvela [-h] [--roaster ROASTER] [--level {light,medium,dark}]"));
            // --quit-after works and has its own error message, but the usage line must not give
            // it away.
            QVERIFY(!lines[0].contains("quit"));
            QCOMPARE(lines[1], "kalvo-torvela: error: " + message);
        }
    }

    void help_is_korean_and_hides_quit_after()
    {
        // Help has to win in its short, long and shortened form, and also after another valid
        // option.
        for (const QStringList& args : {QStringList{"-h"}, QStringList{"--help"}, QStringList{"--he"}, QStringList{"--load", "50", "-h"}}) {
            try {
                (void)parse_args(args);
                QFAIL("no help");
            } catch (const CommandLineExit& e) {
                // Asking for help is no error, so the status is 0 where a refusal gives 2.
                QCOMPARE(e.status(), 0);
                QVERIFY(e.text().contains("Kalvo Torvela"));
                QVERIFY(e.text().contains("투입량, 최대 대비 % (20–100)"));
                // The load text holds a percent sign, which must reach the user single and not
                // doubled.
                QVERIFY(!e.text().contains("%%"));
                QVERIFY(e.text().contains("처음 고를 로스터기 id (기본: 시뮬레이터)"));
                QVERIFY(e.text().contains("--lang {ko,en}"));
                QVERIFY(!e.text().contains("quit"));
                // An option without a help text has its line alone, no blank one after it.
                QVERIFY(e.text().contains("\n  --level {light,medium,dark}\n  --load LOAD"));
                // Matches a line made of blanks alone, which padding for an absent help text would
                // leave behind.
                QVERIFY(!e.text().contains(QRegularExpression("\n +\n")));
            }
        }
    }

    void requested_language_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("lang");   // "-" for none
        QTest::newRow("none") << QStringList{"--load", "50"} << "-";
        QTest::newRow("given") << QStringList{"-h", "--lang", "en"} << "en";
        // "x" is no number, so parse_args would refuse this line, yet the language is still found.
        // A refusal or help text can thus be shown in the language asked for.
        QTest::newRow("joined") << QStringList{"--lang=en", "--load", "x"} << "en";
        QTest::newRow("prefix") << QStringList{"--la", "en"} << "en";
        QTest::newRow("last wins") << QStringList{"--lang", "en", "--lang", "ko"} << "ko";
        // An unsupported language and an ambiguous prefix both count as no request here; reporting
        // them is left to parse_args.
        QTest::newRow("invalid choice") << QStringList{"--lang", "de"} << "-";
        QTest::newRow("ambiguous") << QStringList{"--l", "en"} << "-";
        // The argument starts like an option, so it is not taken as the value of --roaster and its
        // language counts. In the next row a bare "en" belongs to --reference and does not.
        QTest::newRow("a value, not an option") << QStringList{"--roaster", "--lang=en"} << "en";
        QTest::newRow("another option's value") << QStringList{"--reference", "en", "--roaster", "x"} << "-";
    }
    void requested_language()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, lang);
        // The test slot has the same name and hides the free function inside the class, so the
        // call needs the namespace.
        QCOMPARE(kt::requested_language(args).value_or("-"), lang);
    }
};

KT_TEST_CLASS(CommandLineTest)
#include "tst_app_cli.moc"
