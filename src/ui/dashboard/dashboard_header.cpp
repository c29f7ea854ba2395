/*
 * Builds the dashboard's top bar and keeps its device connection, simulator speed and cloud
 * displays up to date. The constructor creates the widgets once; afterwards the setters turn a
 * state word into a caption, a theme colour token and a tooltip. The cloud button's look depends
 * on two things set separately, its status colour and the narrow layout, so both are kept in
 * members and style_cloud_button() combines them. An unknown state word falls back to a neutral
 * caption.
 */
#include "ui/dashboard/dashboard_header.h"

#include "cloud/cloud_api.h"
#include "core/build_info.h"
#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "ui/dashboard/dashboard_widgets.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

namespace kt {

// The host name is taken from the service address once, for the sign-in hint in the cloud button's
// tooltip.
DashboardHeader::DashboardHeader(QWidget* parent) : QFrame(parent), cloud_host(QUrl(api_base()).host())
{
    setObjectName(QStringLiteral("dashboardHeader"));
    theme::bind_style(this, [] {
        return "QFrame#dashboardHeader { border: none; border-bottom: 1px solid " + theme::color("LINE").text() + "; }";
    });
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 8, 20, 8);
    row->setSpacing(16);
    // Kept so that set_narrow() can change the spacing and margins later.
    _row = row;
    auto* brand = new QLabel(QStringLiteral("Kalvo"));
    brand->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700;"));
    row->addWidget(brand);
    auto* dash = new QLabel(QStringLiteral("DASHBOARD"));
    theme::bind_style(dash, [] { return mono(11, theme::color("EMBER")) + " letter-spacing: 1.4px;"; });
    row->addWidget(dash);
    auto* version = new QPushButton(QStringLiteral("v") + QString::fromLatin1(PROGRAM_VERSION));
    version->setObjectName(QStringLiteral("versionButton"));
    version->setToolTip(_("앱 정보 · 버전, 빌드, 폴더, 라이선스"));
    version->setFixedHeight(24);
    theme::bind_style(version, [] {
        return mono(12, theme::color("INK_FAINT"), 500) + " border: none; min-height: 24px; max-height: 24px; padding: 0 4px;";
    });
    row->addWidget(version);
    connection_label = new ElidedLabel();
    connection_label->setObjectName(QStringLiteral("connectionLabel"));
    connection_label->setWordWrap(true);   // a narrow header gives it a second line rather than cut it
    // A wrapping label asks for a narrow, squarish size: given the header's free width instead, it stays on one
    // line wherever that fits and wraps only in a narrow header.
    connection_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    connection_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(connection_label, 1);
    speed_badge = tag_label();
    // Hidden until show_simulator_speed() asks for it.
    speed_badge->hide();
    row->addWidget(speed_badge);
    cloud = new QPushButton(_("CLOUD 로그인"));
    cloud->setObjectName(QStringLiteral("cloudButton"));
    cloud->setToolTip(_("클라우드에 로그인하면 재고에서 생두를 고르고 배치 기록을 자동으로 올립니다"));
    row->addWidget(cloud);
    analysis_btn = new QPushButton(_("분석"));
    analysis_btn->setObjectName(QStringLiteral("analysisButton"));
    row->addWidget(analysis_btn);
    devices_btn = new QPushButton(_("장치 설정"));
    row->addWidget(devices_btn);
    settings_btn = new QPushButton(_("설정"));
    settings_btn->setToolTip(_("앱 설정 · 화면 테마"));
    row->addWidget(settings_btn);
    _buttons = {analysis_btn, devices_btn, settings_btn};   // the cloud button's style is bound to its state
}

// Any state other than the three tested here, an empty one included, reads as not connected. The
// texts stay untranslated until the caption is put together.
void DashboardHeader::set_connection(const QString& state, const QString& message, const QString& name)
{
    const char* token = "INK_FAINT";
    QString text = QStringLiteral("연결 안 함");
    if (state == QLatin1String("connected")) { token = "OK"; text = QStringLiteral("장치 연결됨"); }
    else if (state == QLatin1String("connecting")) { token = "AMBER"; text = QStringLiteral("연결 중…"); }
    else if (state == QLatin1String("error")) { token = "ERR_TEXT"; text = QStringLiteral("장치 연결 오류"); }
    // The name may come from a cloud machine import: it is text, never markup.
    const QString caption = QStringLiteral("● ") + _(text) + QStringLiteral(" · ") + name;
    // The dot is coloured by markup, so the label holds rich text and the rest must be escaped: a
    // name such as A<b> then appears letter for letter. mid(1) drops the caption's own dot, which
    // the span has already drawn. The token is captured instead of a colour, so each run of the
    // function looks the colour up anew.
    theme::bind_text(connection_label, [token, caption] {
        return "<span style=\"color:" + theme::color(token).text() + "\">●</span>" + caption.mid(1).toHtmlEscaped();
    });
    // The label may be cut in a narrow header: the tooltip always holds the whole caption above the message.
    connection_label->setToolTip(plain_tooltip(message.isEmpty() ? caption : caption + '\n' + _(message)));
}

