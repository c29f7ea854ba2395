// The control path's rules for every order of events: generated sequences of presses, typed values, the
// return to automatic, samples with read-backs that follow, lag, freeze or leave the range, overheat,
// DROP and its finish values, grants and revokes, connection losses and returns at other values, and the
// link's handing, answers and late reports, drive a real operation; plain predicates of the world the test
// plays (the roaster and a one-write-slot link answering with latency) check every write and record.
//
// CTest runs a fixed seed series. By hand, RapidCheck's own settings pick the run and print the shortest
// failing sequence: RC_PARAMS="seed=7 max_success=20000 max_size=400" tst_engine_model TestControlModel

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "engine/roast_operation.h"
#include "operation_fixtures.h"
#include "support/test_main.h"

#include <QtTest/QTest>
#include <rapidcheck.h>
#include <rapidcheck/state.h>

#include <cmath>
#include <deque>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

using namespace kt;
using namespace kt::test;

namespace {

constexpr Control H = Control::HEAT;
constexpr double STEP = 5.0;
constexpr double EPS = 1e-6;
constexpr double AGREE = 0.5;
const QString REPLACED_TEXT = QStringLiteral("더 최근의 조작값으로 대체된 대기 쓰기입니다");
const QString DROPPED_TEXT = QStringLiteral("연결/허용 변경으로 대기 쓰기를 폐기했습니다");
const QString REFUSED_TEXT = QStringLiteral("illegal data value");

std::int64_t g_events = 0;

// EDGE: the register reads a hair past an end of the range (100.04 % or -0.04 %), which still counts, clamped.
enum class Readback { FOLLOW, LAG, FROZEN, WILD, EDGE };

// A write the link holds: in its one-write slot, on the wire, or answered and on its way back.
struct Write {
    double value;
    std::uint64_t connection;
    std::size_t record;
    WriteTicket ticket;   // as the poller names each write it takes
};

struct Report {
    Write write;
    std::optional<QString> error;
    std::string word;   // what the record must say once this report is heard
};

RunSetup setup()
{
    RunSetup s(RoasterProfile::create(heat_feedback_profile_data()));
    s.load_g = 500.0;
    return s;
}

// The roaster, the link and the predicates: the system under test is the operation inside.
struct World {
    OperationHarness h{setup()};
    RoastOperation& op = *h.op;

    bool granted = true;
    bool connected = true;
    std::uint64_t connection = 1;
    std::optional<Write> slot, wire;
    std::deque<Report> inbox;
    std::vector<Write> unreported;   // handed on this connection, report not yet heard

    double roaster = 0.0;
    double readback = 0.0;
    Readback mode = Readback::FOLLOW;
    double t = 0.0;

    // What the operation has heard on this connection.
    std::optional<double> confirmed;
    std::optional<double> reading;
    // Steps asked and not yet handed, and the supersession they were asked in.
    double asked = 0.0;
    std::uint64_t epoch = 0, pressEpoch = 0;
    bool inPress = false, inType = false;
    // The operator's step on its way (its record) as the link knows it, and whether its own report is being heard.
    std::optional<std::size_t> stepOut;
    bool releasing = false;
    bool dropped = false;
    std::optional<double> finishHeat;
    std::vector<std::string> broken;
    std::map<std::size_t, std::string> truth;   // record -> its true word, once its report was heard
    std::map<std::size_t, double> handedRecords;   // record -> the value handed (a write made before recording has none)
    WriteTicket tickets = 0;

    World()
    {
        h.op->set_device_callbacks({}, {}, [this](Control c, double v, const QString& reason) { return hand(c, v, reason); });
        h.policy = true;
        h.op->set_write_policy([this](Control) { return granted && connected; });
        h.heat_feedback.reset();
        op.start();
        for (t = 0.0; t <= 110.0; t += 1.0) {
            if (t == 30.0) QVERIFY(op.press(RoastEvent::CHARGE));
            sample(false);
            settle_all();
        }
    }

    void fail(const std::string& why)
    {
        std::ostringstream os;
        os << "t=" << t << ": " << why;
        broken.push_back(os.str());
    }

