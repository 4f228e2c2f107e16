// vorndriver: a Qt generic plugin that lets a test drive any of the
// program's windows from outside. Loaded only by the end-to-end tests
// (QT_PLUGIN_PATH and QT_QPA_GENERIC_PLUGINS=vorndriver:<socket path>);
// nothing of it is in the program. The protocol is in README.md.
//
// create() runs inside the QApplication constructor, before any window
// exists, so the driver watches the application through an event filter
// (first paint, shown and hidden windows, status-bar texts) and answers the
// commands that reach it over a local socket, one JSON object per line, in
// the GUI thread.
#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QGenericPlugin>
#include <QGroupBox>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QMetaEnum>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>
#include <stdexcept>

namespace {

// A cap in bytes (1048576) on an unfinished line. onReadyRead checks it after the complete lines
// are taken out, so a long batch of short commands does not count against it.
constexpr int kMaxLine = 1 << 20;
// Caps the rows whose texts describeView copies, so a reply about a huge model stays small. The
// reply's "rows" still gives the full count.
constexpr int kMaxRows = 500;

// Carries a command's failure from deep inside a lookup up to handle(), which turns its text into
// the "error" of the reply.
struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Being noreturn, it can end functions that return a value, as in boxButton() and run(), and
// callers may use a pointer right after their check. The text travels as UTF-8, which handle()
// decodes again.
[[noreturn]] void fail(const QString& text) {
    throw CommandError(text.toStdString());
}

/// `s` without the marks (U+2068, U+2069) that keep texts from outside apart
/// in their writing direction.
QString unmarked(QString s) { return s.remove(QChar(0x2068)).remove(QChar(0x2069)); }

// Windows without an object name are reported by class name, a string that matchesWindow() accepts
// back as a "window" value.
QString windowName(const QWidget* w) {
    return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                     : w->objectName();
}

// The class test takes in base classes: "QDialog" matches a window of any class derived from it,
// so a spec may match several windows. topLevels() settles their order.
bool matchesWindow(const QWidget* top, const QString& spec) {
    return top->objectName() == spec || top->inherits(spec.toLatin1().constData());
}

// Written as [x, y, width, height].
QJsonArray rect(const QRect& r) {
    return {r.x(), r.y(), r.width(), r.height()};
}

// Maps between the button names of the protocol ("Ok", "Cancel") and Qt's values. describe() uses
// it from value to name, boxButton() from name to value, so a test can send back what it read.
QMetaEnum standardButtons() {
    const QMetaObject& mo = QDialogButtonBox::staticMetaObject;
    return mo.enumerator(mo.indexOfEnumerator("StandardButtons"));
}

// An unset brush still has a colour (black), so the style is checked first; the empty string then
// means that no colour was set.
QString colorName(const QBrush& brush) {
    return brush.style() == Qt::NoBrush ? QString() : brush.color().name();
}

// Two paths end in send(). Events of the application pass eventFilter() or a status bar's signal
// and go out unasked; commands go from onReadyRead() through handle() to run(), whose result
// becomes the reply. Both share the one socket and clock, so a test can order events and "ping"
// replies by "ms". The class has no Q_OBJECT because it declares no signals or slots of its own;
// it connects member pointers and lambdas.
class Driver : public QObject {
  public:
    explicit Driver(const QString& channel) {
        // Started before the connection is made, so the "ms" values include the time spent
        // connecting.
        clock_.start();
        socket_.connectToServer(channel);
        // Blocks for up to ten seconds, which works here without a running event loop. On failure
        // the constructor leaves before the filter is installed: the program then runs on
        // undriven, with a warning.
        if (!socket_.waitForConnected(10000)) {
            qWarning("vorndriver: cannot connect to %s: %s", qUtf8Printable(channel),
                     qUtf8Printable(socket_.errorString()));
            return;
        }
        connect(&socket_, &QLocalSocket::readyRead, this, &Driver::onReadyRead);
        qApp->installEventFilter(this);
        // Sent from the constructor, before any event or reply, so it is the first line the test
        // reads.
        send({{"event", "hello"},
              {"pid", static_cast<qint64>(QCoreApplication::applicationPid())},
              {"platform", QGuiApplication::platformName()}});
    }

