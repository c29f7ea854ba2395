#pragma once
// The About dialog (build, system, Qt, data and log folders, licence pointer) and the read-only licence dialog
// over the notice files shipped with the application. Neither writes anything.

#include <QDialog>
#include <QString>
#include <filesystem>
#include <optional>

class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace kt {

// The About text, one entry a line. Without `msix`, the application property decides (else a fresh query).
QString information_text(const std::filesystem::path& data, const std::filesystem::path& logs,
                         std::optional<bool> msix = std::nullopt);
[[nodiscard]] bool _running_as_msix();
// "<compiler> · <C++ library>" of this build.
QString runtime_text();

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    // Creates the data and log folders when missing; their FileError reaches the caller.
    explicit AboutDialog(QWidget* parent = nullptr);

    static void open_folder(const std::filesystem::path& path);
    void copy_information();
    void show_licenses();

    std::filesystem::path data_path;
    std::filesystem::path logs_path;
    QString copy_text;
    QPlainTextEdit* details = nullptr;
    QPushButton* data_button = nullptr;
    QPushButton* logs_button = nullptr;
    QPushButton* license_button = nullptr;
    QPushButton* copy_button = nullptr;
};

class LicenseDialog : public QDialog {
    Q_OBJECT
public:
    // `root`: the folder holding THIRD_PARTY_NOTICES.md and licenses/; absent: resource_root().
    explicit LicenseDialog(QWidget* parent = nullptr, std::optional<std::filesystem::path> root = std::nullopt);

    QTabWidget* tabs = nullptr;
};

// The text of a notice file, or nothing when it is missing, unreadable or not UTF-8.
[[nodiscard]] std::optional<QString> read_notice(const std::filesystem::path& path);

} // namespace kt
