#pragma once
// The big roast-event button of the operate screen. Main thread only.

#include <QFont>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QStyleOptionButton>

namespace kt {

// A big roast-event button: the event's name over one line of time, temperature or hint. Squeezed below its
// caption's width, the name stays whole and the hint line gives way with a "…"; the tooltip always holds both.
class EventButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(bool elided READ elided)   // for the test driver, which links no library of the program
public:
    explicit EventButton(const QString& title, QWidget* parent = nullptr);
    // state: "idle", "next", "done" or "locked".
    void set_state(const QString& sub, const QString& state);
    void set_compact(bool compact);
    bool compact() const { return _compact; }
    const QString& state() const { return _state; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Whether the name or the hint line is cut at the present width, and the caption as it is painted.
    bool elided() const;
    QString shown_text() const;

    QString title;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStyleOptionButton _option() const;
    // The hint in smaller type than the name, on one line or, where that is too narrow, two broken at " · ".
    QFont _sub_font() const;
    QStringList _sub_lines(int width) const;
    int _content_width() const;
    int _frame_width() const;

    QString _sub;
    QString _state;
    bool _compact = false;
};

} // namespace kt
