/*
 * Builds two small form sections that help connect a roaster, and fills them with text. The
 * constructors only lay out widgets; load() then replaces the notes and the guide text from a
 * catalog entry, a driver name and its parameters, and can run again for another roaster. Opening
 * and closing the guide goes through the toggle button, which keeps the arrow and the label's
 * visibility in step. The symptom buttons change nothing themselves: each emits requested() with
 * its key and leaves the reaction to the owner.
 */
#include "ui/setup/connection_guide.h"

#include "core/i18n.h"
#include "core/text_util.h"
#include "catalog/connection_notes.h"

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <set>

namespace kt {

namespace {

// Gives an empty string for a value that is not a JSON string, so a missing or mistyped note text
// does not throw.
QString json_text(const Json& v)
{
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

} // namespace

ConnectionGuide::ConnectionGuide(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("connectionGuide"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    notes = new QLabel;
    notes->setObjectName(QStringLiteral("connectionNotes"));
    notes->setTextFormat(Qt::PlainText);
    notes->setWordWrap(true);
    notes->hide();
    toggle = new QToolButton;
    toggle->setObjectName(QStringLiteral("connectionGuideToggle"));
    toggle->setText(_("연결 방법"));
    toggle->setCheckable(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(Qt::RightArrow);
    body = new QLabel;
    body->setObjectName(QStringLiteral("connectionGuideBody"));
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->hide();
    layout->addWidget(notes);
    layout->addWidget(toggle, 0, Qt::AlignLeft);
    layout->addWidget(body);
    connect(toggle, &QToolButton::toggled, this, &ConnectionGuide::set_open);
}

void ConnectionGuide::set_open(bool open)
{
    toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    body->setVisible(open);
}

void ConnectionGuide::load(const std::optional<CatalogEntry>& entry, std::string_view driver, const Json& params)
{
    const Json none = Json::array();
    // Stays on the empty array unless the entry has an array of notes, so the loop below then runs
    // zero times.
    const Json* list = &none;
    if (entry) {
        const Json& data = entry->data();
        if (auto it = data.find("connection_notes"); it != data.end() && it->is_array()) list = &*it;
    }
    const bool english = language() == QStringLiteral("en");
    QStringList lines;
    std::set<QString> sources;
    for (const Json& note : *list) {
        // value() throws on anything but an object, so other kinds are skipped first.
        if (!note.is_object()) continue;
        const QString text = json_text(note.value("text", Json()));
        const auto en = note.find("en");
        // In English the note's own "en" text wins; without one its text goes through the
        // translation table.
        if (english)
            lines << (en != note.end() && en->is_string() ? json_text(*en) : _(text));
        else
            lines << text;
        // The set drops ids shared by several notes and sorts them for the tooltip.
        if (auto ids = note.find("source_ids"); ids != note.end() && ids->is_array())
            for (const Json& id : *ids)
                if (id.is_string()) sources.insert(json_text(id));
    }
    notes->setText(lines.join(QLatin1Char('\n')));
    notes->setToolTip(_("출처: {sources}", {{"sources", QStringList(sources.begin(), sources.end()).join(QStringLiteral(", "))}}));
    notes->setVisible(!lines.isEmpty());

    QString guide = _(protocol_guide(driver, params));
    if (entry) {
        const Json& data = entry->data();
        // The type is checked before get<bool>(), which throws on a string or a number.
        if (auto it = data.find("connection_review"); it != data.end() && it->is_boolean() && it->get<bool>())
            guide += QLatin1Char('\n') + _(IP_HINT);
    }
    body->setText(guide);
}

TroubleshootingHelp::TroubleshootingHelp(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("troubleshootingHelp"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    caption = new QLabel(_("연결 시험이 실패하거나 기기 표시창과 값이 다르면, 해당 현장 맞춤 값을 확인하세요."));
    caption->setTextFormat(Qt::PlainText);
    caption->setWordWrap(true);
    layout->addWidget(caption);
    static const std::pair<const char*, const char*> SYMPTOMS[] = {
        {"transport", "시간 초과 → 속도·패리티·slave id / IP 확인"},
        {"scale", "값이 10배·1/10 → 배율 (÷10·×10)"},
        {"format", "엉뚱한 큰 값 → 워드 순서·자료형"},
        {"unit", "°F처럼 보임 → 온도 단위"},
    };
    for (const auto& [key, text] : SYMPTOMS) {
        auto* button = new QPushButton(_(text));
        const QString k = QString::fromLatin1(key);
        button->setObjectName(QStringLiteral("trouble_") + k);
        layout->addWidget(button);
        buttons[k] = button;
        // k is captured by value because clicks come after the loop variable is gone.
        connect(button, &QPushButton::clicked, this, [this, k] { Q_EMIT requested(k); });
    }
}

} // namespace kt
