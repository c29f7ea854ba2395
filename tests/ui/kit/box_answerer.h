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
// A box is answered once it is the active window, as an operator answers it: one answered before its activation
// came through (a tick already due when the box opened, on a loaded machine) was activated after it had closed,
// and left the keyboard focus on its button instead of giving it back to the window below.
class BoxAnswerer : public QObject {
public:
    explicit BoxAnswerer(QString text) : _text(std::move(text))
    {
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || QApplication::activeWindow() != box) return;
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
