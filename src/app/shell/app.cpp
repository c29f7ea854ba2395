#include "app/shell/app.h"

#include "cloud/cloud_service.h"
#include "core/errors.h"
#include "core/failure_report.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/package_identity.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "devices/driver.h"
#include "engine/plan_model.h"
#include "logfile/ktlog.h"
#include "catalog/startup_hooks.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"
#include "app/shell/app_cli.h"
#include "ui/dashboard/control_screen.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/error_reporting.h"
#include "app/shell/main_window.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLockFile>
#include <QMessageBox>
#include <QPushButton>
#include <QLocale>
#include <QTimer>
#include <cmath>
#include <filesystem>
#include <cerrno>
#include <cstdio>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kt {

namespace {

Logger LOG("kt.ui.app");

void write_to(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

std::shared_ptr<LogHandler> configure_startup_logging(bool folder_in_use)
{
    // A second program on the same folder must not write into the first one's log (nor rotate it).
    if (folder_in_use) return configure_app_logging(std::nullopt, std::string("the data folder is in use"));
    try {
        const auto folder = logs_dir();
        return configure_app_logging(folder / "kalvo-torvela.log");
    } catch (const std::exception& e) {
        return configure_app_logging(std::nullopt, std::string(e.what()));
    }
}

constexpr int RESTART_LOCK_WAIT_MS = 20000;

#ifndef _WIN32
enum class UnheldLock { REMOVED, HELD, CANNOT_REMOVE, UNREADABLE };

// The owner of a QLockFile holds an flock on it for as long as it holds the lock, and the kernel lets go of it
// with the process. A lock file that nobody holds so is stale, whatever program its process id names by now.
UnheldLock remove_unheld_lock(const std::filesystem::path& path)
{
    // Not blocking: a FIFO put in the lock's place since the check before the lock was tried.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // Whether anyone holds a lock this user cannot open is unknown: it is not taken for a running program.
    if (fd < 0) return errno == EACCES || errno == EPERM ? UnheldLock::UNREADABLE : UnheldLock::HELD;
    UnheldLock result = UnheldLock::HELD;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat held {}, named {};
        // Still that file, not one a new owner has put in its place meanwhile.
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            if (::unlink(path.c_str()) == 0) result = UnheldLock::REMOVED;
            // Nobody holds it, yet it stays: the folder cannot be written.
            else if (errno == EACCES || errno == EPERM || errno == EROFS) result = UnheldLock::CANNOT_REMOVE;
        }
    }
    ::close(fd);
    return result;
}
#endif

// One program per data folder: two would restore each other's live batch from recovery/ and write one roast id
// twice. The lock file names its owner, so a lock left by a killed program is taken over.
class DataFolderLock {
public:
    DataFolderLock()
    {
        std::filesystem::path path;
        try {
            path = app_data_dir() / "kalvo-torvela.lock";
            _lock = std::make_unique<QLockFile>(path_text(path));
        } catch (const std::exception& e) {
            // The folder cannot even be made: start-up reports that where the folder is first needed.
            _problem = e.what();
            return;
        }
        _lock->setStaleLockTime(0);   // a running owner never goes stale, however long it runs
#ifndef _WIN32
        // QLockFile reads the lock it finds, and opening a FIFO (or a device) waits for a writer for ever: only a
        // file is a lock, anything else tells nothing of an owner.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            _unreadable = true;
            _lock.reset();
            return;
        }
#endif
        // A restart begins while the program it replaces is still closing.
        const bool restarted = qEnvironmentVariableIsSet(RESTARTED_ENV);
        qunsetenv(RESTARTED_ENV);
        if (_lock->tryLock(restarted ? RESTART_LOCK_WAIT_MS : 0)) return;
#ifndef _WIN32
        // QLockFile calls a lock stale only when its process id has ended; a killed owner's id may have been
        // given to another program since.
        if (_lock->error() == QLockFile::LockFailedError) {
            const UnheldLock unheld = remove_unheld_lock(path);
            if (unheld == UnheldLock::CANNOT_REMOVE || unheld == UnheldLock::UNREADABLE) {
                _readOnly = unheld == UnheldLock::CANNOT_REMOVE;
                _unreadable = unheld == UnheldLock::UNREADABLE;
                _lock.reset();
                return;
            }
            if (unheld == UnheldLock::REMOVED) {
                _takenOver = true;
                if (_lock->tryLock(0)) return;
            }
        }
#endif
        if (_lock->error() == QLockFile::LockFailedError) {
            _inUse = true;
        } else {
            // A folder the lock cannot be written into cannot take a batch either; the owners say so.
            _problem = "the lock file cannot be created (" + std::to_string(int(_lock->error())) + ")";
        }
        _lock.reset();
    }
    bool in_use() const { return _inUse; }
    // A lock left by an ended program that cannot be removed: the data folder is read-only.
    bool read_only() const { return _readOnly; }
    // A lock file this user cannot read: nothing tells whether its owner still runs.
    bool unreadable() const { return _unreadable; }
    // The lock file named a process that holds it no more (its id now another program's) and was replaced.
    bool taken_over() const { return _takenOver && !_inUse; }
    const std::string& problem() const { return _problem; }

