// A small window for the ui driver's own test: a counter button, a text input, a modal message.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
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
    window.resize(320, 240);
    window.show();
    return app.exec();
}
