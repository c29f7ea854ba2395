// The analysis page's comparison half: the chosen logs, their alignment, the plots and the table against the base.
#include "ui/analysis/analysis_screen.h"

#include "core/i18n.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "devices/driver.h"
#include "engine/ror.h"
#include "logfile/ktlog.h"
#include "ui/analysis/compare_plots.h"
#include "ui/analysis/log_detail.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>

namespace kt {

// Whole logs read for the comparison and the detail, kept while their files are unchanged.
RoastLog AnalysisScreen::_read_cached(const QString& path) {
    // The canonical path is the cache key, so different spellings of one file share an entry. It
    // needs the file to exist; a missing one ends here as a UserError.
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(to_path(path), ec);
    if (ec) throw UserError(_("파일을 찾을 수 없습니다: {path}", {{"path", path}}), ec.message(), ec.value());
    // The stamp is taken before the read: if the file changes meanwhile, the stored stamp is
    // already out of date and the next lookup reads again.
    const auto stamp = file_stamp(resolved);
    if (!stamp) throw UserError(_("파일을 찾을 수 없습니다: {path}", {{"path", path}}));
    const QString key = path_text(resolved);
    if (auto it = _log_cache.find(key);
        it != _log_cache.end() && std::get<0>(it->second) == stamp->mtime_ns && std::get<1>(it->second) == stamp->size)
        return std::get<2>(it->second);
    RoastLog log = read_log(resolved);
    // Makes room by dropping the key stored first. A cache hit does not move its key back in the
    // order, so this is first in, first out.
    if (_log_cache.size() >= std::size_t(MAX_COMPARE + 2) && !_log_cache_order.empty()) {
        _log_cache.erase(_log_cache_order.front());
        _log_cache_order.erase(_log_cache_order.begin());
    }
    // A changed file read again keeps its place in the order. A second copy of the key would
    // outlive the first eviction and no longer match the map.
    if (std::find(_log_cache_order.begin(), _log_cache_order.end(), key) == _log_cache_order.end())
        _log_cache_order.push_back(key);
    _log_cache[key] = {stamp->mtime_ns, stamp->size, log};
    return log;
}

// Forgets one log, whether or not its file still exists: weakly_canonical accepts a missing path,
// where canonical would fail. The key must leave both the map and the order list, which describe
// the same entries.
void AnalysisScreen::drop_cached(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
    const QString key = path_text(ec ? path : resolved);
    _log_cache.erase(key);
    std::erase(_log_cache_order, key);
}

// Gives the name column the width the other columns leave over, or moves the names into the row
// header. The cells must be filled and the other columns sized before the call, since both are
// read here.
void ComparisonTable::fit_name_column() {
    constexpr int NAME_MIN = 170;
    int others = 0;
    for (int c = 1; c < columnCount(); ++c) others += columnWidth(c);
    // The width the table has for its columns, whichever of the name column and the row header shows now.
    const int room = viewport()->width() + (verticalHeader()->isVisible() ? verticalHeader()->width() : 0);
    // Where the figures need more than the table is wide (at 1024 px), the names move into the row header,
    // which stays in place while the figures scroll sideways: a row is never read without its name.
    const bool header = room - others < NAME_MIN;
    setColumnHidden(0, header);
    verticalHeader()->setVisible(header);
    if (header) {
        verticalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // A quarter of the room, held between 80 and 170: 600 px gives 150, 1000 px gives 170, and
        // 300 px gives 80.
        verticalHeader()->setFixedWidth(std::min(NAME_MIN, std::max(80, room / 4)));
        for (int r = 0; r < rowCount(); ++r) {
            const QTableWidgetItem* name = item(r, 0);
            auto* label = new QTableWidgetItem(name ? name->text() : QString());
            if (name) label->setToolTip(name->toolTip());
            // The table takes ownership of the label and deletes the one it replaces, so repeated
            // fits do not pile up items.
            setVerticalHeaderItem(r, label);
        }
        return;
    }
    setColumnWidth(0, std::max(NAME_MIN, viewport()->width() - others));
}

void ComparisonTable::resizeEvent(QResizeEvent* event) {
    QTableWidget::resizeEvent(event);
    fit_name_column();
}

// Returns true when the log is in the comparison afterwards, including when it was there already.
// On false the selection is unchanged and the status line says why.
bool AnalysisScreen::add_log(const QString& path) {
    RoastLog log;
    QString key;
    try {
        log = _read_cached(path);
        // The same form as the cache key, because _prune_selection looks the cache up by the
        // selected path.
        key = path_text(std::filesystem::canonical(to_path(path)));
    } catch (const std::exception& ex) {
        status->setText(_("불러오지 못했습니다: {ex}", {{"ex", error_text(ex)}}));
        return false;
    }
    // Tested before the limit, so adding a log that is already compared succeeds even when the
    // comparison is full.
    if (std::find(_selected_paths.begin(), _selected_paths.end(), key) != _selected_paths.end()) return true;
    if (int(entries.size()) >= MAX_COMPARE) {
        status->setText(_("최대 {MAX_COMPARE}개까지 비교할 수 있습니다.", {{"MAX_COMPARE", MAX_COMPARE}}));
        return false;
    }
    const QString name = path_text(to_path(key).stem());
    auto e = make_entry(name, log, align);
    // No entry comes back when the log lacks the event that the current alignment needs.
    if (!e) {
        status->setText(_("{name}: {event} 이벤트가 없어 비교 불가",
                          {{"name", name}, {"event", _(align == CompareAlign::FCS ? "1차팝" : "투입")}}));
        return false;
    }
    // _selected_paths and entries are parallel: index i must mean the same log in both. Both grow
    // before refresh(), which indexes one by the other.
    _selected_paths.push_back(key);
    entries.push_back(std::move(*e));
    refresh();
    return true;
}

// Brings the comparison in line with a row's tick. Rows without a stored path are not logs and are
// passed over.
void AnalysisScreen::_checked(QListWidgetItem* item) {
    const QString p = item->data(Qt::UserRole).toString();
    if (p.isEmpty()) return;
    auto untick = [&] {
        // Blocked so that taking the tick back does not report another change and run the removal
        // branch below.
        listing->blockSignals(true);
        item->setCheckState(Qt::Unchecked);
        listing->blockSignals(false);
    };
    if (item->checkState() == Qt::Checked) {
        const bool known = std::find(_selected_paths.begin(), _selected_paths.end(), p) != _selected_paths.end();
        if (!known && int(entries.size()) >= MAX_COMPARE) {
            untick();
            status->setText(_("최대 {MAX_COMPARE}개까지 비교할 수 있습니다.", {{"MAX_COMPARE", MAX_COMPARE}}));
        } else if (!add_log(p)) {
            // add_log has already put the reason in the status line.
            untick();
        }
    } else {
        // The row's path must be spelled like the selected key for this to match. Both vectors
        // lose the same index, which keeps them parallel.
        for (std::size_t i = 0; i < _selected_paths.size(); ++i)
            if (_selected_paths[i] == p) {
                _selected_paths.erase(_selected_paths.begin() + std::ptrdiff_t(i));
                entries.erase(entries.begin() + std::ptrdiff_t(i));
                break;
            }
        refresh();
    }
}

// Rebuilds the entries for another alignment, since an entry is made for one alignment. Logs
// without the needed event leave the comparison and lose their tick; if the base is among them,
// refresh() falls back to the first entry.
void AnalysisScreen::_set_align(CompareAlign a) {
    align = a;
    std::vector<CompareEntry> kept;
    std::vector<QString> keptPaths;
    int dropped = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (auto e = make_entry(entries[i].name, entries[i].log, a)) {
            kept.push_back(std::move(*e));
            keptPaths.push_back(_selected_paths[i]);
        } else {
            ++dropped;
        }
    }
    entries = std::move(kept);
    _selected_paths = std::move(keptPaths);
    // The logs are already out of both vectors, so the ticks are cleared silently; otherwise each
    // one could start a removal and a redraw of its own.
    listing->blockSignals(true);
    for (int i = 0; i < listing->count(); ++i) {
        auto* item = listing->item(i);
        const QString p = item->data(Qt::UserRole).toString();
        if (!p.isEmpty() && item->checkState() == Qt::Checked &&
            std::find(_selected_paths.begin(), _selected_paths.end(), p) == _selected_paths.end())
            item->setCheckState(Qt::Unchecked);
    }
    listing->blockSignals(false);
    refresh();
    // Set after refresh(), which clears the status line while entries remain.
    if (dropped)
        status->setText(_("1차팝이 없는 {dropped}개는 1차팝 기준 비교에서 뺐습니다.", {{"dropped", dropped}}));
}

