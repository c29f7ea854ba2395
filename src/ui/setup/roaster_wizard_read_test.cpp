// The wizard's rules, the read test and its age.
#include "ui/setup/roaster_wizard.h"
#include "ui/setup/roaster_wizard_impl.h"

#include "core/errors.h"
#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "core/utc_time.h"
#include "ui/kit/theme.h"
#include "ui/setup/connection_fields.h"
#include "ui/setup/manual_units.h"
#include "ui/setup/site_settings_dialog.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

namespace kt {

using roaster_wizard_impl::shown_error;

// The method is held as a word in the item data; an empty word means nothing has been chosen yet,
// and connection_ok() then fails.
std::optional<Method> RoasterWizard::chosen_method() const
{
    const QString word = method->currentData().toString();
    if (word.isEmpty()) return std::nullopt;
    return method_from_string(u8(word));
}

// Tells whether the form is complete enough for profile(). The widgets' own parsers do the
// checking: their results are thrown away and a ProfileError counts as no. Other exceptions pass
// through to the caller.
bool RoasterWizard::connection_ok() const
{
    try {
        (void)manual_units->values();
    } catch (const ProfileError&) {
        return false;
    }
    if (!_entry || load->value() <= 0 || !chosen_method()) return false;
    try {
        (void)fields->params(true);
    } catch (const ProfileError&) {
        return false;
    }
    return true;
}

// Looks only at the entry and the connection fields, leaving out load, method and manual units.
// invalidate() needs this and connection_ok() together to enable the test, and uses this alone for
// the "test later" note.
bool RoasterWizard::configured() const
{
    if (!_entry) return false;
    try {
        (void)fields->values(false);
        return true;
    } catch (const ProfileError&) {
        return false;
    }
}

// ---- invalidation, test and age ----

void RoasterWizard::set_result(const QString& text, const QString& token)
{
    result->setText(text);
    // The style function reads _result_token when it runs, not when it is bound, so the token has
    // to be stored first.
    _result_token = token;
    theme::bind_style(result, [this] {
        return "font-size: 17px; padding: 12px; color: " + theme::color(_result_token).text() + ";";
    });
}

// To be called after a change to what the profile is built from. It takes back the last test, so
// that profile() cannot record a test time and fingerprint for settings that were never tested.
void RoasterWizard::invalidate()
{
    // A test still under way was started with the old settings.
    runner->cancel();
    _probe.reset();
    _testing_profile.reset();
    _tested_at.clear();
    _tested_fingerprint.clear();
    _expiry_notified = false;
    save_status->setText(_(SAVE_PERMISSION_NOTE));
    const bool ready = configured();
    // Tests start only from a complete form; this also turns the button back on after start_test()
    // disabled it.
    test_button->setEnabled(connection_ok() && ready);
    later_note->setVisible(!ready);
    result->setText(_("읽기 연결 시험은 선택입니다. 나중에 시험하고 저장할 수 있습니다."));
    // With no probe left this clears the age text and has the later pages announce themselves.
    refresh_age();
    pages[1]->announce();
}

void RoasterWizard::refresh_age()
{
    if (_probe) {
        // Age in seconds since the last response was received. With received_at 100.0 and now
        // 112.34 the label shows 12.3.
        const double a = _clock->now() - _probe->received_at;
        QString word = QStringLiteral("시험 유효");
        // Expiry is checked first. A negative age, where the clock stands before the receipt, and
        // a probe with fewer than two responses are both shown as invalid.
        if (a > MAX_TEST_AGE)
            word = QStringLiteral("시간 경과: 다시 시험하세요");
        else if (a < 0 || _probe->responses < 2)
            word = QStringLiteral("시험 무효: 다시 시험하세요");
        age->setText(_(QStringLiteral("마지막 응답 ") + qs(py_fixed(a, 1)) + QStringLiteral("초 전 · ") + _(word)
                       + QStringLiteral("\n신선도는 이번 연결의 응답 수신 시각 기준입니다. 센서 내부 갱신 시각은 이 "
                                        "프로토콜로 확인할 수 없습니다.")));
        // The flag lets the expiry message through once per test; later refreshes would otherwise
        // overwrite a newer save status, such as a failed save.
        if (a > MAX_TEST_AGE && !_expiry_notified) {
            save_status->setText(_(TEST_EXPIRED_MESSAGE));
            _expiry_notified = true;
        }
    } else {
        age->clear();
    }
    pages[2]->announce();
    pages[3]->announce();
}

void RoasterWizard::start_test()
{
    std::optional<RoasterProfile> built;
    try {
        // The same builder as for saving, so the test runs on what would be stored. Its errors are
        // shown in the result label and leave the previous test as it was.
        built = profile();
        if (!has_connection_info(built->connection())) throw ProfileError(QStringLiteral("포트·IP를 입력한 뒤 연결 시험하세요"));
    } catch (const std::exception& ex) {
        result->setText(shown_error(ex));
        return;
    }
    // A new test voids the previous one: a failed retest must not leave the last success counting.
    _probe.reset();
    _tested_at.clear();
    _tested_fingerprint.clear();
    _expiry_notified = false;
    save_status->setText(_(SAVE_PERMISSION_NOTE));
    // Disabled while focused, the button would pass the focus on to "test later", which one Enter then skips.
    if (test_button->hasFocus()) result->setFocus(Qt::OtherFocusReason);
    test_button->setEnabled(false);
    result->setText(_("읽기 연결 중… 출력/쓰기 허용 없음"));
    refresh_age();
    _testing_profile = built;
    // The fingerprint is taken at the start, so test_finished() records the settings that were
    // really tested and not ones edited meanwhile.
    _testing_fingerprint = built->fingerprint();
    runner->run(*built);
}

// A null probe means the test failed, with the reason in failure. Otherwise the probe is kept for
// refresh_age(), and its readings and warnings are shown.
void RoasterWizard::test_finished(const std::shared_ptr<const ReadProbe>& probe, const QString& failure)
{
    // Enabled before the focus returns, because a disabled button cannot take it. The focus moves
    // back only if it is still on the result label where start_test() put it.
    test_button->setEnabled(true);
    if (result->hasFocus()) test_button->setFocus(Qt::OtherFocusReason);
    if (!probe) {
        _probe.reset();
        set_result(_("읽기 시험 실패\n{failure}", {{"failure", _(failure)}}), QStringLiteral("ERR_TEXT"));
        refresh_age();
        return;
    }
    _probe = probe;
    // The test is recorded only if the probe is still fresh, the form is still valid and a profile
    // was under test. Otherwise the readings are shown, but the profile is saved as untested.
    if (probe->fresh(_clock->now()) && connection_ok() && _testing_profile) {
        _tested_fingerprint = _testing_fingerprint;
        _tested_at = utc_now(*_clock);
    } else {
        _tested_fingerprint.clear();
        _tested_at.clear();
    }
    _expiry_notified = false;
    save_status->setText(_(SAVE_PERMISSION_NOTE));

    // Every part is translated before it is joined: a pattern match of the whole would carry the parts over as
    // they stand.
    QStringList lines;
    // A signal without a value gets no line, so the text lists just the sensors that answered.
    for (const char* signal : {"BT", "ET", "DRUM_TEMP", "AUX_TEMP"}) {
        const std::optional<double> value = probe->value(signal);
        if (!value) continue;
        const QString label = _testing_profile ? _(_testing_profile->measurement_label(signal)) : QString::fromLatin1(signal);
        lines << _("{label}: {value} °C · 유한한 응답 확인", {{"label", _(label)}, {"value", qs(py_fixed(*value, 1))}});
    }
    QStringList warnings;
    for (const QString& w : probe->warnings) warnings << _("경고: {warnings}", {{"warnings", _(w)}});
    const QString text = _("읽기 시험 성공 · 새 응답 {responses}건 · {elapsed}초\n{details}\n{warnings}\n원격 쓰기는 허용하지 않았습니다.",
                           {{"responses", qs(std::to_string(probe->responses))},
                            {"elapsed", qs(py_fixed(probe->elapsed_s, 2))},
                            {"details", lines.join(QLatin1Char('\n'))},
                            {"warnings", warnings.join(QLatin1Char('\n'))}});
    set_result(text, probe->warnings.isEmpty() ? QStringLiteral("INK") : QStringLiteral("AMBER"));
    refresh_age();
}

// Site settings start from a complete profile, so an unfinished form shows its error instead of
// the dialog. The key names the field that is to get the focus.
void RoasterWizard::open_site_settings(const QString& key)
{
    std::optional<RoasterProfile> built;
    try {
        built = profile();
    } catch (const std::exception& ex) {
        result->setText(shown_error(ex));
        return;
    }
    SiteSettingsDialog dialog(*built, _entry, this, key);
    if (dialog.exec() != QDialog::Accepted || !dialog.result_profile) return;
    _site_profile = dialog.result_profile;
    // profile() takes the parameters from the fields and not from _site_profile, so the dialog's
    // values must be loaded back into them.
    fields->load(_entry, _site_profile->connection().params);
    invalidate();
}

} // namespace kt
