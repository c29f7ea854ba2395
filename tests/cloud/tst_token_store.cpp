#include "cloud/token_store.h"
#include "support/test_main.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Runs the shell script under a private session bus with an unlocked keyring in a scratch home.
QString run_in_session(const QString& script, const QTemporaryDir& home, bool with_bus)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_RUNTIME_DIR", home.path() + "/run");
    env.insert("PROBE", QStringLiteral(KT_TOKEN_PROBE));
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    p.setProcessEnvironment(env);
    QDir().mkpath(home.path() + "/run");
    QFile::setPermissions(home.path() + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (with_bus) {
        const QString start = QStringLiteral("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; ");
        p.start(QStringLiteral("dbus-run-session"), {"--", "sh", "-c", start + script});
    } else {
        p.start(QStringLiteral("sh"), {"-c", script});
    }
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(5000);
        return QStringLiteral("<timed out>");
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

} // namespace

class TokenStoreTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void token_outlives_the_process_and_logout_removes_it()
    {
        if (QStandardPaths::findExecutable("dbus-run-session").isEmpty()
            || QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty())
            QSKIP("dbus-run-session or gnome-keyring-daemon is missing (scripts/setup installs them)");
        QTemporaryDir home;
        const QString out = run_in_session(
            "\"$PROBE\" save tok-41; \"$PROBE\" read; \"$PROBE\" remove; \"$PROBE\" read", home, true);
        const QStringList lines = out.split('\n');
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[1], QStringLiteral("available=1 token=tok-41")); // a new process reads it back
        QCOMPARE(lines[3], QStringLiteral("available=1 token=none"));
        // Nothing in the scratch home holds the token in clear.
        QProcess grep;
        grep.start("grep", {"-r", "-l", "tok-41", home.path()});
        grep.waitForFinished(30000);
        QCOMPARE(QString::fromUtf8(grep.readAllStandardOutput()).trimmed(), QString());
    }

    void without_a_bus_the_login_lasts_for_the_run()
    {
        QTemporaryDir home;
        const QString out = run_in_session("\"$PROBE\" save tok-42; \"$PROBE\" read", home, false);
        const QStringList lines = out.split('\n');
        QCOMPARE(lines.size(), 2);
        // In the run that saved it the token is held; it is stored nowhere else.
        QCOMPARE(lines[0], QStringLiteral("available=0 token=tok-42"));
        QCOMPARE(lines[1], QStringLiteral("available=0 token=none"));
    }
};
KT_TEST_CLASS(TokenStoreTest)
KT_TEST_LABELS(TokenStoreTest, peer)

#include "tst_token_store.moc"
