/*
 * Gathers version, packaging, build, system and folder details into one text and shows it in a
 * dialog, with a second dialog for the licence notices. information_text() builds the text;
 * AboutDialog takes it once, in its constructor, and uses the same string for the details box and
 * the clipboard, so the copy matches what was shown. The licence button runs a modal
 * LicenseDialog, which reads its files through read_notice(). A file that yields no text still
 * gets its tab, with a message in it.
 */
#include "app/shell/about_dialog.h"

#include "core/build_info.h"
#include "core/i18n.h"
#include "core/package_identity.h"
#include "core/paths.h"
#include "core/text_util.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSysInfo>
#include <QTabWidget>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QtGlobal>

// Two steps, because # does not expand its argument: KT_STRINGIZE(_LIBCPP_VERSION) first expands
// the macro to its number and then quotes that. KT_STRINGIZE_ used directly would give the text
// "_LIBCPP_VERSION".
#define KT_STRINGIZE_(x) #x
#define KT_STRINGIZE(x) KT_STRINGIZE_(x)

namespace kt {

namespace {

// Notices larger than this are not ours.
constexpr qint64 NOTICE_MAX_BYTES = qint64(4) << 20;

QString os_text()
{
    return QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion() + QStringLiteral(" · ") +
           QSysInfo::prettyProductName() + QStringLiteral(" · ") + QSysInfo::currentCpuArchitecture();
}

QPlainTextEdit* read_only_box(const QString& text, QWidget* parent)
{
    auto* box = new QPlainTextEdit(parent);
    box->setReadOnly(true);
    box->setPlainText(text);
    return box;
}

} // namespace

QString runtime_text()
{
#if defined(__clang__)
    // Clang also defines __GNUC__, so it has to be tested before GCC, or its builds would be
    // reported as GCC.
    QString compiler = QStringLiteral("Clang ") + QStringLiteral(__clang_version__);
#elif defined(__GNUC__)
    QString compiler = QStringLiteral("GCC ") + QStringLiteral(__VERSION__);
#elif defined(_MSC_VER)
    QString compiler = QStringLiteral("MSVC ") + QStringLiteral(KT_STRINGIZE(_MSC_FULL_VER));
#else
    QString compiler = QStringLiteral("C++");
#endif
#if defined(__GLIBCXX__)
    const QString library = QStringLiteral("libstdc++ ") + QStringLiteral(KT_STRINGIZE(__GLIBCXX__));
#elif defined(_LIBCPP_VERSION)
    const QString library = QStringLiteral("libc++ ") + QStringLiteral(KT_STRINGIZE(_LIBCPP_VERSION));
#elif defined(_MSVC_STL_VERSION)
    const QString library = QStringLiteral("MSVC STL ") + QStringLiteral(KT_STRINGIZE(_MSVC_STL_VERSION));
#else
    const QString library = QStringLiteral("C++ library");
#endif
    // Clang's version string can end in a blank, which trimmed() drops so that one space stands
    // before the separator.
    return compiler.trimmed() + QStringLiteral(" · ") + library;
}

bool _running_as_msix()
{
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // run() sets this property during start-up. Until then the QVariant is invalid, which
        // differs from a stored false, and the package is queried directly.
        const QVariant v = app->property("kalvo_msix_packaged");
        if (v.isValid()) return v.toBool();
    }
    return is_msix_packaged();
}

QString information_text(const std::filesystem::path& data, const std::filesystem::path& logs, std::optional<bool> msix)
{
    QStringList lines;
    lines << QStringLiteral("Kalvo Torvela v") + QString::fromLatin1(PROGRAM_VERSION);
    // An ordinary installation gets no line here, so the later lines shift by one: nothing may
    // pick a line by its position.
    if (msix.value_or(_running_as_msix())) lines << _("배포 형식: Microsoft Store판 (MSIX)");
    lines << build_description();
    lines << QStringLiteral("OS: ") + os_text();
    lines << QStringLiteral("Runtime: ") + runtime_text();
    lines << QStringLiteral("Qt: ") + QString::fromLatin1(qVersion());
    lines << _("데이터 폴더: {data}", {{"data", path_text(data)}});
    lines << _("로그 폴더: {logs}", {{"logs", path_text(logs)}});
    lines << QString();
    lines << _("외부 패키지: THIRD_PARTY_NOTICES.md · licenses/");
    return lines.join(QLatin1Char('\n'));
}