// The texts are set even when the badge is hidden, so they already match the speed when it
// appears.
void DashboardHeader::show_simulator_speed(double simulator_speed, bool shown)
{
    const QString speed = qs(py_g(simulator_speed, 6));
    speed_badge->setText(_("시뮬레이터 ×{speed}", {{"speed", speed}}));
    speed_badge->setToolTip(_("실제 시간보다 {speed}배 빠르게 진행합니다 · 개발·시험용", {{"speed", speed}}));
    speed_badge->setVisible(shown);
}

// The status picks the caption and colour, while the counts are added whatever the status is.
// Online with 3 records waiting and 1 failed gives the connected caption followed by both counts;
// a count of 0 is left out.
void DashboardHeader::set_cloud_status(const QString& status, const QString& message, int pending, int failed,
                                     const QString& email, const QStringList& failure_lines)
{
    const char* token = "INK_SOFT";
    QString caption = _("CLOUD");
    if (status == QLatin1String("online")) { caption = _("CLOUD 연결됨"); token = "OK"; }
    else if (status == QLatin1String("error")) { caption = _("CLOUD 재시도 중"); token = "AMBER"; }
    else if (status == QLatin1String("need_login")) { caption = _("CLOUD 다시 로그인"); token = "ERR_TEXT"; }
    else if (status == QLatin1String("offline")) { caption = _("CLOUD 로그인"); token = "INK_FAINT"; }
    if (pending > 0) caption += QStringLiteral(" · ") + _("보낼 기록 {count}", {{"count", pending}});
    if (failed > 0) caption += QStringLiteral(" · ") + _("전송 실패 {count}", {{"count", failed}});
    cloud->setText(QStringLiteral("● ") + caption);
    // Stored before the restyle, which reads it, and kept so that set_narrow() can restyle the
    // button without knowing the status.
    _cloud_token = token;
    style_cloud_button();

    QStringList lines;
    // The account line is left out when offline, even if an email was passed in.
    const bool account = status == QLatin1String("online") || status == QLatin1String("error")
                         || status == QLatin1String("need_login");
    if (!email.isEmpty() && account) lines << _("계정: {email}", {{"email", email}});
    if (!message.isEmpty()) lines << _(message);
    // Tested before the failure lines are added, so the sign-in hint still appears when failures
    // are all there is to report.
    if (lines.isEmpty()) lines << cloud_host + _("에 로그인하면 생두 재고를 고르고 배치 기록을 자동으로 올립니다");
    if (failed > 0) {
        lines << failure_lines;
        lines << _("CLOUD 메뉴에서 내역 보기");
    }
    cloud->setToolTip(plain_tooltip(lines.join('\n')));
}

// Builds the cloud button's whole style from _cloud_token and _narrow. Both are captured by value,
// so this must be called again after either changes. A null token leaves the colour out.
void DashboardHeader::style_cloud_button()
{
    // In a narrow header the cloud button is padded as tightly as its neighbours, or its counts do not fit.
    theme::bind_style(cloud, [token = _cloud_token, narrow = _narrow] {
        const QString color = token ? "color: " + theme::color(token).text() + ";" : QString();
        return color + (narrow ? QStringLiteral(" padding: 0 8px;") : QString());
    });
}

// Switches between the tight and the roomy layout. The other buttons have no style but this
// padding, so an empty sheet restores them; the cloud button also carries its status colour and
// has to go through style_cloud_button().
void DashboardHeader::set_narrow(bool narrow)
{
    _row->setSpacing(narrow ? 8 : 16);
    _row->setContentsMargins(narrow ? QMargins(12, 8, 12, 8) : QMargins(20, 8, 20, 8));
    for (QPushButton* b : _buttons) b->setStyleSheet(narrow ? QStringLiteral("padding: 0 8px;") : QString());
    if (narrow != _narrow) {
        // Must be set before the call below, which reads it.
        _narrow = narrow;
        style_cloud_button();
    }
}

} // namespace kt
