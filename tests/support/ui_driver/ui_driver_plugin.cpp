// Test-only Qt generic plugin: lets a test drive a real binary's widgets over a local socket.
//
// Loaded with QT_PLUGIN_PATH=<build>/plugins and QT_QPA_GENERIC_PLUGINS=ktuidriver:<socket path>.
// One JSON object per line each way. Requests: {"cmd": ..., "name": <object name or a/b/c path>,
// "match": <shown text, to pick one of several of that name>, ...}.
// A path part "*" matches any name. Besides reading and clicking: "focus" (give a widget the keyboard focus),
// "wheel" ("delta": angle, default -120 = one notch down), "key" ("focused": true sends where the keyboard would: to
// the focus widget, else to the active window),
// "double_click" (two clicks through the window, "gap_ms" apart), "key" with "autorepeat": true (a held key's repeat),
// "focused" (the focus widget of the moment, with its path of object names, or "name": null),
// "texts" (every text an operator can read in the visible windows: {"texts": [{"where": ..., "text": ...}]}),
// "clipped" (the captions, labels and tabs the visible windows cut short: {"clipped": [{"where", "text", "width", "needs"}]}).
// Replies: {"ok": true, ...} or {"ok": false, "error": <text>}.
// Actions that may open a modal loop (click, key, type, close) are acknowledged first and performed
// right after, so the socket keeps answering while a dialog is open.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QGroupBox>
#include <QHeaderView>
#include <QMenu>
#include <QMetaProperty>
#include <QTabBar>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QScrollArea>
#include <QScrollBar>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGenericPlugin>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStatusBar>
#include <QTextEdit>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <QDeadlineTimer>

namespace {

QString widget_text(QWidget* w);

// The first visible widget at the path (an object name, or names joined by "/" for nesting), else the first
// hidden one. With `match`, only widgets showing exactly that text count (style classes share object names).
QWidget* find_widget(const QString& path, const QString& match = {})
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) return nullptr;
    QWidget* fallback = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        QList<QWidget*> scope{top};
        for (int i = 0; i < parts.size() && !scope.isEmpty(); ++i) {
            QList<QWidget*> next;
            // "*" stands for any name: unnamed parts such as a message box's buttons ("qt_msgbox_buttonbox/*").
            const bool any = parts[i] == QLatin1String("*");
            for (QWidget* w : scope) {
                if (i == 0 && (any || w->objectName() == parts[i])) next.append(w);
                next.append(any ? w->findChildren<QWidget*>() : w->findChildren<QWidget*>(parts[i]));
            }
            scope = next;
        }
        for (QWidget* w : scope) {
            if (!match.isEmpty() && widget_text(w) != match) continue;
            if (w->isVisible()) return w;
            if (!fallback) fallback = w;
        }
    }
    return fallback;
}

QString widget_text(QWidget* w)
{
    if (auto* x = qobject_cast<QLabel*>(w)) return x->text();
    if (auto* x = qobject_cast<QStatusBar*>(w)) return x->currentMessage();
    if (auto* x = qobject_cast<QLineEdit*>(w)) return x->text();
    if (auto* x = qobject_cast<QAbstractButton*>(w)) return x->text();
    if (auto* x = qobject_cast<QComboBox*>(w)) return x->currentText();
    if (auto* x = qobject_cast<QAbstractSpinBox*>(w)) return x->text();
    if (auto* x = qobject_cast<QPlainTextEdit*>(w)) return x->toPlainText();
    if (auto* x = qobject_cast<QTextEdit*>(w)) return x->toPlainText();
    return w->windowTitle();
}

