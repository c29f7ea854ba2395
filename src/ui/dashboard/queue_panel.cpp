/*
 * Shows a batch queue together with the quantity for preparing one, and turns the operator's input
 * into signals. The setters store limits, quantity, plan total, lock or queue and call refresh,
 * which derives the card's texts and button states from them and ends by filling the table. The
 * panel reads the queue but does not drive it: buttons raise signals, and the new state comes back
 * through set_queue. Edits in the two quantity boxes pass through operator_changed, which ends in
 * quantityChanged, while set_quantity changes the same boxes silently.
 */
#include "ui/dashboard/queue_panel.h"

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QSignalBlocker>
#include <QStyle>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace kt {

namespace {

// Sets the rows' height and also enters the table's fixed height in fill_table, so both follow one
// value.
constexpr int ROW_HEIGHT = 30;
const QString DASH = QString::fromUtf16(NO_VALUE);

// For templates of numbers and units, which are formatted without the translation step of the _
// calls.
QString fmt(const char* tmpl, const FmtArgs& args) { return format_named(QString::fromUtf8(tmpl), args); }

// A missing, infinite or NaN reading shows the dash; 203.6 becomes 204°.
QString degrees(const std::optional<double>& v)
{
    return v && std::isfinite(*v) ? qs(py_fixed(*v, 0)) + QStringLiteral("°") : DASH;
}

// The value is already a percentage, not a fraction: 14.26 becomes 14.3%.
QString percent(const std::optional<double>& v)
{
    return v && std::isfinite(*v) ? qs(py_fixed(*v, 1)) + '%' : DASH;
}

// Gives the name of a theme colour. It compares with the untranslated status held in the result,
// so it must not be given the text shown in the cell. An unknown status gets the ordinary text
// colour.
const char* status_token(const QString& status)
{
    if (status == QStringLiteral("완료")) return "OK";
    if (status == QStringLiteral("진행 중")) return "EMBER";
    if (status == QStringLiteral("대기")) return "INK_FAINT";
    if (status == QStringLiteral("중지")) return "ERR_TEXT";
    return "INK";
}

QLabel* stat_value()
{
    auto* v = new QLabel(DASH);
    v->setTextFormat(Qt::PlainText);
    theme::bind_style(v, [] { return mono(16); });
    return v;
}

} // namespace

// Rounds to whole minutes before splitting off the hours, so the minutes part cannot read 60: 3590
// s is 59.8 minutes, rounds to 60 and shows 1 hour 0 minutes. Ties go to the even minute, so 150 s
// shows 2 minutes.
QString queue_duration_text(double seconds)
{
    const double m = round_half_even(seconds / 60.0, 0);
    const auto minutes = std::int64_t(m);
    if (minutes >= 60) return _("{hours}시간 {minutes}분", {{"hours", minutes / 60}, {"minutes", minutes % 60}});
    return _("{minutes}분", {{"minutes", minutes}});
}

