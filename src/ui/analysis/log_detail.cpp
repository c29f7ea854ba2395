/*
 * Shows one roast log as a graph with a summary, events, controls, a diagnosis and an editor for
 * title, coffee and notes. open_log has compute_view work out the texts and curves first and only
 * then fills the widgets. The entry and path it stores feed the cursor read-out, the CSV export
 * and the requests sent out as signals. Saving is a round trip: _save_edits emits an edited copy,
 * and the receiver answers with save_completed, which opens the log again, or save_failed, which
 * only sets the status text.
 */
#include "ui/analysis/log_detail.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "engine/log_archive.h"
#include "engine/roast_diagnostics.h"
#include "engine/roast_summary.h"
#include "engine/ror.h"
#include "logfile/ktlog.h"
#include "catalog/catalog.h"
#include "ui/kit/control_values.h"
#include "ui/kit/dialogs.h"
#include "ui/graph/roast_graph.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace kt {

namespace {

constexpr const char* DEFAULT_PIN_TIP = "이 배치를 생두의 클라우드 기준으로 지정합니다.";

// Both ends are included, so start 2 and end 5 give four values. Indexes past the data become NaN,
// which keeps a short channel as long as the time axis, so its points stay at their own times. An
// end below start gives an empty series.
Series window_of(const std::vector<double>& values, std::size_t start, std::size_t end) {
    Series out;
    for (std::size_t i = start; i <= end; ++i) out.push_back(i < values.size() ? values[i] : std::nan(""));
    return out;
}

QString weight_text(double grams) {
    // The negated comparison also catches NaN, which compares false with everything. Zero,
    // negative and infinite weights read as a dash too.
    if (!(grams > 0.0) || !std::isfinite(grams)) return QString::fromUtf16(NO_VALUE);
    return qs(py_g(grams, 6)) + QStringLiteral(" g");
}

// A missing figure reads as a dash alone, not "—%".
QString percent_or_dash(std::optional<double> v) {
    return v && std::isfinite(*v) ? fmt_num(v, 1) + QStringLiteral("%") : QString::fromUtf16(NO_VALUE);
}

QString time_bt(std::optional<double> t, std::optional<double> bt) {
    return fmt_time(t) + QStringLiteral(" · ") + fmt_num(bt, 1) + QStringLiteral(" °C");
}

// Everything open_log shows, computed before any widget changes so that a failure leaves the view whole.
struct View {
    CompareEntry entry;
    QString heading;
    QString warnings;
    // First and last sample shown, as indexes into the log's full arrays. The curves cut from them
    // start at 0 again, so an index of one kind must not be used on the other.
    std::size_t start = 0, end = 0;
    LiveCurves live;
    double x_last = 0.0;
    double t_lo = 50.0, t_hi = 250.0;
    ControlSteps steps;
    // Empty when the log has no reported heat curve; open_log then clears that line on the graph.
    Series heat_reported;
    Series power;
    // True when at least one power value in the window is finite; the power check box is shown
    // only then.
    bool power_finite = false;
    EventMarks events;
    std::vector<QStringList> summary, event_rows, control_rows;
    QString diagnosis;
    std::map<Control, ControlSpec> specs;
};

// The pointer refers into the given map and is valid only as long as that map is unchanged. Null
// means that the control has no device description, and change_text then formats the plain value.
const ControlSpec* spec_for(const std::map<Control, ControlSpec>& specs, Control c) {
    auto it = specs.find(c);
    return it == specs.end() ? nullptr : &it->second;
}

QString change_text(double pct, const ControlSpec* spec) {
    return spec ? control_value_text(pct, *spec) : control_value_text(pct);
}

// Does the work of open_log that can fail. A log without a charge, or with a drop before the
// charge, is refused with a RoastLogError, because the window for the curves runs from one to the
// other. Widgets are not touched here, so the view on screen survives a throw.
View compute_view(const std::filesystem::path& path, const RoastLog& log) {
    const auto charge = log.charge_index();
    const auto drop = log.event_index(RoastEvent::DROP);
    if (!charge) throw RoastLogError(QStringLiteral("투입 이벤트가 없는 로그입니다"));
    if (drop && *drop < *charge) throw RoastLogError(QStringLiteral("배출 이벤트가 투입보다 앞선 로그입니다"));
    const QString name = log.title.isEmpty() ? path_text(path.stem()) : log.title;
    auto entry = make_entry(name, log);
    if (!entry) throw RoastLogError(QStringLiteral("투입 이벤트가 없는 로그입니다"));
    // The entry is moved into the view, and e refers to it there. From here on e is the source for
    // times, RoR, summary and diagnosis, so v.entry must stay in place until the function returns.
    View v{std::move(*entry)};
    const CompareEntry& e = v.entry;
    // A batch titled with its coffee (every start from the dashboard) is named by its file, as an untitled one.
    v.heading = _("{title} · {coffee} · {roaster}",
                  {{"title", log_title_beside_coffee(log.title, log.coffee_label).value_or(path_text(path.stem()))},
                   {"coffee", log.coffee_label.isEmpty() ? _("생두 미지정") : log.coffee_label},
                   {"roaster", log.roaster_name.isEmpty() ? _("로스터기 미지정") : shown_roaster_name(log.roaster_name)}});
    QStringList warnings;
    for (const QString& w : log.import_warnings) warnings << _(w);   // the log keeps the Korean it was read with
    v.warnings = warnings.join(QStringLiteral(" · "));

    const std::size_t n = log.sample_count();
    v.start = std::size_t(*charge);
    // Without a drop the window runs to the last sample: 600 samples give an end of 599. The test
    // on n keeps an empty log from wrapping below zero, and the next line also caps a drop index
    // that lies past the data.
    v.end = drop ? std::size_t(*drop) : (n ? n - 1 : 0);
    v.end = std::min(v.end, n ? n - 1 : 0);
    v.live.xs = window_of(e.times, v.start, v.end);
    v.live.bt = window_of(log.bt, v.start, v.end);
    v.live.et = window_of(log.et, v.start, v.end);
    v.live.ror = window_of(e.ror, v.start, v.end);
    if (log.drum_temp && !log.drum_temp->empty()) v.live.drum = window_of(*log.drum_temp, v.start, v.end);
    if (log.aux_temp) v.live.aux = window_of(*log.aux_temp, v.start, v.end);
    v.live.bridge_samples = log.bridge_samples();
    v.x_last = v.live.xs.empty() ? 0.0 : v.live.xs.back();

    // The scale is taken from the whole channels, not just the window, so readings before the
    // charge count as well. Readings from 20 to 262 give a range of 10 to 272, while 80 to 210
    // keep the default 50 to 250.
    double lo = INFINITY, hi = -INFINITY;
    auto scan = [&](const std::vector<double>& s) {
        for (double x : s)
            if (std::isfinite(x)) lo = std::min(lo, x), hi = std::max(hi, x);
    };
    scan(log.bt);
    scan(log.et);
    if (log.drum_temp) scan(*log.drum_temp);
    if (log.aux_temp) scan(*log.aux_temp);
    // Without a single finite reading lo is still infinite, and the defaults of the view stay.
    if (std::isfinite(lo)) v.t_lo = std::min(50.0, lo - 10.0), v.t_hi = std::max(250.0, hi + 10.0);

    auto controls = log.controls;
    // Steps must reach the graph in time order. The stable sort keeps two changes at one sample in
    // their recorded order, so the later one still comes last.
    std::stable_sort(controls.begin(), controls.end(), [](auto& a, auto& b) { return a.index < b.index; });
    // Changes before the charge pass this test on purpose of the lower bound being 0, not the
    // window's start: a setting made earlier is still in force when the window opens. Changes
    // after the end are left out.
    for (const auto& c : controls)
        if (c.index <= std::int64_t(v.end) && c.index >= 0 && std::size_t(c.index) < e.times.size())
            v.steps[c.control].push_back({e.times[std::size_t(c.index)], c.value});
    if (auto heat = log.actual_heat_curve()) v.heat_reported = window_of(*heat, v.start, v.end);
    if (const auto* p = log.extra_curves.find("POWER_W")) {
        v.power = window_of(*p, v.start, v.end);
        v.power_finite = std::any_of(v.power.begin(), v.power.end(), [](double x) { return std::isfinite(x); });
    }
    // The graph gets only the events inside the window; the event table built further down lists
    // the others too.
    for (const auto& [ev, idx] : log.events)
        if (idx >= std::int64_t(v.start) && idx <= std::int64_t(v.end))
            v.events[ev] = {e.times[std::size_t(idx)], log.event_bt(ev)};

    const RoastSummary& s = e.summary;
    QString level = QString::fromUtf16(NO_VALUE);
    if (log.level_target) {
        // The three known levels are shown in capitals, "medium" as "MEDIUM"; other text is shown
        // as recorded.
        const QString t = *log.level_target;
        level = (t == "light" || t == "medium" || t == "dark") ? t.toUpper() : t;
    }
    const bool adjusted = log.plan.is_object() && log.plan.contains("adjust") && log.plan["adjust"].is_object();
    // Caption and value pairs in display order. The drop time is counted from the charge: events
    // at 95 s and 695 s give 600 s, and if either is missing there is no time. A batch number of 0
    // counts as unset and leaves a dash after the prefix.
    v.summary = {
        {_("총 시간"), fmt_time(s.total_s)},
        {_("TP"), time_bt(s.tp_s, s.tp_bt)},
        {_("마이야르"), time_bt(s.dry_s, s.dry_bt)},
        {_("1차팝"), time_bt(s.fc_s, s.fc_bt)},
        {_("배출"), time_bt(log.event_time(RoastEvent::DROP).has_value() && log.event_time(RoastEvent::CHARGE)
                                ? std::optional<double>(*log.event_time(RoastEvent::DROP) - *log.event_time(RoastEvent::CHARGE))
                                : std::nullopt,
                            s.drop_bt)},
        {QStringLiteral("DTR"), percent_or_dash(s.dtr)},
        {_("중량 손실"), percent_or_dash(s.weight_loss_pct)},
        {_("투입 중량"), weight_text(log.weight_in_g)},
        {_("배출 중량"), weight_text(log.weight_out_g)},
        {_("배전도"), level + QStringLiteral(" · Agtron ") + agtron_text(log.agtron, log.agtron_ground)},
        {_("설정 조정"), adjusted ? _("있음") : _("없음")},
        {_("기록 배속"), log.simulator_speed ? _("시뮬레이터 ×{speed:g}", {{"speed", *log.simulator_speed}}) : QString::fromUtf16(NO_VALUE)},
        {_("생두"), log.coffee_label.isEmpty() ? QString::fromUtf16(NO_VALUE) : log.coffee_label},
        {_("로스터기"), log.roaster_name.isEmpty() ? QString::fromUtf16(NO_VALUE) : shown_roaster_name(log.roaster_name)},
        {_("배치 번호"), log.batch_prefix + (log.batch_number ? qs(std::to_string(log.batch_number)) : QString::fromUtf16(NO_VALUE))},
    };

    std::vector<std::pair<RoastEvent, std::int64_t>> evs(log.events.begin(), log.events.end());
    // Orders the rows by sample; events at the same sample keep the order in which the log holds
    // them.
    std::stable_sort(evs.begin(), evs.end(), [](auto& a, auto& b) { return a.second < b.second; });
    const double t0 = e.times.empty() ? 0.0 : 0.0;
    (void)t0;
    for (const auto& [ev, idx] : evs) {
        std::optional<double> t;
        // An index outside the time array leaves the time empty, but the event still gets its row.
        if (idx >= 0 && std::size_t(idx) < e.times.size()) t = e.times[std::size_t(idx)];
        const bool automatic = log.auto_events.count(ev) > 0;
        // An automatic dry end is marked as an estimate, other automatic events as automatic, and
        // the rest as manual.
        const QString mark = automatic ? (ev == RoastEvent::DRY_END ? _("자동 추정") : _("자동")) : _("수동");
        // Times before the charge are negative. The sign is written by hand and the positive time
        // formatted, so -45 becomes a minus followed by the text for 45 seconds.
        v.event_rows.push_back({_(event_label_ko(ev)), t && *t < 0 ? QStringLiteral("-") + fmt_time(-*t) : fmt_time(t),
                                fmt_num(log.event_bt(ev), 1), mark});
    }

    // Control rows: changes (a physical record at the same sample and control wins), then physical records alone.
    struct Row {
        std::int64_t index;
        QStringList cells;
    };
    std::vector<Row> rows;
    // One flag per physical record, set when a change row has used it, so that the second loop
    // does not list it again. For one control, changes at samples 10 and 40 and records at 40 and
    // 70 give three rows: 10, 40 with the record's value, and 70.
    std::vector<bool> taken(log.physical_controls.size(), false);
    auto time_at = [&](std::int64_t idx) -> std::optional<double> {
        if (idx >= 0 && std::size_t(idx) < e.times.size()) return e.times[std::size_t(idx)];
        return std::nullopt;
    };
    // The unit has its own column, so it is cut off the value: "70 %" with the unit "%" leaves
    // "70". Text that does not end in the unit is only trimmed.
    auto split = [](const QString& text, const QString& unit) {
        QString number = text;
        if (!unit.isEmpty() && number.endsWith(unit)) number.chop(unit.size());
        return number.trimmed();
    };
    v.specs = LogDetail::_catalog_specs(log);
    for (const auto& c : log.controls) {
        // A change of unknown origin is not converted to device units, and its origin and delivery
        // cells say that nothing was recorded.
        const bool legacy = c.origin == "legacy_unknown";
        const ControlSpec* spec = legacy ? nullptr : spec_for(v.specs, c.control);
        const PhysicalControlChange* rec = nullptr;
        // The first record that matches both sample and control is used. A second one for the same
        // pair stays unflagged and gets a row of its own.
        for (std::size_t k = 0; k < log.physical_controls.size(); ++k)
            if (log.physical_controls[k].index == c.index && log.physical_controls[k].control == c.control) {
                rec = &log.physical_controls[k];
                taken[k] = true;
                break;
            }
        // The unit is chosen in the same order as the text on the next line: record, device
        // description, percent. The two must stay in step, or split would not find the unit at the
        // end of the text.
        const QString unit = rec ? rec->unit : spec ? spec->unit : QStringLiteral("%");
        const QString text = rec ? physical_value_text(rec->physical_value, rec->unit) : change_text(c.value, spec);
        rows.push_back({c.index,
                        {fmt_time(time_at(c.index)), _(control_label_ko(c.control)), split(text, unit), unit,
                         legacy ? _("기록 없음") : _(qs(c.origin)), legacy ? _("기록 없음") : _(qs(c.delivery))}});
    }
    for (std::size_t k = 0; k < log.physical_controls.size(); ++k) {
        if (taken[k]) continue;
        const auto& r = log.physical_controls[k];
        rows.push_back({r.index,
                        {fmt_time(time_at(r.index)), _(control_label_ko(r.control)),
                         split(physical_value_text(r.physical_value, r.unit), r.unit), r.unit,
                         QStringLiteral("physical_manual"), QStringLiteral("record_only")}});
    }
    // The rows were added in two runs, changes first and lone records after, so this merges them
    // into time order. At the same sample a change stays ahead of a lone record.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.index < b.index; });
    for (auto& r : rows) v.control_rows.push_back(std::move(r.cells));

    QStringList lines{e.diagnosis.summary(), QString()};
    for (const auto& f : e.diagnosis.findings)
        lines << fmt_time(f.t) + QStringLiteral(" · ") + finding_text_for_display(f.text);
    v.diagnosis = lines.join(QLatin1Char('\n'));
    return v;
}

} // namespace

