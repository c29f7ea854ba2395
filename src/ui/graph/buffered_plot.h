#pragma once
// A QCustomPlot whose paint buffers cost what they hold. The library clears every buffer of the plot's size
// on each replot and composites each one over a background fill on each paint, most of a redraw's time on
// a large plot. Here the bottom buffer is filled with a solid opaque background and copied onto the screen
// (no background fill, no blend), a buffer whose layers show nothing (an idle cursor or overlay layer)
// is neither cleared nor composited, and unscaled buffers reach the screen in runs of FILL_ROWS rows; the
// resizes that come together replot once, before the paint. What is drawn and in which order is the
// library's own. Main thread only.

#include "ui/graph/qcp.h"

#include <QColor>
#include <optional>

namespace kt {

// Qt hands a blend of 96 spans or more to its GUI thread pool in pieces, and on a redraw the hand-off and the
// wait for it cost more than the blend itself. Fills and copies split into runs of fewer spans stay on the
// painting thread and set the same pixels: a plain fill or image copy has one span per row, an antialiased
// rectangle up to three.
inline constexpr int FILL_ROWS = 90;
inline constexpr int SMOOTH_FILL_ROWS = 30;

class BufferedPlot : public QCustomPlot {
public:
    explicit BufferedPlot(QWidget* parent = nullptr);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class Buffer;
    friend class Buffer;

    void _adopt_buffers();
    // The replot of the newest size, left for the events already queued: any replot before it stands for it.
    void _replot_resized();
    bool _resize_replot_posted = false;
    // Whether any layer drawn into the buffer at `index` has a layerable that would draw.
    bool _buffer_shows(int index) const;
    // The colour the bottom buffer starts from, when the background is one opaque colour drawn over all.
    std::optional<QColor> _opaque_background() const;
};

} // namespace kt