QueuePanel::QueuePanel(QWidget* parent) : Card(QStringLiteral("배치 큐"), QStringLiteral("BATCH QUEUE"), parent)
{
    setObjectName(QStringLiteral("card"));
    auto* head = new QHBoxLayout();
    status = new QLabel();
    status->setTextFormat(Qt::PlainText);
    theme::bind_style(status, [] { return mono(12, theme::color("INK_SOFT"), 500); });
    head->addWidget(status, 0, Qt::AlignTop);
    // The buttons wrap where the column is narrow (a 1024 px window, English captions) rather than cut.
    auto* buttons = new FlowLayout();
    buttons->setAlignment(Qt::AlignRight);
    head->addLayout(buttons, 1);
    // Has no caption yet, since refresh writes it with the batch count.
    start_btn = new QPushButton();
    start_btn->setObjectName(QStringLiteral("primary"));
    pause_btn = new QPushButton(_("일시 정지"));
    stop_after_btn = new QPushButton(_("현재 배치 후 종료"));
    stop_after_btn->setCheckable(true);
    stop_btn = new QPushButton(_("큐 중지"));
    for (auto* b : {start_btn, pause_btn, stop_after_btn, stop_btn}) buttons->addWidget(b);
    body->addLayout(head);
    connect(start_btn, &QPushButton::clicked, this, &QueuePanel::startQueue);
    connect(pause_btn, &QPushButton::clicked, this, &QueuePanel::pauseToggled);
    // toggled is raised by changes made in code as well, which is why refresh blocks signals when
    // it clears this button.
    connect(stop_after_btn, &QPushButton::toggled, this, &QueuePanel::stopAfterCurrent);
    connect(stop_btn, &QPushButton::clicked, this, &QueuePanel::stopQueue);

    wait_box = new QFrame();
    wait_box->setObjectName(QStringLiteral("queueWait"));
    theme::bind_style(wait_box, [] {
        return "QFrame#queueWait { background: " + theme::rgba(theme::color("EMBER"), 0.1) + "; border-radius: 8px; }";
    });
    auto* wait = new QHBoxLayout(wait_box);
    wait->setContentsMargins(12, 8, 12, 8);
    countdown = new QLabel();
    countdown->setTextFormat(Qt::PlainText);
    theme::bind_style(countdown, [] { return mono(20, theme::color("EMBER")) + " background: transparent;"; });
    wait->addWidget(countdown);
    wait->addStretch(1);
    advance_btn = new QPushButton(_("지금 다음 배치 준비"));
    connect(advance_btn, &QPushButton::clicked, this, &QueuePanel::advanceNow);
    wait->addWidget(advance_btn);
    wait_box->hide();
    body->addWidget(wait_box);

    auto* options = new QGridLayout();
    pin = new QCheckBox(_("기준 고정 (모든 배치가 같은 기준 사용)"));
    pin->setChecked(true);
    comp = new QCheckBox(_("배치 간 보정 (직전 1차팝 편차로 투입 온도 조정)"));
    comp->setToolTip(_("직전 배치의 1차팝이 기준보다 10초 늦을 때마다 다음 투입 온도 +1°C (누적 ±8°C)"));
    auto_charge = new QCheckBox(_("자동 투입·배출 · 추후"));
    // Stays disabled: refresh leaves it out of the widgets that it enables again after a queue.
    auto_charge->setEnabled(false);
    // One option a row: the English texts side by side made the card wider than the column.
    options->addWidget(pin, 0, 0);
    options->addWidget(comp, 1, 0);
    options->addWidget(auto_charge, 2, 0);
    body->addLayout(options);

    auto* q = new QGridLayout();
    q->setHorizontalSpacing(14);
    q->addWidget(label(QStringLiteral("수량"), QStringLiteral("soft")), 0, 0);
    stock_text = label({}, QStringLiteral("faint"));
    q->addWidget(stock_text, 0, 1, 1, 3);
    total = new QDoubleSpinBox();
    total->setObjectName(QStringLiteral("queueTotal"));
    total->setRange(0.1, 999.0);
    total->setSingleStep(0.1);
    total->setDecimals(2);
    total->setSuffix(QStringLiteral(" kg"));
    batches = new QSpinBox();
    batches->setObjectName(QStringLiteral("queueBatches"));
    batches->setRange(1, MAX_BATCHES);
    batches->setSuffix(_(" 배치"));
    per_batch = new QLabel();
    per_batch->setTextFormat(Qt::PlainText);
    theme::bind_style(per_batch, [] { return mono(14, theme::color("INK"), 500); });
    q->addWidget(label(QStringLiteral("총 생두량"), QStringLiteral("faint")), 1, 0);
    q->addWidget(total, 1, 1);
    q->addWidget(label(QStringLiteral("배치 수"), QStringLiteral("faint")), 1, 2);
    q->addWidget(batches, 1, 3);
    q->addWidget(label(QStringLiteral("배치당"), QStringLiteral("faint")), 2, 0);
    q->addWidget(per_batch, 2, 1, 1, 3);
    body->addLayout(q);
    load_note = label({}, QStringLiteral("faint"), true);
    load_note->setObjectName(QStringLiteral("queueLoadNote"));
    theme::bind_style(load_note, [] { return "color: " + theme::color("AMBER").text() + "; font-size: 12px;"; });
    load_note->hide();
    body->addWidget(load_note);
    // Connected after the ranges are set, because setRange can move a value and would then call
    // operator_changed before the widgets below exist.
    connect(total, &QDoubleSpinBox::valueChanged, this, [this] { operator_changed(); });
    connect(batches, &QSpinBox::valueChanged, this, [this] { operator_changed(); });

    recommend_btn = new QPushButton();
    recommend_btn->setObjectName(QStringLiteral("queueRecommend"));
    connect(recommend_btn, &QPushButton::clicked, this, [this] {
        // refresh disables the button for such a count. The test is still needed for the call
        // itself, because setValue would cut the number to MAX_BATCHES and set a count that was
        // not recommended.
        const int r = recommended();
        if (r > MAX_BATCHES) return;
        batches->setValue(r);  // emits through operator_changed
    });
    body->addWidget(recommend_btn);
    message = label({}, QStringLiteral("faint"), true);
    message->setObjectName(QStringLiteral("queueMessage"));
    message->hide();
    body->addWidget(message);

    auto* stats = new QHBoxLayout();
    // value refers to the member pointer itself, so each call creates the label and stores it
    // where refresh will find it.
    auto stat = [&](QLabel*& value, const char* caption) {
        auto* box = new QVBoxLayout();
        value = stat_value();
        box->addWidget(value);
        // Four captions side by side in the column: a longer translation wraps rather than being cut.
        box->addWidget(label(QString::fromUtf8(caption), QStringLiteral("faint"), true));
        stats->addLayout(box, 1);
    };
    stat(eta_value, "예상 소요");
    stat(roasted_value, "예상 원두");
    stat(stock_after_value, "큐 완료 후 재고");
    stat(wait_value, "최소 다음 배치 대기");
    body->addLayout(stats);

    // The 12 columns have to match the header list below and, in the same order, the cells array
    // and its loop in fill_table.
    table = new QTableWidget(0, 12);
    table->setObjectName(QStringLiteral("queueTable"));
    QStringList headers;
    for (const char* h : {"#", "상태", "기준", "생두", "투입", "보정", "1C", "배출", "총 시간", "DTR", "손실", "기준 대비"})
        headers << _(h);
    table->setHorizontalHeaderLabels(headers);
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setFocusPolicy(Qt::NoFocus);
    // Twelve columns do not fit a narrow card at their titles' widths: they keep those widths and the table
    // scrolls sideways rather than cut every title.
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    body->addWidget(table);

    // The status colours are put into the table items as it is filled, so a change of theme has to
    // fill it again.
    connect(theme::changes(), &theme::ThemeChanges::changed, this, [this] { fill_table(); });
    // Comes last because it runs refresh, which writes to the widgets made above. The starting
    // quantity of 1.8 kg in 3 batches is 600 g each.
    set_quantity(1.8, 3);
}

