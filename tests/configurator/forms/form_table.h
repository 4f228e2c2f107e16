// Checks a generated form against its design table: one row per widget,
// layout and spacer, in the order in which setupUi creates them, with its
// class, the widget it was created on, where its layout holds it, the
// properties setupUi gives it and its text.
//
//   const FormRow rows[] = {
//       {ui.vl_main, "vl_main", "QVBoxLayout", "Calibration", Place::on()},
//       {ui.label_2, "label_2", "QLabel", "widget_6", Place::form("formLayout", 1, Label),
//        {{"text", "Valid until"}}},
//       {ui.horizontalSpacer, "horizontalSpacer", "spacer", "", Place::box("horizontalLayout_2",
//       0),
//        {{"@sizeHint", QSize(40, 20)}, {"@policy", policy(Expanding, Minimum)}}},
//   };
//   check_form(form, rows);
//
// Properties are Qt properties by name; a name starting with "@" is one of
// the checks of property_of() (font parts, layout margins, spacer size).
#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QSizePolicy>
#include <QString>
#include <QTranslator>
#include <QVariant>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

class QLayout;
class QObject;
class QSpacerItem;
class QWidget;

namespace formtest {

/// Where the row's item sits.
struct Place {
    enum Kind {
        On,    ///< a layout carried by the widget named in `parent`
        Box,   ///< item `a` (0-based) of box layout `layout`
        Grid,  ///< row `a`, column `b` of grid layout `layout`, spanning one cell
        Form,  ///< row `a` of form layout `layout`, role `b`
    };
    Kind kind = On;
    const char* layout = "";
    int a = -1;
    int b = -1;

    static Place on() { return {On, "", -1, -1}; }
    static Place box(const char* l, int i) { return {Box, l, i, -1}; }
    static Place grid(const char* l, int r, int c) { return {Grid, l, r, c}; }
    static Place form(const char* l, int r, QFormLayout::ItemRole role) {
        return {Form, l, r, static_cast<int>(role)};
    }
};

using Props = std::vector<std::pair<const char*, QVariant>>;

struct FormRow {
    FormRow(QObject* o, const char* name, const char* cls, const char* parent, Place place,
            Props props = {});
    FormRow(QSpacerItem* s, const char* name, const char* cls, const char* parent, Place place,
            Props props = {});

    QObject* object = nullptr;
    QSpacerItem* spacer = nullptr;
    const char* name;
    const char* cls;     ///< Qt class name, or "spacer"
    const char* parent;  ///< object name of the widget it is created on ("" for spacers)
    Place place;
    Props props;
};

/// A size policy with both stretches 0, as a property value.
QVariant policy(QSizePolicy::Policy h, QSizePolicy::Policy v);
/// Enumerations, flags and other values QVariant has no constructor for.
template <typename T>
QVariant v(const T& value) {
    return QVariant::fromValue(value);
}

/// The value a row's property check reads: a Qt property, or "@pointSize",
/// "@bold", "@families", "@margins" (a layout's QMargins), "@spacing",
/// "@sizeHint" and "@policy" (a spacer's), "@headerVisible",
/// "@headerSectionSize", "@header0", "@header1" (a table's horizontal header).
QVariant property_of(const FormRow& row, const char* what);

/// The German catalogue, installed for the lifetime of the object.
class German {
  public:
    German();
    ~German();
    German(const German&) = delete;
    German& operator=(const German&) = delete;

  private:
    QTranslator t_;
};

/// setupUi on a widget that has an object name already keeps that name.
template <typename Ui, typename Widget>
QString name_after_setup(const QString& given) {
    Widget w;
    w.setObjectName(given);
    Ui ui;
    ui.setupUi(&w);
    return w.objectName();
}

/// Shows `d` (result reset to -1), clicks the standard button `which` of
/// `box` and gives the dialog's result; `hidden` tells whether that hid it.
int press(QDialog& d, QDialogButtonBox* box, QDialogButtonBox::StandardButton which,
          bool* hidden = nullptr);

/// Every row as the table says, and each parent's children created in table
/// order. Reports through GoogleTest; `form` is the filled widget.
void check_form(QWidget* form, std::span<const FormRow> rows);

}  // namespace formtest
