#include "ui/graph/roast_graph.h"

#include "core/i18n.h"
#include "ui/graph/event_chips.h"
#include "ui/graph/graph_util.h"
#include "ui/graph/rich_text_item.h"
#include "ui/kit/widgets.h"

#include <QEvent>
#include <QMouseEvent>
#include <algorithm>
#include <cmath>

// The roast graph's annotations: event lines and chips, phase bands, the placement of titles, labels and
// chips on the laid-out panels, and the hover cursor.

namespace kt {

using namespace graph_util;

// ---------------------------------------------------------------- events and bands

std::array<QCPItemRect*, 3> RoastGraph::band(Band b) const { return _bands[std::size_t(b)]; }

void RoastGraph::_remove_bands() {
    for (auto& regions : _bands) {
        for (QCPItemRect*& r : regions) {
            if (r) _plot->removeItem(r);
            r = nullptr;
        }
    }
}

void RoastGraph::_update_bands(const EventMarks& events, std::optional<double> x_now) {
    std::array<std::optional<std::pair<double, double>>, 3> wanted;
    auto at = [&](RoastEvent e) -> std::optional<double> {
        auto it = events.find(e);
        return it == events.end() ? std::nullopt : std::optional<double>(it->second.x);
    };
    if (auto charge = at(RoastEvent::CHARGE)) {
        std::optional<double> end = events.count(RoastEvent::DROP) ? at(RoastEvent::DROP) : x_now;
        if (!end || *end == 0.0) end = x_now;
        if (!end || *end == 0.0) end = charge;
        const auto dry = at(RoastEvent::DRY_END);
        const auto fcs = at(RoastEvent::FC_START);
        wanted[0] = std::pair{*charge, dry.value_or(*end)};
        if (dry) wanted[1] = std::pair{*dry, fcs.value_or(*end)};
        if (fcs) wanted[2] = std::pair{*fcs, *end};
    }
    static const char* const TOKENS[3] = {"PHASE_DRY", "PHASE_BROWNING", "PHASE_DEVELOP"};
    for (std::size_t b = 0; b < 3; ++b) {
        if (!wanted[b]) {
            for (QCPItemRect*& r : _bands[b]) {
                if (r) _plot->removeItem(r);
                r = nullptr;
            }
        }
    }
    const Panel* panels[3] = {&temp, &ror, &heat};
    for (std::size_t b = 0; b < 3; ++b) {
        if (!wanted[b]) continue;
        const double lo = wanted[b]->first;
        const double hi = std::max(lo, wanted[b]->second);
        if (!_bands[b][0]) {
            const theme::Tint tint = theme::tint(QString::fromLatin1(TOKENS[b]));
            for (std::size_t p = 0; p < 3; ++p) {
                QCPItemRect* r = make_band(_plot);
                r->setLayer(LAYER_BANDS);
                r->setClipAxisRect(panels[p]->rect);
                r->setSelectable(false);
                for (QCPItemPosition* pos : {r->topLeft, r->bottomRight}) {
                    pos->setAxes(panels[p]->x(), panels[p]->y());
                    pos->setAxisRect(panels[p]->rect);
                    pos->setTypeX(QCPItemPosition::ptPlotCoords);
                    pos->setTypeY(QCPItemPosition::ptAxisRectRatio);
                }
                r->setPen(Qt::NoPen);
                r->setBrush(QBrush(theme::qcolor(tint.color, tint.alpha)));
                _bands[b][p] = r;
            }
        }
        for (QCPItemRect* r : _bands[b]) {
            r->topLeft->setCoords(lo, 0.0);
            r->bottomRight->setCoords(hi, 1.0);
        }
    }
}

void RoastGraph::_clear_decor() {
    for (const Decor& d : _decor) _plot->removeItem(d.item);
    _decor.clear();
}

void RoastGraph::set_events(const EventMarks& events, std::optional<double> x_now,
                            const std::set<RoastEvent>& auto_events) {
    _lastEvents = {events, x_now, auto_events};
    _update_bands(events, x_now);

    EventSignature sig;
    for (const auto& [event, mark] : events) {
        const std::optional<double> bt = finite_or_none(mark.bt);
        sig.events.emplace_back(std::string(to_string(event)), round_half_even(mark.x, 3),
                                bt ? std::optional<double>(round_half_even(*bt, 1)) : std::nullopt);
    }
    std::sort(sig.events.begin(), sig.events.end());
    for (RoastEvent e : auto_events) sig.autos.emplace_back(to_string(e));
    std::sort(sig.autos.begin(), sig.autos.end());
    sig.y0 = round_half_even(temp.y()->range().lower, 1);
    sig.y1 = round_half_even(temp.y()->range().upper, 1);
    if (_eventSig && *_eventSig == sig) {
        _schedule_replot();
        return;
    }
    _eventSig = sig;
    _rebuild_decor(events, auto_events);
    _place_event_chips();
    _place_cursor_chip();
    _schedule_replot();
}

void RoastGraph::_rebuild_decor(const EventMarks& events, const std::set<RoastEvent>& autos) {
    _clear_decor();
    const double y0 = temp.y()->range().lower, y1 = temp.y()->range().upper;
    const QString ink = tok("INK").text();
    const QString faint = tok("INK_FAINT").text();
    int row = 0;
    for (RoastEvent event : EVENTS_DRAWN) {
        auto it = events.find(event);
        if (it == events.end() || !std::isfinite(it->second.x)) continue;
        const double x = it->second.x;
        const std::optional<double> bt = finite_or_none(it->second.bt);
        for (Panel* p : {&temp, &ror, &heat}) {
            auto* line = new QCPItemStraightLine(_plot);
            line->setLayer(LAYER_EVENTS);
            line->setClipAxisRect(p->rect);
            line->setSelectable(false);
            set_plot_coords(line->point1, *p);
            set_plot_coords(line->point2, *p);
            line->point1->setCoords(x, 0.0);
            line->point2->setCoords(x, 1.0);
            line->setPen(_pen(tok("INK_SOFT"), 1.0, Qt::DotLine, 0.7));
            line->setAntialiased(false);  // straight 1 px lines: crisp, and much cheaper dotted
            _decor.push_back({p->rect, line, std::nullopt});
        }
        QString name = _(event_label_ko(event));
        if (autos.count(event) && event != RoastEvent::TP)
            name += event == RoastEvent::DRY_END ? _(" · 자동 추정") : _(" · 자동");
        QString detail = QStringLiteral("· ") + fmt_time(x);
        if (bt) detail += QStringLiteral(" · ") + bt_text(*bt) + QStringLiteral("°C");
        const QString html = QStringLiteral("<span style=\"color:%1\"><b>%2</b> <span style=\"color:%3\">%4</span></span>")
                                 .arg(ink, name.toHtmlEscaped(), faint, detail.toHtmlEscaped());
        auto* chip = new RichTextItem(_plot);
        chip->setLayer(LAYER_CHIPS);
        chip->setClipAxisRect(temp.rect);
        set_plot_coords(chip->position, temp);
        chip->set_alignment(Qt::AlignLeft | Qt::AlignTop);
        chip->set_brush(QBrush(theme::qcolor(tok("MIST"), 0.85)));
        chip->set_pen(_pen(tok("LINE")));
        chip->set_default_color(theme::qcolor(tok("INK")));
        chip->set_font(_mono(8));
        chip->set_html(html);
        if (event == RoastEvent::TP && bt) {
            chip->position->setCoords(x, std::max(y0 + 10.0, *bt - 18.0));
        } else {
            chip->position->setCoords(x, y1 - (y1 - y0) * (0.07 + 0.08 * (row % 2)));
        }
        _decor.push_back({temp.rect, chip, ChipInfo{event, x, bt, row}});
        if (!(event == RoastEvent::TP && bt)) ++row;
    }
}

// ---------------------------------------------------------------- placement

QRectF RoastGraph::_text_rect(const QCPItemText* item) const {
    // Each corner lays the text out again; the placements ask for the same few labels many times a redraw.
    TextBox key{item->text(), item->font(), item->position->pixelPosition(), item->positionAlignment(),
                item->textAlignment(), item->padding(), item->rotation(), {}};
    auto it = _textBoxes.find(item);
    if (it != _textBoxes.end() && it->second.same_layout(key)) return it->second.rect;
    key.rect = QRectF(item->topLeft->pixelPosition(), item->bottomRight->pixelPosition()).normalized();
    _textBoxes[item] = key;
    return key.rect;
}

void RoastGraph::_place_title(Panel& panel, const QPointF& offset) {
    const QRect r = panel.rect->rect();
    QCPItemText* title = panel.panel_title;
    title->position->setCoords(r.left() + offset.x(), r.top() + offset.y());
    // A panel narrower than its title (a graph squeezed beside a table) shows it cut with "…", not clipped
    // mid-letter. The whole text is kept to be cut again when the panel widens; a text set since is new.
    QString whole = title->property("kt_whole_title").toString();
    if (title->text() != title->property("kt_shown_title").toString()) whole = title->text();
    const int room = r.width() - int(std::ceil(offset.x())) - title->padding().left() - title->padding().right() - 2;
    const QString shown = room > 0 ? QFontMetrics(title->font()).elidedText(whole, Qt::ElideRight, room) : whole;
    title->setProperty("kt_whole_title", whole);
    title->setProperty("kt_shown_title", shown);
    if (title->text() != shown) title->setText(shown);
    // A panel hardly taller than its title (the dashboard's short rate panel) keeps its curves over the
    // title rather than hiding most of them under its box.
    const int title_h = QFontMetrics(title->font()).height() + title->padding().top() + title->padding().bottom();
    title->setBrush(r.height() >= 3 * title_h ? QBrush(theme::qcolor(tok("SURFACE"))) : QBrush(Qt::NoBrush));
}

void RoastGraph::place_annotations() {
    _place_title(ror, QPointF(4.0, 1.0));
    _place_title(heat, QPointF(4.0, 1.0));
    _place_preheat_labels();
    _fit_power_overlay();
    _place_event_chips();
    _place_cursor_chip();
}

void RoastGraph::_place_preheat_labels() {
    _tempTitleOffset = QPointF(4.0, 1.0);
    _place_title(temp, _tempTitleOffset);
    struct Mark {
        QCPItemText* label;
        std::optional<QPointF> point;
        double offset;
    };
    const Mark marks[2] = {{preheat_bt_label, _nowDotPoint, _nowDotOffset},
                           {preheat_et_label, _etDotPoint, _etDotOffset}};
    // Laying out the title's text costs more than the rest; without a mark it is not needed.
    if (std::none_of(std::begin(marks), std::end(marks), [](const Mark& m) { return m.label->visible() && m.point; })) return;
    auto centre_of = [this](const Mark& m) {
        return QPointF(temp.x()->coordToPixel(m.point->x() + m.offset), temp.y()->coordToPixel(m.point->y()));
    };
    for (const Mark& m : marks) {
        if (!m.label->visible() || !m.point) continue;
        const QPointF c = centre_of(m);
        if (_text_rect(temp.panel_title).intersects(QRectF(c.x() - 6.0, c.y() - 6.0, 12.0, 12.0))) {
            _tempTitleOffset = QPointF(c.x() + 12.0 - temp.rect->rect().left(), 1.0);
            _place_title(temp, _tempTitleOffset);
        }
    }
    std::vector<QRectF> obstacles{_text_rect(temp.panel_title).adjusted(-4.0, -4.0, 6.0, 6.0)};
    for (const Mark& m : marks) {
        if (!m.label->visible() || !m.point) continue;
        m.label->position->setCoords(18.0, m.point->y());
        QRectF r = _text_rect(m.label);
        for (const QRectF& obstacle : obstacles) {
            if (!r.intersects(obstacle)) continue;
            const double top = obstacle.bottom() + 4.0;
            m.label->position->setCoords(18.0, temp.y()->pixelToCoord(top + r.height() / 2.0));
            r = _text_rect(m.label);
        }
        obstacles.push_back(r);
    }
}

std::optional<std::pair<double, double>> RoastGraph::_curves_between(double left, double right) const {
    // Pixel rows that BT and ET cover between two pixel columns, the points just outside included, so a
    // steep stretch between two samples counts too.
    // The value axis maps values to pixels monotonically, so the lowest and highest values give the rows.
    std::optional<std::pair<double, double>> values;
    const double x0 = temp.x()->pixelToCoord(left), x1 = temp.x()->pixelToCoord(right);
    for (QCPGraph* curve : {bt_curve, et_curve}) {
        if (!curve || !curve->visible()) continue;
        const auto span = curve_values_between(curve, x0, x1);
        if (!span) continue;
        values = values ? std::pair{std::min(values->first, span->first), std::max(values->second, span->second)} : *span;
    }
    if (!values) return std::nullopt;
    const double a = temp.y()->coordToPixel(values->first), b = temp.y()->coordToPixel(values->second);
    return std::pair{std::min(a, b), std::max(a, b)};
}

void RoastGraph::_place_event_chips() {
    if (std::none_of(_decor.begin(), _decor.end(), [](const Decor& d) { return d.chip.has_value(); })) return;
    _make_room_for_last_chips();
    std::vector<ChipRequest> requests;
    std::vector<RichTextItem*> items;
    for (const Decor& d : _decor) {
        if (!d.chip) continue;
        auto* chip = static_cast<RichTextItem*>(d.item);
        const ChipInfo& info = *d.chip;
        const bool tpAtBt = info.event == RoastEvent::TP && info.bt;
        ChipRequest r;
        r.size = chip->box_size();
        r.anchor_x = temp.x()->coordToPixel(info.x);
        if (tpAtBt) r.anchor_y = temp.y()->coordToPixel(*info.bt - 18.0);
        r.row = info.row;
        r.below_curves_first = tpAtBt;
        requests.push_back(r);
        items.push_back(chip);
    }
    const auto places = place_event_chips(QRectF(temp.rect->rect()), _text_rect(temp.panel_title), requests,
                                          [this](double left, double right) { return _curves_between(left, right); });
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i]->setVisible(places[i].has_value());
        if (places[i])
            items[i]->position->setCoords(temp.x()->pixelToCoord(places[i]->left()), temp.y()->pixelToCoord(places[i]->top()));
    }
}

