/*
 * Checks what the program can tell about its own build. One part feeds build-info files to the
 * reader and expects either a full record or nothing; another makes a real git repository in a
 * temporary folder and compares the short revision with git's own answer. The last part builds the
 * expected description from the revision of the source tree, in Korean and in English. Tests that
 * need git are skipped or adapt when it gives no answer.
 */
#include "core/atomic_file.h"
#include "core/build_info.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest/QTest>

using namespace kt;
namespace fs = std::filesystem;

namespace {

// True only when git started, ended by itself within 10 seconds and returned 0. A machine without
// git gives false, which lets the caller skip.
bool run_git(const QString& folder, const QStringList& args)
{
    QProcess p;
    p.setWorkingDirectory(folder);
    p.start(QStringLiteral("git"), args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

// read_data() feeds read() row by row; the other tests stand alone.
class BuildInformation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void read_data()
    {
        // The accepted rows carry version 1.17.2. Refused rows leave commit and dirty at empty
        // values, which read() does not compare, as it returns early when there is no record.
        QTest::addColumn<QByteArray>("content"); // "<missing>" writes no file
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("commit");
        QTest::addColumn<bool>("dirty");
        QTest::newRow("good") << QByteArray(R"({"version": "1.17.2", "commit": "abc1234", "built_at": "2024-05-01T10:20:30Z", "dirty": true})")
                              << true << "abc1234" << true;
        // Fractions of a second and a numeric offset are accepted, and a file without a commit
        // gives an empty one.
        QTest::newRow("offset, no commit") << QByteArray(R"({"version": "1.17.2", "built_at": "2024-05-01T10:20:30.123+09:00"})")
                                           << true << "" << false;
        // A space in place of the T passes, and an empty commit counts like an absent one.
        QTest::newRow("empty commit") << QByteArray(R"({"version": "1.17.2", "commit": "", "built_at": "2024-05-01 10:20:30-05:00"})")
                                      << true << "" << false;
        QTest::newRow("40 digits") << QByteArray(R"({"version": "1.17.2", "commit": "0123456789abcdef0123456789abcdef01234567", "built_at": "2024-05-01T10:20Z"})")
                                   << true << "0123456789abcdef0123456789abcdef01234567" << false;
        // Only a JSON true means dirty; the text "true" gives false and does not spoil the record.
        QTest::newRow("dirty text counts false") << QByteArray(R"({"version": "1.17.2", "commit": "abc1234", "built_at": "2024-05-01T10:20:30Z", "dirty": "true"})")
                                                 << true << "abc1234" << false;
        QTest::newRow("other version") << QByteArray(R"({"version": "1.17.3", "commit": "abc1234", "built_at": "2024-05-01T10:20:30Z"})")
                                       << false << "" << false;
        QTest::newRow("upper-case commit") << QByteArray(R"({"version": "1.17.2", "commit": "ABC1234", "built_at": "2024-05-01T10:20:30Z"})")
                                           << false << "" << false;
        // Six digits are refused, while the seven of abc1234 pass.
        QTest::newRow("short commit") << QByteArray(R"({"version": "1.17.2", "commit": "abc123", "built_at": "2024-05-01T10:20:30Z"})")
                                      << false << "" << false;
        // Without Z or an offset the time names no definite moment, so the whole record is
        // refused.
        QTest::newRow("no time zone") << QByteArray(R"({"version": "1.17.2", "commit": "abc1234", "built_at": "2024-05-01T10:20:30"})")
                                      << false << "" << false;
        // Well formed, but February has no 30th day: the date itself is checked, not just its
        // shape.
        QTest::newRow("impossible date") << QByteArray(R"({"version": "1.17.2", "built_at": "2024-02-30T10:20:30Z"})")
                                         << false << "" << false;
        QTest::newRow("no built_at") << QByteArray(R"({"version": "1.17.2", "commit": "abc1234"})") << false << "" << false;
        QTest::newRow("not an object") << QByteArray(R"(["1.17.2"])") << false << "" << false;
        QTest::newRow("not JSON") << QByteArray("{version") << false << "" << false;
        // An absent file is an answer and not an error: the result is empty and nothing is thrown.
        QTest::newRow("missing file") << QByteArray("<missing>") << false << "" << false;
    }

    void read()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, valid);
        QFETCH(QString, commit);
        QFETCH(bool, dirty);
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "build-info.json";
        if (content != "<missing>") write_file_atomic(file, content.toStdString());
        const auto info = read_build_info(file);
        QCOMPARE(info.has_value(), valid);
        if (!info) return;
        QCOMPARE(QString::fromStdString(info->commit), commit);
        QCOMPARE(info->dirty, dirty);
        QVERIFY(!info->built_at.empty());
    }

    // With no path given, a test run has to come back empty, as it is not a packaged build.
    void nothing_without_a_package() { QVERIFY(!read_build_info().has_value()); }

    void git_revision_of_a_tree()
    {
        QTemporaryDir outside;
        // Outside a repository, and for a folder that does not exist, the answer is an empty
        // string.
        QCOMPARE(git_revision(outside.path().toStdString()), std::string());
        QCOMPARE(git_revision(fs::path(outside.path().toStdString()) / "no-such-folder"), std::string());

        const QString repo = outside.path();
        // The first git call doubles as the check that git is there.
        if (!run_git(repo, {QStringLiteral("init"), QStringLiteral("-q")})) QSKIP("git is not available");
        // Without a commit HEAD does not resolve.
        QCOMPARE(git_revision(repo.toStdString()), std::string());
        write_file_atomic(fs::path(repo.toStdString()) / "f.txt", "x");
        QVERIFY(run_git(repo, {QStringLiteral("add"), QStringLiteral("f.txt")}));
        // Name and address come on the command line, because a commit fails on a machine where no
        // git identity is set.
        QVERIFY(run_git(repo, {QStringLiteral("-c"), QStringLiteral("user.name=t"), QStringLiteral("-c"),
                               QStringLiteral("user.email=t@localhost"), QStringLiteral("commit"), QStringLiteral("-q"),
                               QStringLiteral("-m"), QStringLiteral("one")}));
        // The expected value is cut from the full hash, since git's own short form can be longer
        // than seven digits.
        QProcess p;
        p.setWorkingDirectory(repo);
        p.start(QStringLiteral("git"), {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});
        QVERIFY(p.waitForFinished(10000));
        const std::string full = QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString();
        const std::string rev = git_revision(repo.toStdString());
        QCOMPARE(rev.size(), std::size_t(7));
        QCOMPARE(rev, full.substr(0, 7));
    }

    void description_of_a_development_run()
    {
        set_language(QStringLiteral("ko"));
        QVERIFY(!is_packaged_build());
        // Asked at run time: a source tree without git data gives an empty rev, and then the other
        // wording is due.
        const std::string rev = git_revision(source_root());
        const QString expected = rev.empty() ? QStringLiteral("개발 실행 · 커밋 정보 없음")
                                             : QStringLiteral("개발 실행 · 커밋 ") + QString::fromStdString(rev);
        QCOMPARE(build_description(), expected);
        // The same process has to switch its wording, so the description follows the language at
        // each call.
        set_language(QStringLiteral("en"));
        QCOMPARE(build_description(), rev.empty() ? QStringLiteral("Development run · no commit information")
                                                  : QStringLiteral("Development run · commit ") + QString::fromStdString(rev));
        // The language is shared by the whole process, so it goes back to Korean for what runs
        // next.
        set_language(QStringLiteral("ko"));
    }
};
KT_TEST_CLASS(BuildInformation)

#include "tst_build_info.moc"
