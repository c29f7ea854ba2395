// The ui driver against a small real program: find, click, type, modal dialogs, grab, close.
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QImage>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest/QTest>

using kt::test::UiDriverSession;

// Tests the driver end to end: every test starts its own probe process through a UiDriverSession,
// sends it requests and checks the JSON replies. Clicks and typing are acknowledged before they
// are carried out, so their effects are awaited with wait_for instead of being read at once. The
// first two tests close the probe's window and expect exit code 0; the last leaves the running
// probe to the session's destructor.
class UiDriverTest : public QObject {
    Q_OBJECT

    static QString probe() { return QStringLiteral(KT_UI_DRIVER_PROBE); }

private Q_SLOTS:
    void drives_widgets_and_modal_dialogs()
    {
        UiDriverSession s(probe(), {});
        QVERIFY2(s.start(), qPrintable(s.error()));

        QCOMPARE(s.call(QStringLiteral("text"), QStringLiteral("probe_count"))[QStringLiteral("text")].toString(),
                 QStringLiteral("0"));
        QVERIFY(s.call(QStringLiteral("click"), QStringLiteral("probe_button"))[QStringLiteral("ok")].toBool());
        // The same button by its nested path. Both ways of naming it must reach it, since the
        // count has to go from 0 to 2.
        QVERIFY(s.call(QStringLiteral("click"), QStringLiteral("probe_window/probe_button"))[QStringLiteral("ok")].toBool());
        // wait_for takes the text by pointer, null meaning any text, so the string needs a
        // variable that outlives the call.
        const QString two = QStringLiteral("2");
        QVERIFY(s.wait_for(QStringLiteral("probe_count"), 5000, &two)[QStringLiteral("ok")].toBool());

        // What an operator cannot reach is refused, with a reason.
        const QJsonObject off = s.call(QStringLiteral("click"), QStringLiteral("probe_disabled"));
        QVERIFY(!off[QStringLiteral("ok")].toBool());
        QVERIFY(off[QStringLiteral("error")].toString().contains(QStringLiteral("disabled")));
        // Here the lookup itself fails, before the visible and enabled checks are reached.
        QVERIFY(!s.call(QStringLiteral("click"), QStringLiteral("no_such_widget"))[QStringLiteral("ok")].toBool());

        // With no "enter" field the driver presses Return after the text, and with no "replace" it
        // does not clear the field first.
        QJsonObject type{{QStringLiteral("cmd"), QStringLiteral("type")},
                         {QStringLiteral("name"), QStringLiteral("probe_input")},
                         {QStringLiteral("text"), QStringLiteral("로스팅 42")}};
        QVERIFY(s.call(type)[QStringLiteral("ok")].toBool());
        const QString typed = QStringLiteral("로스팅 42");
        QVERIFY(s.wait_for(QStringLiteral("probe_echo"), 5000, &typed)[QStringLiteral("ok")].toBool());

        // A modal dialog: the driver keeps answering while it is open.
        QVERIFY(s.call(QStringLiteral("click"), QStringLiteral("probe_ask"))[QStringLiteral("ok")].toBool());
        // The click's reply can arrive before the dialog is up, so its message must be visible
        // before a button in it is clicked.
        QVERIFY(s.wait_for(QStringLiteral("probe_message"))[QStringLiteral("ok")].toBool());
        QVERIFY(s.call(QStringLiteral("click"), QStringLiteral("probe_yes"))[QStringLiteral("ok")].toBool());
        const QString yes = QStringLiteral("yes");
        QVERIFY(s.wait_for(QStringLiteral("probe_count"), 5000, &yes)[QStringLiteral("ok")].toBool());

        // The list holds only visible widgets that have an object name.
        const QJsonArray names = s.call(QStringLiteral("list"))[QStringLiteral("names")].toArray();
        QVERIFY(names.contains(QStringLiteral("probe_input")));

        QTemporaryDir dir;
        // The probe process writes this file, and the test reads it back from the same path.
        const QString png = dir.filePath(QStringLiteral("probe.png"));
        QJsonObject grab{{QStringLiteral("cmd"), QStringLiteral("grab")},
                         {QStringLiteral("name"), QStringLiteral("probe_window")},
                         {QStringLiteral("path"), png}};
        const QJsonObject grabbed = s.call(grab);
        QVERIFY2(grabbed[QStringLiteral("ok")].toBool(), qPrintable(grabbed[QStringLiteral("error")].toString()));
        const QImage image(png);
        // Compares the file with the size in the reply, so an unreadable PNG, which loads with
        // width 0, fails here.
        QCOMPARE(image.width(), grabbed[QStringLiteral("width")].toInt());
        QVERIFY(image.width() >= 320 && image.height() >= 240);

        QVERIFY(s.call(QStringLiteral("close"), QStringLiteral("probe_window"))[QStringLiteral("ok")].toBool());
        // A crash while closing would give -1, not 0.
        QCOMPARE(s.wait_exit(), 0);
    }

    // What is cut short is reported once each, whatever way it is cut; what fits is not.
    void clipped_sees_every_kind_of_cut()
    {
        UiDriverSession s(probe(), {QStringLiteral("--narrow")});
        QVERIFY2(s.start(), qPrintable(s.error()));
        const QJsonObject r = s.call(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("clipped")}});
        QVERIFY2(r[QStringLiteral("ok")].toBool(), qPrintable(r[QStringLiteral("error")].toString()));
        QStringList found;
        for (const QJsonValue& v : r[QStringLiteral("clipped")].toArray())
            found << v[QStringLiteral("where")].toString() + QStringLiteral(": ") + v[QStringLiteral("text")].toString();
        // Replies follow the order of the widget walk; sorting makes the comparison independent of
        // it. The sort is case sensitive, so "QHeaderView" comes before the "probe_" names, and
        // the expected list must be kept in that order.
        found.sort();
        // Compared as a whole, so an extra or doubled report fails as well as a missing one. A
        // widget without an object name is listed by its class.
        const QStringList expected{QStringLiteral("QHeaderView: a header title cut short"),
                                   QStringLiteral("probe_cut_label: a line far too long for the forty pixels it gets"),
                                   QStringLiteral("probe_elided: painted with …"),
                                   QStringLiteral("probe_wide_column: (scroll content)")};
        QCOMPARE(found, expected);
        QVERIFY(s.call(QStringLiteral("close"), QStringLiteral("probe_window"))[QStringLiteral("ok")].toBool());
        QCOMPARE(s.wait_exit(), 0);
    }

    void a_wait_for_what_never_shows_times_out()
    {
        UiDriverSession s(probe(), {});
        QVERIFY2(s.start(), qPrintable(s.error()));
        const QString never = QStringLiteral("never");
        // The driver gives up after 200 ms, while the client waits 5200 ms for the reply.
        const QJsonObject r = s.wait_for(QStringLiteral("probe_count"), 200, &never);
        QVERIFY(!r[QStringLiteral("ok")].toBool());
        // This word comes from the driver's own answer. A client that got none would say "no reply
        // to wait", so the check tells the two apart.
        QVERIFY(r[QStringLiteral("error")].toString().contains(QStringLiteral("timeout")));
    }
};

KT_TEST_CLASS(UiDriverTest)
#include "tst_ui_driver.moc"