void RoastGraph::_make_room_for_last_chips() {
    // A chip that does not fit to the right of its line would be pulled left over the lines and chips of
    // earlier events (DROP right after it is marked, in the wider Korean text), so the chips read out of order:
    // the time axis grows until it fits. Only chips up to half the panel wide ask for it, so a narrow graph is
    // not squeezed for them.
    const QRectF area(temp.rect->rect());
    if (area.width() <= 0.0) return;
    const QCPRange xr = temp.x()->range();
    double upper = xr.upper;
    for (const Decor& d : _decor) {
        if (!d.chip || d.chip->x < xr.lower || d.chip->x > xr.upper) continue;
        const double f = (static_cast<RichTextItem*>(d.item)->box_size().width() + 2.0 * CHIP_INSET) / area.width();
        if (f <= 0.0 || f >= 0.5) continue;
        // The line at x with the chip's width of pixels right of it: (upper - x) / (upper - lower) = f.
        upper = std::max(upper, (d.chip->x - f * xr.lower) / (1.0 - f));
    }
    if (upper - xr.upper <= 1e-6 * std::max(1.0, xr.size())) return;
    _xMax = std::max(_xMax, upper);
    temp.x()->setRange(xr.lower, upper);
    _schedule_replot();
}

void RoastGraph::_place_cursor_chip() {
    if (!_cursorX || !cursor_chip->visible()) return;
    const QCPRange xr = temp.x()->range(), yr = temp.y()->range();
    const bool right = *_cursorX > (xr.lower + xr.upper) / 2.0;
    const double y = yr.upper - (yr.upper - yr.lower) * 0.2;
    cursor_chip->set_alignment(Qt::AlignTop | (right ? Qt::AlignRight : Qt::AlignLeft));
    cursor_chip->position->setCoords(*_cursorX + (right ? -10.0 : 10.0), y);
    std::vector<const RichTextItem*> chips;
    for (const Decor& d : _decor)
        if (d.chip && d.item->visible()) chips.push_back(static_cast<const RichTextItem*>(d.item));
    for (std::size_t i = 0; i < chips.size() + 1; ++i) {
        const QRectF mine = cursor_chip->pixel_rect().adjusted(-4.0, -4.0, 4.0, 4.0);
        std::optional<double> lowest;
        for (const RichTextItem* chip : chips) {
            const QRectF r = chip->pixel_rect();
            if (r.intersects(mine)) lowest = std::max(lowest.value_or(r.bottom()), r.bottom());
        }
        if (!lowest) break;
        cursor_chip->position->setCoords(cursor_chip->position->coords().x(), temp.y()->pixelToCoord(*lowest + 8.0));
    }
}