// The old load is read first, because refresh overwrites _shown_per_batch_g. Going from 3 to 4
// batches at 1.8 kg changes it from 600 g to 450 g and shows the note. An edit that keeps the load
// leaves the note as it was.
void QueuePanel::operator_changed()
{
    const double before = _shown_per_batch_g;
    refresh();
    const auto [t, n] = quantity();
    const double after = check().per_batch_g;
    // The batch load follows the total and the count, on the dashboard too: the operator is told, not left to
    // find the load slider moved.
    if (before != after) {
        load_note->setText(_("배치당 투입량이 {before:,.0f} g에서 {after:,.0f} g로 바뀌었습니다 · 로스팅 조건의 투입량도 같이 바뀝니다",
                             {{"before", before}, {"after", after}}));
        load_note->show();
    }
    // Sent even when the load per batch is the same, since total and count may have changed
    // together.
    Q_EMIT quantityChanged(t, n);
}

// max_g has to be above zero, because refresh divides by it. An empty stock means that the amount
// is not known, not that none is left, and an empty ref_total lets the plan's total be used for
// the estimate.
void QueuePanel::set_limits(double max_g, std::optional<double> stock, double wait, std::optional<double> ref_total)
{
    max_load_g = max_g;
    stock_kg = stock;
    wait_s = wait;
    ref_total_s = ref_total;
    refresh();
}