// Collects the device scales for showing heat, air and drum values in the roaster's own units. The
// result is empty when the log names no catalog entry, the entry cannot be read or found, or its
// revision is not the one recorded. A control left out of the map is shown in percent.
std::map<Control, ControlSpec> LogDetail::_catalog_specs(const RoastLog& log) {
    std::map<Control, ControlSpec> specs;
    if (!log.catalog_id) return specs;
    std::optional<CatalogEntry> entry;
    try {
        entry = catalog_entry(u8(*log.catalog_id));
    } catch (const std::exception&) {
        return specs;   // a damaged catalog describes nothing: the values stay in percent
    }
    // Device units only while the catalog still describes the roaster as it was when the log was recorded.
    if (!entry || !log.catalog_revision || entry->revision() != *log.catalog_revision) return specs;
    const Json& recorded = log.device_capabilities;
    // Stays null when the log recorded no controls, and then no control qualifies in the loop.
    const Json* recordedControls = recorded.is_object() && recorded.contains("controls") ? &recorded["controls"] : nullptr;
    const Json& data = entry->data();
    for (Control c : {Control::HEAT, Control::AIR, Control::DRUM}) {
        const std::string name(to_string(c));
        // Remains an empty object when the catalog does not describe the control, so the look-ups
        // below find nothing instead of failing on a wrong type.
        Json record = Json::object();
        if (data.contains("controls") && data["controls"].is_object() && data["controls"].contains(name) &&
            data["controls"][name].is_object())
            record = data["controls"][name];
        // Both sides have to agree: the log must have recorded the control as "app_write" and the
        // catalog must still list it so. One alone is not enough for device units.
        const bool loggedWrite = recordedControls && recordedControls->is_object() && recordedControls->contains(name) &&
                                 (*recordedControls)[name] == "app_write";
        if (!loggedWrite || record.value("capability", std::string()) != "app_write") continue;
        ControlSpec spec;
        spec.control = c;
        // A missing or non-numeric field keeps the default of ControlSpec, so an incomplete
        // catalog record still gives a complete scale.
        auto number = [&](const char* key, double fallback) {
            return record.contains(key) && record[key].is_number() ? record[key].get<double>() : fallback;
        };
        spec.raw_min = number("raw_min", spec.raw_min);
        spec.raw_max = number("raw_max", spec.raw_max);
        spec.offset = number("offset", spec.offset);
        if (record.contains("integer") && record["integer"].is_boolean()) spec.integer = record["integer"].get<bool>();
        if (record.contains("unit") && record["unit"].is_string()) spec.unit = qs(record["unit"].get<std::string>());
        specs[c] = spec;
    }
    return specs;
}