    std::optional<double> lowest() const
    {
        std::optional<double> low = confirmed;
        auto take = [&low](std::optional<double> v) {
            if (v && (!low || *v < *low)) low = v;
        };
        take(reading);
        for (const Write& w : unreported) take(w.value);
        return low;
    }

    SendResult hand(Control c, double v, const QString& reason)
    {
        if (c != H) return true;
        const bool user = reason.startsWith(QStringLiteral("user operation"));
        if (!granted || !connected) fail("rule 5: a write handed without a grant or a connection");
        if (dropped && user) fail("rule 3: an operator's heat after DROP");
        if (finishHeat && std::fabs(v - *finishHeat) > EPS) fail("rule 3: heat other than its finish value after DROP");
        const bool overheat = op.safety.active().count("overheat_bt") || op.safety.active().count("overheat_et");
        if (overheat && !user) {
            const auto low = lowest();
            if (low ? v > *low + EPS : v > 0.0) fail("rule 4: an automatic heat rise during an overheat alert");
        }
        if (user && !inType) check_step(v);
        const Write w{v, connection, op.session.controls().size(), ++tickets};
        if (user && !inType) stepOut = w.record;
        handedRecords[w.record] = v;
        if (slot) inbox.push_back({*slot, REPLACED_TEXT, "record_only"});
        slot = w;
        unreported.push_back(w);
        return SendResult::of_link(w.ticket);
    }

    void check_step(double v)
    {
        if (!inPress && pressEpoch != epoch) fail("rule 2: a step pressed before a superseding input went out after it");
        if (!inPress && !releasing) fail("a queued step released by a report that was not its own step's");
        std::vector<double> bases;
        if (confirmed) bases.push_back(*confirmed);
        if (reading && (!confirmed || std::fabs(*reading - *confirmed) <= AGREE)) bases.push_back(*reading);
        if (!confirmed && !reading) {
            fail("rule 1: a step sent with nothing known on this connection");
            return;
        }
        if (std::fabs(asked) < EPS) fail("rule 1: a step nobody asked for");
        const double low = *std::min_element(bases.begin(), bases.end());
        const double high = *std::max_element(bases.begin(), bases.end());
        std::ostringstream os;
        os << "rule 1: step " << asked << " sent " << v << " with confirmed "
           << (confirmed ? std::to_string(*confirmed) : "-") << ", reading " << (reading ? std::to_string(*reading) : "-");
        if (asked > 0 && (v < high - EPS || v > std::min(100.0, low + asked) + EPS)) fail(os.str());
        if (asked < 0 && (v > low + EPS || v < std::max(0.0, high + asked) - EPS)) fail(os.str());
        asked = 0.0;
    }

    void forget_unasked()
    {
        if (!op.control_path().step_in_flight(H) && !op.control_path().presses_waiting(H)) asked = 0.0;
    }

    void supersede()
    {
        ++epoch;
        asked = 0.0;
        stepOut.reset();
    }

    // ---- events
    void sample(bool overheat)
    {
        switch (mode) {
        case Readback::FOLLOW: readback = roaster; break;
        case Readback::LAG: readback += std::clamp(roaster - readback, -4.0, 4.0); break;
        case Readback::FROZEN: break;
        case Readback::WILD: break;
        case Readback::EDGE: readback = roaster >= 50.0 ? 100.0 : 0.0; break;
        }
        const double fed = mode == Readback::WILD ? 120.0 : mode == Readback::EDGE ? (readback > 0 ? 100.04 : -0.04) : readback;
        const double bt = roast_bt(t);
        h.clock.set(t);
        op.on_sample(Sample(t).with(Signal::BT, bt).with(Signal::ET, overheat ? 330.0 : bt + 20.0).with(Signal::HEAT, fed));
        if (connected && mode != Readback::WILD) reading = std::clamp(fed, 0.0, 100.0);
    }

    void settle_all()
    {
        while (slot || wire || !inbox.empty()) {
            if (!wire && slot) send();
            if (wire) answer(true);
            while (!inbox.empty()) deliver();
        }
    }

    void send()
    {
        if (!slot || wire) return;
        wire = slot;
        slot.reset();
    }

