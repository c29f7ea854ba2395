#pragma once
// A QCustomPlot whose paint buffers cost what they hold. The library clears every buffer of the plot's size
// on each replot and composites each one over a background fill on each paint, most of a redraw's time on
// a large plot. Here the bottom buffer is filled with a solid opaque background and copied onto the screen
// (no background fill, no blend), and a buffer whose layers show nothing (an idle cursor or overlay layer)
// is neither cleared nor composited. What is drawn and in which order is the library's own. Main thread only.

#include "ui/graph/qcp.h"

#include <QColor>
#include <optional>

namespace kt {

class BufferedPlot : public QCustomPlot {
public:
    explicit BufferedPlot(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    class Buffer;
    friend class Buffer;

    void _adopt_buffers();
    // Whether any layer drawn into the buffer at `index` has a layerable that would draw.
    bool _buffer_shows(int index) const;
    // The colour the bottom buffer starts from, when the background is one opaque colour drawn over all.
    std::optional<QColor> _opaque_background() const;
};

} // namespace kt
