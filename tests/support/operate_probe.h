/*
 * Forwards calls straight to the screen's own handlers and hands out its live state, so a test can
 * drive one step and then read or change what it left behind.
 */
#pragma once
// The tests' seam into the operate screen: its link slots, presses, alarm tick and the state they leave, which
// the screen keeps to itself.

#include "ui/operate/operate_screen.h"

namespace kt {

class OperateScreenProbe {
public:
    explicit OperateScreenProbe(OperateScreen& screen) : s(screen) {}

    void press(RoastEvent event, bool by_key = false) { s._press(event, by_key); }
    void preheat_tick(std::optional<double> time = std::nullopt) { s._preheat_tick(time); }
    void on_connection(const QString& state, const QString& message) { s._on_connection(state, message); }
    void on_health(int failures, const QString& message) { s._on_health(failures, message); }
    void on_write(Control control, double raw, const OptionalText& error) { s._on_write(control, raw, error); }

    // A reference to the screen's own set, not a copy: edits here change the screen, and later
    // handler calls show through it.
    std::set<Control>& control_errors() { return s._control_errors; }
    std::vector<std::pair<Control, QString>>& control_error_messages() { return s._control_error_messages; }
    std::optional<QString>& connection_error_message() { return s._connection_error_message; }
    // Returned by value, so ask again after each tick or press.
    bool alarm_handoff() const { return s._alarm_handoff; }

    static bool is_text_input(QWidget* widget) { return OperateScreen::_is_text_input(widget); }
    static QString preheat_eta_text(double target, std::optional<double> bt, double tolerance, std::optional<double> eta)
    {
        return OperateScreen::_preheat_eta_text(target, bt, tolerance, eta);
    }

private:
    // Not owned; the screen must outlive the probe, and copies of a probe share one screen.
    OperateScreen& s;
};

inline OperateScreenProbe probe(OperateScreen& screen) { return OperateScreenProbe(screen); }

} // namespace kt
