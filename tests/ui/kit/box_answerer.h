#pragma once
// Answers modal message boxes for widget tests that run a question's nested event loop.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

namespace kt::test {

// Answers the next modal message box with the button showing `text`; counts the boxes it answered.
class BoxAnswerer : public QObject {
public:
    explicit BoxAnswerer(QString text) : _text(std::move(text))
    {
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            texts << box->text();
            for (QAbstractButton* b : box->buttons())
                if (b->text() == _text) {
                    b->click();
                    return;
                }
            box->reject();
        });
        _timer.start();
    }
    QStringList texts;

private:
    QString _text;
    QTimer _timer;
};

} // namespace kt::test