private:
    std::unique_ptr<QLockFile> _lock;
    bool _inUse = false;
    bool _readOnly = false;
    bool _unreadable = false;
    bool _takenOver = false;
    std::string _problem;
};

// A modal box the operator closes; --quit-after closes it too, so an unattended start still ends.
void tell_failure(const QString& text, const CommandLine& cl)
{
    write_to(stderr, text + QLatin1Char('\n'));
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Kalvo Torvela"), text);
    box.setObjectName(QStringLiteral("startup_failure"));
    box.setTextFormat(Qt::PlainText);   // paths and causes are never markup
    box.addButton(_("확인"), QMessageBox::AcceptRole)->setObjectName(QStringLiteral("startup_failure_ok"));
    if (cl.quit_after_s && std::isfinite(*cl.quit_after_s)) {
        const int ms = int(std::max(0.0, std::trunc(*cl.quit_after_s * 1000.0)));
        QTimer::singleShot(ms, &box, &QDialog::reject);
    }
    box.exec();
}

QString failure_reason(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const UserError& e) {
        return e.display_text();
    } catch (const std::filesystem::filesystem_error& e) {
        // The folder the operator can look at, not the library's phrasing.
        return path_text(e.path1()) + QStringLiteral(" (") + QString::fromStdString(e.code().message()) + QLatin1Char(')');
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QString();
}

