// Writes a PNG of every kit widget and state in each palette, plus one sheet per palette, for people to look at.
// Usage: QT_QPA_PLATFORM=offscreen ui_gallery [output folder, default /tmp/ui_gallery]
#include "core/i18n.h"
#include "ui/kit/drag_spin.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"
#include "catalog/startup_hooks.h"
#include "tool_cli.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cstdio>
#include <functional>
#include <vector>

using namespace kt;

namespace {

// The name becomes the PNG's file name, so it must be unique within build(). The pointer does not
// own: the sheet's layout takes the widget over in main.
struct Item {
    QString name;
    QWidget* widget;
};

// Qt reparents each widget to w when it joins the layout, so deleting the row deletes its content
// too.
QWidget* row(std::initializer_list<QWidget*> widgets)
{
    auto* w = new QWidget;
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(8, 8, 8, 8);
    l->setSpacing(10);
    for (QWidget* c : widgets) l->addWidget(c);
    return w;
}

// Makes a fresh set of parentless widgets on each call. theme::color is read while they are built,
// so the palette must be applied before the call, and a QApplication must exist.
std::vector<Item> build()
{
    std::vector<Item> items;
    auto add = [&](const char* name, QWidget* w) { items.push_back({QString::fromLatin1(name), w}); };

    // The title mixes bold markup with a bare ampersand, to show how the card draws both.
    auto* card = new Card(QStringLiteral("배치 대기열 · <b>에티오피아</b> & 케냐"), QStringLiteral("QUEUE 2/5"));
    card->body->addWidget(label(QStringLiteral("다음 배치까지 2:30 · 투입 온도 205.0 °C"), QStringLiteral("soft")));
    card->body->addWidget(label(QStringLiteral("1차팝 예상 9:12"), QStringLiteral("faint")));
    card->set_tag(QStringLiteral("대기"), theme::color("OK"));
    add("card", card);

    auto* bt = new Readout(QStringLiteral("BT"), QStringLiteral("°C"), theme::color("EMBER"));
    bt->set(fmt_num(196.25), QStringLiteral("원두 온도"));
    auto* ror = new Readout(QStringLiteral("ROR"), QStringLiteral("°C/분"), theme::color("GREEN"));
    // Negative values are on purpose here and in the next readout, to show the sign and a
    // remaining time that has run out.
    ror->set(fmt_num(-1.25, 1, true));
    auto* next = new Readout(QStringLiteral("NEXT"), QStringLiteral("1차팝"), {}, true);
    next->set(fmt_remaining(-30));
    // Never given a value, so the picture shows a readout as constructed.
    auto* time = new Readout(QStringLiteral("TIME"));
    add("readouts", row({bt, ror, next, time}));

    auto* heat = new ValueSlider(QStringLiteral("화력"), 0, 100, 62.5, 1);
    // The hint of 60 differs from the value of 62.5, so the two can be told apart in the picture.
    heat->setAutomaticHint(60);
    auto* charge = new ValueSlider(QStringLiteral("투입 온도"), 150, 250, 205);
    auto* compact = new ValueSlider(QStringLiteral("배기"), 0, 100, 40, 1, true);
    add("value_sliders", row({heat, charge, compact}));

    auto* levels = new ToggleGroup({{"light", QString::fromUtf8("라이트")}, {"medium", QString::fromUtf8("미디엄")},
                                    {"dark", QString::fromUtf8("다크")}});
    levels->select("medium");
    // The note belongs to "a" while "b" is selected, so it is seen on an option that is not the
    // chosen one.
    auto* grid = new ToggleGroup({{"a", QString::fromUtf8("시뮬레이터")}, {"b", QStringLiteral("R&D 1kg")},
                                  {"c", QString::fromUtf8("3kg 직화")}, {"d", QString::fromUtf8("반열풍")}},
                                 2, {{"a", QString::fromUtf8("연결 확인됨")}});
    grid->select("b");
    add("toggle_groups", row({levels, grid}));

    auto* rows = new QWidget;
    auto* rl = new QVBoxLayout(rows);
    auto* r1 = new ControlRow(QStringLiteral("화력"), theme::color("AMBER"), nullptr);
    r1->set(37.5, QStringLiteral("AUTO"), false);
    auto* r2 = new ControlRow(QStringLiteral("배기"), theme::color("BLUE"), nullptr);
    r2->set(55.0, QStringLiteral("수동"), true);
    // Needed even though the parent is not on screen: show() clears the child's own hidden flag,
    // and grab() leaves out children that are explicitly hidden.
    r2->recommendation->show();
    auto* r3 = new ControlRow(QStringLiteral("드럼 속도"), theme::color("DRUM"), nullptr);
    // No number here: the row gets nullopt and a step text in its place.
    r3->set(std::nullopt, QStringLiteral("AUTO"), false, QString::fromUtf8("3단계"));
    r3->recorded->setText(QString::fromUtf8("기록 3단계 · 9:12"));
    r3->recorded->show();
    for (auto* r : {r1, r2, r3}) rl->addWidget(r);
    add("control_rows", rows);

    auto* e1 = new EventButton(QStringLiteral("투입"));
    e1->set_state(QStringLiteral("0:00 · 205.0°C"), QStringLiteral("done"));
    auto* e2 = new EventButton(QStringLiteral("마이야르"));
    e2->set_state(QStringLiteral("4:35 예상"), QStringLiteral("next"));
    // Left without set_state, to show the button's initial state beside the done, next and locked
    // ones.
    auto* e3 = new EventButton(QStringLiteral("1차팝"));
    auto* e4 = new EventButton(QStringLiteral("배출"));
    e4->set_state(QStringLiteral("잠김"), QStringLiteral("locked"));
    e4->setEnabled(false);
    auto* e5 = new EventButton(QStringLiteral("2차팝"));
    e5->set_state(QStringLiteral("누르기"), QStringLiteral("next"));
    e5->set_compact(true);
    add("event_buttons", row({e1, e2, e3, e4, e5}));

    auto* bands = new QWidget;
    auto* bl = new QVBoxLayout(bands);
    bl->setSpacing(6);
    // Takes UTF-8 literals. An empty sub or action is passed on as an empty string, so bands with
    // and without them can be compared.
    auto band = [&](const char* tag, const char* text, const char* sub, const char* kind, const char* action) {
        auto* b = new AlertBand;
        b->show_message(QString::fromUtf8(tag), QString::fromUtf8(text), QString::fromUtf8(sub), QString::fromUtf8(kind),
                        QString::fromUtf8(action));
        bl->addWidget(b);
    };
    band("DROP", "배출 자동 감지 · 확정", "205.3°C", "ok", "");
    band("PREHEAT", "투입 온도 도달 후 1:20 경과 · 투입하세요", "", "warn", "알람 끄기");
    // The Korean text says that its second line is joined onto the first and must be cut off for
    // length, so the picture should show one clipped line.
    band("LINK", "장치 연결 오류 · 연결을 확인하세요\n두 번째 줄은 한 줄로 이어집니다 그리고 아주 길어서 잘려야 합니다 "
                 "잘려야 합니다 잘려야 합니다 잘려야 합니다 잘려야 합니다 잘려야 합니다",
         "", "error", "다시 연결");
    band("TP", "TP 지연 · 열량을 확인하세요", "기준 1:05", "info", "");
    auto* safety = new AlertBand;
    // Two alerts go in with one call, to show how a single band handles several at once.
    safety->show_safety(std::vector<AlertBand::Alert>{
                            {"overheat_bt", QString::fromUtf8("BT 센서 이상 또는 과열 · 812.0°C / 300°C")},
                            {"stale", QString::fromUtf8("새 온도 데이터 없음 · 센서·통신을 확인하세요")}},
                        {QStringLiteral("배출 · 확정")}, QStringLiteral("예열 알람 끄기"));
    bl->addWidget(safety);
    add("alert_bands", bands);

    auto* b1 = new QPushButton(QString::fromUtf8("기본 버튼"));
    auto* b2 = new QPushButton(QString::fromUtf8("배치 시작"));
    // Object names are set before main polishes the widgets, because Qt matches style sheet
    // selectors such as #primary at that point and does not repeat it when the name changes.
    b2->setObjectName(QStringLiteral("primary"));
    auto* b3 = new QPushButton(QString::fromUtf8("시작 불가"));
    b3->setObjectName(QStringLiteral("primary"));
    b3->setEnabled(false);
    auto* b4 = new QPushButton(QString::fromUtf8("비활성"));
    b4->setEnabled(false);
    auto* b5 = new QPushButton(QString::fromUtf8("선택됨"));
    b5->setCheckable(true);
    b5->setChecked(true);
    auto* b6 = new QPushButton(QStringLiteral("+"));
    b6->setObjectName(QStringLiteral("step"));
    add("buttons", row({b1, b2, b3, b4, b5, b6}));

    auto* c1 = new QCheckBox(QString::fromUtf8("원격 화력"));
    auto* c2 = new QCheckBox(QString::fromUtf8("원격 배기"));
    c2->setChecked(true);
    auto* c3 = new QCheckBox(QString::fromUtf8("비활성"));
    c3->setEnabled(false);
    auto* c4 = new QCheckBox(QString::fromUtf8("비활성 선택"));
    c4->setChecked(true);
    c4->setEnabled(false);
    auto* list = new QListWidget;
    for (const char* t : {"기준 프로파일 A", "기준 프로파일 B"}) {
        // Passing the list as parent appends the item and gives the list ownership, so no addItem
        // call follows.
        auto* it = new QListWidgetItem(QString::fromUtf8(t), list);
        it->setFlags(it->flags() | Qt::ItemIsUserCheckable);
        // The item is already in the list, so count() is 1 for the first, which is checked, and 2
        // for the second, which is not.
        it->setCheckState(list->count() == 1 ? Qt::Checked : Qt::Unchecked);
    }
    list->setFixedSize(200, 70);
    add("checkboxes", row({c1, c2, c3, c4, list}));

    auto* edit = new QLineEdit;
    edit->setPlaceholderText(QString::fromUtf8("원두 이름"));
    auto* spin = new QDoubleSpinBox;
    spin->setSuffix(QStringLiteral(" g"));
    // The range must come before the value: the default maximum of a QDoubleSpinBox is 99.99, and
    // setValue(1200) would be clamped to it.
    spin->setRange(0, 5000);
    spin->setValue(1200);
    auto* filter = new SpinDragFilter(spin);
    filter->install(spin);
    auto* ispin = new QSpinBox;
    ispin->setValue(3);
    ispin->setEnabled(false);
    auto* combo = new QComboBox;
    combo->addItems({QString::fromUtf8("미디엄"), QString::fromUtf8("다크")});
    auto* disabledEdit = new QLineEdit(QString::fromUtf8("잠긴 입력"));
    disabledEdit->setEnabled(false);
    add("inputs", row({edit, spin, ispin, combo, disabledEdit}));

    auto* tabs = new QTabWidget;
    tabs->addTab(label(QStringLiteral("곡선 비교")), QString::fromUtf8("비교"));
    tabs->addTab(new QWidget, QString::fromUtf8("진단"));
    tabs->addTab(new QWidget, QString::fromUtf8("요약"));
    // Indexes start at 0, so this disables the third tab. It has to follow the addTab calls, since
    // Qt ignores an index that does not exist yet.
    tabs->setTabEnabled(2, false);
    tabs->setFixedSize(420, 110);
    add("tabs", tabs);

    // Never executed, so it does not block: it is only drawn. Adding it to the sheet's layout
    // later turns the dialog into an ordinary child widget.
    auto* box = new QMessageBox(QMessageBox::Question, QString::fromUtf8("배치 취소"),
                                QString::fromUtf8("기록 중인 배치를 버릴까요?"));
    box->setTextFormat(Qt::PlainText);
    box->addButton(_("예"), QMessageBox::YesRole);
    // addButton returns the new button, which makes "No" the default, so Enter would keep the
    // batch.
    box->setDefaultButton(box->addButton(_("아니요"), QMessageBox::NoRole));
    add("message_box", box);
    return items;
}

} // namespace

