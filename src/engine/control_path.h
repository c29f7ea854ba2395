#pragma once
// What the operation knows about each control between a decision and the roaster: what the roaster
// holds and why (a write it confirmed, its own reading, a value recorded as set on it), what was handed
// to the link and not yet reported, the operator's steps still asked for, and the values asked after
// DROP. It decides what a press may send and what may reach heat after DROP; the roast operation tells
// it every write it hands and every report. Main thread only; no I/O.
//
// Each input and what it supersedes:
// - reading(): the roaster's reading of a control on this connection (every sample). An in-range
//   reading replaces the last one; one beyond the range is not believed and replaces nothing. A
//   reading that has not yet had time to follow a confirmation does not count against it (the lag, below).
// - handed(): a write the link accepted; replaces the earlier handed value of that control.
// - report(): the link's answer about a handed write. Taken: the roaster holds the value (a
//   confirmation, newer than every reading). Refused: nothing changes but the record's word. Never
//   sent (replaced in the poller's slot, dropped by a connection or permission change): the record
//   says no write was made. A report naming its write's ticket (every link report) settles that write
//   and no other. Without a ticket (a sender that answers in order and gives none) an answer settles the
//   oldest write of that value on this connection, else an earlier connection's; a replacement the one
//   handed just before the newest; a drop the write that was newest when the slot was emptied, else the
//   newest. Only the report of the step in
//   flight releases the steps pressed after it.
// - recorded(): a value the operator recorded as set on the roaster; a confirmation of its own kind.
// - press(): a step, summed with the steps pressed while the previous one is on its way, sent from
//   what the roaster holds (rule below) once that one is taken, dropped when it is not.
// - cancel_presses(): a typed value, the return to automatic, DROP and its finish values, a plan
//   change or a revoke: nothing pressed before it goes out after it.
// - permissions(): a grant or revoke: the link empties its slot; a later drop is of a write handed before.
// - connection(): up or down, made anew or lost (the link empties its slot too): nothing of the earlier connection is held or asked
//   for; of its later reports only a confirmation heard while a link is up counts.
// - link_replaced(): the link itself was replaced (a reconnect): the old link's unreported writes are
//   never answered, so none of them stays waiting to take a newer write's report (their records keep
//   the word they have, submitted).
// - drop(): whether DROP stands, told at every event change (false when taken back or the batch is
//   cancelled). Newly recorded, it cancels every press, and from then until preparation() heat takes
//   only its finish value and its re-sends: an operator's heat value is refused, so nothing else
//   replaces a pending finish value in the poller. Taken back or cancelled, it ends the finish values.
// - finish_asked(): an automatic write asked after DROP (the DROP row's pass, the finish values, a
//   re-send): the value asked now for that control; a different value replaces it and restarts its
//   count of sends. An operator's value, or any during the next batch's preparation, ends it.
// - finish_report(): the link's answer about a finish value. Taken: it is done (and a heat-off
//   refusal told earlier is withdrawn). Not taken and nothing newer handed: it is sent again by
//   finish_resends(), at most FINISH_SENDS times while the control stays writable.
// - preparation(): the next batch's preparation begun (ends the finish values: heat is the
//   preheat's again) or ended by forcing the finish phase (heat takes only its finish value again).
//
// The rule of a step: with C the value the roaster confirmed and R its reading on this connection
// (each where it counts), a step up never sends less than max(C, R) nor more than min(C, R) plus the
// step, a step down the mirror; where no value meets both, or nothing is known, nothing is sent and
// note() says why.
//
// The read-back's lag is measured, not assumed: the longest time seen in this batch from a
// confirmation to the first reading that matched it, and at least two reading intervals (a read may
// have been taken before the write landed, and one more before the roaster applied it). A reading
// still moving toward the confirmed value does not count against it; one that stops short of it
// after the lag has passed counts, and is told once.

#include "core/signals.h"

#include <QString>
#include <deque>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace kt {

class ControlPath {
public:
    // A reading beyond the range by this much (rounding of a scaled register) still counts, clamped.
    static constexpr double RANGE_TOLERANCE = 0.05;
    // A reading this close to a confirmed value has followed it.
    static constexpr double AGREE_PCT = 0.5;
    // A read-back slower than this is not following at all.
    static constexpr double LAG_CAP_S = 30.0;
    // The finish values after DROP go out at most this often while the roaster refuses them.
    static constexpr int FINISH_SENDS = 4;

    // reading_interval_s: the roaster's sampling interval, on the readings' time axis.
    explicit ControlPath(double reading_interval_s = 1.0) : _intervalS(reading_interval_s) {}

    // A report about a handed write. REPLACED: a newer value took its place in the link's slot before it
    // went out; DROPPED: the slot was emptied by a connection or permission change. Neither reached the wire.
    enum class Outcome { TAKEN, REFUSED, REPLACED, DROPPED };

    struct Press {
        enum Kind { SEND, QUEUED, REFUSED } kind = REFUSED;
        double value = 0.0;   // SEND: the value to write
    };

    // What a report settled: the record it was about, if any.
    struct Settled {
        std::optional<std::size_t> record;
        bool step_released = false;   // the step in flight was taken: take_queued() has the steps pressed since
    };