// What an operator reads in a widget: its texts, tooltip, window title, the items of a combo box or a view with
// their headers, placeholders, and the texts of the plot items and actions it owns (properties "text", "label",
// "html", "name", "toolTip" of its non-widget children).
void collect_texts(QWidget* w, QJsonArray& out)
{
    const QString where = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
    auto add = [&](const QString& kind, const QString& text) {
        if (text.trimmed().isEmpty()) return;
        out.append(QJsonObject{{QStringLiteral("where"), where + QLatin1Char(':') + kind}, {QStringLiteral("text"), text}});
    };
    add(QStringLiteral("text"), widget_text(w));
    add(QStringLiteral("tooltip"), w->toolTip());
    add(QStringLiteral("status tip"), w->statusTip());
    if (w->isWindow()) add(QStringLiteral("window title"), w->windowTitle());
    if (auto* x = qobject_cast<QLineEdit*>(w)) add(QStringLiteral("placeholder"), x->placeholderText());
    if (auto* x = qobject_cast<QPlainTextEdit*>(w)) add(QStringLiteral("placeholder"), x->placeholderText());
    if (auto* x = qobject_cast<QTextEdit*>(w)) add(QStringLiteral("placeholder"), x->placeholderText());
    if (auto* x = qobject_cast<QGroupBox*>(w)) add(QStringLiteral("title"), x->title());
    if (auto* x = qobject_cast<QSpinBox*>(w)) {
        add(QStringLiteral("special value"), x->specialValueText());
        add(QStringLiteral("suffix"), x->suffix());
        add(QStringLiteral("prefix"), x->prefix());
    }
    if (auto* x = qobject_cast<QDoubleSpinBox*>(w)) {
        add(QStringLiteral("special value"), x->specialValueText());
        add(QStringLiteral("suffix"), x->suffix());
        add(QStringLiteral("prefix"), x->prefix());
    }
    if (auto* x = qobject_cast<QComboBox*>(w)) {
        add(QStringLiteral("placeholder"), x->placeholderText());
        for (int i = 0; i < x->count(); ++i) {
            add(QStringLiteral("item"), x->itemText(i));
            add(QStringLiteral("item tooltip"), x->itemData(i, Qt::ToolTipRole).toString());
        }
    }
    if (auto* x = qobject_cast<QTabBar*>(w))
        for (int i = 0; i < x->count(); ++i) {
            add(QStringLiteral("tab"), x->tabText(i));
            add(QStringLiteral("tab tooltip"), x->tabToolTip(i));
        }
    if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->model()) {
        const QAbstractItemModel* m = view->model();
        for (const Qt::Orientation o : {Qt::Horizontal, Qt::Vertical}) {
            const int n = o == Qt::Horizontal ? m->columnCount() : std::min(m->rowCount(), 500);
            for (int i = 0; i < n; ++i) {
                add(QStringLiteral("header"), m->headerData(i, o, Qt::DisplayRole).toString());
                add(QStringLiteral("header tooltip"), m->headerData(i, o, Qt::ToolTipRole).toString());
            }
        }
        // Rows of a tree are walked one level down per parent, capped: a listing of an archive can be long.
        std::function<void(const QModelIndex&, int)> rows = [&](const QModelIndex& parent, int depth) {
            const int count = std::min(m->rowCount(parent), 500);
            for (int r = 0; r < count; ++r)
                for (int c = 0; c < m->columnCount(parent); ++c) {
                    const QModelIndex i = m->index(r, c, parent);
                    add(QStringLiteral("item"), i.data(Qt::DisplayRole).toString());
                    add(QStringLiteral("item tooltip"), i.data(Qt::ToolTipRole).toString());
                    if (c == 0 && depth < 3 && m->hasChildren(i)) rows(i, depth + 1);
                }
        };
        rows(QModelIndex(), 0);
    }
    for (QAction* a : w->actions()) {
        if (!a->isVisible()) continue;
        add(QStringLiteral("action"), a->text());
        if (a->toolTip() != a->text() && !a->toolTip().startsWith(a->text().remove(QLatin1Char('&'))))
            add(QStringLiteral("action tooltip"), a->toolTip());
    }
    for (QObject* o : w->children()) {
        if (o->isWidgetType()) continue;
        const QList<QObject*> inner = o->findChildren<QObject*>();
        for (QObject* item : QList<QObject*>{o} + inner) {
            if (item->isWidgetType() || qobject_cast<QAction*>(item)) continue;
            const QVariant shown = item->property("visible");
            if (shown.isValid() && !shown.toBool()) continue;
            for (const char* prop : {"text", "label", "html", "name", "toolTip"}) {
                const int at = item->metaObject()->indexOfProperty(prop);
                if (at < 0) continue;
                const QVariant v = item->metaObject()->property(at).read(item);
                if (v.typeId() == QMetaType::QString) add(QString::fromLatin1(item->metaObject()->className()), v.toString());
            }
        }
    }
}