// Brings the comparison up to date with the disk: unchanged files keep their entry, changed ones
// are read again, and those that are gone, unreadable or no longer alignable drop out. The
// relative order of the survivors stays.
void AnalysisScreen::_prune_selection() {
    std::vector<CompareEntry> kept;
    std::vector<QString> keptPaths;
    bool changed = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const QString& p = _selected_paths[i];
        const auto stamp = file_stamp(to_path(p));
        // The cache is inspected directly because _read_cached would return a fresh log without
        // telling that it had changed. A log missing from the cache also counts as changed and is
        // read again.
        auto it = _log_cache.find(p);
        if (stamp && it != _log_cache.end() && std::get<0>(it->second) == stamp->mtime_ns &&
            std::get<1>(it->second) == stamp->size) {
            kept.push_back(std::move(entries[i]));
            keptPaths.push_back(p);
            continue;
        }
        changed = true;
        try {
            // No stamp means the file cannot be examined, so its entry is left out of the kept
            // lists.
            if (!stamp) continue;
            if (auto e = make_entry(entries[i].name, _read_cached(p), align)) {
                kept.push_back(std::move(*e));
                keptPaths.push_back(p);
            }
        } catch (const std::exception&) {
        }
    }
    entries = std::move(kept);
    _selected_paths = std::move(keptPaths);
    if (changed) refresh();
}