std::optional<QString> read_notice(const std::filesystem::path& path)
{
    QFile file(path_text(path));
    // The size is checked before reading, so an oversized file is not loaded. The limit is 4 << 20
    // = 4,194,304 bytes, and a file of exactly that size still passes.
    if (!file.open(QIODevice::ReadOnly) || file.size() > NOTICE_MAX_BYTES) return std::nullopt;
    const QByteArray bytes = file.readAll();
    // fromUtf8() does not fail on malformed input but puts replacement characters in it, so the
    // bytes are checked first. An empty file passes and gives an empty string, not nullopt.
    if (!is_valid_utf8(std::string_view(bytes.constData(), std::size_t(bytes.size())))) return std::nullopt;
    return QString::fromUtf8(bytes);
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("aboutDialog"));
    setWindowTitle(_("Kalvo Torvela 정보"));
    resize(720, 470);
    auto* column = new QVBoxLayout(this);
    // Both paths are kept as members because the folder buttons read them later, at the click.
    data_path = app_data_dir();
    logs_path = logs_dir();
    copy_text = information_text(data_path, logs_path);

    auto* heading = new QLabel(QStringLiteral("Kalvo Torvela  v") + QString::fromLatin1(PROGRAM_VERSION), this);
    heading->setObjectName(QStringLiteral("aboutHeading"));
    theme::bind_style(heading, [] { return QStringLiteral("font-size: 20px; font-weight: 700;"); });
    column->addWidget(heading);
    details = read_only_box(copy_text, this);
    details->setObjectName(QStringLiteral("aboutDetails"));
    column->addWidget(details, 1);

    auto* folders = new QHBoxLayout();
    data_button = new QPushButton(_("데이터 폴더 열기"), this);
    data_button->setObjectName(QStringLiteral("aboutDataButton"));
    logs_button = new QPushButton(_("로그 폴더 열기"), this);
    logs_button->setObjectName(QStringLiteral("aboutLogsButton"));
    folders->addWidget(data_button);
    folders->addWidget(logs_button);
    folders->addStretch(1);
    column->addLayout(folders);
    connect(data_button, &QPushButton::clicked, this, [this] { open_folder(data_path); });
    connect(logs_button, &QPushButton::clicked, this, [this] { open_folder(logs_path); });

    auto* actions = new QHBoxLayout();
    license_button = new QPushButton(_("라이선스 고지 보기"), this);
    license_button->setObjectName(QStringLiteral("aboutLicenseButton"));
    copy_button = new QPushButton(_("정보 복사"), this);
    copy_button->setObjectName(QStringLiteral("aboutCopyButton"));
    auto* close = new QPushButton(_("닫기"), this);
    close->setObjectName(QStringLiteral("aboutCloseButton"));
    actions->addWidget(license_button);
    actions->addWidget(copy_button);
    actions->addStretch(1);
    actions->addWidget(close);
    column->addLayout(actions);
    connect(license_button, &QPushButton::clicked, this, &AboutDialog::show_licenses);
    connect(copy_button, &QPushButton::clicked, this, &AboutDialog::copy_information);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

void AboutDialog::open_folder(const std::filesystem::path& path)
{
    // canonicalFilePath() resolves symbolic links but returns an empty string for a path that does
    // not exist; the plain absolute path is opened then.
    const QString absolute = QFileInfo(path_text(path)).canonicalFilePath();
    QDesktopServices::openUrl(QUrl::fromLocalFile(absolute.isEmpty() ? QFileInfo(path_text(path)).absoluteFilePath() : absolute));
}

void AboutDialog::copy_information()
{
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(copy_text);
}

void AboutDialog::show_licenses()
{
    // On the stack in spite of its parent: exec() returns once the dialog is closed, and its
    // destructor then takes it out of the parent's children, so it is not deleted twice.
    LicenseDialog dialog(this);
    dialog.exec();
}

LicenseDialog::LicenseDialog(QWidget* parent, std::optional<std::filesystem::path> root) : QDialog(parent)
{
    setObjectName(QStringLiteral("licenseDialog"));
    setWindowTitle(_("라이선스 고지"));
    resize(760, 580);
    const std::filesystem::path folder = root ? *root : resource_root();
    auto* column = new QVBoxLayout(this);
    QLabel* intro = label(_("이 프로그램과 함께 배포되는 외부 라이브러리의 저작권과 라이선스 고지입니다."),
                          QStringLiteral("soft"), true, this);
    column->addWidget(intro);
    tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("licenseTabs"));
    column->addWidget(tabs, 1);

    const QString missing = _("라이선스 고지 파일을 찾거나 읽을 수 없습니다.");
    const auto add_tab = [&](const std::filesystem::path& file) {
        const std::optional<QString> text = read_notice(file);
        QWidget* box = nullptr;
        // Without text even the .md file takes the other branch, where the message is shown as
        // plain text.
        if (text && file.extension() == ".md") {
            // The notices are written as Markdown: headings and emphasis, not their marks, are what a reader wants.
            auto* browser = new QTextBrowser(tabs);
            // Otherwise a click on a link would make the browser load the target in place of the
            // notices.
            browser->setOpenLinks(false);
            browser->setMarkdown(*text);
            box = browser;
        } else {
            box = read_only_box(text.value_or(missing), tabs);
        }
        box->setObjectName(QStringLiteral("licenseText"));
        tabs->addTab(box, path_text(file.filename()));
    };
    add_tab(folder / "THIRD_PARTY_NOTICES.md");
    const QDir licenses(path_text(folder / "licenses"));
    // A missing folder gives an empty list and so adds no tabs. The suffix test is case-sensitive:
    // "MIT.txt" gets a tab, "MIT.TXT" does not.
    for (const QString& name : licenses.entryList(QDir::Files | QDir::Hidden, QDir::Name))
        if (name.endsWith(QLatin1String(".txt"))) add_tab(folder / "licenses" / to_path(name));

    auto* close = new QPushButton(_("닫기"), this);
    close->setObjectName(QStringLiteral("licenseCloseButton"));
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(close);
    column->addLayout(row);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

} // namespace kt
