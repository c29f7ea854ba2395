#pragma once
// Display texts derived from catalog entries and registered roasters (names, capability and connection
// words, badges, list subtitles), the catalog search rule, the wizard's catalog chips and rows, and the
// warning for profiles stored on the outdated temperature scale, which also blocks a batch start.
// Texts are translated here; the functions are pure apart from a once-filled cache of the built-in
// presets' texts. Widgets: main thread only.

#include "catalog/catalog.h"
#include "roasters/roaster_profile.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

#include <QLabel>
#include <QString>
#include <QWidget>
#include <map>
#include <string>
#include <vector>

class QPushButton;

namespace kt {

// Control word -> capability word ("app_write", "device_manual", "unavailable").
using CapabilityWords = std::map<std::string, std::string>;

QString capability_text(const CapabilityWords& capabilities);
QString connection_text(const CatalogEntry& entry);
QString catalog_name(const CatalogEntry& entry);
QString profile_name(const RoasterProfile& profile, bool builtin = false);
QString profile_notes(const RoasterProfile& profile, bool builtin = false);
QString profile_model(const RoasterProfile& profile, bool builtin = false);
// Not empty while the profile reads temperatures at the outdated ÷10 scale, or is a simulator stored with
// starting values of an earlier catalog revision; a batch is refused then.
QString catalog_revision_notice(const RoasterProfile& profile);
QString profile_listing_subtitle(const RoasterProfile& profile, bool builtin);
QString role_note(const CatalogEntry& entry);
QString permission_text(bool enabled);
QString entry_text(const CatalogEntry& entry);
QString profile_badges(const RoasterProfile& profile, bool remote = false);
// The notes without the obsolete hardware-check remarks; the stored notes keep them.
QString display_notes(const QString& text);

bool matches_search(const CatalogEntry& entry, const QString& query);

// The warning card of a profile on the outdated temperature scale; hidden while there is no notice.
class CatalogRevisionCard : public Card {
    Q_OBJECT
public:
    explicit CatalogRevisionCard(QWidget* parent = nullptr);
    void set_profile(const RoasterProfile& profile);

    QLabel* message;
    QPushButton* action;
};

// A small coloured word that never clips its text.
class CatalogChip : public QLabel {
    Q_OBJECT
public:
    CatalogChip(const QString& text, const QString& token, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};

// One model in the wizard's catalog list.
class CatalogRow : public QWidget {
    Q_OBJECT
public:
    // An unselectable ("unsupported") entry is drawn at this opacity with its reason under the chips.
    static constexpr double UNSELECTABLE_OPACITY = 0.45;
    explicit CatalogRow(const CatalogEntry& entry, QWidget* parent = nullptr);
    void set_selected(bool selected);

    std::vector<CatalogChip*> chips;
};

} // namespace kt