    // Returns false in all cases, so the application gets its events unchanged; the driver just
    // looks on.
    bool eventFilter(QObject* obj, QEvent* ev) override {
        switch (ev->type()) {
            case QEvent::Paint:
                // A paint of any child counts for its top-level window, since that is what the
                // test waits for.
                if (auto* w = qobject_cast<QWidget*>(obj)) notePaint(w->window());
                break;
            case QEvent::Show:
            case QEvent::Hide:
                // Child widgets get Show and Hide events too, and tooltips are windows of their
                // own; both are left out to keep the event stream to real windows.
                if (auto* w = qobject_cast<QWidget*>(obj);
                    w && w->isWindow() && w->windowType() != Qt::ToolTip) {
                    const bool shown = ev->type() == QEvent::Show;
                    // Done at once rather than in the timer below, so that a message set while the
                    // window is being shown is not missed.
                    if (shown) hookStatusBars(w);
                    // After the event, so the state the test reads agrees.
                    QTimer::singleShot(0, this, [this, w = QPointer<QWidget>(w), shown] {
                        // The window may be deleted between the event and the timer; the QPointer
                        // is then null and nothing is sent.
                        if (w) send(windowEvent(shown ? "shown" : "hidden", w));
                    });
                }
                break;
            default:
                break;
        }
        return false;
    }

  private:
    QJsonObject windowEvent(const char* what, QWidget* w) const {
        return {{"event", what},
                {"window", windowName(w)},
                {"class", w->metaObject()->className()},
                {"title", w->windowTitle()},
                {"ms", clock_.elapsed()}};
    }

    void notePaint(QWidget* top) {
        // One "painted" event per window object: hiding and showing it again, or later repaints,
        // bring no second one.
        if (painted_.contains(top)) return;
        painted_.insert(top);
        // The set holds bare addresses. Without this removal a new window created at the address
        // of a deleted one would count as painted already and its event would be missing.
        connect(top, &QObject::destroyed, this, [this, top] { painted_.remove(top); });
        // Reported once the paint cycle of this frame is over.
        QTimer::singleShot(0, this, [this, w = QPointer<QWidget>(top)] {
            if (w) send(windowEvent("painted", w));
        });
    }

    void hookStatusBars(QWidget* top) {
        for (QStatusBar* bar : top->findChildren<QStatusBar*>()) {
            // A window can be shown many times, and each show comes through here. The mark on the
            // bar itself prevents a second connection, which would send each message twice.
            if (bar->property("_vorndriver_hooked").toBool()) continue;
            bar->setProperty("_vorndriver_hooked", true);
            connect(bar, &QStatusBar::messageChanged, this, [this, bar](const QString& text) {
                // The window is looked up when the message comes, not when the bar is hooked. A
                // cleared message arrives as an event with an empty text.
                send({{"event", "status"},
                      {"window", windowName(bar->window())},
                      {"name", bar->objectName()},
                      {"text", text},
                      {"ms", clock_.elapsed()}});
            });
        }
    }

    void send(const QJsonObject& obj) {
        // Once the test has gone, events and replies are dropped quietly and the program carries
        // on.
        if (socket_.state() != QLocalSocket::ConnectedState) return;
        // Compact JSON has no raw line breaks, and those inside strings are escaped, so the added
        // newline reliably ends the message.
        socket_.write(QJsonDocument(obj).toJson(QJsonDocument::Compact) + '\n');
        // Out before anything else happens (the last window's close ends
        // the program).
        socket_.waitForBytesWritten(1000);
    }

    void onReadyRead() {
        buffer_ += socket_.readAll();
        // The socket may deliver half a line or several at once. With two whole commands and the
        // start of a third in the buffer, two are queued and the rest waits for the next
        // readyRead.
        for (qsizetype nl; (nl = buffer_.indexOf('\n')) >= 0;) {
            const QByteArray line = buffer_.left(nl);
            buffer_.remove(0, nl + 1);
            if (line.trimmed().isEmpty()) continue;
            // Run later, not inside readyRead: a command may enter a nested
            // event loop (a modal dialog) and the next commands must still
            // arrive meanwhile.
            QTimer::singleShot(0, this, [this, line] { handle(line); });
        }
        // What is left here has no newline yet. Dropping it beyond the limit keeps a sender that
        // never ends its line from filling the memory.
        if (buffer_.size() > kMaxLine) buffer_.clear();
    }