QTableWidget* read_only_table(const QStringList& headers, QWidget* parent) {
    auto* table = new QTableWidget(0, int(headers.size()), parent);
    table->setHorizontalHeaderLabels(headers);
    table->verticalHeader()->setVisible(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(false);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->horizontalHeader()->setStretchLastSection(true);
    return table;
}

// Can be called again on a filled table: setItem gives the item to the table, which deletes the
// one it replaces, and lowering the row count deletes the rest. Extra cells are dropped. A row
// with fewer cells than columns would leave old text standing, so callers pass full rows.
void fill_rows(QTableWidget* table, const std::vector<QStringList>& rows) {
    table->setRowCount(int(rows.size()));
    for (int r = 0; r < int(rows.size()); ++r)
        for (int c = 0; c < int(rows[std::size_t(r)].size()) && c < table->columnCount(); ++c) {
            const QString& text = rows[std::size_t(r)][c];
            auto* item = new QTableWidgetItem(text);
            item->setToolTip(plain_tooltip(text));
            table->setItem(r, c, item);
        }
}

LogDetail::LogDetail(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("logDetail"));
    // The tooltip of the cloud button until set_cloud_reference_access replaces it.
    _cloudReferenceReason = _("클라우드 연결이 필요합니다.");
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    heading = label(QStringLiteral("목록에서 로그를 골라 상세 보기를 여세요."), QStringLiteral("soft"), true);
    // The heading later carries titles from logs; as plain text, a "<" in one is shown and not
    // read as markup.
    heading->setTextFormat(Qt::PlainText);
    import_warning = new QLabel;
    import_warning->setTextFormat(Qt::PlainText);
    import_warning->setWordWrap(true);
    theme::bind_style(import_warning, [] { return QStringLiteral("color: %1;").arg(theme::color("AMBER").text()); });
    import_warning->hide();
    box->addWidget(heading);
    box->addWidget(import_warning);

    // Wraps in a narrow window: the English captions of the five buttons are wider than the detail beside the listing.
    auto* bar = new FlowLayout;
    compare_btn = new QPushButton(_("비교에 추가"));
    reference_btn = new QPushButton(_("기준 프로파일로 저장"));
    cloud_reference_btn = new QPushButton(_("이 배치를 생두 기준으로 지정"));
    csv_btn = new QPushButton(_("CSV 내보내기"));
    original_btn = new QPushButton(_("원본 경로 보기"));
    compare_btn->setObjectName(QStringLiteral("detailCompare"));
    csv_btn->setObjectName(QStringLiteral("detailCsv"));
    for (QPushButton* b : {compare_btn, reference_btn, cloud_reference_btn, csv_btn, original_btn}) bar->addWidget(b);
    box->addLayout(bar);

    auto* body = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    graph = new RoastGraph(this, true);
    aux_legend = new QLabel;
    aux_legend->setTextFormat(Qt::PlainText);
    theme::bind_style(aux_legend, [] { return QStringLiteral("color: %1;").arg(theme::color("AUX").text()); });
    aux_legend->hide();
    power_legend = new QCheckBox(_("전력 (추정)"));
    power_legend->setToolTip(_("전력·전류 단위는 실기 관찰로 추정한 값입니다."));
    theme::bind_style(power_legend, [] { return QStringLiteral("color: %1;").arg(theme::color("AUX").text()); });
    power_legend->hide();
    left->addWidget(graph, 1);
    left->addWidget(aux_legend);
    left->addWidget(power_legend);
    body->addLayout(left, 1);

    panels = new QTabWidget;
    panels->setObjectName(QStringLiteral("detailPanels"));
    panels->setFixedWidth(340);
    summary_table = read_only_table({_("항목"), _("값")});
    event_table = read_only_table({_("이벤트"), _("시각"), QStringLiteral("BT °C"), _("표시")});
    control_table = read_only_table({_("시각"), _("제어"), _("값"), _("단위"), QStringLiteral("Origin"), QStringLiteral("Delivery")});
    diagnosis = new QPlainTextEdit;
    diagnosis->setReadOnly(true);
    metadata_editor = new QWidget;
    auto* memo = new QVBoxLayout(metadata_editor);
    memo->setContentsMargins(4, 4, 4, 4);
    auto* form = new QFormLayout;
    title_edit = new QLineEdit;
    title_edit->setObjectName(QStringLiteral("detailTitle"));
    coffee_edit = new QLineEdit;
    coffee_edit->setObjectName(QStringLiteral("detailCoffee"));
    notes = new QPlainTextEdit;
    notes->setObjectName(QStringLiteral("detailNotes"));
    notes->setPlaceholderText(_("메모"));
    notes->setMinimumHeight(120);
    form->addRow(_("제목"), title_edit);
    form->addRow(_("생두"), coffee_edit);
    form->addRow(_("메모"), notes);
    memo->addLayout(form);
    read_only_note = label(_("가져온 파일은 제목·생두·메모를 고칠 수 없습니다: 이 화면은 .ktlog 로그에만 저장하고 원본 파일은 그대로 둡니다."),
                           QStringLiteral("soft"), true);
    read_only_note->setVisible(false);
    memo->addWidget(read_only_note);
    auto* saveRow = new QHBoxLayout;
    save_status = label({}, QStringLiteral("soft"), true);
    save_btn = new QPushButton(_("저장"));
    save_btn->setObjectName(QStringLiteral("detailSave"));
    saveRow->addWidget(save_status, 1);
    saveRow->addWidget(save_btn);
    memo->addLayout(saveRow);
    // textChanged fires for text set by code as well as for typing, so _refresh_unsaved also runs
    // while a log is being loaded. Before the first log it finds nothing unsaved.
    connect(title_edit, &QLineEdit::textChanged, this, &LogDetail::_refresh_unsaved);
    connect(coffee_edit, &QLineEdit::textChanged, this, &LogDetail::_refresh_unsaved);
    connect(notes, &QPlainTextEdit::textChanged, this, &LogDetail::_refresh_unsaved);
    panels->addTab(summary_table, _("요약"));
    panels->addTab(event_table, _("이벤트"));
    panels->addTab(control_table, _("제어"));
    panels->addTab(diagnosis, _("진단"));
    panels->addTab(metadata_editor, _("메모"));
    // Five titles in the side column: tighter tabs, and the column as wide as they need where a translation is
    // longer, so that none is cut to "…".
    panels->tabBar()->setStyleSheet(QStringLiteral("QTabBar::tab { padding: 6px 9px; margin-right: 2px; }"));
    // The tabs are measured only after the new style has been applied, or the hint could miss its
    // padding. A hint of 400 gives a column of 404, and one of 300 keeps 340.
    panels->tabBar()->ensurePolished();
    panels->setFixedWidth(std::max(340, panels->tabBar()->sizeHint().width() + 4));
    body->addWidget(panels);
    box->addLayout(body, 1);
    message = label({}, QStringLiteral("soft"), true);
    box->addWidget(message);

    connect(compare_btn, &QPushButton::clicked, this, [this] {
        if (path && entry) Q_EMIT compareRequested(path_text(*path));
    });
    connect(reference_btn, &QPushButton::clicked, this, [this] {
        if (entry) Q_EMIT referenceRequested(entry->log);
    });
    connect(cloud_reference_btn, &QPushButton::clicked, this, [this] {
        if (entry && path && cloud_reference_btn->isEnabled()) Q_EMIT cloudReferenceRequested(entry->log, path_text(*path));
    });
    // The lambda drops the checked flag of clicked and passes no destination, so that export_csv
    // asks for one.
    connect(csv_btn, &QPushButton::clicked, this, [this] { export_csv(); });
    connect(original_btn, &QPushButton::clicked, this, &LogDetail::show_original);
    connect(save_btn, &QPushButton::clicked, this, &LogDetail::_save_edits);
    connect(power_legend, &QCheckBox::toggled, graph, &RoastGraph::set_power_visible);
    connect(graph, &RoastGraph::hovered, this, &LogDetail::_cursor);
    _enable(false);
}

