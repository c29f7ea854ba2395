#pragma once
// A one-line label that elides where a crowded row squeezes it. Main thread only.

#include <QLabel>
#include <QSize>
#include <QString>
#include <memory>

class QTextDocument;

namespace kt {

// A one-line label, rich text allowed, that gives way in a crowded row: where it is narrower than its text it
// paints what fits followed by "…". text() stays whole; the owner puts the whole text in the tooltip.
class ElidedLabel : public QLabel {
    Q_OBJECT
    Q_PROPERTY(bool elided READ elided)   // for the test driver, which links no library of the program
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // The text without markup, whole.
    QString plain_text() const;
    // Whether the label is narrower than its text, and the text as it is painted then (plain, ending in "…").
    bool elided() const;
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::unique_ptr<QTextDocument> document() const;
    std::unique_ptr<QTextDocument> fitted(int width) const;
};

} // namespace kt