    void handle(const QByteArray& line) {
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
        if (!doc.isObject()) {
            // Without an object there is no "id" to return, so this reply goes out without one.
            send({{"ok", false}, {"error", "not a JSON object: " + err.errorString()}});
            return;
        }
        const QJsonObject cmd = doc.object();
        QJsonObject reply;
        try {
            // Exceptions must be caught here: handle() is called from a timer, and Qt's event loop
            // is not meant to have exceptions pass through it.
            reply = run(cmd);
            reply["ok"] = true;
        } catch (const std::exception& e) {
            reply = {{"ok", false}, {"error", QString::fromUtf8(e.what())}};
        }
        // Replies can come out of order, so the id is what pairs them. A click that opens a modal
        // dialog is answered after the dialog closes, while commands sent later are answered in
        // between.
        reply["id"] = cmd.value("id");
        send(reply);
    }

    // --------------------------------------------------------- finding

    static QList<QWidget*> topLevels(const QJsonObject& cmd) {
        // Hidden windows stay in the result, behind the visible ones, so a test can still read a
        // window that is not shown, yet a visible one wins when both match.
        QList<QWidget*> visible, hidden;
        const QString spec = cmd.value("window").toString();
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!spec.isEmpty() && !matchesWindow(top, spec)) continue;
            (top->isVisible() ? visible : hidden).append(top);
        }
        return visible + hidden;
    }

    static QWidget* window(const QJsonObject& cmd) {
        const QList<QWidget*> tops = topLevels(cmd);
        // Guards first(), which needs a non-empty list.
        if (tops.isEmpty()) fail("no window " + cmd.value("window").toString());
        return tops.first();
    }

    // The object named `name` ("a/b": b inside a), searched in the chosen
    // window (or all, shown ones first); "index" picks among equal names.
    static QObject* object(const QJsonObject& cmd) {
        const QString name = cmd.value("name").toString();
        // A command without "name" acts on the window itself.
        if (name.isEmpty()) return window(cmd);
        const QStringList parts = name.split(u'/');
        QList<QObject*> found;
        for (QWidget* top : topLevels(cmd)) {
            QList<QObject*> scope;
            // findChildren() leaves out the object it is called on, so the window's own name is
            // compared separately.
            if (top->objectName() == parts.first()) scope.append(top);
            scope += top->findChildren<QObject*>(parts.first());
            // Each further part searches below all matches so far, at any depth. For "box/ok" with
            // two objects "box", each holding one "ok", two objects remain, and "index" 1 picks
            // the second.
            for (qsizetype i = 1; i < parts.size(); ++i) {
                QList<QObject*> next;
                for (QObject* o : scope) next += o->findChildren<QObject*>(parts[i]);
                scope = next;
            }
            found += scope;
        }
        const int index = cmd.value("index").toInt(0);
        // This also catches a name that matches nothing: index 0 of 0 fails.
        if (index < 0 || index >= found.size())
            fail(QString("no object %1 (index %2 of %3)").arg(name).arg(index).arg(found.size()));
        return found.at(index);
    }

    static QWidget* widget(const QJsonObject& cmd) {
        // Names may belong to actions or other plain objects, for which the callers' widget calls
        // would make no sense.
        auto* w = qobject_cast<QWidget*>(object(cmd));
        if (!w) fail(cmd.value("name").toString() + " is not a widget");
        return w;
    }

    // -------------------------------------------------------- describing

    static QJsonObject describe(QObject* o) {
        // The keys depend on the type: an object that is neither action nor widget gets just these
        // two, and the branches below add what a user could read from the widget.
        QJsonObject d{{"name", o->objectName()}, {"class", o->metaObject()->className()}};
        if (auto* a = qobject_cast<QAction*>(o)) {
            d["text"] = a->text();
            d["enabled"] = a->isEnabled();
            d["checked"] = a->isChecked();
            d["visible"] = a->isVisible();
            return d;
        }
        auto* w = qobject_cast<QWidget*>(o);
        if (!w) return d;
        // False as well when a parent is hidden, so a page behind another tab reads as not
        // visible.
        d["visible"] = w->isVisible();
        d["enabled"] = w->isEnabled();
        d["window"] = windowName(w->window());
        d["title"] = w->windowTitle();
        d["tooltip"] = w->toolTip();
        // Relative to the top-level window, not the screen; a window's own position therefore
        // reads as 0, 0.
        d["geometry"] = rect(QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size()));
        if (w->isWindow()) {
            d["active"] = w->isActiveWindow();
            d["modal"] = w->isModal();
        }
        if (auto* l = qobject_cast<QLabel*>(w)) {
            d["text"] = l->text();
            // Lets a test compare wording without the markup, while "text" keeps the label's
            // source.
            d["plain"] = Qt::mightBeRichText(l->text())
                             ? QTextDocumentFragment::fromHtml(l->text()).toPlainText()
                             : l->text();
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            d["text"] = b->text();
            d["checkable"] = b->isCheckable();
            d["checked"] = b->isChecked();
        } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
            d["text"] = e->text();
            d["placeholder"] = e->placeholderText();
            d["readonly"] = e->isReadOnly();
        } else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
            d["text"] = p->toPlainText();
            d["lines"] = lines(p->document());
        } else if (auto* t = qobject_cast<QTextEdit*>(w)) {
            d["text"] = t->toPlainText();
            d["html"] = t->toHtml();
            d["markdown"] = t->toMarkdown();
            d["lines"] = lines(t->document());
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
            // Entries as read: without the marks that keep a sensor's
            // strings apart in their writing direction.
            d["text"] = unmarked(c->currentText());
            d["current"] = c->currentIndex();
            QJsonArray items, data;
            for (int i = 0; i < c->count(); ++i) {
                items.append(unmarked(c->itemText(i)));
                // The data entry has the same position as its text in "items", so both lists can
                // be read with one index.
                data.append(QJsonValue::fromVariant(c->itemData(i)));
            }
            d["items"] = items;
            d["data"] = data;
        } else if (auto* s = qobject_cast<QAbstractSpinBox*>(w)) {
            d["text"] = s->text();
            // Other spin boxes, such as date and time editors, have no plain number and give their
            // text alone.
            if (auto* i = qobject_cast<QSpinBox*>(w)) d["value"] = i->value();
            if (auto* f = qobject_cast<QDoubleSpinBox*>(w)) d["value"] = f->value();
        } else if (auto* sl = qobject_cast<QAbstractSlider*>(w)) {
            d["value"] = sl->value();
        } else if (auto* pb = qobject_cast<QProgressBar*>(w)) {
            d["value"] = pb->value();
            d["minimum"] = pb->minimum();
            d["maximum"] = pb->maximum();
            d["text"] = pb->text();
        } else if (auto* sb = qobject_cast<QStatusBar*>(w)) {
            d["text"] = sb->currentMessage();
        } else if (auto* tw = qobject_cast<QTabWidget*>(w)) {
            QJsonArray items, enabled;
            for (int i = 0; i < tw->count(); ++i) {
                items.append(tw->tabText(i));
                enabled.append(tw->isTabEnabled(i));
            }
            d["items"] = items;
            d["tab_enabled"] = enabled;
            d["current"] = tw->currentIndex();
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            d["text"] = g->title();
            d["checkable"] = g->isCheckable();
            d["checked"] = g->isChecked();
        } else if (auto* box = qobject_cast<QDialogButtonBox*>(w)) {
            QJsonArray buttons;
            const QMetaEnum names = standardButtons();
            // A button added with a text of its own has no standard role name; boxButton() finds
            // it by that text.
            for (QAbstractButton* b : box->buttons())
                buttons.append(QJsonObject{{"text", b->text()},
                                           {"standard", names.valueToKey(box->standardButton(b))},
                                           {"enabled", b->isEnabled()}});
            d["buttons"] = buttons;
        } else if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
            describeView(view, d);
        }
        return d;
    }

    // One entry per text block, with the first colour set on any of its fragments. A line that
    // starts uncoloured and goes on in red is reported as red; with no colour at all the value is
    // null.
    static QJsonArray lines(const QTextDocument* doc) {
        QJsonArray out;
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            QString color;
            for (auto it = b.begin(); !it.atEnd() && color.isEmpty(); ++it)
                color = colorName(it.fragment().charFormat().foreground());
            out.append(QJsonObject{{"text", b.text()},
                                   {"color", color.isEmpty() ? QJsonValue() : QJsonValue(color)}});
        }
        return out;
    }

    static void describeView(QAbstractItemView* view, QJsonObject& d) {
        QAbstractItemModel* m = view->model();
        // A view without a model gets none of the keys below.
        if (!m) return;
        const QModelIndex root = view->rootIndex();
        // With 800 rows, "items" holds the first 500 and "rows" says 800.
        const int rows = std::min(m->rowCount(root), kMaxRows);
        const int cols = m->columnCount(root);
        QJsonArray items, headers;
        for (int r = 0; r < rows; ++r) {
            QJsonArray row;
            for (int c = 0; c < cols; ++c)
                row.append(m->data(m->index(r, c, root), Qt::DisplayRole).toString());
            // One column gives a flat list of texts, several give a list per row: ["a", "b"]
            // against [["a", "1"], ["b", "2"]].
            items.append(cols == 1 ? row.at(0) : QJsonValue(row));
        }
        for (int c = 0; c < cols; ++c)
            headers.append(m->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
        d["items"] = items;
        d["rows"] = m->rowCount(root);
        d["headers"] = headers;
        const QModelIndex cur = view->currentIndex();
        // Row and column, or -1, -1 when nothing is current.
        d["current"] =
            QJsonArray{cur.isValid() ? cur.row() : -1, cur.isValid() ? cur.column() : -1};
    }

    // ------------------------------------------------------------ acting

    static void usable(QWidget* w) {
        // Refuses what a user could not operate either, so the test gets an error instead of an
        // input without effect. isEnabled() is also false when a parent is disabled.
        if (!w->isVisible()) fail(w->objectName() + " is not visible");
        if (!w->isEnabled()) fail(w->objectName() + " is not enabled");
    }

    static QAbstractButton* boxButton(QDialogButtonBox* box, const QString& which) {
        const QMetaEnum names = standardButtons();
        bool ok = false;
        // Standard names are tried first because they do not depend on the language of the
        // program; "Cancel" finds the button whatever its label says.
        const int value = names.keyToValue(which.toLatin1().constData(), &ok);
        if (ok)
            if (QAbstractButton* b =
                    box->button(static_cast<QDialogButtonBox::StandardButton>(value)))
                return b;
        // Reached for an unknown name and for a standard button this box does not have. The
        // mnemonic mark is removed from a copy of the text: "&Retry now" matches "Retry now".
        for (QAbstractButton* b : box->buttons())
            if (b->text().remove(u'&') == which) return b;
        fail("no button " + which);
    }

    QJsonObject click(const QJsonObject& cmd) {
        QObject* o = object(cmd);
        if (auto* a = qobject_cast<QAction*>(o)) {
            // An action is no widget, so usable() does not apply; it may be triggered while its
            // menu is closed.
            if (!a->isEnabled()) fail(a->objectName() + " is not enabled");
            a->trigger();
            return {};
        }
        auto* w = qobject_cast<QWidget*>(o);
        if (!w) fail(cmd.value("name").toString() + " cannot be clicked");
        // The box itself does nothing when clicked, so "button" names the one inside it that is
        // meant.
        if (auto* box = qobject_cast<QDialogButtonBox*>(w))
            w = boxButton(box, cmd.value("button").toString());
        usable(w);
        // The click may close and delete its own window, and the widget with it. The guard turns
        // the description into an empty reply in that case.
        QPointer<QWidget> target(w);
        // click() runs the connected slots before it returns and needs no position. Other widgets
        // get a real mouse press and release in their centre.
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            b->click();
        else
            QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
        return target ? describe(target) : QJsonObject{};
    }

    QJsonObject type(const QJsonObject& cmd) {
        QWidget* w = widget(cmd);
        usable(w);
        // With the old content selected, the first key typed replaces it, as it would for a user.
        // Without "replace" the text goes in at the cursor.
        if (cmd.value("replace").toBool()) {
            if (auto* e = qobject_cast<QLineEdit*>(w))
                e->selectAll();
            else if (auto* s = qobject_cast<QAbstractSpinBox*>(w))
                s->selectAll();
            else if (auto* p = qobject_cast<QPlainTextEdit*>(w))
                p->selectAll();
            else if (auto* t = qobject_cast<QTextEdit*>(w))
                t->selectAll();
            else if (auto* c = qobject_cast<QComboBox*>(w); c && c->lineEdit())
                c->lineEdit()->selectAll();
        }
        // The keys are sent to this widget directly, so the window is not activated first as it is
        // in key().
        QTest::keyClicks(w, cmd.value("text").toString());
        return describe(w);
    }

    static bool activate(QWidget* top) {
        top->activateWindow();
        top->raise();
        // Waits up to two seconds while events keep being processed. The result is passed on in
        // the reply, not treated as a failure, because some platforms do not grant activation.
        return QTest::qWaitForWindowActive(top, 2000);
    }

    QJsonObject key(const QJsonObject& cmd) {
        QWidget* target = cmd.contains("name") ? widget(cmd) : window(cmd);
        const QKeySequence seq(cmd.value("keys").toString());
        if (seq.isEmpty()) fail("no key sequence " + cmd.value("keys").toString());
        // Shortcuts are matched against the active window, so it must be activated before the keys
        // are sent.
        const bool active = activate(target->window());
        QPointer<QWidget> guard(target);
        // A sequence may hold several strokes, such as "Ctrl+K, Ctrl+S". An earlier one can close
        // and delete the target, which ends the loop.
        for (int i = 0; i < seq.count() && guard; ++i) {
            const QKeyCombination k = seq[i];
            QTest::keyClick(guard, k.key(), k.keyboardModifiers());
        }
        return {{"active", active}};
    }

    QJsonObject select(const QJsonObject& cmd) {
        QWidget* w = widget(cmd);
        usable(w);
        const QString text = cmd.value("text").toString();
        // -1 stands for no entry given and fails the range checks below, so a command with neither
        // "entry" nor "text" is refused.
        int index = cmd.value("entry").toInt(-1);
        if (auto* c = qobject_cast<QComboBox*>(w)) {
            if (cmd.contains("text")) {
                // A given text takes precedence over "entry". It is compared without the direction
                // marks, in the form that describe() reports, and the first match wins.
                index = -1;
                for (int i = 0; i < c->count() && index < 0; ++i)
                    if (unmarked(c->itemText(i)) == text) index = i;
            }
            if (index < 0 || index >= c->count()) fail("no entry " + text);
            // Setting the index from code emits currentIndexChanged but not activated, which Qt
            // keeps for choices made by the user.
            c->setCurrentIndex(index);
        } else if (auto* tw = qobject_cast<QTabWidget*>(w)) {
            if (cmd.contains("text"))
                for (int i = 0; i < tw->count(); ++i)
                    if (tw->tabText(i).remove(u'&') == text) index = i;
            if (index < 0 || index >= tw->count()) fail("no tab " + text);
            tw->setCurrentIndex(index);
        } else if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
            QAbstractItemModel* m = view->model();
            const int column = cmd.value("column").toInt(0);
            // Views are addressed by row number under their root index, like the "items" of
            // describeView(); "text" plays no part here.
            if (!m || index < 0 || index >= m->rowCount(view->rootIndex())) fail("no row");
            view->setCurrentIndex(m->index(index, column, view->rootIndex()));
        } else {
            fail(w->objectName() + " has no entries");
        }
        return describe(w);
    }

    QJsonObject screenshot(const QJsonObject& cmd) {
        QWidget* top = window(cmd);
        QPixmap image;
        // On X11 the picture is taken from the screen, as the user sees the window. Elsewhere, or
        // when that gives nothing, grab() has the widget paint itself into a pixmap, which works
        // without a visible screen.
        if (QGuiApplication::platformName() == "xcb" && top->windowHandle())
            image = top->screen()->grabWindow(top->winId());
        if (image.isNull()) image = top->grab();
        const QString path = cmd.value("path").toString();
        if (path.isEmpty() || !image.save(path, "PNG")) fail("cannot save " + path);
        // The size is that of the saved picture in device pixels, so on a scaled screen it can
        // exceed the window's geometry.
        return {{"path", path}, {"width", image.width()}, {"height", image.height()}};
    }

    static QJsonObject windows(const QJsonObject&) {
        QJsonArray list;
        // Hidden windows are listed as well, with "visible" false; tooltips are left out as in the
        // event filter.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->windowType() != Qt::ToolTip) list.append(describe(top));
        return {{"windows", list}};
    }

    static QJsonObject children(const QJsonObject& cmd) {
        QJsonArray list;
        for (QObject* o : object(cmd)->findChildren<QObject*>()) {
            // Unnamed objects could not be addressed by "name", and the qt_ prefix marks Qt's own
            // inner parts.
            if (o->objectName().isEmpty() || o->objectName().startsWith("qt_")) continue;
            if (!qobject_cast<QWidget*>(o) && !qobject_cast<QAction*>(o)) continue;
            QJsonObject d{{"name", o->objectName()}, {"class", o->metaObject()->className()}};
            if (auto* w = qobject_cast<QWidget*>(o)) {
                d["visible"] = w->isVisible();
                d["enabled"] = w->isEnabled();
            }
            list.append(d);
        }
        return {{"children", list}};
    }

    // Returns just the command's own keys, as handle() adds "ok" and "id"; a failure leaves by
    // exception.
    QJsonObject run(const QJsonObject& cmd) {
        const QString c = cmd.value("cmd").toString();
        if (c == "ping") return {{"ms", clock_.elapsed()}};
        if (c == "windows") return windows(cmd);
        if (c == "get") return describe(object(cmd));
        if (c == "children") return children(cmd);
        if (c == "click") return click(cmd);
        if (c == "type") return type(cmd);
        if (c == "key") return key(cmd);
        if (c == "select") return select(cmd);
        if (c == "check") {
            auto* b = qobject_cast<QAbstractButton*>(widget(cmd));
            if (!b || !b->isCheckable()) fail(cmd.value("name").toString() + " is not checkable");
            usable(b);
            // Clicking instead of setChecked() makes the program react as to a user, clicked()
            // included. Nothing happens when the state is already right; "checked" defaults to
            // true.
            if (b->isChecked() != cmd.value("checked").toBool(true)) b->click();
            return describe(b);
        }
        if (c == "property") {
            const QByteArray prop = cmd.value("property").toString().toLatin1();
            QObject* o = object(cmd);
            // setProperty() returns false for a value it cannot convert and also for a name the
            // class does not declare, so a misspelt property fails when it is set.
            if (cmd.contains("value") &&
                !o->setProperty(prop.constData(), cmd.value("value").toVariant()))
                fail("cannot set " + QString::fromLatin1(prop));
            // Read back after setting, so the reply shows what the object made of the value, for
            // example after limiting it to a range.
            return {{"value", QJsonValue::fromVariant(o->property(prop.constData()))}};
        }
        if (c == "activate") return {{"active", activate(window(cmd))}};
        if (c == "close") {
            // The window's close handler may refuse or ask first, so the reply does not prove that
            // it is gone; the "hidden" event does tell.
            window(cmd)->close();
            return {};
        }
        if (c == "screenshot") return screenshot(cmd);
        fail("unknown command " + c);
    }

    QLocalSocket socket_;
    // Bytes received after the last newline, kept until the rest of their line arrives.
    QByteArray buffer_;
    QElapsedTimer clock_;
    // Used for address comparison alone; the pointers in it are not followed.
    QSet<QWidget*> painted_;
};

}  // namespace

class VornDriverPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "vorndriver.json")

  public:
    // Qt calls this for each entry of the plugin list, with the part before the colon as key and
    // the part after it, here the socket path, as specification.
    QObject* create(const QString& key, const QString& specification) override {
        // A null result tells Qt that this plugin does not provide the key.
        if (key.compare(QLatin1String("vorndriver"), Qt::CaseInsensitive) != 0) return nullptr;
        return new Driver(specification);  // the application deletes its generic plugins' objects
    }
};

#include "vorndriver.moc"