// Shows a log in place of the current one. If compute_view throws, the exception goes to the
// caller and the old log stays. Typed edits are overwritten without a question, so a caller that
// must not lose them asks confirm_leave first.
void LogDetail::open_log(const std::filesystem::path& file, const RoastLog& log, const QString& source) {
    View v = compute_view(file, log);   // throws before anything changes

    // From here on only widget updates, which do not throw.
    path = file;
    // The original and the entry must be set before _enable below, which reads both to decide on
    // the path button and the cloud button.
    original = source;
    entry = std::move(v.entry);
    const RoastLog& shown = entry->log;
    heading->setText(v.heading);
    message->clear();
    import_warning->setText(v.warnings);
    import_warning->setVisible(!shown.import_warnings.isEmpty());
    _enable(true);

    const bool hasAux = shown.aux_temp.has_value();
    graph->set_aux_label(hasAux ? _(shown.aux_temp_label) : QString());
    aux_legend->setText(hasAux ? _(shown.aux_temp_label) : QString());
    aux_legend->setVisible(hasAux);
    graph->reset_ror_range();
    graph->set_live(v.live);
    // The axis leaves 30 s after the last sample and is never shorter than a minute: a roast of
    // 600 s gets 630, a log of 20 s gets 60.
    graph->set_x_range(0.0, std::max(60.0, v.x_last + 30.0));
    graph->temp.y()->setRange(v.t_lo, v.t_hi);
    graph->set_controls(v.steps, v.x_last);
    // The empty case is passed on as well, so that the heat line of the log shown before does not
    // stay.
    if (v.heat_reported.empty()) graph->set_reported_heat({}, {});
    else graph->set_reported_heat(v.live.xs, v.heat_reported);
    // Each log opens with the power box off. If it was on, the change reaches the graph through
    // the toggled signal.
    power_legend->setChecked(false);
    power_legend->setVisible(v.power_finite);
    graph->set_power_curve(v.power.empty() ? Series{} : v.live.xs, v.power);
    graph->set_events(v.events, v.x_last, shown.auto_events);
    if (graph->heat.panel_title) graph->heat.panel_title->setText(_("화력 / 배기 / 드럼 속도 %"));

    // Kept for _cursor, which words control values with the same scales as the control table.
    _specs = std::move(v.specs);
    fill_rows(summary_table, v.summary);
    fill_rows(event_table, v.event_rows);
    fill_rows(control_table, v.control_rows);
    diagnosis->setPlainText(v.diagnosis);

    _show_properties(shown);
    // An edit the file cannot take is not offered: the reason stands where the fields are.
    const bool editable = saves_as_log(file);
    title_edit->setReadOnly(!editable);
    coffee_edit->setReadOnly(!editable);
    notes->setReadOnly(!editable);
    // _enable(true) above has switched this button on for whatever was opened, so this line has to
    // come after it.
    save_btn->setEnabled(editable);
    read_only_note->setVisible(!editable);
}

