// Crash trials: the real binary on the simulator at high speed in a fresh data folder, driven through the ui
// driver (start, CHARGE, DROP, finish, restore), killed with SIGKILL at random moments of the batch, at the
// rename of a save, of a restore and of an edit of the saved batch (the edit's before and after it), and at the
// write of an upload item, and at a power cut emulated at the first sync of an upload item, and started
// again; and a batch saved in a run whose outbox folder is unusable, uploaded after the folder is mended.
// Each trial checks what the next start offers and what a restore leaves: every roast log in the roasts and
// recovery folders reads back, no batch is lost and none is saved twice, a restored batch misses at most the
// last half minute before the kill, and every saved batch is in the upload queue exactly once (its record and
// its curve). Then a start with a login to the fake cloud must leave each batch there once, posted once, with
// its last edit.
#include "cloud/fake_cloud_peer.h"
#include "core/atomic_file.h"
#include "core/json_text.h"
#include "core/pyformat.h"
#include "logfile/ktlog.h"
#include "support/ui_driver/ui_driver_client.h"
#include "catalog/startup_hooks.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>

using kt::test::req;
using kt::test::UiDriverSession;
namespace fs = std::filesystem;

namespace {

enum class Kind {
    BEFORE_CHARGE, AFTER_CHARGE, AT_LOG_RENAME, DURING_RESTORE, AT_OUTBOX_WRITE, AT_EDIT_WRITE, OUTBOX_UNUSABLE, BEFORE_EDIT_RENAME,
    POWER_CUT
};
constexpr int KIND_COUNT = 9;
const char* kind_name(Kind k)
{
    switch (k) {
    case Kind::BEFORE_CHARGE: return "before-charge";
    case Kind::AFTER_CHARGE: return "after-charge";
    case Kind::AT_LOG_RENAME: return "at-log-rename";
    case Kind::DURING_RESTORE: return "during-restore";
    case Kind::AT_OUTBOX_WRITE: return "at-outbox-write";
    case Kind::AT_EDIT_WRITE: return "at-edit-write";
    case Kind::OUTBOX_UNUSABLE: return "outbox-unusable";
    case Kind::BEFORE_EDIT_RENAME: return "before-edit-rename";
    case Kind::POWER_CUT: return "power-cut";
    }
    return "?";
}

QString num(double v) { return QString::fromStdString(kt::py_g(v, 6)); }

void out(const QString& line)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

struct Options {
    QString binary;
    int runs = 4;
    unsigned seed = 1;
    double max_wait = 45.0;
    QString speed = QStringLiteral("10");
    std::vector<Kind> kinds;
};

// Where the kill landed in the program's own writes; empty for a kill from outside.
struct SelfKill {
    QString save;          // "before" or "after" the save_nth-th rename of a roast log into the roasts folder
    int save_nth = 1;
    QString outbox;        // "before" or "after" the n-th rename of an item into the outbox
    int outbox_nth = 1;
    QString unsynced_list; // a power cut: frozen at the first sync of an item, the unsynced files listed here
};

const char* EMAIL = "trial@example.com";
const char* PASSWORD = "pw";

class Trial {
public:
    Trial(const Options& o, std::mt19937& rng, Kind kind, kt::test::FakeCloud& cloud)
        : _o(o), _rng(rng), _kind(kind), _cloud(cloud)
    {
        _home = _dir.path() + QStringLiteral("/data");
        _roasts = fs::path(_home.toStdString()) / "roasts";
        _recovery = fs::path(_home.toStdString()) / "recovery";
        _outbox = fs::path(_home.toStdString()) / "outbox";
    }

    // Empty on success, else what went wrong.
    QString run()
    {
        QString e;
        switch (_kind) {
        case Kind::BEFORE_CHARGE: e = before_charge(); break;
        case Kind::AFTER_CHARGE: e = after_charge(); break;
        case Kind::AT_LOG_RENAME: e = at_log_rename(); break;
        case Kind::DURING_RESTORE: e = during_restore(); break;
        case Kind::AT_OUTBOX_WRITE: e = at_outbox_write(); break;
        case Kind::AT_EDIT_WRITE: e = edit_killed_at_rename(false); break;
        case Kind::OUTBOX_UNUSABLE: e = outbox_unusable(); break;
        case Kind::BEFORE_EDIT_RENAME: e = edit_killed_at_rename(true); break;
        case Kind::POWER_CUT: e = power_cut(); break;
        }
        return e.isEmpty() ? upload_check() : e;
    }
    QString figures;        // what the trial measured, for the report line
    QString placement;      // where the kill landed, the same words for every trial that landed there
    bool lost = false;      // a charged batch that neither a snapshot nor a saved log holds
    bool doubled = false;   // the batch saved more than once
    bool shorter = false;   // restored with fewer samples than the newest snapshot held
    bool restored_from_temporary = false;   // the newest snapshot was a whole temporary file
    bool never_queued = false;     // a saved batch without its record or curve in the upload queue
    bool queued_twice = false;     // a saved batch queued more than once
    bool posted_twice = false;     // the fake cloud was sent a batch's record more than once
    bool edit_lost = false;        // the fake cloud holds the batch without its last edit
    std::optional<double> lag_s;   // kill time minus the time the restored snapshot was written

private:
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(_rng); }
    static void pause_ms(int ms) { QThread::msleep(ulong(std::max(0, ms))); }