// A window-less box beside the window: the program runs, without the feature named.
void show_notice(QWidget* window, const QString& text)
{
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Kalvo Torvela"), text, QMessageBox::Ok, window);
    box->setObjectName(QStringLiteral("startup_notice"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

} // namespace

int run(int argc, char** argv, const std::optional<QStringList>& given)
{
    // 0-2. The command line first: a run that only prints its help or an error touches no folder. Its texts are in
    // the language that --lang asks for, else Korean (the settings are read later). Then the data folder's lock
    // before anything touches the folder, then logging.
    QStringList args;
    if (given) {
        args = *given;
    } else {
        for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    }
    if (const auto lang = requested_language(args)) set_language(*lang);
    CommandLine cl;
    try {
        cl = parse_args(args);
    } catch (const CommandLineExit& e) {
        write_to(e.status() == 0 ? stdout : stderr, e.text());
        return e.status();
    }
    const DataFolderLock folder_lock;
    configure_startup_logging(folder_lock.in_use());
    if (!folder_lock.problem().empty()) LOG.warning("데이터 폴더 잠금 없이 시작합니다: " + folder_lock.problem());
    if (folder_lock.taken_over()) LOG.warning("끝난 프로그램이 남긴 데이터 폴더 잠금을 이어받았습니다");

    // 3. The application gets the program path only: the operator's options are never Qt's.
    int qt_argc = 1;
    char* qt_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("kalvo-torvela"), nullptr};
    GuardedApplication app(qt_argc, qt_argv);
    const QString system_language = QLocale::system().language() == QLocale::Korean ? QStringLiteral("ko") : QStringLiteral("en");

    if (folder_lock.in_use() || folder_lock.read_only() || folder_lock.unreadable()) {
        // Nothing of the folder is read: its settings belong to the program that runs, or cannot be kept.
        set_language(cl.lang ? *cl.lang : system_language);
        // A missing catalogue is logged; Qt's own buttons then stay in English.
        if (language() == QLatin1String("ko")) (void)install_korean_translation(&app);
        const FmtArgs where{{"path", path_text(app_data_dir())}};
        QString text;
        if (folder_lock.in_use()) {
            text = _("Kalvo Torvela가 이미 이 데이터 폴더로 실행 중입니다: {path}", where);
        } else if (folder_lock.read_only()) {
            text = _("데이터 폴더에 쓸 수 없습니다: {path} · 이 사용자에게 폴더의 쓰기 권한을 준 뒤 다시 시작하세요", where);
        } else {
            text = _("데이터 폴더의 잠금 파일을 읽을 수 없습니다: {path} · 이 폴더로 실행 중인 Kalvo Torvela가 없으면 이 "
                     "사용자에게 파일의 읽기 권한을 주거나 파일을 지운 뒤 다시 시작하세요",
                     {{"path", path_text(app_data_dir() / "kalvo-torvela.lock")}});
        }
        tell_failure(text, cl);
        return 1;
    }

    // The error hooks' only owner: declared after the application and before the cloud service and the window,
    // they are restored when run() returns, after those have stopped their threads and before the application
    // object goes. Installed before anything can fail.
    const auto hooks = install_error_hooks(&app);
    std::optional<Settings> settings;
    std::optional<ProfileStore> store;
    std::unique_ptr<CloudService> cloud;
    std::unique_ptr<MainWindow> window;
    QStringList notices;
    try {
        // 4-8. Settings, language, Qt's Korean texts, the packaging flag.
        settings.emplace();
        QString lang;
        if (cl.lang) {
            lang = *cl.lang;
        } else {
            const Json pref = settings->get("ui_language");
            lang = resolve_language(pref.is_string() ? std::optional(qs(pref.get<std::string>())) : std::nullopt,
                                    settings->existed_on_load(), system_language);
        }
        set_language(lang);
        LOG.info("인터페이스 언어: " + lang.toStdString());
        if (lang == QLatin1String("ko")) (void)install_korean_translation(&app);   // as above
        app.setProperty("kalvo_msix_packaged", is_msix_packaged());
        // The operator's own arguments, which Qt never saw; the language restart starts the program with them again.
        app.setProperty("kalvo_arguments", args);

        // 10-11. Name and icon, fonts and theme.
        QApplication::setApplicationName(QStringLiteral("Kalvo Torvela"));
        QApplication::setWindowIcon(QIcon(QDir(theme::assets_dir()).filePath(QStringLiteral("app-icon.png"))));
        theme::Fonts::init();
        const Json theme_name = settings->get("ui_theme", "dark");
        theme::apply(qs(theme_name.is_string() ? theme_name.get<std::string>() : std::string("dark")), &app);
        app.installEventFilter(new ReturnPressesButton(&app));
        app.installEventFilter(new WheelNeedsFocus(&app));
        app.installEventFilter(new EmptyBoxTakesTyping(&app));
        // Last installed, first asked: a press that belongs to the scene before reaches none of the rules above.
        InputGuard::install();

        // 12-13. Profiles, hooks first; the requested roaster must exist.
        install_startup_hooks();
        store.emplace(roasters_dir());
        if (cl.roaster) {
            bool found = false;
            for (const RoasterProfile& p : builtin_presets()) found = found || p.id() == cl.roaster->toStdString();
            if (!found) found = store->get(cl.roaster->toStdString()).has_value();
            if (!found) {
                write_to(stderr, _("로스터기를 찾을 수 없습니다: {roaster}", {{"roaster", *cl.roaster}}) + QLatin1Char('\n'));
                return 1;
            }
        }
        std::optional<RoastLog> reference;
        if (cl.reference && !cl.reference->isEmpty()) reference = read_log(to_path(*cl.reference));

        // 14. One cloud service for the run. Its folders serve the cloud alone: without them the program roasts
        // and saves, and says that it does not upload. Without a stored token it makes no request. The credential
        // store answers later (a secret service may first have to start): the window comes up logged out and
        // shows the saved login when the answer arrives; a store that never answers only loses the saved login.
        try {
            cloud = std::make_unique<CloudService>(*settings, app_data_dir() / "outbox");
        } catch (...) {
            LOG.error("클라우드 서비스를 만들지 못했습니다", current_failure_text());
            notices << _("클라우드 폴더를 쓸 수 없어 클라우드 없이 시작합니다: {reason}",
                         {{"reason", failure_reason(std::current_exception())}});
        }
        if (cloud) cloud->start();

        // 15-16. The window restores the remembered choice and connects that roaster.
        MainWindow::Options options;
        options.speed = cl.speed;
        if (cl.roaster) options.roaster_id = cl.roaster->toStdString();
        options.settings = &*settings;
        options.cloud = cloud.get();
        window = std::make_unique<MainWindow>(*store, options);
        QObject::connect(hooks->notifier(), &ErrorNotifier::errorRaised, window.get(), &MainWindow::show_logged_error);
        // A close accepted after the window was hidden does not end the event loop by itself.
        QObject::connect(window.get(), &MainWindow::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);

        // 17-19. Command-line choices.
        if (cl.load_pct) window->control->set_load_pct(*cl.load_pct);
        if (cl.level) {
            // Shown and planned, not remembered: the level is stored only at the next selection change.
            window->control->levels->select(*cl.level);
            if (const auto l = level_from_string(cl.level->toStdString())) window->control->level = *l;
            window->control->refresh_plan();
        }
        // A log without CHARGE is refused by the dashboard, which tells the operator in the reference card.
        if (reference) {
            if (window->control->set_reference(*reference, QFileInfo(*cl.reference).completeBaseName()))
                window->control->refresh_plan();
            else
                LOG.warning("기준 프로파일에 투입 이벤트가 없어 쓰지 않음: " + cl.reference->toStdString());
        }

        // 20-21.
        window->show();
        window->fit_available_geometry();
        notices += window->startup_notices;
        if (!notices.isEmpty()) show_notice(window.get(), notices.join(QLatin1Char('\n')));
        if (cl.quit_after_s && std::isfinite(*cl.quit_after_s)) {
            const int ms = int(std::max(0.0, std::trunc(*cl.quit_after_s * 1000.0)));
            QTimer::singleShot(ms, window.get(), &QWidget::close);
        }
    } catch (...) {
        // Logged with its trace like any uncaught failure. Every thread stops before the operator is told, so
        // nothing runs on behind the box and the exit is an ordinary one.
        const std::exception_ptr failure = std::current_exception();
        report_main_failure(failure);
        window.reset();
        cloud.reset();
        tell_failure(_("Kalvo Torvela를 시작하지 못했습니다: {reason}", {{"reason", failure_reason(failure)}}), cl);
        return 1;
    }

    // 22.
    const int code = app.exec();
    LOG.info("종료 코드: " + std::to_string(code));
    window.reset();
    cloud.reset();
    return code;
}

} // namespace kt
