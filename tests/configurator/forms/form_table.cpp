/*
 * Compares a form filled by setupUi with a list of rows and reports mismatches through GoogleTest.
 * check_form walks the rows once: it checks an object's name, class, parent and ownership, lets
 * check_place find the item in its layout, then reads the listed properties through property_of
 * and compares them with same. On the way it groups the objects by parent, and only afterwards
 * compares the order of the children. A fatal assertion leaves just the function it stands in, so
 * a failure in check_place still lets check_form go on with that row's properties.
 */
#include "tests/configurator/forms/form_table.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QDebug>
#include <QFont>
#include <QGridLayout>
#include <QHeaderView>
#include <QLayout>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableWidget>
#include <QTest>
#include <QWidget>
#include <map>
#include <set>

namespace formtest {

FormRow::FormRow(QObject* o, const char* n, const char* c, const char* p, Place pl, Props pr)
    : object(o), name(n), cls(c), parent(p), place(pl), props(std::move(pr)) {}

// Leaves object null, as the other constructor leaves spacer null; the checks branch on which of
// the two is set. The names are kept as plain pointers, so they must outlive the row, as string
// literals do.
FormRow::FormRow(QSpacerItem* s, const char* n, const char* c, const char* p, Place pl, Props pr)
    : spacer(s), name(n), cls(c), parent(p), place(pl), props(std::move(pr)) {}

German::German() {
    EXPECT_TRUE(t_.load(QStringLiteral(":/i18n/de.qm")));
    // Has to happen before setupUi of the form under test, which fetches its texts while it runs.
    QCoreApplication::installTranslator(&t_);
}

German::~German() {
    QCoreApplication::removeTranslator(&t_);
}

int press(QDialog& d, QDialogButtonBox* box, QDialogButtonBox::StandardButton which, bool* hidden) {
    // -1 is neither Rejected (0) nor Accepted (1), so a click that finishes nothing shows up in
    // the returned result.
    d.setResult(-1);
    d.show();
    QAbstractButton* b = box->button(which);
    EXPECT_NE(b, nullptr);
    if (b) QTest::mouseClick(b, Qt::LeftButton);
    if (hidden) *hidden = !d.isVisible();
    return d.result();
}

QVariant policy(QSizePolicy::Policy h, QSizePolicy::Policy v) {
    return QVariant::fromValue(QSizePolicy(h, v));
}

namespace {

std::string show(const QVariant& v) {
    QString s;
    // The temporary QDebug writes into s at the latest when it is destroyed at the end of this
    // statement, so s is complete on the next line.
    QDebug(&s) << v;
    return s.toStdString();
}

// Enumerations and flags compare by value: a property may hand back the
// flags type where the table wrote the single enumerator.
bool same(const QVariant& a, const QVariant& b) {
    if (a == b) return true;
    const auto enumish = [](const QVariant& v) {
        return v.metaType().flags().testFlag(QMetaType::IsEnumeration) ||
               v.typeId() == QMetaType::Int || v.typeId() == QMetaType::UInt;
    };
    if (enumish(a) && enumish(b)) {
        bool ok1 = false, ok2 = false;
        const auto x = a.toLongLong(&ok1), y = b.toLongLong(&ok2);
        // A failed conversion reads as 0, so without the two flags two unconvertible values would
        // count as equal.
        return ok1 && ok2 && x == y;
    }
    return false;
}

QLayout* find_layout(QWidget* form, const char* name) {
    // The form's own layout goes first, then all layouts below it; null when neither has the name,
    // which check_place reports as a fatal failure.
    if (form->layout() && form->layout()->objectName() == QLatin1String(name))
        return form->layout();
    return form->findChild<QLayout*>(QString::fromLatin1(name));
}

void check_place(QWidget* form, const FormRow& row) {
    SCOPED_TRACE(row.name);
    // Null for widgets and also for spacer rows, whose object is null; the branches below rely on
    // that.
    QLayout* layout_here = qobject_cast<QLayout*>(row.object);
    if (row.place.kind == Place::On) {
        ASSERT_NE(layout_here, nullptr) << "only a layout is carried by a widget";
        QWidget* carrier = layout_here->parentWidget();
        ASSERT_NE(carrier, nullptr);
        EXPECT_EQ(carrier->objectName(), row.parent);
        // parentWidget() climbs through enclosing layouts, so a nested layout would name the same
        // carrier. Only the widget's own layout() tells the two apart.
        EXPECT_EQ(carrier->layout(), layout_here);
        return;
    }
    QLayout* holder = find_layout(form, row.place.layout);
    ASSERT_NE(holder, nullptr) << "no layout " << row.place.layout;
    switch (row.place.kind) {
        case Place::Box: {
            ASSERT_NE(qobject_cast<QBoxLayout*>(holder), nullptr);
            // itemAt() returns null past the end, and the lines below dereference the item.
            ASSERT_LT(row.place.a, holder->count());
            QLayoutItem* item = holder->itemAt(row.place.a);
            if (row.spacer)
                EXPECT_EQ(item->spacerItem(), row.spacer);
            else if (layout_here)
                EXPECT_EQ(item->layout(), layout_here);
            else
                EXPECT_EQ(item->widget(), row.object);
            break;
        }
        case Place::Grid: {
            auto* grid = qobject_cast<QGridLayout*>(holder);
            ASSERT_NE(grid, nullptr);
            const int index = grid->indexOf(qobject_cast<QWidget*>(row.object));
            // indexOf() gives -1 for a widget the grid does not hold, and getItemPosition() needs
            // a valid index.
            ASSERT_GE(index, 0);
            int r = -1, c = -1, rs = 0, cs = 0;
            grid->getItemPosition(index, &r, &c, &rs, &cs);
            EXPECT_EQ(r, row.place.a);
            EXPECT_EQ(c, row.place.b);
            EXPECT_EQ(rs, 1);
            EXPECT_EQ(cs, 1);
            break;
        }
        case Place::Form: {
            auto* fl = qobject_cast<QFormLayout*>(holder);
            ASSERT_NE(fl, nullptr);
            // Stays or becomes -1 when the form layout does not hold the widget, so the row
            // comparison fails for any row from 0 up.
            int r = -1;
            QFormLayout::ItemRole role{};
            fl->getWidgetPosition(qobject_cast<QWidget*>(row.object), &r, &role);
            EXPECT_EQ(r, row.place.a);
            EXPECT_EQ(static_cast<int>(role), row.place.b);
            break;
        }
        // Handled by the early return above; the case keeps the switch complete over Kind.
        case Place::On:
            break;
    }
}

}  // namespace

QVariant property_of(const FormRow& row, const char* what) {
    const std::string w(what);
    // A spacer is no QObject and has no properties to ask for, so it gets its own checks and never
    // reaches the code below.
    if (row.spacer) {
        if (w == "@sizeHint") return row.spacer->sizeHint();
        if (w == "@policy") return QVariant::fromValue(row.spacer->sizePolicy());
        ADD_FAILURE() << row.name << ": no spacer check " << w;
        return {};
    }
    // An unknown property name yields an invalid QVariant, which then fails against the expected
    // value.
    if (w.empty() || w[0] != '@') return row.object->property(what);
    if (auto* l = qobject_cast<QLayout*>(row.object)) {
        if (w == "@margins") return QVariant::fromValue(l->contentsMargins());
        if (w == "@spacing") return l->spacing();
    }
    if (auto* wd = qobject_cast<QWidget*>(row.object)) {
        if (w == "@pointSize") return wd->font().pointSize();
        if (w == "@bold") return wd->font().bold();
        if (w == "@families") return wd->font().families();
    }
    if (auto* t = qobject_cast<QTableWidget*>(row.object)) {
        // isVisible() would be false as long as the form is not shown; isVisibleTo() tells whether
        // the header would appear together with its table.
        if (w == "@headerVisible") return t->horizontalHeader()->isVisibleTo(t);
        if (w == "@headerSectionSize") return t->horizontalHeader()->defaultSectionSize();
        if (w == "@header0" || w == "@header1") {
            const QTableWidgetItem* item = t->horizontalHeaderItem(w == "@header0" ? 0 : 1);
            return item ? QVariant(item->text()) : QVariant();
        }
    }
    // Also reached by a known check on the wrong kind of object, such as "@bold" on a layout.
    ADD_FAILURE() << row.name << ": no check " << w;
    return {};
}

void check_form(QWidget* form, std::span<const FormRow> rows) {
    std::map<QObject*, std::vector<QObject*>> by_parent;
    std::set<QObject*> in_table;
    std::set<std::string> names;
    for (const FormRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(names.insert(row.name).second) << "twice in the table";
        if (row.spacer) {
            EXPECT_STREQ(row.cls, "spacer");
        } else {
            ASSERT_NE(row.object, nullptr);
            EXPECT_EQ(row.object->objectName(), row.name);
            // Compares the exact class, so a subclass with its own meta object does not pass for
            // its base.
            EXPECT_STREQ(row.object->metaObject()->className(), row.cls);
            if (auto* w = qobject_cast<QWidget*>(row.object)) {
                ASSERT_NE(w->parentWidget(), nullptr);
                EXPECT_EQ(w->parentWidget()->objectName(), row.parent);
            }
            // Climbs the parents until it meets the form; an object outside the form's tree ends
            // at null and fails.
            QObject* owner = row.object;
            while (owner && owner != form) owner = owner->parent();
            EXPECT_EQ(owner, form) << "not owned by the form widget";
            by_parent[row.object->parent()].push_back(row.object);
            in_table.insert(row.object);
        }
        check_place(form, row);
        for (const auto& [what, expected] : row.props) {
            const QVariant got = property_of(row, what);
            EXPECT_TRUE(same(got, expected))
                << row.name << "." << what << ": " << show(got) << ", want " << show(expected);
        }
    }
    // setupUi made the items in the table's order: each parent's children
    // (of those in the table) stand in that order.
    for (const auto& [parent, expected] : by_parent) {
        ASSERT_NE(parent, nullptr);
        std::vector<QObject*> got;
        // Qt adds children of its own, such as the viewport of a table, so only objects from the
        // table are kept. What remains must match in order, not just in content.
        for (QObject* c : parent->children())
            if (in_table.count(c)) got.push_back(c);
        EXPECT_EQ(got, expected) << "children of " << parent->objectName().toStdString();
    }
}

}  // namespace formtest