// ---------------------------------------------------------------- cursor

void RoastGraph::_on_mouse_move(const QPointF& pos) {
    for (Panel* p : {&temp, &ror, &heat}) {
        if (!p->rect->outerRect().contains(pos.toPoint())) continue;
        _cursorPos = pos;
        _hover_at(p->x()->pixelToCoord(pos.x()));
        repaint_cursor();
        return;
    }
    _leave_panels();
}

void RoastGraph::_hover_at(double x) {
    _cursorX = x;
    cursor->point1->setCoords(x, 0.0);
    cursor->point2->setCoords(x, 1.0);
    cursor->setVisible(true);
    _inHover = true;
    Q_EMIT hovered(x);
    _inHover = false;
}

void RoastGraph::_refresh_hover() {
    // A resting pointer stands over another time once the view moves, and over new values once samples
    // arrive: before each redraw the owner reads its data again at the time under the pointer. The replot
    // that follows draws the cursor layer too.
    if (!_cursorPos || !_cursorX) return;
    _hover_at(temp.x()->pixelToCoord(_cursorPos->x()));
}

void RoastGraph::_leave_panels() {
    _cursorPos.reset();
    _cursorX.reset();
    cursor->setVisible(false);
    cursor_chip->setVisible(false);
    _inHover = true;
    Q_EMIT hovered(std::nullopt);
    _inHover = false;
    repaint_cursor();
}

void RoastGraph::set_cursor_info(const std::optional<QString>& html) {
    _cursorHtml = html;
    if (!html || !_cursorX) {
        cursor_chip->setVisible(false);
        repaint_cursor();
        return;
    }
    cursor_chip->set_html(*html);
    cursor_chip->setVisible(true);
    _place_cursor_chip();
    repaint_cursor();
}

bool RoastGraph::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _plot && event->type() == QEvent::Leave) _leave_panels();
    return QWidget::eventFilter(watched, event);
}


} // namespace kt