// The entry the others are measured against, or null when nothing is compared. The box index works
// as an entry index because refresh() fills the box in entry order. The pointer goes into entries
// and is valid until that vector changes.
const CompareEntry* AnalysisScreen::base() const {
    if (entries.empty()) return nullptr;
    const int i = base_choice->currentIndex();
    return (i >= 0 && i < int(entries.size())) ? &entries[std::size_t(i)] : &entries.front();
}

void AnalysisScreen::refresh_theme() {
    // Disabled rows hold a colour set on the item itself, so it has to be set again from the new
    // theme.
    for (int i = 0; i < listing->count(); ++i)
        if (!(listing->item(i)->flags() & Qt::ItemIsEnabled))
            listing->item(i)->setForeground(theme::qcolor(theme::color("INK_FAINT")));
    plots->refresh_theme();
    refresh();
}

namespace {

// Copies start to end, both included, and pads with NaN where values is shorter, so that series
// cut with the same bounds have equal lengths. With 5 values, 3 to 6 gives values 3 and 4, then
// two NaN.
Series span_of(const std::vector<double>& values, std::size_t start, std::size_t end) {
    Series out;
    for (std::size_t i = start; i <= end; ++i) out.push_back(i < values.size() ? values[i] : std::nan(""));
    return out;
}

// Skips NaN and infinities, which mark no usable reading and would spoil the range.
void widen(double& lo, double& hi, const std::vector<double>& values) {
    for (double v : values)
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
}

} // namespace

// The temperature axis covers at least 50 to 250 and grows with a margin of 10. Data from 90 to
// 215 gives 50 to 250; data from 30 to 260 gives 20 to 270. Whole logs count, not just the drawn
// span, and ET and auxiliary values count while their boxes are ticked.
std::pair<double, double> AnalysisScreen::bt_range() const {
    double lo = INFINITY, hi = -INFINITY;
    for (const CompareEntry& e : entries) {
        widen(lo, hi, e.log.bt);
        if (et_check->isChecked()) widen(lo, hi, e.log.et);
        if (aux_check->isChecked() && e.log.aux_temp) widen(lo, hi, *e.log.aux_temp);
    }
    if (!std::isfinite(lo)) lo = 60.0, hi = 240.0;
    return {std::min(50.0, lo - 10.0), std::max(250.0, hi + 10.0)};
}