void LogDetail::_enable(bool enabled) {
    // The cloud button is missing from this list because it follows its own conditions, applied by
    // the next call.
    for (QPushButton* b : {compare_btn, reference_btn, csv_btn, save_btn}) b->setEnabled(enabled);
    _update_cloud_reference_button();
    original_btn->setVisible(!original.isEmpty());
}

// The conditions are tested in order: a log must be open, it must carry a coffee code, and only
// then does the stored access decide. A missing code has its own tooltip, since granting access
// would not help there.
void LogDetail::_update_cloud_reference_button() {
    const QString fallback = _cloudReferenceReason.isEmpty() ? _(DEFAULT_PIN_TIP) : _cloudReferenceReason;
    if (!entry) {
        cloud_reference_btn->setEnabled(false);
        cloud_reference_btn->setToolTip(fallback);
    } else if (!entry->log.coffee_code || entry->log.coffee_code->isEmpty()) {
        cloud_reference_btn->setEnabled(false);
        cloud_reference_btn->setToolTip(_("생두 코드가 기록된 배치만 기준으로 지정할 수 있습니다."));
    } else {
        cloud_reference_btn->setEnabled(_cloudReferenceAccess);
        cloud_reference_btn->setToolTip(fallback);
    }
}

// May be called with or without an open log: the access is stored and applied again each time
// _enable runs. An empty reason brings back the default tooltip.
void LogDetail::set_cloud_reference_access(bool enabled, const QString& reason) {
    _cloudReferenceAccess = enabled;
    _cloudReferenceReason = reason.isEmpty() ? QString() : _(reason);
    _update_cloud_reference_button();
}

