/*
 * Keeps the application's look as one Qt style sheet in a raw string and hands it out as a
 * QString. The broad QWidget rule sets the colours, and the narrower rules for fields, buttons,
 * tabs and bars override it. State rules such as :focus and :disabled restate only what changes,
 * so they rely on the border and padding given by the plain rule for the same widget. Qt parses
 * the text at run time, so a mistake in it does not stop the build.
 */
#include "configurator/lightstyle.h"

namespace vornconfig {

namespace {

// Light grey window ground, white fields, a blue accent for focus and
// selection, darker grey for disabled text. Kept small: the widgets keep
// their native metrics where the sheet says nothing.
constexpr const char* kLight = R"qss(
QWidget {
    color: #1f2328;
    background-color: #f6f7f9;
    selection-color: #ffffff;
    selection-background-color: #2f6fce;
}
QWidget:disabled {
    color: #8c959f;
}
QLineEdit, QPlainTextEdit, QTextEdit, QListView, QTreeView, QTableView {
    background-color: #ffffff;
    border: 1px solid #c4cbd3;
    border-radius: 3px;
}
QLineEdit {
    padding: 1px 3px;
}
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus {
    border-color: #2f6fce;
}
QLineEdit:disabled, QPlainTextEdit:disabled, QTextEdit:disabled {
    background-color: #eef0f3;
}
QLabel[frameShape="StyledPanel"], QLabel[frameShape="Panel"], QLabel[frameShape="Box"] {
    background-color: #ffffff;
    border: 1px solid #d0d7de;
    border-radius: 3px;
}
QFrame[frameShape="StyledPanel"] {
    border: 1px solid #d0d7de;
    border-radius: 3px;
}
QPushButton {
    background-color: #ffffff;
    border: 1px solid #b6bec8;
    border-radius: 4px;
    padding: 4px 12px;
}
QPushButton:hover {
    background-color: #eef4fc;
    border-color: #2f6fce;
}
QPushButton:pressed {
    background-color: #dbe7f8;
}
QPushButton:disabled {
    background-color: #f0f2f4;
    border-color: #d0d7de;
}
/* A small button inside a label (the firmware offer) keeps its label's height. */
QLabel QPushButton {
    padding: 0px 4px;
    border-radius: 3px;
}
QPushButton:flat {
    border: none;
    background-color: transparent;
}
QGroupBox {
    border: 1px solid #d0d7de;
    border-radius: 4px;
    margin-top: 10px;
    padding-top: 5px;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 8px;
    padding: 0 3px;
}
QTabWidget::pane {
    border: 1px solid #d0d7de;
    border-radius: 3px;
    top: -1px;
}
QTabBar::tab {
    background-color: #eaeef2;
    border: 1px solid #d0d7de;
    border-bottom: none;
    padding: 3px 10px;
    margin-right: 1px;
    border-top-left-radius: 3px;
    border-top-right-radius: 3px;
}
QTabBar::tab:selected {
    background-color: #ffffff;
}
QHeaderView::section {
    background-color: #eaeef2;
    border: none;
    border-right: 1px solid #d0d7de;
    border-bottom: 1px solid #d0d7de;
    padding: 1px 5px;
}
QDockWidget::title {
    background-color: #eaeef2;
    padding: 3px;
}
QStatusBar {
    background-color: #eaeef2;
    border-top: 1px solid #d0d7de;
}
QToolTip {
    color: #1f2328;
    background-color: #ffffe8;
    border: 1px solid #c4cbd3;
    padding: 3px;
}
QProgressBar {
    border: 1px solid #c4cbd3;
    border-radius: 3px;
    background-color: #ffffff;
    text-align: center;
}
QProgressBar::chunk {
    background-color: #2f6fce;
}
)qss";

}  // namespace

// Returns a reference to the one shared string, so callers neither own it nor can change it
// through this reference. It stays valid until static objects are destroyed at program exit.
const QString& light_style_sheet() {
    // Converted on the first call and reused by later ones. Being local, it is not built during
    // static initialisation before main(), and the language guarantees a single initialisation
    // even if several threads make the first call together.
    static const QString sheet = QString::fromUtf8(kLight);
    return sheet;
}

}  // namespace vornconfig