// For changes made in code. The blockers keep operator_changed from running, so the caller does
// not get its own values back as quantityChanged; refresh is therefore called directly.
void QueuePanel::set_quantity(double total_kg, int count)
{
    // Set from the load slider or a schedule item: the operator moved the load there.
    load_note->hide();
    {
        const QSignalBlocker a(total), b(batches);
        // Rounded to the two decimals that the box shows. The count below is kept in the box's
        // range, so 0 becomes 1.
        total->setValue(round_half_even(total_kg, 2));
        batches->setValue(std::clamp(count, 1, MAX_BATCHES));
    }
    refresh();
}

std::pair<double, int> QueuePanel::quantity() const { return {total->value(), batches->value()}; }

// Worked out from the boxes at each call, so refresh, recommended and operator_changed cannot see
// an outdated result.
QuantityCheck QueuePanel::check() const
{
    const auto [t, n] = quantity();
    return check_quantity(t, n, max_load_g, stock_kg);
}

// An unchanged value returns early and spares a full refresh. The plan's total enters the estimate
// only when there is no reference total to use.
void QueuePanel::set_plan_total(std::optional<double> seconds)
{
    if (seconds == plan_total_s) return;
    plan_total_s = seconds;
    refresh();
}

// The lock disables starting a queue and advancing to the next batch, while pausing and stopping
// stay available.
void QueuePanel::set_locked(bool flag)
{
    locked = flag;
    refresh();
}

// Nothing here watches the queue for changes, so this has to be called again for a new state to
// appear. A null pointer means that there is no queue.
void QueuePanel::set_queue(std::shared_ptr<const BatchQueue> q, std::optional<double> elapsed)
{
    queue = std::move(q);
    elapsed_s = elapsed;
    refresh();
}

// A finished queue is still held, so its results stay in the table, but the card already counts as
// free for the next one.
bool QueuePanel::running() const { return queue && !queue->finished(); }

// Capped at one above MAX_BATCHES: the 64-bit figure then fits an int, and the caller can still
// tell that it is too many.
int QueuePanel::recommended() const { return int(std::min<std::int64_t>(check().recommended_batches, MAX_BATCHES + 1)); }