// What a narrow window cuts short, in the visible windows: buttons and check boxes narrower than their caption
// needs, one-line labels narrower than their text (also those made to give way) and wrapped ones lower than their
// lines (then "width" and "needs" are heights), texts painted shortened with "…"
// (widgets that say so through their "elided" property: the event buttons' hint lines, the labels that elide),
// header sections narrower than their title, tabs narrower than their title, and scroll areas without a
// horizontal bar whose content is wider than their viewport ("(scroll content)"). The same rules as the widget
// tests' layout check, by class name and property: this plugin links none of the program's libraries.
// The alert band's line is left out: it is made to paint one line, whatever its length.
QJsonArray clipped_texts()
{
    // A text set in this turn has asked for its room but not been laid out yet: measured now, it would look cut
    // for the one turn before it is first painted laid out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QJsonArray out;
    auto add = [&](QWidget* w, const QString& text, int has, int needs) {
        const QString where = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
        out.append(QJsonObject{{QStringLiteral("where"), where},
                               {QStringLiteral("class"), QString::fromLatin1(w->metaObject()->className())},
                               {QStringLiteral("text"), text},
                               {QStringLiteral("width"), has},
                               {QStringLiteral("needs"), needs}});
    };
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        QList<QWidget*> all = top->findChildren<QWidget*>();
        all.prepend(top);
        for (QWidget* w : all) {
            if (!w->isVisible() || w->width() <= 0) continue;
            const QByteArray cls = w->metaObject()->className();
            if (cls == "kt::AlertText") continue;
            if (w->property("elided").toBool()) {
                add(w, widget_text(w), w->width(), w->sizeHint().width());
            } else if (cls == "kt::EventButton") {
                if (w->minimumSizeHint().width() > w->width())
                    add(w, static_cast<QAbstractButton*>(w)->text(), w->width(), w->minimumSizeHint().width());
            } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
                if (!b->text().isEmpty() && b->sizeHint().width() > b->width()) add(w, b->text(), b->width(), b->sizeHint().width());
            } else if (auto* l = qobject_cast<QLabel*>(w)) {
                if (cls == "kt::ElidedLabel" || l->text().isEmpty() || !l->pixmap().isNull()) continue;
                // A wrapped label is cut when its lines need more height than it got.
                if (l->wordWrap()) {
                    if (l->heightForWidth(l->width()) > l->height()) add(w, l->text(), l->height(), l->heightForWidth(l->width()));
                } else if (l->sizeHint().width() > l->width()) {
                    add(w, l->text(), l->width(), l->sizeHint().width());
                }
            } else if (auto* h = qobject_cast<QHeaderView*>(w)) {
                if (h->orientation() != Qt::Horizontal || !h->model()) continue;
                for (int i = 0; i < h->count(); ++i) {
                    if (h->isSectionHidden(i) || h->sectionSize(i) <= 0) continue;
                    const QString title = h->model()->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString();
                    if (!title.isEmpty() && h->sectionSizeHint(i) > h->sectionSize(i))
                        add(w, title, h->sectionSize(i), h->sectionSizeHint(i));
                }
            } else if (auto* area = qobject_cast<QScrollArea*>(w)) {
                // With the horizontal bar off, content wider than the viewport is cut at its right edge.
                QWidget* content = area->widget();
                if (content && area->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff
                    && content->width() > area->viewport()->width())
                    add(w, QStringLiteral("(scroll content)"), area->viewport()->width(), content->width());
            } else if (auto* t = qobject_cast<QTabBar*>(w)) {
                // Tabs that do not all fit are elided or scrolled out of sight.
                if (t->sizeHint().width() > t->width()) {
                    QStringList titles;
                    for (int i = 0; i < t->count(); ++i) titles << t->tabText(i);
                    add(w, titles.join(QStringLiteral(" | ")), t->width(), t->sizeHint().width());
                }
            }
        }
    }
    return out;
}

