#pragma once
// The application's own settings: the display theme (stored and applied at once, also during a batch) and the
// interface language (stored; it takes effect after a restart, which the dialog offers). One painted preview
// per palette lets the themes be compared before choosing.

#include "ui/kit/theme.h"

#include <QDialog>
#include <QString>
#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;

namespace kt {

class Settings;

// A fixed swatch of one palette: it always paints with its own palette, never the active one.
class ThemePreview : public QWidget {
    Q_OBJECT
public:
    explicit ThemePreview(theme::Palette palette, QWidget* parent = nullptr);
    theme::Palette preview_palette;
    // The width of each sample curve's pen in pixels, EMBER, BLUE, GREEN, AUX.
    std::vector<double> curve_widths() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class AppSettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit AppSettingsDialog(Settings& settings, QWidget* parent = nullptr);

    Settings& settings;
    QComboBox* selector = nullptr;
    QComboBox* language_selector = nullptr;
    QLabel* notice = nullptr;
    QLabel* language_notice = nullptr;
    QPushButton* restart_button = nullptr;
    QString _language_original;

    void _selected(int index);
    void _language_selected(int index);

Q_SIGNALS:
    void restartRequested();
};

} // namespace kt