// Works from the stored inputs and the boxes and raises none of the panel's own signals, so it can
// be repeated at will.
void QueuePanel::refresh()
{
    const auto [t, n] = quantity();
    const QuantityCheck c = check();
    const bool run = running();

    per_batch->setText(fmt("{weight:,.0f} g · {load:.0f}%", {{"weight", c.per_batch_g}, {"load", c.load_pct}}));
    // Kept for operator_changed, which compares it with the load after the next edit.
    _shown_per_batch_g = c.per_batch_g;

    const std::int64_t r = c.recommended_batches;
    if (r > MAX_BATCHES) {
        recommend_btn->setText(_("추천 {count}배치는 최대 {maximum}배치를 넘습니다 · 총량을 줄이세요",
                                 {{"count", r}, {"maximum", MAX_BATCHES}}));
        recommend_btn->setEnabled(false);
    } else {
        // The load that the recommendation would give: 1.8 kg in 2 batches is 900 g, or 90% of a
        // 1000 g maximum. r has to be at least 1.
        const double rg = t * 1000.0 / r;
        recommend_btn->setText(_n(QStringLiteral("추천 1배치 적용 · 배치당 {weight:,.0f} g ({load:.0f}%)"),
                                  QStringLiteral("추천 {count}배치 적용 · 배치당 {weight:,.0f} g ({load:.0f}%)"), r,
                                  {{"weight", rg}, {"load", rg / max_load_g * 100.0}}));
        // There is nothing to apply when the count is already the recommended one, and a running
        // queue keeps its quantity.
        recommend_btn->setEnabled(!run && r != n);
    }

    QStringList msgs;
    for (const auto& m : c.messages) msgs << _(m);
    const bool waiting_link = queue && queue->connection_waiting();
    if (waiting_link) msgs << _("연결 대기 · 연결되면 다음 배치를 시작하세요");
    if (msgs.isEmpty()) {
        message->hide();
    } else {
        message->setText(msgs.join(' '));
        // The error colour marks a quantity that also disables the start button; other messages
        // are amber. The lambda copies the pointer to a string literal, which stays valid after
        // refresh has returned.
        const char* token = c.blocked ? "ERR_TEXT" : "AMBER";
        theme::bind_style(message, [token] { return "color: " + theme::color(token).text() + "; font-size: 12px;"; });
        message->show();
    }

    stock_text->setText(stock_kg ? _("재고 {amount:.1f} kg", {{"amount", *stock_kg}}) : _("재고 · 클라우드 연결 후 표시"));

    // The time for one batch comes from the reference, else from the plan, else from the default.
    // A total of 0 counts as unknown, so it cannot shrink the estimate to the waits alone.
    const double per = ref_total_s && *ref_total_s != 0.0         ? *ref_total_s
                       : plan_total_s && *plan_total_s > 0.0         ? *plan_total_s
                                                                     : DEFAULT_BATCH_S;
    double eta, roasted;
    std::optional<double> after;
    // A queue that has ended is no longer the plan: the card shows the one being prepared.
    if (run) {
        eta = queue->eta_s(elapsed_s);
        roasted = queue->expected_roasted_kg();
        after = queue->stock_after_kg();
    } else {
        // Waits lie between batches, so there is one fewer than batches: 3 batches of 600 s with a
        // wait of 120 s give 1800 + 240 = 2040 s, shown as 34 minutes.
        eta = n * per + std::max(0, n - 1) * wait_s;
        // The roasted weight is taken as 85% of the green weight: 1.8 kg gives 1.53 kg, shown as
        // 1.5 kg.
        roasted = t * 0.85;
        // With the stock unknown, after stays empty and the card shows the dash.
        if (stock_kg) after = *stock_kg - t;
    }
    eta_value->setText(queue_duration_text(eta));
    roasted_value->setText(qs(py_fixed(roasted, 1)) + QStringLiteral(" kg"));
    stock_after_value->setText(after ? qs(py_fixed(*after, 1)) + QStringLiteral(" kg") : DASH);
    wait_value->setText(_("최소 대기 {time}", {{"time", fmt_time(wait_s)}}));

    // Quantity and options are fixed while a queue runs and open again once it has finished.
    for (QWidget* w : std::initializer_list<QWidget*>{total, batches, pin, comp}) w->setEnabled(!run);

    start_btn->setEnabled(!run && !c.blocked && !locked);
    start_btn->setText(_n(QStringLiteral("큐 시작 · 1배치"), QStringLiteral("큐 시작 · {count}배치"), n));
    const QueueState state = queue ? queue->state() : QueueState::IDLE;
    // A queue can be paused only while it waits, and a paused one resumed; in its other states the
    // button is off.
    pause_btn->setEnabled(run && (state == QueueState::WAITING || state == QueueState::PAUSED));
    pause_btn->setText(state == QueueState::PAUSED ? _("재개") : _("일시 정지"));
    stop_after_btn->setEnabled(run);
    stop_btn->setEnabled(run);
    if (!run) {
        // Clearing the button raises toggled, which is wired to stopAfterCurrent. The blocker
        // keeps this reset from going out as an operator's request.
        const QSignalBlocker b(stop_after_btn);
        stop_after_btn->setChecked(false);
    }

    const QString word = _(queue_state_label(state));
    QString st;
    // Waiting for the connection comes before a cancellation message, and both before the plain
    // state with its position. index counts from zero, so index 1 of 4 batches reads 2/4.
    if (waiting_link) st = _("연결 대기");
    else if (queue && !queue->cancellation_message().isEmpty()) st = _(queue->cancellation_message());
    else st = word + (queue ? QStringLiteral(" · ") + qs(std::to_string(queue->index() + 1)) + '/'
                                  + qs(std::to_string(queue->config().batches))
                            : QString());
    status->setText(st);
    // The tag keeps the plain state word even when the status text above shows something else.
    set_tag(QStringLiteral("BATCH QUEUE · ") + word);

    const std::optional<double> remaining = queue ? queue->remaining_wait() : std::nullopt;
    // The box is visible just as long as the queue reports a remaining wait, which includes a
    // paused one.
    wait_box->setVisible(remaining.has_value());
    advance_btn->setEnabled(!locked);
    if (remaining)
        countdown->setText(_("다음 배치 준비까지 {time}{paused}",
                             {{"time", fmt_remaining(*remaining)},
                              {"paused", state == QueueState::PAUSED ? _(" (일시정지)") : QString()}}));

    fill_table();
}

