// One English word per role: a Korean source text that the program puts on a button or a question's title (an
// action) and also uses as the word for a state (a queue state, a plan phase, a batch result, a progress stage)
// gets one English value for both, so "Paused" lands on the pause button. Roles are read from the sources.
#include "support/test_main.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest/QTest>

namespace {

struct Use {
    QString role;   // "action" or "state"
    QString where;  // file:line
};

QString read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Every place a key is used as an action or as a state word.
QMap<QString, QList<Use>> roles_in(const QString& root)
{
    // Actions: button captions, menu entries, the titles of the questions.
    const QList<QRegularExpression> actions{
        QRegularExpression(QString::fromUtf8(R"re((?:QPushButton|QToolButton|addAction)\(\s*_\(\s*"([^"]+)")re")),
        QRegularExpression(QString::fromUtf8(R"re((?:btn|button|Button)\w*->setText\([^;]*?_\(\s*"([^"]+)")re")),
        QRegularExpression(QString::fromUtf8(R"re((?:btn|button|Button)\w*->setText\([^;]*?:\s*_\(\s*"([^"]+)")re")),
        QRegularExpression(QString::fromUtf8(R"re(ask_\w+\(\s*[\w>-]+,\s*_\(\s*"([^"]+)")re")),
    };
    // States: the labels of an enumeration's values and the named state words.
    const QList<QRegularExpression> states{
        QRegularExpression(QString::fromUtf8(R"re(case\s+\w+::\w+:\s*return\s+QStringLiteral\("([^"]+)"\))re")),
        QRegularExpression(QString::fromUtf8(R"re(constexpr\s+const\s+char\*\s+(?:RESULT|STAGE|STATE)_\w+\s*=\s*"([^"]+)")re")),
        QRegularExpression(QString::fromUtf8(R"re(\{\s*Phase::\w+,\s*"\w+",\s*"([^"]+)")re")),
    };
    QMap<QString, QList<Use>> out;
    QDirIterator it(root, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QStringList lines = read(path).split(QLatin1Char('\n'));
        const QString name = QDir(root).relativeFilePath(path);
        for (int i = 0; i < lines.size(); ++i) {
            const auto scan = [&](const QList<QRegularExpression>& res, const QString& role) {
                for (const QRegularExpression& re : res)
                    for (auto m = re.globalMatch(lines[i]); m.hasNext();)
                        out[m.next().captured(1)].append({role, name + QLatin1Char(':') + QString::number(i + 1)});
            };
            scan(actions, QStringLiteral("action"));
            scan(states, QStringLiteral("state"));
        }
    }
    return out;
}

QJsonObject catalogue()
{
    return QJsonDocument::fromJson(read(QDir(QStringLiteral(KT_DATA_DIR)).filePath(QStringLiteral("i18n/en.json"))).toUtf8())
        .object();
}

// The keys (or pairs of keys with the same English) that serve an action and a state.
QStringList conflicts(const QMap<QString, QList<Use>>& uses, const QJsonObject& en)
{
    QStringList found;
    QMap<QString, QStringList> action_by_value, state_by_value;
    for (auto it = uses.begin(); it != uses.end(); ++it) {
        QStringList act, st;
        for (const Use& u : it.value()) (u.role == QLatin1String("action") ? act : st) << u.where;
        const QString value = en.value(it.key()).toString();
        if (!act.isEmpty() && !st.isEmpty())
            found << QStringLiteral("\"%1\" (\"%2\") is an action at %3 and a state at %4")
                         .arg(it.key(), value, act.first(), st.first());
        if (value.isEmpty()) continue;
        if (!act.isEmpty()) action_by_value[value] << it.key();
        if (!st.isEmpty()) state_by_value[value] << it.key();
    }
    for (auto it = action_by_value.begin(); it != action_by_value.end(); ++it)
        for (const QString& key : it.value())
            for (const QString& other : state_by_value.value(it.key()))
                if (other != key)
                    found << QStringLiteral("\"%1\" (action) and \"%2\" (state) are both \"%3\"").arg(key, other, it.key());
    return found;
}

} // namespace

class TranslationRolesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void no_english_word_serves_an_action_and_a_state()
    {
        const QJsonObject en = catalogue();
        QVERIFY(en.size() > 1000);
        const auto uses = roles_in(QStringLiteral(KT_SOURCE_DIR) + QStringLiteral("/src"));
        // The scan must see the places it judges: the queue's buttons and states, the close question, the stages.
        QVERIFY2(uses.contains(QStringLiteral("재개")), "the queue's resume button was not found");
        QVERIFY2(uses.contains(QStringLiteral("진행 중")), "the queue's states were not found");
        QVERIFY2(uses.contains(QStringLiteral("기록 탐색")), "the archive's stages were not found");
        const QStringList found = conflicts(uses, en);
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
    }

    // The check itself, on the shapes of today's sources: one shared key, and two keys merged again by English.
    void the_check_sees_a_shared_key_and_a_shared_value_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("catalogue");
        QTest::addColumn<QString>("expected");
        QTest::newRow("pause button and paused state")
            << "pause_btn = new QPushButton(_(\"일시정지\"));\n    case QueueState::PAUSED: return QStringLiteral(\"일시정지\");\n"
            << R"({"일시정지": "Paused"})" << "\"일시정지\" (\"Paused\") is an action";
        QTest::newRow("quit question and finish phase")
            << "if (!ask_yes_no(this, _(\"종료\"), _(\"끝낼까요?\"))) return false;\n    case PlanPhase::FINISH: return QStringLiteral(\"종료\");\n"
            << R"({"종료": "Finish"})" << "\"종료\" (\"Finish\") is an action";
        QTest::newRow("import button and import stage")
            << "import_btn = new QPushButton(_(\"로그 불러오기\"));\ninline constexpr const char* STAGE_IMPORT = \"로그 불러오기\";\n"
            << R"({"로그 불러오기": "Importing logs"})" << "is an action";
        QTest::newRow("two keys, one English")
            << "pause_btn->setText(paused ? _(\"재개\") : _(\"일시 정지\"));\n    case QueueState::PAUSED: return QStringLiteral(\"일시정지\");\n"
            << R"({"일시 정지": "Paused", "일시정지": "Paused", "재개": "Resume"})" << "are both \"Paused\"";
        QTest::newRow("distinct words pass")
            << "pause_btn->setText(paused ? _(\"재개\") : _(\"일시 정지\"));\n    case QueueState::PAUSED: return QStringLiteral(\"일시정지\");\n"
            << R"({"일시 정지": "Pause", "일시정지": "Paused", "재개": "Resume"})" << "";
    }
    void the_check_sees_a_shared_key_and_a_shared_value()
    {
        QFETCH(QString, source);
        QFETCH(QString, catalogue);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        QFile f(dir.filePath(QStringLiteral("sample.cpp")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(source.toUtf8());
        f.close();
        const QStringList found = conflicts(roles_in(dir.path()), QJsonDocument::fromJson(catalogue.toUtf8()).object());
        if (expected.isEmpty()) QVERIFY2(found.isEmpty(), qPrintable(found.join('\n')));
        else QVERIFY2(found.size() == 1 && found.first().contains(expected), qPrintable(found.join('\n')));
    }
};

KT_TEST_CLASS(TranslationRolesTest)
#include "tst_i18n_roles.moc"
