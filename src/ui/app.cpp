#include "ui/app.h"

#include "cloud/cloud_service.h"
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
#include "roasters/startup_hooks.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"
#include "ui/app_cli.h"
#include "ui/control.h"
#include "ui/dialogs.h"
#include "ui/error_reporting.h"
#include "ui/main_window.h"
#include "ui/theme.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLocale>
#include <QTimer>
#include <cmath>
#include <cstdio>

namespace kt {

namespace {

Logger LOG("kt.ui.app");

void write_to(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

std::shared_ptr<LogHandler> configure_startup_logging()
{
    try {
        const auto folder = logs_dir();
        return configure_app_logging(folder / "kalvo-torvela.log");
    } catch (const std::exception& e) {
        return configure_app_logging(std::nullopt, std::string(e.what()));
    }
}

} // namespace

int run(int argc, char** argv, const std::optional<QStringList>& given)
{
    // 1-2. Logging first, then the command line: its texts are Korean, the language is chosen later.
    configure_startup_logging();
    QStringList args;
    if (given) {
        args = *given;
    } else {
        for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    }
    CommandLine cl;
    try {
        cl = parse_args(args);
    } catch (const CommandLineExit& e) {
        write_to(e.status() == 0 ? stdout : stderr, e.text());
        return e.status();
    }

    // 3. The application gets the program path only: the operator's options are never Qt's.
    int qt_argc = 1;
    char* qt_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("kalvo-torvela"), nullptr};
    GuardedApplication app(qt_argc, qt_argv);

    // 4-8. Settings, language, Qt's Korean texts, the packaging flag.
    Settings settings;
    const QString system_language = QLocale::system().language() == QLocale::Korean ? QStringLiteral("ko") : QStringLiteral("en");
    QString language;
    if (cl.lang) {
        language = *cl.lang;
    } else {
        const Json pref = settings.get("ui_language");
        language = resolve_language(pref.is_string() ? std::optional(qs(pref.get<std::string>())) : std::nullopt,
                                    settings.existed_on_load(), system_language);
    }
    set_language(language);
    LOG.info("인터페이스 언어: " + language.toStdString());
    if (language == QLatin1String("ko")) install_korean_translation(&app);
    app.setProperty("kalvo_msix_packaged", is_msix_packaged());
    // The operator's own arguments, which Qt never saw; the language restart starts the program with them again.
    app.setProperty("kalvo_arguments", args);

    // 9-11. Error hooks, name and icon, fonts and theme. This is the hooks' only owner: declared after the
    // application and before the cloud service and the window, they are restored when run() returns, after
    // those have stopped their threads and before the application object goes.
    const auto hooks = install_error_hooks(&app);
    QApplication::setApplicationName(QStringLiteral("Kalvo Torvela"));
    QApplication::setWindowIcon(QIcon(QDir(theme::assets_dir()).filePath(QStringLiteral("app-icon.png"))));
    theme::Fonts::init();
    const Json theme_name = settings.get("ui_theme", "dark");
    theme::apply(qs(theme_name.is_string() ? theme_name.get<std::string>() : std::string("dark")), &app);

    // 12-13. Profiles, hooks first; the requested roaster must exist. Everything that can refuse the run is
    // checked before the window starts any thread, so a refusal is an ordinary exit, never an abort.
    install_startup_hooks();
    std::optional<ProfileStore> store;
    std::optional<RoastLog> reference;
    try {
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
        if (cl.reference && !cl.reference->isEmpty()) reference = read_log(to_path(*cl.reference));
    } catch (...) {
        // Logged with its trace like any uncaught failure; the operator at a terminal also sees why.
        report_main_failure(std::current_exception());
        try {
            throw;
        } catch (const std::exception& e) {
            write_to(stderr, error_text(e) + QLatin1Char('\n'));
        } catch (...) {
        }
        return 1;
    }

    // 14. One cloud service for the run. Without a stored token it makes no request; the credential store's
    // read is bounded, so a desktop without a secret service only loses the saved login.
    CloudService cloud(settings, app_data_dir() / "outbox");
    cloud.start();

    // 15-16. The window restores the remembered choice and connects that roaster.
    MainWindow::Options options;
    options.speed = cl.speed;
    if (cl.roaster) options.roaster_id = cl.roaster->toStdString();
    options.settings = &settings;
    options.cloud = &cloud;
    MainWindow window(*store, options);
    QObject::connect(hooks->notifier(), &ErrorNotifier::errorRaised, &window, &MainWindow::show_logged_error);
    // A close accepted after the window was hidden does not end the event loop by itself.
    QObject::connect(&window, &MainWindow::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);

    // 17-19. Command-line choices.
    if (cl.load_pct) window.control->set_load_pct(*cl.load_pct);
    if (cl.level) {
        // Shown and planned, not remembered: the level is stored only at the next selection change.
        window.control->levels->select(*cl.level);
        if (const auto l = level_from_string(cl.level->toStdString())) window.control->level = *l;
        window.control->refresh_plan();
    }
    if (reference) {
        if (reference->charge_index()) {
            window.control->set_reference(*reference, QFileInfo(*cl.reference).completeBaseName());
            window.control->refresh_plan();
        } else {
            LOG.warning("기준 프로파일에 투입 이벤트가 없어 쓰지 않음: " + cl.reference->toStdString());
        }
    }

    // 20-22.
    window.show();
    window._fit_available_geometry();
    if (cl.quit_after_s && std::isfinite(*cl.quit_after_s)) {
        const int ms = int(std::max(0.0, std::trunc(*cl.quit_after_s * 1000.0)));
        QTimer::singleShot(ms, &window, &QWidget::close);
    }
    const int code = app.exec();
    LOG.info("종료 코드: " + std::to_string(code));
    return code;
}

} // namespace kt