    void answer(bool taken)
    {
        if (!wire) return;
        if (taken) roaster = wire->value;
        inbox.push_back({*wire, taken ? std::nullopt : std::optional<QString>(REFUSED_TEXT), taken ? "submitted" : "failed"});
        wire.reset();
    }

    void deliver()
    {
        if (inbox.empty()) return;
        const Report r = inbox.front();
        inbox.pop_front();
        unreported.erase(std::remove_if(unreported.begin(), unreported.end(),
                                        [&](const Write& w) { return w.record == r.write.record; }),
                         unreported.end());
        if (r.write.connection == connection && !r.error) confirmed = r.write.value;
        const bool own = stepOut == r.write.record;
        if (own) stepOut.reset();
        releasing = own && !r.error;
        op.control_delivery(H, r.write.value, r.error, r.write.ticket);
        releasing = false;
        truth[r.write.record] = r.word;
        check_words();
    }

    // Each report names its write: every handed record says what became of it, the heard ones their true word.
    void check_words()
    {
        const auto& recs = op.session.controls();
        for (const auto& [i, v] : handedRecords) {
            if (i >= recs.size() || recs[i].control != H || std::fabs(recs[i].value - v) > EPS) continue;
            const auto it = truth.find(i);
            const std::string want = it == truth.end() ? "submitted" : it->second;
            if (recs[i].delivery != want)
                fail("rule 6: record " + std::to_string(i) + " of " + std::to_string(recs[i].value) + " says " +
                     recs[i].delivery + "; the truth is " + want);
        }
    }

    // The link drops its slot when the grant or the connection changes, as the poller does.
    void drop_slot()
    {
        if (slot) inbox.push_back({*slot, DROPPED_TEXT, "record_only"});
        slot.reset();
    }

    void press(int sign)
    {
        const std::size_t records = op.session.controls().size();
        const WriteTicket handed = tickets;
        const bool writable = granted && connected;
        const bool waiting = stepOut.has_value();
        // Where confirmation and reading agree, or only one is known, a press must send a step.
        const bool clear = (confirmed && (!reading || std::fabs(*reading - *confirmed) <= AGREE)) || (!confirmed && reading);
        const bool due = writable && !dropped && !waiting && clear && !held();
        if (!waiting) asked = 0.0;
        asked += sign * STEP;
        pressEpoch = epoch;
        inPress = true;
        op.nudge(H, sign * STEP);
        inPress = false;
        if (!writable && op.session.controls().size() != records) fail("rule 5: a press on a control that cannot be written made a record");
        if (due && tickets == handed) fail("rule 1: a press sent nothing although what the roaster holds is known");
        forget_unasked();
    }

    // The preheat's safety hold takes no heat input from the operator (its own rule, not the path's).
    bool held() const
    {
        const bool alert = op.safety.active().count("overheat_bt") || op.safety.active().count("overheat_et");
        return op.preheat_active() && (alert || op.preheat.mode == "safety_hold");
    }

    void type(double v)
    {
        supersede();
        inType = true;
        op.set_control(H, v);
        inType = false;
        // Typed while the app cannot write, it is the operator's record of what they set on the roaster.
        if (!(granted && connected) && !held()) {
            confirmed = v;
            roaster = v;
        }
    }

    void automatic()
    {
        supersede();
        op.revert_to_auto();
    }

    void drop()
    {
        supersede();
        dropped = true;
        (void)op.press(RoastEvent::DROP);   // refused where DROP cannot be marked: the model's rules then still hold
    }

    void finish()
    {
        supersede();
        dropped = true;   // forced after a preparation, it ends that preparation
        finishHeat = 0.0;
        op.prepare_after_drop({{Control::HEAT, 0.0}, {Control::AIR, 80.0}, {Control::DRUM, 40.0}}, PlanPhase::FINISH);
    }

    // The next batch's preparation ends the finish values: heat is the preheat's again.
    void prepare()
    {
        supersede();
        dropped = false;
        finishHeat.reset();
        op.prepare_next_preheat(190.0, 80.0, 40.0);
    }