// Edits go into a copy, so the entry stays as it was loaded if the save fails. Title and coffee
// are trimmed, while the notes keep their spaces and line breaks.
void LogDetail::_save_edits() {
    if (!entry || !path) return;
    RoastLog copy = entry->log;
    copy.title = title_edit->text().trimmed();
    copy.coffee_label = coffee_edit->text().trimmed();
    copy.notes = notes->toPlainText();
    // Set before the signal, because a receiver may answer while it is being emitted, and its
    // result would otherwise be overwritten.
    save_status->setText(_("저장 중…"));
    Q_EMIT saveRequested(copy, path_text(*path));
}

// Title and coffee are compared trimmed because they are saved trimmed: a space added at the end
// is no edit. In the notes every character counts.
bool LogDetail::has_unsaved_edits() const {
    if (!entry || !path) return false;
    // Against what the fields showed, not the log: an editor gives some texts back changed (line ends).
    return title_edit->text().trimmed() != _shownTitle.trimmed() || coffee_edit->text().trimmed() != _shownCoffee.trimmed()
           || notes->toPlainText() != _shownNotes;
}

void LogDetail::_refresh_unsaved() {
    // Runs on each text change, so typing a letter and removing it again takes the mark away. Only
    // the unsaved mark is cleared here; another status, such as a failed save, stays readable.
    if (has_unsaved_edits()) save_status->setText(_("저장 안 됨"));
    else if (save_status->text() == _("저장 안 됨")) save_status->clear();
}