int main(int argc, char** argv)
{
    // Runs before QApplication is constructed, so --help works even where no display platform can
    // be loaded.
    tool::plain_arguments(argc, argv,
                          "usage: ui_gallery [FOLDER]\n"
                          "  Writes a PNG of every kit widget and state in each palette, and one sheet per palette,\n"
                          "  into FOLDER (default /tmp/ui_gallery). Run with QT_QPA_PLATFORM=offscreen.\n",
                          1);
    QApplication app(argc, argv);
    kt::install_startup_hooks();
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/ui_gallery");
    // Language and fonts are set before the first build(), because widgets take their texts and
    // size hints from them.
    set_language(QStringLiteral("ko"));
    theme::Fonts::init();
    int written = 0;
    for (const theme::Palette& palette : theme::palettes()) {
        theme::apply(palette.name());
        const QString dir = out + QLatin1Char('/') + palette.name();
        QDir().mkpath(dir);
        // Lives for one palette: at the end of the loop body it deletes the widgets its layout
        // took over, and the next palette builds new ones.
        QWidget sheet;
        auto* layout = new QVBoxLayout(&sheet);
        layout->setSpacing(12);
        std::vector<Item> items = build();
        for (const Item& item : items) {
            // The widgets are never shown, so polishing has to be forced. It comes before
            // adjustSize because the style affects the size hint.
            item.widget->ensurePolished();
            item.widget->adjustSize();
            // Grabbed before the widget joins the sheet, so the PNG has its natural size rather
            // than the width the layout would give it. The first failed save ends the run with
            // status 1.
            if (!item.widget->grab().save(dir + QLatin1Char('/') + item.name + QStringLiteral(".png"))) return 1;
            ++written;
            layout->addWidget(item.widget);
        }
        // The width is fixed and the height follows the content. Sheets are saved beside the
        // palette folders, not inside them.
        sheet.resize(1100, sheet.sizeHint().height());
        if (!sheet.grab().save(out + QLatin1Char('/') + palette.name() + QStringLiteral("_sheet.png"))) return 1;
        // Twelve items and one sheet make 13 files for each palette.
        ++written;
    }
    // The temporary std::string lives until the end of the full expression, so its c_str() stays
    // valid while the parts are joined.
    const QByteArray msg = ("wrote " + std::to_string(written) + " PNGs to ").c_str() + out.toUtf8() + "\n";
    std::fwrite(msg.constData(), 1, size_t(msg.size()), stdout);
    return 0;
}