    void revoke()
    {
        supersede();
        granted = false;
        drop_slot();
        op.permissions_changed();
    }

    void grant()
    {
        granted = true;
        op.permissions_changed();
    }

    // The poller drops its slot and fails the write on the wire before it reports the new state, and the link
    // relays its reports in order: the operation hears them before the loss.
    // `vanish`: the write on the wire is never reported (the link was replaced while it hung): it stays
    // submitted, which is true, and nothing waits for it.
    void disconnect(bool vanish = false)
    {
        if (wire && !vanish) inbox.push_back({*wire, QStringLiteral("timeout"), "failed"});
        if (wire && vanish && stepOut == wire->record) stepOut.reset();
        wire.reset();
        for (drop_slot(); !inbox.empty(); drop_slot()) deliver();
        supersede();
        connected = false;
        ++connection;
        confirmed.reset();
        reading.reset();
        unreported.clear();
        if (vanish) op.link_replaced();
        else op.connection_changed(false);
    }

    void reconnect(double value)
    {
        supersede();
        connected = true;
        ++connection;
        confirmed.reset();
        reading.reset();
        unreported.clear();
        roaster = value;   // the roaster came back at another value
        readback = value;
        op.connection_changed(true);
    }
};

// ---- the model: only what the generator must know to make sense
struct Model {
    bool dropped = false;
    bool finished = false;
    bool prepared = false;
    bool granted = true;
    bool connected = true;
};

using Cmd = rc::state::Command<Model, World>;

template <typename F>
void count_and(World& w, F&& f)
{
    ++g_events;
    f();
    if (const auto held = w.op.held_value(H); held && (*held < 0.0 || *held > 100.0)) w.fail("a held value beyond 0-100 %");
    if (!w.broken.empty()) RC_FAIL(w.broken.front());
}

struct Press : Cmd {
    int sign = *rc::gen::element(-1, 1);
    void run(const Model&, World& w) const override { count_and(w, [&] { w.press(sign); }); }
    void show(std::ostream& os) const override { os << (sign > 0 ? "]" : "["); }
};
struct Type : Cmd {
    int value = *rc::gen::inRange(0, 21) * 5;
    void run(const Model&, World& w) const override { count_and(w, [&] { w.type(value); }); }
    void show(std::ostream& os) const override { os << "type " << value; }
};
struct Auto : Cmd {
    void run(const Model&, World& w) const override { count_and(w, [&] { w.automatic(); }); }
    void show(std::ostream& os) const override { os << "auto"; }
};
struct SampleCmd : Cmd {
    bool overheat = *rc::gen::weightedElement<bool>({{4, false}, {1, true}});
    double seconds = *rc::gen::element(1.0, 3.0);
    void run(const Model&, World& w) const override
    {
        count_and(w, [&] {
            w.t += seconds;
            w.sample(overheat);
        });
    }
    void show(std::ostream& os) const override { os << "sample +" << seconds << (overheat ? " overheat" : ""); }
};
struct Mode : Cmd {
    Readback mode = *rc::gen::element(Readback::FOLLOW, Readback::LAG, Readback::FROZEN, Readback::WILD, Readback::EDGE);
    void run(const Model&, World& w) const override { count_and(w, [&] { w.mode = mode; }); }
    void show(std::ostream& os) const override
    {
        const char* names[] = {"follows", "lags", "freezes", "out of range", "a hair past an end"};
        os << "read-back " << names[int(mode)];
    }
};
// The operation's periodic tick: what sends the finish values again while the roaster has not taken them.
struct Tick : Cmd {
    void run(const Model&, World& w) const override { count_and(w, [&] { (void)w.op.safety_tick(); }); }
    void show(std::ostream& os) const override { os << "tick"; }
};
struct Send : Cmd {
    void run(const Model&, World& w) const override { count_and(w, [&] { w.send(); }); }
    void show(std::ostream& os) const override { os << "link sends"; }
};
struct Answer : Cmd {
    bool taken = *rc::gen::weightedElement<bool>({{4, true}, {1, false}});
    void run(const Model&, World& w) const override { count_and(w, [&] { w.answer(taken); }); }
    void show(std::ostream& os) const override { os << (taken ? "roaster takes" : "roaster refuses"); }
};
struct Deliver : Cmd {
    void run(const Model&, World& w) const override { count_and(w, [&] { w.deliver(); }); }
    void show(std::ostream& os) const override { os << "report heard"; }
};
struct Drop : Cmd {
    void checkPreconditions(const Model& m) const override { RC_PRE(!m.dropped); }
    void apply(Model& m) const override { m.dropped = true; }
    void run(const Model&, World& w) const override { count_and(w, [&] { w.drop(); }); }
    void show(std::ostream& os) const override { os << "DROP"; }
};
struct Finish : Cmd {
    void checkPreconditions(const Model& m) const override { RC_PRE(m.dropped && !m.finished); }
    void apply(Model& m) const override { m.finished = true; }
    void run(const Model&, World& w) const override { count_and(w, [&] { w.finish(); }); }
    void show(std::ostream& os) const override { os << "finish values"; }
};
struct Prepare : Cmd {
    void checkPreconditions(const Model& m) const override { RC_PRE(m.dropped && !m.prepared); }
    void apply(Model& m) const override { m.prepared = true; }
    void run(const Model&, World& w) const override { count_and(w, [&] { w.prepare(); }); }
    void show(std::ostream& os) const override { os << "next batch's preparation"; }
};
struct Revoke : Cmd {
    void checkPreconditions(const Model& m) const override { RC_PRE(m.granted); }
    void apply(Model& m) const override { m.granted = false; }
    void run(const Model&, World& w) const override { count_and(w, [&] { w.revoke(); }); }
    void show(std::ostream& os) const override { os << "revoke"; }
};
struct Grant : Cmd {
    void checkPreconditions(const Model& m) const override { RC_PRE(!m.granted); }
    void apply(Model& m) const override { m.granted = true; }
    void run(const Model&, World& w) const override { count_and(w, [&] { w.grant(); }); }
    void show(std::ostream& os) const override { os << "grant"; }
};
struct Lose : Cmd {
    bool vanish = *rc::gen::arbitrary<bool>();
    void checkPreconditions(const Model& m) const override { RC_PRE(m.connected); }
    void apply(Model& m) const override { m.connected = false; }
    void run(const Model&, World& w) const override { count_and(w, [&] { w.disconnect(vanish); }); }
    void show(std::ostream& os) const override { os << (vanish ? "link replaced, its write on the wire never answered" : "connection lost"); }
};
struct Return : Cmd {
    int value = *rc::gen::inRange(0, 21) * 5;
    void checkPreconditions(const Model& m) const override { RC_PRE(!m.connected); }
    void apply(Model& m) const override { m.connected = true; }
    void run(const Model&, World& w) const override { count_and(w, [&] { w.reconnect(value); }); }
    void show(std::ostream& os) const override { os << "connection back, roaster at " << value; }
};

void property()
{
    World w;
    rc::state::check(Model{}, w,
                     rc::state::gen::execOneOfWithArgs<Press, Press, Press, Type, Auto, SampleCmd, SampleCmd, Mode, Send,
                                                       Send, Answer, Answer, Deliver, Deliver, Deliver, Tick, Drop, Finish, Prepare,
                                                       Revoke, Grant, Lose, Return>());
}

// Runs the property with `params`; on failure prints the shrunk sequence and returns it.
std::optional<std::string> run_series(const rc::detail::TestParams& params)
{
    const rc::detail::TestResult result = rc::detail::checkTestable(&property, rc::detail::TestMetadata{}, params);
    rc::detail::FailureResult failure;
    if (result.match(failure)) {
        std::ostringstream os;
        rc::detail::printResultMessage(result, os);
        return os.str();
    }
    rc::detail::GaveUpResult gaveUp;
    if (result.match(gaveUp)) return "gave up: " + gaveUp.description;
    return std::nullopt;
}

// Plays a script of events on the world, a word each: "]" "[" "type:V" "auto" "sample" "overheat" (a sample with
// an overheat alert) "rb:V" (the read-back freezes at V) "follow" "send" "take" "refuse" "hear" "D" "finish"
// "tick" "revoke" "grant" "lose" "replace" (lost, the write on the wire never answered) "back:V".
void play(World& w, const QString& script)
{
    for (const QString& word : script.split(' ', Qt::SkipEmptyParts)) {
        const QString arg = word.section(':', 1);
        const QString verb = word.section(':', 0, 0);
        if (verb == "]") w.press(1);
        else if (verb == "[") w.press(-1);
        else if (verb == "type") w.type(arg.toDouble());
        else if (verb == "auto") w.automatic();
        else if (verb == "sample" || verb == "overheat") {
            w.t += 1.0;
            w.sample(verb == "overheat");
        } else if (verb == "rb") {
            w.mode = Readback::FROZEN;
            w.readback = arg.toDouble();
        } else if (verb == "follow") w.mode = Readback::FOLLOW;
        else if (verb == "send") w.send();
        else if (verb == "take") w.answer(true);
        else if (verb == "refuse") w.answer(false);
        else if (verb == "hear") w.deliver();
        else if (verb == "D") w.drop();
        else if (verb == "finish") w.finish();
        else if (verb == "prepare") w.prepare();
        else if (verb == "tick") (void)w.op.safety_tick();
        else if (verb == "revoke") w.revoke();
        else if (verb == "grant") w.grant();
        else if (verb == "lose") w.disconnect();
        else if (verb == "replace") w.disconnect(true);
        else if (verb == "back") w.reconnect(arg.toDouble());
        else QFAIL(qPrintable("unknown word " + word));
    }
}

// A roaster at 40 %, confirmed and read back.
const char* AT_40 = "type:40 send take hear sample ";

} // namespace