void LogDetail::_show_properties(const RoastLog& log) {
    title_edit->setText(log_title_text(log.title));
    coffee_edit->setText(log.coffee_label);
    notes->setPlainText(log.notes);
    _shownTitle = title_edit->text();
    _shownCoffee = coffee_edit->text();
    _shownNotes = notes->toPlainText();
    // Comes last because the fills above call _refresh_unsaved while the old snapshot is still in
    // place, which can leave the unsaved mark standing.
    save_status->clear();
}

// Returns true at once when nothing is unsaved; otherwise the dialog's outcome decides. The
// callbacks are save, discard and the test whether edits remain. Discard may read the entry
// because there are no unsaved edits without one.
bool LogDetail::confirm_leave(bool closing) {
    if (!has_unsaved_edits()) return true;
    // The owner answers the save during its emission; a failed write leaves the fields as typed.
    return settle_unsaved_edits(this, _("저장되지 않은 로그 입력"),
                                _("로그 상세의 제목·생두·메모 입력이 저장되지 않았습니다. 어떻게 할까요?"), closing,
                                {[this] { _save_edits(); }, [this] { _show_properties(entry->log); },
                                 [this] { return has_unsaved_edits(); }});
}

void LogDetail::save_completed(const RoastLog& log) {
    if (!entry || !path) return;
    try {
        // Opening the saved log again brings heading, tables and edit snapshot in line with it.
        // The path and original passed here are this object's own members, so open_log assigns
        // them to themselves; it must not reset either before reading its arguments.
        open_log(*path, log, original);
    } catch (const std::exception& ex) {
        save_failed(qs(ex.what()));
        return;
    }
    // Set after open_log, which clears the status.
    save_status->setText(_("저장됨"));
    Q_EMIT saved(path_text(*path));
}

// The entry and the typed text stay, so the save can be tried again.
void LogDetail::save_failed(const QString& text) { save_status->setText(text); }

// With a destination the file is written there without a dialog. Closing the dialog without a
// choice ends the export and leaves the message as it was.
void LogDetail::export_csv(const std::optional<std::filesystem::path>& destination) {
    if (!entry || !path) return;
    std::filesystem::path target;
    if (destination) {
        target = *destination;
    } else {
        std::filesystem::path proposed = *path;
        // The dialog starts beside the log under the same name: roast.ktlog proposes roast.csv.
        proposed.replace_extension(".csv");
        const QString chosen =
            QFileDialog::getSaveFileName(this, _("CSV 내보내기"), path_text(proposed), QStringLiteral("CSV (*.csv)"));
        if (chosen.isEmpty()) return;
        target = to_path(chosen);
    }
    QByteArray bytes = csv_file_bytes(entry->log);
#ifdef Q_OS_WIN
    // Expects bare line feeds from csv_file_bytes, as a "\r\n" already there would become
    // "\r\r\n".
    bytes.replace("\n", "\r\n");
#endif
    // Whole or not at all: a failed export leaves an existing file as it was.
    try {
        AtomicWriteOptions chosen_folder;
        chosen_folder.create_parents = false;   // the operator chose an existing folder
        write_file_atomic(target, std::string_view(bytes.constData(), std::size_t(bytes.size())), chosen_folder);
    } catch (const UserError& e) {
        message->setText(_(QStringLiteral("CSV 저장 실패: ") + e.display_text()));
        return;
    }
    message->setText(_(QStringLiteral("CSV 저장: ") + path_text(target)));
}