    // With a self kill, the program kills itself at that rename of its own.
    std::unique_ptr<UiDriverSession> boot(QString& error, const SelfKill& kill = {})
    {
        QProcessEnvironment env = kt::test::app_environment(_home);
        // The fake cloud, and nothing of the desktop's own keyring or folders.
        const QString root = _dir.path();
        env.insert(QStringLiteral("KALVO_CLOUD_API"), _cloud.base());
        env.insert(QStringLiteral("KALVO_CLOUD_CA_BUNDLE"), _cloud.certificate());
        env.insert(QStringLiteral("HOME"), root);
        env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/xdg-data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/xdg-config"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        if (!kill.save.isEmpty() || !kill.outbox.isEmpty() || !kill.unsynced_list.isEmpty()) {
            env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KT_KILL_AT_SAVE_LIB));
            // A sanitizer build wants its runtime first; the preload only wraps rename.
            const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
            env.insert(QStringLiteral("ASAN_OPTIONS"),
                       (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("verify_asan_link_order=0"));
        }
        if (!kill.save.isEmpty()) {
            env.insert(QStringLiteral("KT_KILL_AT_SAVE"), kill.save);
            env.insert(QStringLiteral("KT_KILL_AT_SAVE_DIR"), QString::fromStdString(_roasts.string()));
            env.insert(QStringLiteral("KT_KILL_AT_SAVE_NTH"), QString::number(kill.save_nth));
        }
        if (!kill.outbox.isEmpty()) {
            env.insert(QStringLiteral("KT_KILL_AT_OUTBOX"), kill.outbox);
            env.insert(QStringLiteral("KT_KILL_AT_OUTBOX_DIR"), QString::fromStdString(_outbox.string()));
            env.insert(QStringLiteral("KT_KILL_AT_OUTBOX_NTH"), QString::number(kill.outbox_nth));
        }
        if (!kill.unsynced_list.isEmpty()) {
            env.insert(QStringLiteral("KT_FREEZE_AT_SYNC_DIR"), QString::fromStdString(_outbox.string()));
            env.insert(QStringLiteral("KT_UNSYNCED_LIST"), kill.unsynced_list);
        }
        auto s = std::make_unique<UiDriverSession>(_o.binary, QStringList{"--lang", "ko", "--speed", _o.speed}, env);
        if (!s->start()) {
            error = QStringLiteral("start: ") + s->error();
            return nullptr;
        }
        const QJsonObject wait = req("wait", "connectionLabel", {{"text", QStringLiteral("장치 연결됨")}, {"contains", true},
                                                                 {"timeout_ms", 20000}});
        if (!s->call(wait, 25000)["ok"].toBool()) {
            error = QStringLiteral("never connected");
            return nullptr;
        }
        return s;
    }

    bool ok(UiDriverSession& s, const QJsonObject& r, int timeout = 15000) { return s.call(r, timeout)["ok"].toBool(); }

    // Start a batch with a coffee label and wait for its first samples.
    QString start_batch(UiDriverSession& s)
    {
        ok(s, req("type", "coffeeName", {{"text", QStringLiteral("케냐 AA")}, {"replace", true}}));
        if (!ok(s, req("click", "dashboard/primary", {{"match", QStringLiteral("로스팅 시작")}})))
            return QStringLiteral("start button");
        if (!ok(s, req("wait", "operate_screen", {{"timeout_ms", 10000}}))) return QStringLiteral("no operate screen");
        const QJsonObject sampled = req("wait", "readoutBt", {{"text", QStringLiteral("—")}, {"not", true}, {"timeout_ms", 20000}});
        if (!ok(s, sampled, 25000)) return QStringLiteral("no samples");
        return {};
    }

    QString charge(UiDriverSession& s)
    {
        if (!ok(s, req("click", "event_CHARGE"))) return QStringLiteral("CHARGE");
        _charged_at = QDateTime::currentMSecsSinceEpoch();
        const QDeadlineTimer deadline(10000);
        while (files(_recovery).isEmpty()) {
            if (deadline.hasExpired()) return QStringLiteral("no snapshot after CHARGE");
            pause_ms(20);
        }
        return {};
    }

    static QStringList files(const fs::path& folder)
    {
        QStringList names;
        for (const QString& n : QDir(QString::fromStdString(folder.string())).entryList(QDir::Files, QDir::Name))
            if (n.endsWith(QLatin1String(".ktlog"))) names << n;
        return names;
    }

    // Every roast log in both folders reads back.
    QString all_read()
    {
        for (const fs::path& folder : {_roasts, _recovery})
            for (const QString& n : files(folder)) {
                try {
                    (void)kt::read_log(folder / n.toStdString());
                } catch (const std::exception& e) {
                    return QStringLiteral("unreadable ") + n + QStringLiteral(": ") + QString::fromUtf8(e.what());
                }
            }
        return {};
    }

    QString app_log()
    {
        QFile f(QDir(_home).filePath(QStringLiteral("logs/kalvo-torvela.log")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    bool band_visible(UiDriverSession& s)
    {
        const QJsonObject r = s.call(req("find", "recoveryBand"));
        return r["ok"].toBool() && r["visible"].toBool();
    }

    // Restarts, checks the offer and restores; `expect_saved` is the already-saved case.
    QString restore_and_check(std::optional<qint64> killed_at, bool expect_saved)
    {
        QString error;
        if (QString e = all_read(); !e.isEmpty()) return e;
        const QStringList snapshots = files(_recovery);
        if (snapshots.size() != 1) {
            lost = snapshots.isEmpty() && files(_roasts).isEmpty();
            return QStringLiteral("snapshots after the kill: ") + num(snapshots.size());
        }
        kt::RoastLog snapshot = kt::read_log(_recovery / snapshots.front().toStdString());
        // A kill inside a snapshot's write leaves it whole under its temporary name; the newer whole one is what
        // the program restores.
        const QDir rdir(QString::fromStdString(_recovery.string()));
        const QDateTime snapshot_time = QFileInfo(rdir.filePath(snapshots.front())).lastModified();
        for (const QFileInfo& t : rdir.entryInfoList({QStringLiteral(".*.kt~") + snapshots.front() + QStringLiteral("~*")},
                                                     QDir::Files | QDir::Hidden)) {
            if (t.lastModified() <= snapshot_time) continue;
            try {
                snapshot = kt::read_log(t.filePath().toStdString());
                restored_from_temporary = true;
            } catch (const std::exception&) {
            }
        }
        if (killed_at) {
            // The log's own time is the start of its recording; when the snapshot was written is the file's time.
            const QFileInfo info(QString::fromStdString((_recovery / snapshots.front().toStdString()).string()));
            lag_s = double(*killed_at - info.lastModified().toMSecsSinceEpoch()) / 1000.0;
            if (*lag_s > 30.5) return QStringLiteral("snapshot too old: ") + num(*lag_s) + QStringLiteral(" s");
        }
        auto s = boot(error);
        if (!s) return error;
        if (!band_visible(*s)) return QStringLiteral("nothing offered");
        const QString text = s->call(req("text", "recoveryText"))["text"].toString();
        for (const QString& part : {QStringLiteral("케냐 AA"), QStringLiteral("시뮬레이터"), QStringLiteral("투입 "),
                                    QDateTime::fromSecsSinceEpoch(qint64(snapshot.roast_epoch)).toString("yyyy-MM-dd")})
            if (!text.contains(part)) return QStringLiteral("summary lacks ") + part + QStringLiteral(": ") + text;
        const int before = int(files(_roasts).size());
        if (!ok(*s, req("click", "recoveryBand/primary"))) return QStringLiteral("restore button");
        const QDeadlineTimer deadline(10000);
        while (!files(_recovery).isEmpty()) {
            if (deadline.hasExpired()) return QStringLiteral("snapshot stays after restore");
            pause_ms(20);
        }
        const QStringList logs = files(_roasts);
        lost = logs.isEmpty();
        doubled = logs.size() > 1;
        if (logs.size() != 1) return QStringLiteral("roast logs after restore: ") + num(logs.size());
        if (expect_saved != (before == 1)) return QStringLiteral("unexpected saved state");
        if (expect_saved) {
            // The line reaches the log after the snapshot is gone: wait for it rather than read at once.
            const QDeadlineTimer logged(10000);
            while (!app_log().contains(QStringLiteral("이미 저장된 복구 배치를 제거"))) {
                if (logged.hasExpired()) return QStringLiteral("already-saved case not reported");
                pause_ms(20);
            }
        }
        const kt::RoastLog saved = kt::read_log(_roasts / logs.front().toStdString());
        if (saved.roast_id != snapshot.roast_id) return QStringLiteral("restored another batch");
        shorter = !expect_saved && saved.timex.size() < snapshot.timex.size();
        if (!expect_saved && saved.timex.size() != snapshot.timex.size()) return QStringLiteral("restored log differs");
        ok(*s, req("close", "main_window"));
        if (s->wait_exit() != 0) return QStringLiteral("restored run did not exit 0");
        return all_read();
    }

    QString before_charge()
    {
        QString error;
        auto s = boot(error);
        if (!s) return error;
        if (QString e = start_batch(*s); !e.isEmpty()) return e;
        pause_ms(int(uniform(0, 3000)));
        s->kill_now();
        placement = QStringLiteral("before CHARGE");
        if (!files(_recovery).isEmpty()) return QStringLiteral("snapshot before CHARGE");
        auto again = boot(error);
        if (!again) return error;
        if (band_visible(*again)) return QStringLiteral("offered a batch that never charged");
        ok(*again, req("close", "main_window"));
        if (again->wait_exit() != 0) return QStringLiteral("exit");
        figures = QStringLiteral("nothing offered");
        return all_read();
    }

    // Killed from outside at a random moment after CHARGE, with nothing pressed meanwhile: the snapshot is the one
    // of CHARGE or of the 30 s timer, so its age is what the timer alone gives.
    QString after_charge()
    {
        QString error;
        auto s = boot(error);
        if (!s) return error;
        if (QString e = start_batch(*s); !e.isEmpty()) return e;
        if (QString e = charge(*s); !e.isEmpty()) return e;
        pause_ms(int(uniform(2.0, std::max(2.5, _o.max_wait)) * 1000));
        s->kill_now();
        const qint64 killed = QDateTime::currentMSecsSinceEpoch();
        placement = QStringLiteral("between CHARGE and DROP");
        const QString e = restore_and_check(killed, false);
        figures = QStringLiteral("killed ") + num(double(killed - _charged_at) / 1000.0) + QStringLiteral(" s after CHARGE");
        return e;
    }

    // Temporary files of the atomic writer in the roasts folder whose target is a roast log and that read whole.
    int complete_temporaries()
    {
        int n = 0;
        const QDir dir(QString::fromStdString(_roasts.string()));
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
            if (!name.startsWith(QLatin1Char('.')) || !name.contains(QLatin1String(".ktlog~"))) continue;
            try {
                (void)kt::read_log(_roasts / name.toStdString());
                ++n;
            } catch (const std::exception&) {
            }
        }
        return n;
    }

    // Starts a batch, charges, drops and presses finish; `snapshot` takes the batch's recovery snapshot.
    QString press_finish(UiDriverSession& s, fs::path* snapshot = nullptr)
    {
        if (QString e = start_batch(s); !e.isEmpty()) return e;
        if (QString e = charge(s); !e.isEmpty()) return e;
        pause_ms(int(uniform(2000, 4000)));
        if (!ok(s, req("click", "event_DROP"))) return QStringLiteral("DROP");
        const QJsonObject finish = req("wait", "operate_screen/primary", {{"match", QStringLiteral("배치 완료 · 저장")}});
        if (!ok(s, finish)) return QStringLiteral("finish button");
        if (files(_recovery).size() != 1) return QStringLiteral("no snapshot before the save");
        if (snapshot) *snapshot = _recovery / files(_recovery).front().toStdString();
        ok(s, req("click", "operate_screen/primary", {{"match", QStringLiteral("배치 완료 · 저장")}}));
        return {};
    }

    // A batch finished in a program that kills itself somewhere in that save.
    QString finish_killed(const SelfKill& kill, fs::path& snapshot)
    {
        QString error;
        auto s = boot(error, kill);
        if (!s) return error;
        if (QString e = press_finish(*s, &snapshot); !e.isEmpty()) return e;
        if (s->wait_exit(15000) != -1) return QStringLiteral("the save did not end the program");
        s->kill_now();
        return {};
    }

    // The program kills itself inside the save at the end of the batch: before the rename or after it. Either way
    // the next start has the batch saved under its own name, and the restore of its snapshot only removes it.
    QString at_log_rename()
    {
        const bool before_rename = uniform(0.0, 1.0) < 0.5;
        fs::path snapshot;
        if (QString e = finish_killed({before_rename ? QStringLiteral("before") : QStringLiteral("after")}, snapshot);
            !e.isEmpty())
            return e;
        if (QString e = killed_at_rename(QStringLiteral("in the save"), before_rename, snapshot); !e.isEmpty()) return e;
        return restore_and_check(std::nullopt, true);
    }

    // The program kills itself at the write of the batch's record or curve into the upload queue, before or after
    // its rename: the log is saved, and the next start queues what is missing.
    QString at_outbox_write()
    {
        const bool before_rename = uniform(0.0, 1.0) < 0.5;
        const int nth = uniform(0.0, 1.0) < 0.5 ? 1 : 2;
        fs::path snapshot;
        SelfKill kill;
        kill.outbox = before_rename ? QStringLiteral("before") : QStringLiteral("after");
        kill.outbox_nth = nth;
        if (QString e = finish_killed(kill, snapshot); !e.isEmpty()) return e;
        placement = QStringLiteral("at the ") + (nth == 1 ? QStringLiteral("record's") : QStringLiteral("curve's")) +
                    QStringLiteral(" outbox write, ") + (before_rename ? QStringLiteral("before") : QStringLiteral("after")) +
                    QStringLiteral(" its rename");
        figures = QStringLiteral("the log saved, ") + num(double(outbox_items().size())) + QStringLiteral(" upload items");
        return saved_then_started(QStringLiteral("the log not saved before the outbox write"));
    }

    // The batch's log is saved whole; the next start restores what the recovery folder holds, or only has to queue
    // what is missing.
    QString saved_then_started(const QString& unsaved)
    {
        if (files(_roasts).size() != 1) return unsaved;
        if (QString e = all_read(); !e.isEmpty()) return e;
        if (!files(_recovery).isEmpty()) return restore_and_check(std::nullopt, true);
        QString error;
        auto s = boot(error);
        if (!s) return error;
        if (band_visible(*s)) return QStringLiteral("offered a saved batch");
        ok(*s, req("close", "main_window"));
        if (s->wait_exit() != 0) return QStringLiteral("exit");
        return {};
    }

    // A power cut as a file system that does not order a rename after its data may leave it: the program freezes
    // at the cloud worker's first sync of the batch's upload items and dies; every file of the upload queue and the
    // settings it renamed into place without syncing is left empty. The next start uploads the batch once.
    QString power_cut()
    {
        SelfKill kill;
        kill.unsynced_list = _dir.path() + QStringLiteral("/unsynced.txt");
        fs::path snapshot;
        if (QString e = finish_killed(kill, snapshot); !e.isEmpty()) return e;
        QFile list(kill.unsynced_list);
        if (!list.open(QIODevice::ReadOnly)) return QStringLiteral("the program never reached the sync of its upload items");
        int emptied = 0;
        const fs::path settings = fs::path(_home.toStdString()) / "settings.json";
        for (const QByteArray& line : list.readAll().split('\n')) {
            const fs::path p(line.toStdString());
            if (line.isEmpty() || (p.parent_path() != _outbox && p != settings)) continue;
            std::error_code ec;
            fs::resize_file(p, 0, ec);
            if (!ec) ++emptied;
        }
        placement = QStringLiteral("frozen at the first sync of the upload items");
        figures = num(emptied) + QStringLiteral(" unsynced files emptied");
        return saved_then_started(QStringLiteral("the log not saved before the hand-over's sync"));
    }

    // A batch finished and saved.
    QString finish_batch(UiDriverSession& s)
    {
        if (QString e = press_finish(s); !e.isEmpty()) return e;
        const QDeadlineTimer deadline(10000);
        while (files(_roasts).size() != 1 || !files(_recovery).isEmpty()) {
            if (deadline.hasExpired()) return QStringLiteral("the finish did not save the batch");
            pause_ms(20);
        }
        return {};
    }

    // The batch is saved and queued; the program kills itself at the rename of an edit of it (its roasted weight,
    // saved from the dashboard). Right after it, before the edit is queued: the next start queues the edit. Right
    // before it, after the edit's upload promise: the log still holds the save and the edit lies whole under its
    // temporary name; the next start must take the edit over and upload it once.
    QString edit_killed_at_rename(bool before_rename)
    {
        QString error;
        SelfKill kill{before_rename ? QStringLiteral("before") : QStringLiteral("after")};
        kill.save_nth = 2;
        auto s = boot(error, kill);
        if (!s) return error;
        if (QString e = finish_batch(*s); !e.isEmpty()) return e;
        const double weight = std::floor(uniform(100.0, 400.0));
        ok(*s, req("type", "resultWeightOut", {{"text", num(weight)}, {"replace", true}}));
        if (s->wait_exit(15000) != -1) return QStringLiteral("the edit did not end the program");
        s->kill_now();
        placement = before_rename ? QStringLiteral("between an edit's promise and its rename")
                                  : QStringLiteral("between an edit's write and its queueing");
        if (QString e = all_read(); !e.isEmpty()) return e;
        if (files(_roasts).size() != 1) return QStringLiteral("roast logs after the edit: ") + num(files(_roasts).size());
        if (before_rename && complete_temporaries() != 1) return QStringLiteral("not killed before the edit's rename");
        const bool in_log = kt::read_log(_roasts / files(_roasts).front().toStdString()).weight_out_g == weight;
        if (in_log == before_rename)
            return before_rename ? QStringLiteral("the edit is in the log before its rename") : QStringLiteral("the edit is not in the log");
        _edited_weight_out_g = weight;
        figures = (before_rename ? QStringLiteral("the edit left whole in its temporary file, ") : QStringLiteral("the edit written, ")) +
                  num(double(outbox_items().size())) + QStringLiteral(" upload items");
        return {};
    }

    // The first run cannot use its outbox folder (a file stands in its place) and saves a batch without the cloud;
    // the folder is mended and the next start queues the batch.
    QString outbox_unusable()
    {
        QString error;
        fs::create_directories(_outbox.parent_path());
        kt::write_file_atomic(_outbox, "not a folder\n");
        {
            auto s = boot(error);
            if (!s) return error;
            if (QString e = finish_batch(*s); !e.isEmpty()) return e;
            ok(*s, req("close", "main_window"));
            if (s->wait_exit() != 0) return QStringLiteral("the run without the cloud did not exit 0");
        }
        placement = QStringLiteral("nowhere; the outbox folder unusable at the save");
        if (!fs::is_regular_file(_outbox)) return QStringLiteral("the outbox stand-in was replaced");
        fs::remove(_outbox);
        auto s = boot(error);
        if (!s) return error;
        ok(*s, req("close", "main_window"));
        if (s->wait_exit() != 0) return QStringLiteral("the mended run did not exit 0");
        figures = QStringLiteral("after the mend ") + num(double(outbox_items().size())) + QStringLiteral(" upload items");
        return {};
    }

    // After the program killed itself at the rename of a roast log into the roasts folder: the snapshot stays, and
    // either the whole temporary file is there without the log (before) or the log is (after).
    QString killed_at_rename(const QString& where, bool before_rename, const fs::path& snapshot)
    {
        placement = where + (before_rename ? QStringLiteral(", before its rename") : QStringLiteral(", after its rename"));
        const int saved = int(files(_roasts).size());
        if (!fs::exists(snapshot)) return QStringLiteral("snapshot gone at a kill ") + where;
        if (before_rename) {
            if (saved != 0 || complete_temporaries() != 1) return QStringLiteral("not killed before the rename");
            figures = QStringLiteral("the whole temporary file left, no log");
        } else {
            if (saved != 1) return QStringLiteral("not killed after the rename");
            figures = QStringLiteral("the log saved, its snapshot still there");
        }
        return {};
    }

    // A kill timed from outside lands after a restore of a few milliseconds as often as inside it: the program
    // kills itself at the rename of the restored log, before it or after it.
    QString during_restore()
    {
        QString error;
        {
            auto s = boot(error);
            if (!s) return error;
            if (QString e = start_batch(*s); !e.isEmpty()) return e;
            if (QString e = charge(*s); !e.isEmpty()) return e;
            pause_ms(int(uniform(2000, 4000)));
            s->kill_now();
        }
        const bool before_rename = uniform(0.0, 1.0) < 0.5;
        fs::path snapshot;
        {
            auto s = boot(error, {before_rename ? QStringLiteral("before") : QStringLiteral("after")});
            if (!s) return error;
            if (!band_visible(*s)) return QStringLiteral("nothing offered");
            if (files(_recovery).size() != 1) return QStringLiteral("snapshots before the restore: ") + num(files(_recovery).size());
            snapshot = _recovery / files(_recovery).front().toStdString();
            ok(*s, req("click", "recoveryBand/primary"));
            if (s->wait_exit(15000) != -1) return QStringLiteral("the restore did not end the program");
            s->kill_now();
        }
        if (QString e = all_read(); !e.isEmpty()) return e;
        doubled = files(_roasts).size() > 1;
        if (QString e = killed_at_rename(QStringLiteral("in the restore"), before_rename, snapshot); !e.isEmpty()) return e;
        return restore_and_check(std::nullopt, true);
    }

    // The upload items in the outbox (not its failed ones): (kind, roast id) of each.
    std::vector<std::pair<std::string, std::string>> outbox_items()
    {
        std::vector<std::pair<std::string, std::string>> out;
        const QDir dir(QString::fromStdString(_outbox.string()));
        for (const QString& n : dir.entryList({QStringLiteral("*.json")}, QDir::Files)) {
            try {
                const kt::Json item = kt::parse_json(kt::read_file(_outbox / n.toStdString()));
                out.emplace_back(item.value("kind", std::string()), item.value("roast_id", std::string()));
            } catch (const std::exception&) {
                out.emplace_back("unreadable", n.toStdString());
            }
        }
        return out;
    }

    // Logs in through the cloud button.
    bool log_in(UiDriverSession& s)
    {
        if (!ok(s, req("click", "cloudButton"))) return false;
        if (!ok(s, req("wait", "login_dialog", {{"timeout_ms", 10000}}))) return false;
        ok(s, req("type", "login_dialog/email", {{"text", QString::fromLatin1(EMAIL)}}));
        ok(s, req("type", "login_dialog/password", {{"text", QString::fromLatin1(PASSWORD)}}));
        return ok(s, req("wait", "cloudButton", {{"text", QStringLiteral("CLOUD 연결됨")}, {"contains", true}, {"timeout_ms", 20000}}),
                  25000);
    }

    // Every saved batch is queued once (its record and its curve, nothing else is queued); after a start with a
    // login the fake cloud holds each, its record posted once and its curve there, and the queue is empty.
    QString upload_check()
    {
        std::set<std::string> ids;
        for (const QString& n : files(_roasts)) ids.insert(kt::read_log(_roasts / n.toStdString()).roast_id.toStdString());
        std::map<std::pair<std::string, std::string>, int> queued;
        const auto items = outbox_items();
        for (const auto& item : items) ++queued[item];
        for (const std::string& id : ids) {
            for (const char* kind : {"record", "profile"}) {
                const int n = queued[{kind, id}];
                never_queued = never_queued || n == 0;
                queued_twice = queued_twice || n > 1;
            }
        }
        if (never_queued) return QStringLiteral("a saved batch is not in the upload queue");
        if (queued_twice) return QStringLiteral("a saved batch is queued twice");
        if (items.size() != 2 * ids.size()) return QStringLiteral("upload items of no saved batch: ") + num(double(items.size()));
        if (ids.empty()) return {};

        _cloud.control("reset");
        _cloud.seed({{"users", kt::Json::array({kt::Json{{"email", EMAIL}, {"password", PASSWORD}, {"nickname", "trial"}}})}});
        QString error;
        auto s = boot(error);
        if (!s) return error;
        if (!log_in(*s)) return QStringLiteral("login");
        const QDeadlineTimer deadline(40000);
        for (;;) {
            const kt::Json state = _cloud.state();
            bool all = outbox_items().empty();
            for (const std::string& id : ids)
                all = all && state["roasts"].contains(id) && state["curves"].contains(id);
            if (all) {
                for (const std::string& id : ids) {
                    posted_twice = posted_twice || state["roast_posts"].value(id, 0) != 1;
                    if (_edited_weight_out_g)
                        edit_lost = edit_lost || state["roasts"][id].value("end_weight", kt::Json()) != *_edited_weight_out_g / 1000.0;
                }
                break;
            }
            if (deadline.hasExpired()) return QStringLiteral("not uploaded after the login");
            pause_ms(100);
        }
        ok(*s, req("close", "main_window"));
        if (s->wait_exit() != 0) return QStringLiteral("the upload run did not exit 0");
        if (posted_twice) return QStringLiteral("a batch's record was posted twice");
        if (edit_lost) return QStringLiteral("the cloud holds the batch without its edit");
        if (_edited_weight_out_g)
            for (const QString& n : files(_roasts))
                if (kt::read_log(_roasts / n.toStdString()).weight_out_g != *_edited_weight_out_g) {
                    edit_lost = true;
                    return QStringLiteral("the log lost its edit");
                }
        return {};
    }

    const Options& _o;
    std::mt19937& _rng;
    Kind _kind;
    kt::test::FakeCloud& _cloud;
    QTemporaryDir _dir;
    QString _home;
    fs::path _roasts, _recovery, _outbox;
    qint64 _charged_at = 0;
    std::optional<double> _edited_weight_out_g;   // the edit the cloud must end with
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Kills kalvo-torvela at random moments of a batch and checks its recovery."));
    parser.addHelpOption();
    const QCommandLineOption binary({"b", "binary"}, QStringLiteral("The kalvo-torvela executable."), QStringLiteral("path"));
    const QCommandLineOption runs({"n", "runs"}, QStringLiteral("Number of trials (default 4)."), QStringLiteral("count"), "4");
    const QCommandLineOption seed({"s", "seed"}, QStringLiteral("Random seed (default 1)."), QStringLiteral("number"), "1");
    const QCommandLineOption wait(QStringLiteral("max-wait"), QStringLiteral("Longest wait after CHARGE in seconds (default 45)."),
                                  QStringLiteral("seconds"), "45");
    const QCommandLineOption speed(QStringLiteral("speed"), QStringLiteral("Simulator speed (default 10)."), QStringLiteral("factor"), "10");
    QStringList all_kinds;
    for (int k = 0; k < KIND_COUNT; ++k) all_kinds << QString::fromLatin1(kind_name(Kind(k)));
    const QCommandLineOption kinds(QStringLiteral("kinds"),
                                   QStringLiteral("Comma-separated kinds of trial, taken in turn (default all: ") +
                                       all_kinds.join(QLatin1Char(',')) + QStringLiteral(")."),
                                   QStringLiteral("list"), all_kinds.join(QLatin1Char(',')));
    parser.addOptions({binary, runs, seed, wait, speed, kinds});
    if (!parser.parse(app.arguments())) {
        std::fprintf(stderr, "%s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fprintf(stdout, "%s", qPrintable(parser.helpText()));
        return 0;
    }
    kt::install_startup_hooks();
    Options o;
    bool good = true, g1 = true, g2 = true, g3 = true;
    o.binary = parser.value(binary);
    o.runs = parser.value(runs).toInt(&g1);
    o.seed = parser.value(seed).toUInt(&g2);
    o.max_wait = parser.value(wait).toDouble(&g3);
    o.speed = parser.value(speed);
    for (const QString& name : parser.value(kinds).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const qsizetype k = all_kinds.indexOf(name.trimmed());
        if (k < 0) good = false;
        else o.kinds.push_back(Kind(k));
    }
    good = good && !o.kinds.empty() && g1 && g2 && g3 && o.runs > 0 && o.max_wait >= 2.0 && !o.binary.isEmpty() &&
           QFile::exists(o.binary);
    if (!good || !parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "crash_trials: --binary must name the executable; --runs > 0, --max-wait >= 2, --kinds of %s\n",
                     qPrintable(all_kinds.join(QLatin1Char(','))));
        return 2;
    }
    std::unique_ptr<kt::test::FakeCloud> cloud;
    try {
        cloud = std::make_unique<kt::test::FakeCloud>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "crash_trials: the fake cloud did not start (needs /usr/bin/python3 and openssl): %s\n", e.what());
        return 1;
    }

    std::mt19937 rng(o.seed);
    QElapsedTimer wall;
    wall.start();
    int failed = 0;
    struct Tally {
        int trials = 0, failed = 0, lost = 0, doubled = 0, shorter = 0, never_queued = 0, queued_twice = 0, posted_twice = 0,
            edit_lost = 0;
        std::map<QString, int> placements;
    };
    std::map<Kind, Tally> tally;
    double worst_lag = 0.0;
    for (int i = 0; i < o.runs; ++i) {
        const Kind kind = o.kinds[(o.seed + unsigned(i)) % o.kinds.size()];
        Trial trial(o, rng, kind, *cloud);
        const QString error = trial.run();
        Tally& t = tally[kind];
        ++t.trials;
        t.failed += error.isEmpty() ? 0 : 1;
        t.lost += trial.lost ? 1 : 0;
        t.doubled += trial.doubled ? 1 : 0;
        t.shorter += trial.shorter ? 1 : 0;
        t.never_queued += trial.never_queued ? 1 : 0;
        t.queued_twice += trial.queued_twice ? 1 : 0;
        t.posted_twice += trial.posted_twice ? 1 : 0;
        t.edit_lost += trial.edit_lost ? 1 : 0;
        ++t.placements[trial.placement.isEmpty() ? QStringLiteral("not reached") : trial.placement];
        if (trial.lag_s) worst_lag = std::max(worst_lag, *trial.lag_s);
        QString line = QStringLiteral("trial ") + num(i + 1) + QStringLiteral(" ") + QString::fromLatin1(kind_name(kind)) +
                       QStringLiteral(": ") + (error.isEmpty() ? QStringLiteral("ok") : QStringLiteral("FAILED ") + error);
        if (!trial.placement.isEmpty()) line += QStringLiteral(" · killed ") + trial.placement;
        if (!trial.figures.isEmpty()) line += QStringLiteral(" · ") + trial.figures;
        if (trial.restored_from_temporary) line += QStringLiteral(" · newest snapshot was a whole temporary file");
        if (trial.lag_s) line += QStringLiteral(" · snapshot ") + num(*trial.lag_s) + QStringLiteral(" s before the kill");
        out(line);
        if (!error.isEmpty()) ++failed;
    }
    for (const auto& [kind, t] : tally) {
        QString line = QStringLiteral("kind ") + QString::fromLatin1(kind_name(kind)) + QStringLiteral(": ") + num(t.trials) +
                       QStringLiteral(" trials, failed ") + num(t.failed) + QStringLiteral(", lost ") + num(t.lost) +
                       QStringLiteral(", doubled ") + num(t.doubled) + QStringLiteral(", restored short ") + num(t.shorter) +
                       QStringLiteral(", never queued ") + num(t.never_queued) + QStringLiteral(", queued twice ") +
                       num(t.queued_twice) + QStringLiteral(", posted twice ") + num(t.posted_twice) +
                       QStringLiteral(", edit lost ") + num(t.edit_lost) +
                       QStringLiteral(" · killed");
        bool first = true;
        for (const auto& [where, n] : t.placements) {
            line += (first ? QStringLiteral(" ") : QStringLiteral("; ")) + where + QStringLiteral(" ") + num(n);
            first = false;
        }
        out(line);
    }
    out(QStringLiteral("trials ") + num(o.runs) + QStringLiteral(", failed ") + num(failed) +
        QStringLiteral(", longest snapshot age at a kill ") + num(worst_lag) + QStringLiteral(" s, wall time ") +
        num(double(wall.elapsed()) / 1000.0) + QStringLiteral(" s"));
    return failed ? 1 : 0;
}