// Writes each row anew from the queue's results. The table owns its items, and setItem deletes the
// one it replaces, so repeated calls do not pile up cells.
void QueuePanel::fill_table()
{
    if (!queue) {
        table->setRowCount(0);
        // Without a queue the table shrinks to a strip for the header, with the same 34 px that
        // serve as the fallback height below.
        table->setFixedHeight(34);
        return;
    }
    const auto& results = queue->results();
    table->setRowCount(int(results.size()));
    for (int r = 0; r < int(results.size()); ++r) {
        const BatchResult& b = results[r];
        const char* token = status_token(b.status);
        QString offset = DASH;
        // The sign is written separately so that a raised charge shows its plus: 2.0 gives +2° and
        // -3.0 gives -3°. An offset of zero keeps the dash.
        if (b.charge_offset != 0.0)
            offset = (b.charge_offset > 0 ? QStringLiteral("+") : QStringLiteral("-")) + qs(py_fixed(std::fabs(b.charge_offset), 0))
                     + QStringLiteral("°");
        const QString cells[] = {qs(std::to_string(b.n)),
                                 // "대기" is also the idle queue's word; a batch in line is waiting.
                                 b.status == QString::fromUtf8(RESULT_WAITING) ? _("대기 중") : _(b.status),
                                 b.reference_name,
                                 fmt("{g:,.0f} g", {{"g", b.grams}}),
                                 degrees(b.charge_bt),
                                 offset,
                                 fmt_time(b.fc_s),
                                 degrees(b.drop_bt),
                                 fmt_time(b.total_s),
                                 percent(b.dtr),
                                 percent(b.loss_pct),
                                 b.deviation_s ? fmt_time(b.deviation_s, true) : DASH};
        for (int c = 0; c < 12; ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            item->setTextAlignment(Qt::AlignCenter);
            if (c == 1) item->setForeground(theme::qcolor(theme::color(token)));
            table->setItem(r, c, item);
        }
    }
    int header = table->horizontalHeader()->height();
    // The header can report no height before it has been laid out, and the table would then be
    // fixed too low.
    if (header <= 0) header = 34;
    const int scroll = table->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, table);
    // Up to 8 rows get room and further ones scroll. A 34 px header, 5 results and a 14 px scroll
    // bar give 34 + 150 + 4 + 14 = 202 px. The scroll bar is counted even when it is not shown, so
    // that it does not cover the last row when it appears.
    table->setFixedHeight(header + ROW_HEIGHT * std::min(int(results.size()), 8) + 4 + scroll);
}

} // namespace kt