// The cases measured against roasters on the wire, each a script whose rules and figures the old path broke.
class TestControlCases : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { set_language("ko"); }

    void cases_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("handed");   // heat values handed after the start, in order; "*": any
        QTest::addColumn<double>("roaster");   // heat the roaster holds at the end; -1: any
        QTest::addColumn<bool>("noted");       // the row tells why a press sent nothing, or a disagreement
        QTest::newRow("] ] D, writes answered late: the roaster ends at the heat-off")
            << QString(AT_40) + "] send ] D take hear send take hear hear" << "40 45 0" << 0.0 << false;
        QTest::newRow("a heat-off refused after DROP goes again on the tick, and a press or typed value does not replace it")
            << QString(AT_40) + "D finish send refuse hear ] type:30 tick send take hear" << "40 0 0" << 0.0 << false;
        QTest::newRow("a press queued behind a step does not undo a value typed after it")
            << QString(AT_40) + "] send ] type:20 take hear send take hear hear" << "40 45 20" << 20.0 << false;
        QTest::newRow("a press queued behind a step does not undo the return to automatic")
            << QString(AT_40) + "] send ] auto take hear" << "*" << -1.0 << false;
        QTest::newRow("a press queued behind a step is not recorded as set on the roaster after a revoke")
            << QString(AT_40) + "] send ] revoke take hear" << "40 45" << 45.0 << false;
        QTest::newRow("a press queued behind a step lost with the connection is not sent on the next one")
            << QString(AT_40) + "] send ] replace back:30 sample ]" << "40 45 35" << 30.0 << false;
        QTest::newRow("read-back on its way up under a confirmed 42.3 %: a heat-up goes from 42.3")
            << "type:37 send take hear sample type:42.3 send take hear rb:41.3 sample ]" << "37 42.3 47.3" << -1.0 << false;
        QTest::newRow("read-back on its way down over a confirmed 30 %: a heat-down goes from 30")
            << "type:35 send take hear sample type:30 send take hear rb:32.3 sample [" << "35 30 25" << -1.0 << false;
        QTest::newRow("read-back frozen at 60 % with 25 % confirmed: a press sends nothing and says why")
            << "type:60 send take hear sample rb:60 type:25 send take hear sample sample sample sample [" << "60 25" << 25.0 << true;
        QTest::newRow("a reading that predates a confirmed step does not cost the next step")
            << "type:30 send take hear sample rb:30 ] send take hear sample ]" << "30 35 40" << -1.0 << false;
        QTest::newRow("three quick presses make three steps")
            << QString(AT_40) + "] send ] ] take hear send take hear" << "40 45 55" << 55.0 << false;
        QTest::newRow("a report of an older write does not release the presses queued behind a step")
            << QString(AT_40) + "type:20 send ] ] take hear send take hear send take hear" << "40 20 45 50" << 50.0 << false;
        QTest::newRow("a drop heard after a re-grant settles the write the slot held, not the newer step of its value")
            << "[ revoke grant [ ] hear [ send take hear" << "50 50" << 50.0 << false;
        QTest::newRow("a refusal on a new link settles its own step, not a write lost with the replaced link")
            << "[ send replace back:0 type:45 send take hear ] send refuse hear ]" << "*" << -1.0 << false;
        QTest::newRow("a confirmation on a new link settles its own step, not a finish value lost with the replaced link")
            << "D prepare send replace back:0 send take auto hear [ hear send take hear ]" << "*" << -1.0 << false;
        // Known open fault (seed 330): the revoke's drop report of the step before it settles the step pressed
        // after the grant (both 60 %), which is saved record_only though it still goes out, and the press
        // after it is sent again. Marked as an expected failure until the drop names its write.
        QTest::newRow("a drop of the step before a revoke does not settle the step pressed after the grant")
            << "] type:0 send ] revoke grant ] [ hear hear ]" << "*" << -1.0 << false;
        QTest::newRow("a value replaced in the link's slot is not saved as refused")
            << "type:30 type:40 hear send take hear" << "30 40" << 40.0 << false;
        QTest::newRow("overheat with a read-back lagging above a lowered heat: no automatic rise")
            << "type:80 send take hear sample rb:80 type:10 send take hear overheat overheat overheat overheat auto" << "80 10" << 10.0 << true;
    }
    void cases()
    {
        QFETCH(QString, script);
        QFETCH(QString, handed);
        QFETCH(double, roaster);
        QFETCH(bool, noted);
        World w;
        const std::size_t from = w.op.session.controls().size();
        play(w, script);
        for (const std::string& b : w.broken) qWarning("%s", b.c_str());
        QVERIFY(w.broken.empty());
        QStringList got;
        for (std::size_t i = from; i < w.op.session.controls().size(); ++i) {
            const ControlChange& c = w.op.session.controls()[i];
            QVERIFY2(c.origin != "physical_manual", "nothing was recorded as set on the roaster");
            if (c.control == H && w.handedRecords.count(i)) got << qs(py_g(c.value));
        }
        if (handed != "*") QCOMPARE(got.join(' '), handed);
        if (roaster >= 0) QCOMPARE(w.roaster, roaster);
        QCOMPARE(!w.op.control_path().note(H).isEmpty(), noted);
    }
};