// Redraws everything from entries and _selected_paths, so it must run after both have been
// changed. The base is settled first because the line widths, the legend and the table all depend
// on it.
void AnalysisScreen::refresh() {
    // The base follows the log chosen, not its name: two compared logs may share a file name, and a
    // removal before it moves its position.
    int baseIndex = 0;
    for (std::size_t i = 0; i < _selected_paths.size(); ++i)
        if (_selected_paths[i] == _base_path) baseIndex = int(i);
    // Clearing and refilling would otherwise signal base changes while the box is half built.
    base_choice->blockSignals(true);
    base_choice->clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // For names A, B, A the third entry counts total 2 and same 1, so its text ends in "(2)";
        // B is unique and stays bare.
        int same = 0, total = 0;
        for (std::size_t k = 0; k < entries.size(); ++k) {
            total += entries[k].name == entries[i].name;
            same += k < i && entries[k].name == entries[i].name;
        }
        // Equal names are told apart by the folder the file lies in.
        QString text = entries[i].name;
        if (total > 1)
            text += QStringLiteral(" · ") + path_text(to_path(_selected_paths[i]).parent_path().filename()) +
                    QStringLiteral(" (") + qs(std::to_string(same + 1)) + QStringLiteral(")");
        base_choice->addItem(text);
    }
    if (!entries.empty()) base_choice->setCurrentIndex(baseIndex);
    base_choice->blockSignals(false);
    // Stored again because the old base may have left the comparison, in which case index 0 took
    // its place.
    _base_path = entries.empty() ? QString() : _selected_paths[std::size_t(base_choice->currentIndex())];
    save_reference_btn->setEnabled(!entries.empty());

    plots->clear();
    const bool showControls = controls_check->isChecked();
    plots->set_controls_visible(showControls);
    const bool anyAux = std::any_of(entries.begin(), entries.end(), [](const CompareEntry& e) { return e.log.aux_temp.has_value(); });
    aux_check->setVisible(anyAux);

    const CompareEntry* b = base();
    static const char* const PALETTE[] = {"EMBER", "BLUE", "GREEN", "AMBER", "AUX", "INK"};
    const double factor = theme::number(QStringLiteral("GRAPH_WIDTH"));
    // Legend parts: (colour token, mark, escaped text); coloured when the label is drawn, so a theme change
    // recolours them.
    std::vector<std::tuple<QString, QString, QString>> legendItems;
    double xlo = INFINITY, xhi = -INFINITY;
    std::vector<double> rors;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const CompareEntry& e = entries[i];
        const RoastLog& log = e.log;
        const QString colour = QString::fromLatin1(PALETTE[i % 6]);
        const theme::TokenColor c = theme::color(colour);
        // The base is recognised by address, not by name, and drawn thicker. This holds because
        // entries is not altered during the loop.
        const double w = (&e == b ? 3.0 : 1.6) * factor;
        rors.insert(rors.end(), e.ror.begin(), e.ror.end());
        if (e.times.empty()) continue;
        const std::size_t last = e.times.size() - 1;
        // Drawing runs from charge to drop. With 501 samples, charge at 40 and drop at 480, it
        // covers 40 to 480. Without a charge it starts at 0, without a drop it ends at the last
        // sample, and indices past the end are clamped.
        const std::size_t start = std::min<std::size_t>(last, std::size_t(std::max<std::int64_t>(0, log.charge_index().value_or(0))));
        std::size_t end = last;
        if (auto drop = log.event_index(RoastEvent::DROP); drop && *drop >= 0) end = std::min(last, std::size_t(*drop));
        // A drop recorded before the charge would leave an empty span, and xs.front() below needs
        // at least one sample.
        if (end < start) end = start;
        const Series xs = span_of(e.times, start, end);
        xlo = std::min(xlo, xs.front());
        xhi = std::max(xhi, xs.back());
        const int bridge = log.bridge_samples();
        // Kept in a variable because the RoR curve is fitted to the BT curve as drawn.
        const Series drawn_bt = bridge_curve(xs, span_of(e.bt, start, end), bridge);
        plots->add_curve(plots->bt, xs, drawn_bt, _pen(c, w));
        plots->add_curve(plots->ror, xs, ror_beside(span_of(e.ror, start, end), drawn_bt), _pen(c, 0.8 * w));
        if (et_check->isChecked())
            plots->add_curve(plots->bt, xs, bridge_curve(xs, span_of(log.et, start, end), bridge), _pen(c, 0.65 * w, Qt::DashLine));
        if (aux_check->isChecked() && log.aux_temp) {
            plots->add_curve(plots->bt, xs, bridge_curve(xs, span_of(*log.aux_temp, start, end), bridge),
                             _pen(theme::color(QStringLiteral("AUX")), 0.6 * w, Qt::DotLine));
            const QString auxName = log.aux_temp_label.isEmpty() ? _("보조 온도") : _(log.aux_temp_label);
            legendItems.emplace_back(QStringLiteral("AUX"), QStringLiteral("┅"),
                                     (auxName + QStringLiteral(" · ") + e.name).toHtmlEscaped());
        }
        if (showControls) {
            static const std::pair<Control, Qt::PenStyle> STYLES[] = {
                {Control::HEAT, Qt::SolidLine}, {Control::AIR, Qt::DashLine}, {Control::DRUM, Qt::DotLine}};
            for (const auto& [control, style] : STYLES) {
                std::vector<ControlChange> records;
                // Changes before the charge are kept, so a setting made earlier still has its
                // line. The upper bound also keeps r.index inside e.times.
                for (const ControlChange& r : log.controls)
                    if (r.control == control && r.index >= 0 && std::size_t(r.index) <= end) records.push_back(r);
                if (records.empty()) continue;
                // Stable, so several changes at one sample stay in the order they were recorded.
                std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
                Series px, py;
                for (const ControlChange& r : records) {
                    px.push_back(e.times[std::size_t(r.index)]);
                    py.push_back(r.value);
                }
                // Carries the last setting on to the end of the span. Heat 80 at sample 10 and 60
                // at sample 200, with the end at 480, gives the values 80, 60, 60 at those three
                // times.
                px.push_back(e.times[end]);
                py.push_back(records.back().value);
                plots->add_curve(plots->controls, px, py, _pen(c, 0.7 * w, style), true);
            }
        }
        // The legend is built as HTML, so a file name holding < or & must be escaped.
        QString own = e.name.toHtmlEscaped();
        if (&e == b) own += QStringLiteral(" (") + _("기준").toHtmlEscaped() + QStringLiteral(")");
        legendItems.emplace_back(colour, QStringLiteral("━"), own);
    }
    const auto [btLo, btHi] = bt_range();
    plots->bt->axis(QCPAxis::atLeft)->setRange(btLo, btHi);
    const auto [rorLo, rorHi] = calculate_ror_y_range(rors);
    plots->ror->axis(QCPAxis::atLeft)->setRange(rorLo, rorHi);
    plots->controls->axis(QCPAxis::atLeft)->setRange(-2.0, 102.0);
    // xlo is still infinite when no entry had samples. Otherwise the margin is 2% of the span but
    // at least 10: a span of 600 gets 12, a span of 300 gets 10.
    if (std::isfinite(xlo)) {
        const double pad = std::max(10.0, (xhi - xlo) * 0.02);
        plots->bt->axis(QCPAxis::atBottom)->setRange(xlo - pad, xhi + pad);
    } else {
        plots->bt->axis(QCPAxis::atBottom)->setRange(0.0, 600.0);
    }
    plots->replot();
    // The parts are captured by value because the function can run again on a theme change, long
    // after this call has returned.
    theme::bind_text(legend, [legendItems] {
        QStringList parts;
        for (const auto& [token, mark, text] : legendItems)
            parts << QStringLiteral("<span style=\"color: %1;\">%2</span> %3").arg(theme::color(token).text(), mark, text);
        return parts.join(QStringLiteral("&nbsp;&nbsp;"));
    });
    _fill_table();
    // Callers that want to leave a message must set it after refresh().
    if (!entries.empty()) status->clear();
}

