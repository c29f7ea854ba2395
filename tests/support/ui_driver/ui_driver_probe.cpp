// A small window for the ui driver's own test: a counter button, a text input, a modal message. With --narrow it
// also holds texts cut short in each way the driver reports, beside ones that fit.
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setObjectName(QStringLiteral("probe_window"));
    auto* layout = new QVBoxLayout(&window);
    auto* count = new QLabel(QStringLiteral("0"));
    count->setObjectName(QStringLiteral("probe_count"));
    auto* button = new QPushButton(QStringLiteral("+1"));
    button->setObjectName(QStringLiteral("probe_button"));
    auto* off = new QPushButton(QStringLiteral("off"));
    off->setObjectName(QStringLiteral("probe_disabled"));
    off->setEnabled(false);
    auto* input = new QLineEdit;
    input->setObjectName(QStringLiteral("probe_input"));
    auto* echo = new QLabel;
    echo->setObjectName(QStringLiteral("probe_echo"));
    auto* ask = new QPushButton(QStringLiteral("ask"));
    ask->setObjectName(QStringLiteral("probe_ask"));
    for (QWidget* w : {static_cast<QWidget*>(count), static_cast<QWidget*>(button), static_cast<QWidget*>(off),
                       static_cast<QWidget*>(input), static_cast<QWidget*>(echo), static_cast<QWidget*>(ask)})
        layout->addWidget(w);
    QObject::connect(button, &QPushButton::clicked, count,
                     [count] { count->setText(QString::number(count->text().toInt() + 1)); });
    QObject::connect(input, &QLineEdit::returnPressed, echo, [input, echo] { echo->setText(input->text()); });
    QObject::connect(ask, &QPushButton::clicked, &window, [&window, count] {
        QMessageBox box(QMessageBox::Question, QStringLiteral("probe"), QStringLiteral("sure?"),
                        QMessageBox::Yes | QMessageBox::No, &window);
        box.setObjectName(QStringLiteral("probe_message"));
        box.button(QMessageBox::Yes)->setObjectName(QStringLiteral("probe_yes"));
        if (box.exec() == QMessageBox::Yes) count->setText(QStringLiteral("yes"));
    });
    if (app.arguments().contains(QStringLiteral("--narrow"))) {
        // A widget that paints its text shortened says so in its "elided" property, as the program's do.
        auto* elided = new QPushButton(QStringLiteral("painted with …"));
        elided->setObjectName(QStringLiteral("probe_elided"));
        elided->setProperty("elided", true);
        auto* whole = new QPushButton(QStringLiteral("whole"));
        whole->setObjectName(QStringLiteral("probe_whole"));
        whole->setProperty("elided", false);
        // A label made to give way still cuts its text.
        auto* cut = new QLabel(QStringLiteral("a line far too long for the forty pixels it gets"));
        cut->setObjectName(QStringLiteral("probe_cut_label"));
        cut->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        cut->setFixedWidth(40);
        auto* table = new QTableWidget(1, 2);
        table->setObjectName(QStringLiteral("probe_table"));
        table->setHorizontalHeaderLabels({QStringLiteral("a header title cut short"), QStringLiteral("ok")});
        table->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        table->horizontalHeader()->resizeSection(0, 40);
        table->horizontalHeader()->resizeSection(1, 60);
        // A column that scrolls down only, its content wider than its viewport; beside it one that fits.
        auto column = [](const char* name, int content_width) {
            auto* area = new QScrollArea;
            area->setObjectName(QString::fromLatin1(name));
            area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            area->setWidgetResizable(true);
            area->setFixedWidth(120);
            auto* content = new QWidget;
            content->setMinimumWidth(content_width);
            area->setWidget(content);
            return area;
        };
        for (QWidget* w : {static_cast<QWidget*>(elided), static_cast<QWidget*>(whole), static_cast<QWidget*>(cut),
                           static_cast<QWidget*>(table), static_cast<QWidget*>(column("probe_wide_column", 300)),
                           static_cast<QWidget*>(column("probe_column", 40))})
            layout->addWidget(w);
    }
    window.resize(320, 240);
    window.show();
    return app.exec();
}