class TestControlModel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { set_language("ko"); }

    // The fixed series CTest runs; RC_PARAMS, when set, runs the library's own settings instead.
    void rules_hold_for_every_order_of_events()
    {
        g_events = 0;
        if (qEnvironmentVariableIsSet("RC_PARAMS")) {
            const auto failure = run_series(rc::detail::configuration().testParams);
            qInfo("%lld events", static_cast<long long>(g_events));
            if (failure) std::cerr << *failure << std::endl;
            QVERIFY2(!failure, "the shortest failing sequence is printed above");
            return;
        }
        for (std::uint64_t seed = 1; seed <= 12; ++seed) {
            rc::detail::TestParams params;
            params.seed = seed;
            params.maxSuccess = 200;
            params.maxSize = 300;
            const auto failure = run_series(params);
            if (failure) std::cerr << "seed " << seed << ":\n" << *failure << std::endl;
            QVERIFY2(!failure, qPrintable(QStringLiteral("seed %1 failed; the shortest sequence is printed above").arg(seed)));
        }
        qInfo("%lld events", static_cast<long long>(g_events));
        QVERIFY(g_events >= 100000);
    }
};

KT_TEST_CLASS(TestControlCases)
KT_TEST_CLASS(TestControlModel)
#include "tst_control_model.moc"