// Writes one row per entry in entry order, with figures first and differences from the base after
// them. It relies on base(), so the base box must already be filled.
void AnalysisScreen::_fill_table() {
    const CompareEntry* b = base();
    compare_table->setRowCount(int(entries.size()));
    // Height for the rows shown, with room for one when empty: three logs give 52 + 90 = 142.
    compare_table->setFixedHeight(52 + 30 * std::max(1, int(entries.size())));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const CompareEntry& e = entries[i];
        const bool isBase = &e == b;
        const RoastSummary& s = e.summary;
        QStringList cells{e.name, fmt_time(s.total_s), fmt_time(s.tp_s), fmt_time(s.dry_s), fmt_time(s.fc_s),
                          s.drop_bt ? fmt_num(s.drop_bt, 0) + QStringLiteral("°") : QString::fromUtf16(NO_VALUE),
                          s.dtr ? fmt_num(s.dtr, 1) + QStringLiteral("%") : QString::fromUtf16(NO_VALUE),
                          s.weight_loss_pct ? fmt_num(s.weight_loss_pct, 1) + QStringLiteral("%") : QString::fromUtf16(NO_VALUE),
                          e.diagnosis.summary()};
        if (isBase) {
            cells << _("기준");
            // The base has no difference from itself. Its label and seven blanks match the eight
            // delta cells of the other rows, so the last column lines up.
            for (int k = 0; k < 7; ++k) cells << QString();
        } else {
            const Delta d = delta(e, *b);
            cells << fmt_time(d.total_s, true) << fmt_time(d.fc_s, true) << fmt_num(d.dtr, 1, true)
                  << fmt_num(d.loss_pct, 1, true) << fmt_num(d.drop_bt, 1, true);
            // Exactly three cells are added even when fewer temperatures could be compared; the
            // rest show as missing values.
            for (int k = 0; k < 3; ++k)
                cells << fmt_num(k < int(d.bt_at.size()) ? d.bt_at[std::size_t(k)].second : std::nullopt, 1, true);
        }
        cells << agtron_text(e.log.agtron, e.log.agtron_ground);
        for (int c = 0; c < int(cells.size()); ++c) {
            auto* cell = new QTableWidgetItem(cells[c]);
            cell->setTextAlignment(Qt::AlignCenter);
            cell->setToolTip(plain_tooltip(cells[c]));
            // Column 8 is the diagnosis. It gets the OK colour only if the diagnosis is clean and
            // nothing was left unexamined.
            if (c == 8)
                cell->setForeground(theme::qcolor(
                    theme::color(e.diagnosis.clean() && e.diagnosis.not_examined.isEmpty() ? "OK" : "AMBER")));
            compare_table->setItem(int(i), c, cell);
        }
    }
    // The columns are sized first because fit_name_column adds up their widths.
    compare_table->resizeColumnsToContents();
    compare_table->fit_name_column();
}

// Saves a log to the library as a reference, under the given name or one asked for in a dialog.
// Cancelling changes nothing; a failed save is reported in the status line, with no reload and no
// signal.
void AnalysisScreen::save_reference(const RoastLog& log, const std::optional<QString>& given) {
    QString name;
    if (given) {
        name = *given;
    } else {
        bool ok = false;
        name = QInputDialog::getText(this, _("기준 프로파일로 저장"), _("이름"), QLineEdit::Normal,
                                     log.title.isEmpty() ? _("기준 프로파일") : log.title, &ok);
        if (!ok) return;
    }
    std::filesystem::path saved;
    try {
        saved = library->save(log, name);
    } catch (const std::exception& ex) {
        status->setText(_("저장하지 못했습니다: {ex}", {{"ex", _(error_text(ex))}}));
        return;
    }
    status->setText(_("기준 프로파일 '{name}'을(를) 저장했습니다.", {{"name", name}}));
    reload();
    // Emitted after the reload, with the path the library returned.
    Q_EMIT referenceSaved(path_text(saved));
}

} // namespace kt