QJsonObject describe(QWidget* w)
{
    QJsonObject o;
    o.insert(QStringLiteral("ok"), true);
    o.insert(QStringLiteral("class"), QString::fromLatin1(w->metaObject()->className()));
    o.insert(QStringLiteral("visible"), w->isVisible());
    o.insert(QStringLiteral("enabled"), w->isEnabled());
    o.insert(QStringLiteral("text"), widget_text(w));
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        o.insert(QStringLiteral("checkable"), b->isCheckable());
        o.insert(QStringLiteral("checked"), b->isChecked());
    }
    if (auto* x = qobject_cast<QAbstractSlider*>(w)) o.insert(QStringLiteral("value"), x->value());
    if (auto* x = qobject_cast<QAbstractScrollArea*>(w)) o.insert(QStringLiteral("scroll_y"), x->verticalScrollBar()->value());
    o.insert(QStringLiteral("focus"), w->hasFocus());
    o.insert(QStringLiteral("width"), w->width());
    o.insert(QStringLiteral("height"), w->height());
    const QPoint at = w->mapToGlobal(QPoint(0, 0));   // where a real pointer would aim
    o.insert(QStringLiteral("x"), at.x());
    o.insert(QStringLiteral("y"), at.y());
    return o;
}

QJsonObject fail(const QString& text)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

void send_key(QWidget* target, int key, Qt::KeyboardModifiers mods, const QString& text)
{
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QApplication::sendEvent(target, &release);
}

void send_click(QWidget* w)
{
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        b->click();
        return;
    }
    const QPointF local(w->width() / 2.0, w->height() / 2.0);
    const QPointF global = w->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &release);
}

// A mouse event as the window system hands it over: to the window, which finds the widget under the pointer at
// that moment, stamped with the given time.
void send_window_mouse(QWindow* window, QEvent::Type type, const QPointF& global, quint64 stamp)
{
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, window->mapFromGlobal(global), global, Qt::LeftButton, held, Qt::NoModifier);
    e.setTimestamp(stamp);
    QApplication::sendEvent(window, &e);
}

