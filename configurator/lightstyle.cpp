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
QMainWindow::separator {
    background-color: #d0d7de;
    width: 1pt;
    height: 1pt;
}
QLineEdit, QPlainTextEdit, QTextEdit, QAbstractSpinBox, QDateEdit, QComboBox,
QListView, QTreeView, QTableView {
    background-color: #ffffff;
    border: 1px solid #c4cbd3;
    border-radius: 2pt;
    padding: 1pt 3pt;
}
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QAbstractSpinBox:focus,
QComboBox:focus {
    border: 1px solid #2f6fce;
}
QLineEdit:disabled, QPlainTextEdit:disabled, QTextEdit:disabled,
QAbstractSpinBox:disabled, QComboBox:disabled {
    background-color: #eef0f3;
}
QComboBox::drop-down {
    border: none;
    width: 12pt;
}
QComboBox QAbstractItemView {
    border: 1px solid #c4cbd3;
    selection-background-color: #2f6fce;
}
QPushButton {
    background-color: #ffffff;
    border: 1px solid #b6bec8;
    border-radius: 3pt;
    padding: 2pt 9pt;
    min-height: 12pt;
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
QPushButton:flat {
    border: none;
    background-color: transparent;
}
QLabel, QCheckBox, QRadioButton {
    background-color: transparent;
}
QGroupBox {
    border: 1px solid #d0d7de;
    border-radius: 3pt;
    margin-top: 8pt;
    padding-top: 4pt;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 6pt;
    padding: 0 2pt;
}
QTabWidget::pane {
    border: 1px solid #d0d7de;
    border-radius: 2pt;
    top: -1px;
}
QTabBar::tab {
    background-color: #eaeef2;
    border: 1px solid #d0d7de;
    border-bottom: none;
    padding: 2pt 8pt;
    margin-right: 1pt;
    border-top-left-radius: 2pt;
    border-top-right-radius: 2pt;
}
QTabBar::tab:selected {
    background-color: #ffffff;
}
QHeaderView::section {
    background-color: #eaeef2;
    border: none;
    border-right: 1px solid #d0d7de;
    border-bottom: 1px solid #d0d7de;
    padding: 1pt 4pt;
}
QDockWidget::title {
    background-color: #eaeef2;
    padding: 2pt;
}
QStatusBar {
    background-color: #eaeef2;
    border-top: 1px solid #d0d7de;
}
QMenuBar {
    background-color: #f6f7f9;
}
QToolTip {
    color: #1f2328;
    background-color: #ffffe8;
    border: 1px solid #c4cbd3;
    padding: 2pt;
}
QProgressBar {
    border: 1px solid #c4cbd3;
    border-radius: 2pt;
    background-color: #ffffff;
    text-align: center;
}
QProgressBar::chunk {
    background-color: #2f6fce;
}
)qss";

}  // namespace

const QString& light_style_sheet() {
    static const QString sheet = QString::fromUtf8(kLight);
    return sheet;
}

}  // namespace vornconfig
