#pragma once
// What the operator needs to connect a roaster: the reviewed notes of its catalog model with their
// sources and a collapsible general guide for its transport; and the four symptom buttons of a failed
// read test, each asking the owner to open the site setting that usually fixes it. Main thread only.

#include "core/json_text.h"
#include "catalog/catalog.h"

#include <QString>
#include <QWidget>
#include <map>
#include <optional>
#include <string_view>

class QLabel;
class QPushButton;
class QToolButton;

namespace kt {

class ConnectionGuide : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionGuide(QWidget* parent = nullptr);
    // Never changes whether the body is open.
    void load(const std::optional<CatalogEntry>& entry, std::string_view driver, const Json& params);

    QLabel* notes;
    QToolButton* toggle;
    QLabel* body;

private:
    void set_open(bool open);
};

// Symptom keys in button order: "transport", "scale", "format", "unit".
class TroubleshootingHelp : public QWidget {
    Q_OBJECT
public:
    explicit TroubleshootingHelp(QWidget* parent = nullptr);

    QLabel* caption;
    std::map<QString, QPushButton*> buttons;

Q_SIGNALS:
    void requested(const QString& key);
};

} // namespace kt
