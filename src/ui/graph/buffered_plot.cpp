#include "ui/graph/buffered_plot.h"

#include <QCoreApplication>
#include <QImage>
#include <QPaintEvent>
#include <QResizeEvent>

namespace kt {

// A buffer as the library's pixmap buffer, with one state it does not keep: `_blank` (nothing drawn since
// the last clear, so there is nothing to composite; the pixels are cleared before the next drawing).
class BufferedPlot::Buffer : public QCPAbstractPaintBuffer {
public:
    Buffer(BufferedPlot* plot, const QSize& size, double ratio) : QCPAbstractPaintBuffer(size, ratio), _plot(plot) {
        Buffer::reallocateBuffer();
    }

    bool opaque() const { return _opaque; }

    QCPPainter* startPainting() override {
        if (_blank && _plot->_buffer_shows(_index())) {
            _image.fill(Qt::transparent);
            _blank = false;
        }
        // With nothing to show, the layers draw nothing: the painter leaves the pixels as they are.
        return new QCPPainter(&_image);
    }

    void draw(QCPPainter* painter) const override {
        if (_blank || !painter || !painter->isActive()) return;
        // Every pixel is opaque: copying gives what blending would, at the cost of a copy.
        const QPainter::CompositionMode mode = painter->compositionMode();
        if (_opaque) painter->setCompositionMode(QPainter::CompositionMode_Source);
        // In runs of whole rows where an image pixel is a screen pixel; scaled, the image goes whole.
        if (!qFuzzyCompare(_image.devicePixelRatio(), 1.0) || painter->deviceTransform().type() > QTransform::TxTranslate) {
            painter->drawImage(QPointF(0.0, 0.0), _image);
        } else {
            for (int top = 0; top < _image.height(); top += FILL_ROWS) {
                const QRect rows(0, top, _image.width(), std::min(FILL_ROWS, _image.height() - top));
                painter->drawImage(rows.topLeft(), _image, rows);
            }
        }
        painter->setCompositionMode(mode);
    }

    void clear(const QColor& color) override {
        _opaque = false;
        if (_index() == 0) {
            if (const std::optional<QColor> background = _plot->_opaque_background()) {
                _image.fill(*background);
                _opaque = true;
                _blank = false;
                return;
            }
        }
        if (color.alpha() == 0) {
            _blank = true;  // cleared when something is drawn
            return;
        }
        _image.fill(color);
        _blank = false;
    }

protected:
    void reallocateBuffer() override {
        setInvalidated();
        const bool scaled = !qFuzzyCompare(1.0, mDevicePixelRatio);
        _image = QImage(scaled ? mSize * mDevicePixelRatio : mSize, QImage::Format_ARGB32_Premultiplied);
        if (scaled) _image.setDevicePixelRatio(mDevicePixelRatio);
        _opaque = false;
        _blank = true;
    }

private:
    int _index() const {
        for (int i = 0; i < _plot->mPaintBuffers.size(); ++i)
            if (_plot->mPaintBuffers.at(i).data() == this) return i;
        return -1;
    }

    BufferedPlot* _plot;
    QImage _image;
    bool _opaque = false;
    bool _blank = true;
};

namespace {

// The paint buffer index of each layer, as QCustomPlot::setupPaintBuffers assigns them: logical layers share
// the buffer before them, a buffered layer has one of its own, and logical layers after it start a new one.
template <class F>
void for_each_layer_buffer(const QList<QCPLayer*>& layers, F&& f) {
    int index = 0;
    for (qsizetype i = 0; i < layers.size(); ++i) {
        if (layers.at(i)->mode() == QCPLayer::lmLogical) {
            f(layers.at(i), index);
            continue;
        }
        f(layers.at(i), ++index);
        if (i + 1 < layers.size() && layers.at(i + 1)->mode() == QCPLayer::lmLogical) ++index;
    }
}

} // namespace

BufferedPlot::BufferedPlot(QWidget* parent) : QCustomPlot(parent) {
    // Before the library sets up its buffers for the replot, so that it reuses these.
    connect(this, &QCustomPlot::beforeReplot, this, [this] {
        _resize_replot_posted = false;
        _adopt_buffers();
    });
}

namespace {
const QEvent::Type REPLOT_RESIZED = QEvent::Type(QEvent::registerEventType());
}

// A page's first show resizes the plot to the size it had while hidden and its layout then to the shown one:
// the library's replot on each resize drew the whole plot twice. The replot waits behind the events already
// queued (the layout's among them) and still comes before the paint, which Qt queues at a lower priority.
void BufferedPlot::resizeEvent(QResizeEvent*) {
    setViewport(rect());
    if (_resize_replot_posted) return;
    _resize_replot_posted = true;
    QCoreApplication::postEvent(this, new QEvent(REPLOT_RESIZED));
}

void BufferedPlot::_replot_resized() {
    if (_resize_replot_posted) replot(rpQueuedRefresh);
}

bool BufferedPlot::event(QEvent* event) {
    if (event->type() != REPLOT_RESIZED) return QCustomPlot::event(event);
    _replot_resized();
    return true;
}

void BufferedPlot::_adopt_buffers() {
    int count = 1;
    for_each_layer_buffer(mLayers, [&](QCPLayer*, int index) { count = std::max(count, index + 1); });
    for (int i = 0; i < count; ++i) {
        if (i < mPaintBuffers.size() && dynamic_cast<Buffer*>(mPaintBuffers.at(i).data())) continue;
        QSharedPointer<QCPAbstractPaintBuffer> buffer(new Buffer(this, viewport().size(), mBufferDevicePixelRatio));
        if (i < mPaintBuffers.size()) mPaintBuffers[i] = buffer;
        else mPaintBuffers.append(buffer);
    }
}

bool BufferedPlot::_buffer_shows(int index) const {
    bool shows = false;
    for_each_layer_buffer(mLayers, [&](QCPLayer* layer, int i) {
        if (shows || i != index) return;
        for (QCPLayerable* child : layer->children()) {
            if (!child->realVisibility()) continue;
            // The idle selection rectangle draws nothing.
            if (auto* selection = qobject_cast<QCPSelectionRect*>(child); selection && !selection->isActive()) continue;
            shows = true;
            return;
        }
    });
    return shows;
}

std::optional<QColor> BufferedPlot::_opaque_background() const {
    if (!mBackgroundPixmap.isNull() || mBackgroundBrush.style() != Qt::SolidPattern) return std::nullopt;
    if (mBackgroundBrush.color().alpha() != 255 || mViewport.topLeft() != QPoint(0, 0)) return std::nullopt;
    return mBackgroundBrush.color();
}

void BufferedPlot::paintEvent(QPaintEvent* event) {
    // A paint asked for at once after a resize draws the new size, not the buffers of the old one.
    _replot_resized();
    if (mPaintBuffers.isEmpty() || !dynamic_cast<Buffer*>(mPaintBuffers.first().data())) {
        QCustomPlot::paintEvent(event);
        return;
    }
    QCPPainter painter(this);
    if (!painter.isActive()) return;
    // The bottom buffer already holds the background when it is opaque.
    if (!static_cast<const Buffer*>(mPaintBuffers.first().data())->opaque()) {
        if (mBackgroundBrush.style() != Qt::NoBrush) painter.fillRect(mViewport, mBackgroundBrush);
        drawBackground(&painter);
    }
    for (const QSharedPointer<QCPAbstractPaintBuffer>& buffer : mPaintBuffers) buffer->draw(&painter);
}

} // namespace kt
