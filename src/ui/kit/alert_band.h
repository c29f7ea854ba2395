#pragma once
// The notice band at the top of a screen and its one-line text. Main thread only.

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace kt {

// Keeps its full text (tooltip, accessibility) but paints one elided line.
class AlertText : public QLabel {
    Q_OBJECT
public:
    explicit AlertText(QWidget* parent = nullptr);
    void setText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The horizontal notice band at the top of a screen. Hidden until the first show_message or show_safety.
class AlertBand : public QFrame {
    Q_OBJECT
public:
    explicit AlertBand(QWidget* parent = nullptr);

    void setToolTip(const QString& text);
    // kind: "ok", "warn", "error"; anything else looks like "info". An empty action hides the button.
    void show_message(const QString& tag, const QString& text, const QString& sub = {},
                      const QString& kind = QStringLiteral("info"), const QString& action = {});

    // One alert as the band reads it: the safety monitor's key and its Korean source text.
    struct Alert {
        QString key;
        QString text;
    };
    void show_safety(const std::vector<Alert>& alerts, const QStringList& context = {},
                     const std::optional<QString>& action = std::nullopt,
                     const std::optional<QString>& title = std::nullopt);
    // The same for any alert record with `key` and `text` members (QString or UTF-8 std::string).
    template <class Range>
        requires(!std::is_same_v<std::decay_t<Range>, std::vector<Alert>>)
    void show_safety(const Range& alerts, const QStringList& context = {},
                     const std::optional<QString>& action = std::nullopt,
                     const std::optional<QString>& title = std::nullopt)
    {
        std::vector<Alert> plain;
        for (const auto& a : alerts) plain.push_back({to_text(a.key), to_text(a.text)});
        show_safety(plain, context, action, title);
    }

    QLabel* tag;
    AlertText* text;
    QLabel* sub;
    QPushButton* action;

private:
    static QString to_text(const QString& s) { return s; }
    static QString to_text(const std::string& s) { return QString::fromStdString(s); }
};

} // namespace kt