class Driver : public QObject {
public:
    explicit Driver(const QString& socket_path)
    {
        QLocalServer::removeServer(socket_path);
        _server.setSocketOptions(QLocalServer::UserAccessOption);
        if (!_server.listen(socket_path)) {
            qWarning("ui driver: cannot listen on %s: %s", qPrintable(socket_path),
                     qPrintable(_server.errorString()));
            return;
        }
        // The test client waits for this line before it connects.
        std::fprintf(stderr, "kt-ui-driver: listening\n");
        std::fflush(stderr);
        connect(&_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* s = _server.nextPendingConnection()) {
                connect(s, &QLocalSocket::readyRead, this, [this, s] { read(s); });
                connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }

private:
    void read(QLocalSocket* s)
    {
        while (s->canReadLine()) {
            const QByteArray line = s->readLine().trimmed();
            if (line.isEmpty()) continue;
            QJsonParseError err{};
            const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
            const QJsonObject reply =
                doc.isObject() ? handle(doc.object(), s) : fail(QStringLiteral("bad request: ") + err.errorString());
            if (!reply.isEmpty()) reply_to(s, reply);
        }
    }

    static void reply_to(QLocalSocket* s, const QJsonObject& reply)
    {
        s->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
        s->flush();
    }

    // Runs after the acknowledgement has gone out.
    static void later(QWidget* w, std::function<void(QWidget*)> action)
    {
        QPointer<QWidget> guard(w);
        QTimer::singleShot(0, qApp, [guard, action] {
            if (guard) action(guard);
        });
    }

    QJsonObject handle(const QJsonObject& req, QLocalSocket* s)
    {
        const QString cmd = req.value(QStringLiteral("cmd")).toString();
        const QString name = req.value(QStringLiteral("name")).toString();
        if (cmd == QLatin1String("ping")) return QJsonObject{{QStringLiteral("ok"), true}};
        if (cmd == QLatin1String("list")) {
            QJsonArray names;
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (!top->isVisible()) continue;
                QList<QWidget*> all = top->findChildren<QWidget*>();
                all.prepend(top);
                for (QWidget* w : all)
                    if (w->isVisible() && !w->objectName().isEmpty()) names.append(w->objectName());
            }
            return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("names"), names}};
        }
        if (cmd == QLatin1String("focused")) {
            QWidget* f = QApplication::focusWidget();
            if (!f) return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("name"), QJsonValue()}};
            QJsonObject o = describe(f);
            QStringList path;
            for (QWidget* p = f; p; p = p->parentWidget())
                if (!p->objectName().isEmpty()) path.prepend(p->objectName());
            o.insert(QStringLiteral("name"), path.join(QLatin1Char('/')));
            return o;
        }
        if (cmd == QLatin1String("wait")) {
            // Answers once the widget is visible (and, when asked, shows the text, contains it with
            // "contains": true, matches the regular expression "pattern", or no longer shows it with
            // "not": true), or at the deadline. Checked in the program, so a state shown for a moment is seen.
            const int timeout = req.value(QStringLiteral("timeout_ms")).toInt(5000);
            const QString want = req.value(QStringLiteral("text")).toString();
            const bool has_pattern = req.contains(QStringLiteral("pattern"));
            const QRegularExpression pattern(req.value(QStringLiteral("pattern")).toString());
            const bool has_text = req.contains(QStringLiteral("text")) || has_pattern;
            const QString match = req.value(QStringLiteral("match")).toString();
            const bool contains = req.value(QStringLiteral("contains")).toBool(false);
            const bool negate = req.value(QStringLiteral("not")).toBool(false);
            auto* timer = new QTimer(s);
            auto deadline = std::make_shared<QDeadlineTimer>(timeout);
            QPointer<QLocalSocket> sock(s);
            auto check = [timer, deadline, sock, name, want, has_text, has_pattern, pattern, match, contains, negate] {
                if (!sock) return;
                QWidget* w = find_widget(name, match);
                const QString shown = w ? widget_text(w) : QString();
                const bool hit = has_pattern ? pattern.match(shown).hasMatch() : contains ? shown.contains(want) : shown == want;
                const bool ready = w && w->isVisible() && (!has_text || hit != negate);
                if (ready || deadline->hasExpired()) {
                    timer->stop();
                    timer->deleteLater();
                    reply_to(sock, ready ? describe(w) : fail(QStringLiteral("timeout waiting for ") + name));
                }
            };
            connect(timer, &QTimer::timeout, s, check);
            timer->start(20);
            return {};
        }
        if (cmd == QLatin1String("grab")) {
            QWidget* w = name.isEmpty() ? QApplication::activeWindow() : find_widget(name);
            if (!w) {
                for (QWidget* top : QApplication::topLevelWidgets())
                    if (top->isVisible() && !top->parentWidget()) {
                        w = top;
                        break;
                    }
            }
            if (!w) return fail(QStringLiteral("nothing to grab"));
            const QPixmap pix = w->grab();
            const QString path = req.value(QStringLiteral("path")).toString();
            if (!pix.save(path, "PNG")) return fail(QStringLiteral("cannot write ") + path);
            return QJsonObject{{QStringLiteral("ok"), true},
                               {QStringLiteral("width"), pix.width()},
                               {QStringLiteral("height"), pix.height()}};
        }
        if (cmd == QLatin1String("texts")) {
            QJsonArray texts;
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (!top->isVisible()) continue;
                QList<QWidget*> all = top->findChildren<QWidget*>();
                all.prepend(top);
                for (QWidget* w : all)
                    if (w->isVisible()) collect_texts(w, texts);
            }
            return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("texts"), texts}};
        }
        if (cmd == QLatin1String("clipped")) return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("clipped"), clipped_texts()}};
        if (cmd == QLatin1String("close_all")) {
            QTimer::singleShot(0, qApp, [] { QApplication::closeAllWindows(); });
            return QJsonObject{{QStringLiteral("ok"), true}};
        }

        QWidget* w = find_widget(name, req.value(QStringLiteral("match")).toString());
        if (!w) return fail(QStringLiteral("no widget named ") + name);
        if (cmd == QLatin1String("find") || cmd == QLatin1String("text")) return describe(w);
        if (cmd == QLatin1String("property")) {
            const QByteArray prop = req.value(QStringLiteral("property")).toString().toUtf8();
            const QVariant v = w->property(prop.constData());
            if (!v.isValid()) return fail(QStringLiteral("no property ") + QString::fromUtf8(prop));
            return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("value"), v.toString()}};
        }
        // Operator actions: refused on what an operator could not reach either.
        if (!w->isVisible()) return fail(name + QStringLiteral(" is not visible"));
        if (!w->isEnabled()) return fail(name + QStringLiteral(" is disabled"));
        if (cmd == QLatin1String("click")) {
            later(w, send_click);
            return QJsonObject{{QStringLiteral("ok"), true}};
        }
        if (cmd == QLatin1String("type")) {
            const QString text = req.value(QStringLiteral("text")).toString();
            const bool replace = req.value(QStringLiteral("replace")).toBool(false);
            const bool enter = req.value(QStringLiteral("enter")).toBool(true);   // false: typed, not confirmed
            later(w, [text, replace, enter](QWidget* t) {
                t->setFocus(Qt::OtherFocusReason);
                if (replace) {
                    send_key(t, Qt::Key_A, Qt::ControlModifier, {});
                    send_key(t, Qt::Key_Delete, Qt::NoModifier, {});
                }
                for (const QChar c : text) send_key(t, 0, Qt::NoModifier, QString(c));
                if (enter) send_key(t, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
            });
            return QJsonObject{{QStringLiteral("ok"), true}};
        }
        if (cmd == QLatin1String("double_click")) {
            // Two clicks at the widget's centre, "gap_ms" apart (default 100), each delivered through the window
            // to whatever lies under the pointer then: the first may change what the second lands on. The reply
            // goes out just before the second click, so the next request is served after it.
            const int gap = req.value(QStringLiteral("gap_ms")).toInt(100);
            QPointer<QLocalSocket> sock(s);
            later(w, [gap, sock](QWidget* t) {
                QWindow* window = t->window()->windowHandle();
                if (!window) {
                    if (sock) reply_to(sock, fail(QStringLiteral("no window")));
                    return;
                }
                const QPointF global = t->mapToGlobal(QPointF(t->width() / 2.0, t->height() / 2.0));
                const quint64 first = quint64(QDeadlineTimer::current().deadline());
                send_window_mouse(window, QEvent::MouseButtonPress, global, first);
                send_window_mouse(window, QEvent::MouseButtonRelease, global, first + 1);
                QPointer<QWindow> guard(window);
                QTimer::singleShot(gap, qApp, [guard, sock, global, first, gap] {
                    if (sock) reply_to(sock, guard ? QJsonObject{{QStringLiteral("ok"), true}} : fail(QStringLiteral("window gone")));
                    if (!guard) return;
                    const quint64 second = first + quint64(gap);
                    send_window_mouse(guard, QEvent::MouseButtonPress, global, second);
                    send_window_mouse(guard, QEvent::MouseButtonDblClick, global, second);
                    send_window_mouse(guard, QEvent::MouseButtonRelease, global, second + 1);
                });
            });
            return {};
        }
        if (cmd == QLatin1String("key")) {
            const QKeySequence seq = QKeySequence::fromString(req.value(QStringLiteral("key")).toString());
            if (seq.isEmpty()) return fail(QStringLiteral("bad key"));
            const QKeyCombination combo = seq[0];
            // "focused": true sends the key where the keyboard would: to the focus widget of the moment, or,
            // with none, to the active window (the named widget's window when none is active) itself.
            const bool focused = req.value(QStringLiteral("focused")).toBool(false);
            // "autorepeat": true sends the press a held key repeats, without a release.
            const bool repeat = req.value(QStringLiteral("autorepeat")).toBool(false);
            later(w, [combo, focused, repeat](QWidget* named) {
                QWidget* t = named;
                if (focused) {
                    t = QApplication::focusWidget();
                    if (!t) t = QApplication::activeWindow();
                    if (!t) t = named->window();
                }
                if (!t) return;
                const int key = int(combo.key());
                const QString text = combo.keyboardModifiers() == Qt::NoModifier && key < 0x1000000
                                         ? QString(QChar(key)).toLower()
                                         : QString();
                if (repeat) {
                    QKeyEvent press(QEvent::KeyPress, key, combo.keyboardModifiers(), text, true);
                    QApplication::sendEvent(t, &press);
                } else {
                    send_key(t, key, combo.keyboardModifiers(), text);
                }
            });
            return QJsonObject{{QStringLiteral("ok"), true}};
        }
        if (cmd == QLatin1String("focus")) {
            later(w, [](QWidget* t) {
                t->activateWindow();
                t->setFocus(Qt::TabFocusReason);
            });
            return QJsonObject{{QStringLiteral("ok"), true}};
        }
        if (cmd == QLatin1String("wheel")) {
            // A wheel notch over the widget's centre, passed up the parents while ignored, as the window
            // system's wheel events are (a synthesized event would stop at the first receiver).
            const int delta = req.value(QStringLiteral("delta")).toInt(-120);
            later(w, [delta](QWidget* t) {
                const QPointF global = t->mapToGlobal(QPointF(t->width() / 2.0, t->height() / 2.0));
                for (QWidget* at = t; at; at = at->parentWidget()) {
                    QWheelEvent e(at->mapFromGlobal(global), global, QPoint(), QPoint(0, delta), Qt::NoButton,
                                  Qt::NoModifier, Qt::NoScrollPhase, false);
                    e.setAccepted(false);
                    QApplication::sendEvent(at, &e);
                    if (e.isAccepted() || at->isWindow()) break;
                }
            });
            return QJsonObject{{QStringLiteral("ok"), true}};
        }
        if (cmd == QLatin1String("close")) {
            later(w, [](QWidget* t) { t->window()->close(); });
            return QJsonObject{{QStringLiteral("ok"), true}};
        }
        return fail(QStringLiteral("unknown command ") + cmd);
    }

    QLocalServer _server;
};

} // namespace

class UiDriverPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "ui_driver.json")
public:
    QObject* create(const QString& key, const QString& spec) override
    {
        if (key.compare(QLatin1String("ktuidriver"), Qt::CaseInsensitive) != 0 || spec.isEmpty()) return nullptr;
#ifdef SIGPIPE
        // A program the test restarts outlives the pipe of its standard error: its writes must fail, not kill it.
        std::signal(SIGPIPE, SIG_IGN);
#endif
        return new Driver(spec);
    }
};

#include "ui_driver_plugin.moc"