    // --- inputs
    void reading(Control c, std::optional<double> value, double t);
    void connection(bool connected);
    void link_replaced();
    void permissions();
    void handed(Control c, double value, std::optional<std::size_t> record, bool step, double t,
                std::optional<WriteTicket> ticket = std::nullopt);
    Settled report(Control c, double value, Outcome outcome, double t, std::optional<WriteTicket> ticket = std::nullopt);
    void recorded(Control c, double value, double t);
    Press press(Control c, double delta);
    // The steps pressed while the step in flight was on its way, summed; taken and cleared.
    [[nodiscard]] std::optional<double> take_queued(Control c);
    void cancel_presses(Control c);
    void cancel_all_presses();

    // --- DROP and the values asked after it. The bool results say that the roaster has now refused the
    // heat-off to the end (sent FINISH_SENDS times, or no longer writable): told once by the caller.
    void drop(bool recorded);
    void preparation(bool begun);
    [[nodiscard]] bool finish_asked(Control c, double value, bool user, bool failed, bool writable);
    // still_handed: a newer value of this control is handed and not yet reported.
    [[nodiscard]] bool finish_report(Control c, double value, bool taken, bool still_handed, bool writable);
    struct Resends {
        std::vector<std::pair<Control, double>> again;   // to send again now
        bool heat_off_refused = false;
    };
    // The finish values the roaster did not take and that nothing newer replaces in the link.
    [[nodiscard]] Resends finish_resends(const std::function<bool(Control)>& still_handed,
                                         const std::function<bool(Control)>& writable);

    // --- reads
    // What the roaster holds: the newer of its last confirmation and a reading that counts against it.
    std::optional<double> held(Control c) const;
    // The lowest of everything that may be in force: what overheat compares a rise with.
    std::optional<double> lowest_known(Control c) const;
    std::optional<double> handed_value(Control c) const;
    std::optional<double> confirmed(Control c) const;
    // The last reading when it lay beyond the range: not believed, shown as such.
    std::optional<double> out_of_range(Control c) const;
    bool step_in_flight(Control c) const;
    bool presses_waiting(Control c) const;
    // Why the last press sent nothing, or that the reading does not follow a confirmation; empty if neither.
    QString note(Control c) const;
    // The reading does not follow the confirmation: told once per confirmation (taken by the caller).
    [[nodiscard]] std::optional<std::pair<double, double>> take_disagreement(Control c);
    // After DROP, until the next batch's preparation, this control takes only its finish value.
    bool finish_only(Control c) const { return c == Control::HEAT && _dropped && !_preparing; }
    // An operator's value this control may not take now (rule above).
    bool refuses(Control c, bool user) const { return user && finish_only(c); }
    bool heat_off_refused() const { return _heatOffRefused; }

private:
    enum class Follow { NONE, FOLLOWING, SETTLED, DISAGREE };
    struct State {
        std::optional<double> confirmed;
        double confirmed_at = 0.0;
        std::optional<double> reading;       // last in-range reading, clamped
        double reading_at = 0.0;
        std::optional<double> reading_before;   // time of the reading before the last
        std::optional<double> wild;          // last reading when beyond the range
        Follow follow = Follow::NONE;
        double distance = 0.0;               // of the last reading from the confirmation, while following
        bool newer_confirmation = false;     // the confirmation came after the last counted reading
        bool disagreement_told = true;
        // Handed and not yet reported, oldest first: (value, record index or none).
        struct Handed {
            double value;
            std::optional<std::size_t> record;
            std::uint64_t serial;
            std::uint64_t connection;   // the connection it was handed on
            std::uint64_t gate;         // the grants and connection it was handed under
            std::optional<WriteTicket> ticket;   // the sender's name for it
            bool emptied = false;       // the newest handed when the link's slot was last emptied
        };
        std::deque<Handed> pending;
        std::optional<std::uint64_t> step_serial;
        std::optional<double> queued;        // steps pressed since, summed
        QString note;
        double lag = 0.0;                    // measured, kept across connections (a property of the roaster)
    };
    State& at(Control c) { return _s[c]; }
    // The handed write a report without a ticket is about (the rules above), or pending.end().
    static std::deque<State::Handed>::iterator match_by_value(State& s, double value, Outcome outcome,
                                                            std::uint64_t connection);
    // The roaster holds `value` from `t`: a confirmed write or a hand record.
    static void hold(State& s, double value, double t);
    const State* find(Control c) const;
    bool reading_counts(const State& s) const;
    double allowance(const State& s) const;

    struct Finish {
        double value = 0.0;
        int sends = 0;
        bool failed = false;
    };
    [[nodiscard]] bool finish_failed(Control c, bool writable);
    void slot_emptied();

    std::map<Control, State> _s;
    std::map<Control, Finish> _finish;
    bool _dropped = false;
    bool _preparing = false;
    bool _heatOffRefused = false;
    double _intervalS;
    std::uint64_t _serial = 0;
    std::uint64_t _connection = 0;
    std::uint64_t _gate = 0;
    bool _up = true;
};

} // namespace kt