void LogDetail::show_original() {
    if (!original.isEmpty()) show_information(this, QStringLiteral("원본 경로"), original);
}

// Writes the read-out for the sample nearest to the pointer, or clears it when there is no
// position or no log. It reads the full arrays of the entry, not the window drawn by open_log.
void LogDetail::_cursor(std::optional<double> x) {
    if (!x || !entry) {
        graph->set_cursor_info(std::nullopt);
        return;
    }
    const RoastLog& log = entry->log;
    const auto& times = entry->times;
    if (times.empty()) return graph->set_cursor_info(std::nullopt);
    // The search needs ascending times and finds the first sample not before x; the one before it
    // is taken if it is strictly nearer. With samples at 10 and 11, x = 10.3 moves back to 10,
    // while 10.5 stays at 11.
    std::size_t i = std::size_t(std::lower_bound(times.begin(), times.end(), *x) - times.begin());
    // Right of the last sample the search returns the end, which is no valid index.
    if (i >= times.size()) i = times.size() - 1;
    if (i > 0 && std::abs(times[i - 1] - *x) < std::abs(times[i] - *x)) --i;
    // A channel shorter than the time array gives NaN here, which t1 shows as a dash.
    auto at = [i](const std::vector<double>& s) { return i < s.size() ? s[i] : std::nan(""); };
    auto t1 = [](double v) { return std::isfinite(v) ? fmt_num(v, 1) : QString::fromUtf16(NO_VALUE); };
    QStringList lines;
    lines << fmt_time(times[i]) + QStringLiteral(" · BT ") + t1(at(log.bt)) + QStringLiteral(" °C · ET ") + t1(at(log.et)) +
                 QStringLiteral(" °C");
    lines << QStringLiteral("RoR ") + t1(at(entry->ror)) + QStringLiteral(" °C/min");
    if (log.aux_temp) lines << log.aux_temp_label + QLatin1Char(' ') + t1(at(*log.aux_temp)) + QStringLiteral(" °C");
    if (log.drum_temp && !log.drum_temp->empty())
        lines << _("드럼 온도") + QLatin1Char(' ') + t1(at(*log.drum_temp)) + QStringLiteral(" °C");
    // Latest value per control at or before the sample; a physical record at an index not below the change wins.
    std::vector<Control> order;
    // Holds each control's text together with the sample it was set at, which the physical records
    // are compared with below.
    std::map<Control, std::pair<std::int64_t, QString>> latest;
    auto controls = log.controls;
    std::stable_sort(controls.begin(), controls.end(), [](auto& a, auto& b) { return a.index < b.index; });
    for (const auto& c : controls) {
        // Added before the index is tested, so a control keeps its place in the line even while
        // the pointer is left of its first change. Controls without a value yet are skipped when
        // the line is put together.
        if (std::find(order.begin(), order.end(), c.control) == order.end()) order.push_back(c.control);
        if (c.index <= std::int64_t(i))
            latest[c.control] = {c.index, change_text(c.value, c.origin == "legacy_unknown" ? nullptr : spec_for(_specs, c.control))};
    }
    for (const auto& r : log.physical_controls) {
        if (r.index > std::int64_t(i)) continue;
        if (std::find(order.begin(), order.end(), r.control) == order.end()) order.push_back(r.control);
        // The records need no sorting, since an entry is replaced only from the same or a later
        // sample. A change at sample 100 gives way to a record at 100 but not to one at 90.
        auto it = latest.find(r.control);
        if (it == latest.end() || r.index >= it->second.first)
            latest[r.control] = {r.index, physical_value_text(r.physical_value, r.unit)};
    }
    QStringList pairs;
    for (Control c : order)
        if (auto it = latest.find(c); it != latest.end()) pairs << _(control_label_ko(c)) + QLatin1Char(' ') + it->second.second;
    lines << pairs.join(QStringLiteral(" · "));
    // The read-out is sent as HTML, so labels from the log are escaped first. The controls line is
    // empty before the first setting and is left out.
    QStringList html;
    for (const QString& line : lines)
        if (!line.isEmpty()) html << line.toHtmlEscaped();
    // Both values go into one arg call, which replaces the places in a single pass, so a "%1"
    // inside the text is left alone.
    graph->set_cursor_info(QStringLiteral("<span style=\"color: %1;\">%2</span>")
                               .arg(theme::color("INK").text(), html.join(QStringLiteral("<br>"))));
}

} // namespace kt
