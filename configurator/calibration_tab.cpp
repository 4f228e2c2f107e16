// A channel tab of the calibration window: the channel's fields, its points
// table with the fit and the plot, the reader of measured values and the CSV
// points.
#include <QChart>
#include <QChartView>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QIcon>
#include <QLineEdit>
#include <QLineSeries>
#include <QPainter>
#include <QPen>
#include <QPushButton>
#include <QScatterSeries>
#include <QStatusBar>
#include <QTableWidgetItem>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "configurator/calibration.h"
#include "configurator/calibration_fit.h"
#include "configurator/channelconfig.h"
#include "configurator/csv_points.h"
#include "configurator/modal.h"
#include "configurator/resources.h"
#include "configurator/validator.h"
#include "ui_calibchannelconfig.h"

namespace {

// A number text of a field or cell: a decimal point only, no underscores.
std::optional<double> read_number(const QString& text) {
    return vornlib::read_double(text.toStdString(), false);
}

QString number_text(double v) {
    return QString::fromStdString(vornlib::format_double(v));
}

QString rounded_text(double v) {
    return QString::fromStdString(vornconfig::_round_str(v));
}

// The number of a field's text, else of its placeholder, else the default.
double field_or_placeholder(const QLineEdit* e, double fallback) {
    const QString t = e->text().isEmpty() ? e->placeholderText() : e->text();
    return read_number(t).value_or(fallback);
}

}  // namespace

// ---------------------------------------------------------------------------
// CalibChannelConfig: construction
// ---------------------------------------------------------------------------

ByteSizeValidator& CalibChannelConfig::byte_size_validator_6() {
    static ByteSizeValidator v(6, 4);
    return v;
}

ByteSizeValidator& CalibChannelConfig::byte_size_validator_15() {
    static ByteSizeValidator v(15);
    return v;
}

CalibChannelConfig::CalibChannelConfig(int number, Calibration* window)
    : QWidget(nullptr), _w(window), number(number), ui(std::make_unique<Ui_CalibChannelConfig>()) {
    ui->setupUi(this);

    // The plot: black on white, set on this chart; one series of points and
    // one curve, both emptied and refilled by calc.
    QChart* chart = ui->plot->chart();
    ui->plot->setBackgroundBrush(Qt::white);
    ui->plot->setRenderHint(QPainter::Antialiasing);
    chart->setBackgroundBrush(Qt::white);
    chart->setBackgroundRoundness(0);
    chart->setPlotAreaBackgroundVisible(false);
    chart->legend()->hide();
    _axisX = new QValueAxis(chart);
    _axisY = new QValueAxis(chart);
    for (QValueAxis* axis : {_axisX, _axisY}) {
        axis->setLinePenColor(Qt::black);
        axis->setLabelsColor(Qt::black);
        axis->setGridLineVisible(false);
        axis->setLabelFormat(QStringLiteral("%.4g"));
        axis->setRange(0.0, 1.0);
    }
    chart->addAxis(_axisX, Qt::AlignBottom);
    chart->addAxis(_axisY, Qt::AlignLeft);
    _curveSeries = new QLineSeries(chart);
    QPen pen(QColor(200, 200, 200));
    pen.setWidth(2);
    pen.setCosmetic(true);
    _curveSeries->setPen(pen);
    _pointSeries = new QScatterSeries(chart);
    _pointSeries->setMarkerShape(QScatterSeries::MarkerShapeCircle);
    _pointSeries->setMarkerSize(10);
    _pointSeries->setColor(QColor(50, 50, 150));
    _pointSeries->setBorderColor(QColor(200, 200, 200));
    for (QAbstractSeries* s : {static_cast<QAbstractSeries*>(_curveSeries),
                               static_cast<QAbstractSeries*>(_pointSeries)}) {
        chart->addSeries(s);
        s->attachAxis(_axisX);
        s->attachAxis(_axisY);
    }

    ui->le_shortName->setValidator(&byte_size_validator_6());
    ui->le_name->setValidator(&byte_size_validator_15());
    ui->le_unit->setValidator(&byte_size_validator_15());
    ui->le_channel->setText(QString::number(number));
    ui->cb_disp_mode->addItems(
        {QStringLiteral("-"), QStringLiteral("Fix Point"), QStringLiteral("Scientific")});
    ui->sp_disp_digits->setMaximum(7);
    ui->table_calibPoints->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);

    ui->but_addRow->setIcon(QIcon(QStringLiteral(":/plus.svg")));
    connect(ui->but_addRow, &QPushButton::clicked, this, [this] { _addRow(); });
    ui->but_removeRow->setIcon(QIcon(QStringLiteral(":/minus.svg")));
    connect(ui->but_removeRow, &QPushButton::clicked, this, [this] { _removeRow(); });
    connect(ui->table_calibPoints, &QTableWidget::itemChanged, this,
            &CalibChannelConfig::_tableItemChanged);
    connect(ui->but_reset, &QPushButton::clicked, this, [this] { _clear(); });
    ui->but_reset->setIcon(QIcon(QStringLiteral(":/trash.svg")));
    ui->but_load->setIcon(QIcon(QStringLiteral(":/upload.svg")));
    connect(ui->but_load, &QPushButton::clicked, this, [this] { _loadPoints(); });
    ui->but_read->setIcon(QIcon(QStringLiteral(":/arrow-trend-up.svg")));
    ui->but_read->setEnabled(false);
    connect(ui->but_read, &QPushButton::clicked, this, [this] { _readValue(); });
    connect(ui->sb_order, &QSpinBox::valueChanged, this, &CalibChannelConfig::_orderChanged);

    // The cells take any text as typed: a validator could only refuse a
    // keystroke ("1,5" would become 15) or, for a text that is no number,
    // drop the whole edit when the cell loses focus. A text that is no
    // number adds nothing to the fit, and Write and Export refuse it.

    // One validator for the six number fields: C locale, and a text that is
    // no number there (a decimal comma) is kept as typed, to be refused by
    // Write and Export instead of reaching the sensor as the field's
    // default.
    auto* numbers = new DoubleValidator(this);
    for (QLineEdit* e : {ui->le_a0, ui->le_a1, ui->le_a2, ui->le_a3}) {
        e->setValidator(numbers);
        connect(e, &QLineEdit::textEdited, this, [this] { calc(); });
    }
    for (QLineEdit* e : {ui->le_rangeStart, ui->le_rangeEnd}) {
        e->setValidator(numbers);
        connect(e, &QLineEdit::textChanged, this, [this] { calc(); });
    }

    ui->gb_pointCalib->setChecked(true);
    ui->wi_coef->setEnabled(false);
    connect(ui->gb_pointCalib, &QGroupBox::clicked, this, [this](bool checked) {
        ui->wi_coef->setEnabled(!checked);
        calc();
    });
    connect(ui->but_resetCoef, &QPushButton::clicked, this, [this] { _resetCoefs(); });

    ui->table_calibPoints->setItem(0, 0, new QTableWidgetItem());
    ui->table_calibPoints->setItem(1, 0, new QTableWidgetItem());
    connect(ui->table_calibPoints, &QTableWidget::itemSelectionChanged, this,
            &CalibChannelConfig::_itemSelectionChanged);
}

CalibChannelConfig::~CalibChannelConfig() = default;

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------

int CalibChannelConfig::_order() const {
    return ui->sb_order->value();
}
void CalibChannelConfig::_order(int val) {
    ui->sb_order->setValue(val);
}
void CalibChannelConfig::clear(bool state) {
    if (state) _clear();
}
bool CalibChannelConfig::active() const {
    return ui->cb_active->isChecked();
}
void CalibChannelConfig::active(bool val) {
    ui->cb_active->setChecked(val);
}
QString CalibChannelConfig::name() const {
    return ui->le_name->text();
}
void CalibChannelConfig::name(const std::optional<QString>& name) {
    if (name) ui->le_name->setText(*name);
}
QString CalibChannelConfig::short_name() const {
    return ui->le_shortName->text();
}
void CalibChannelConfig::short_name(const std::optional<QString>& name) {
    if (name) ui->le_shortName->setText(*name);
}
QString CalibChannelConfig::unit() const {
    return ui->le_unit->text();
}
void CalibChannelConfig::unit(const std::optional<QString>& name) {
    if (name) ui->le_unit->setText(*name);
}
double CalibChannelConfig::a0() const {
    return read_number(ui->le_a0->text()).value_or(0.0);
}
double CalibChannelConfig::a1() const {
    return read_number(ui->le_a1->text()).value_or(1.0);
}
double CalibChannelConfig::a2() const {
    return read_number(ui->le_a2->text()).value_or(0.0);
}
double CalibChannelConfig::a3() const {
    return read_number(ui->le_a3->text()).value_or(0.0);
}
void CalibChannelConfig::a0(const QString& val) {
    ui->le_a0->setText(val);
}
void CalibChannelConfig::a1(const QString& val) {
    ui->le_a1->setText(val);
}
void CalibChannelConfig::a2(const QString& val) {
    ui->le_a2->setText(val);
}
void CalibChannelConfig::a3(const QString& val) {
    ui->le_a3->setText(val);
}
void CalibChannelConfig::a0(double val) {
    a0(number_text(val));
}
void CalibChannelConfig::a1(double val) {
    a1(number_text(val));
}
void CalibChannelConfig::a2(double val) {
    a2(number_text(val));
}
void CalibChannelConfig::a3(double val) {
    a3(number_text(val));
}
double CalibChannelConfig::rangeStart() const {
    return field_or_placeholder(ui->le_rangeStart, 0.0);
}
double CalibChannelConfig::rangeEnd() const {
    return field_or_placeholder(ui->le_rangeEnd, 0.0);
}
void CalibChannelConfig::rangeStart(const QString& val) {
    ui->le_rangeStart->setText(val);
}
void CalibChannelConfig::rangeEnd(const QString& val) {
    ui->le_rangeEnd->setText(val);
}
void CalibChannelConfig::rangeStart(double val) {
    rangeStart(number_text(val));
}
void CalibChannelConfig::rangeEnd(double val) {
    rangeEnd(number_text(val));
}
int CalibChannelConfig::disp_mode() const {
    return ui->cb_disp_mode->currentIndex();
}
void CalibChannelConfig::disp_mode(int val) {
    ui->cb_disp_mode->setCurrentIndex(val);
}
int CalibChannelConfig::disp_digits() const {
    return ui->sp_disp_digits->value();
}
void CalibChannelConfig::disp_digits(int val) {
    ui->sp_disp_digits->setValue(val);
}

// ---------------------------------------------------------------------------
// The channel record
// ---------------------------------------------------------------------------

void CalibChannelConfig::set_channel_config(
    const vornlib::DeviceCalibrationConfig_1::ChannelConfig& conf) {
    ui->gb_pointCalib->setChecked(false);
    ui->wi_coef->setEnabled(true);
    active(conf.active);
    short_name(QString::fromStdString(conf.short_));
    name(QString::fromStdString(conf.name));
    unit(QString::fromStdString(conf.unit));
    disp_mode(static_cast<int>(std::clamp<std::int64_t>(conf.display_accuracy.mode, -1, 1 << 20)));
    disp_digits(
        static_cast<int>(std::clamp<std::int64_t>(conf.display_accuracy.digits, 0, 1 << 20)));
    auto factor = [&](const char* k) {
        const auto it = conf.conversion_factors.find(k);
        return it == conf.conversion_factors.end() ? vornlib::coefficient_default(k[1] - '0')
                                                   : it->second;
    };
    a0(factor("a0"));
    a1(factor("a1"));
    a2(factor("a2"));
    a3(factor("a3"));
    auto range_text = [&](const char* k) {
        const auto it = conf.calibration_range.find(k);
        if (it == conf.calibration_range.end() || !it->second) return QStringLiteral("None");
        return number_text(*it->second);
    };
    ui->le_rangeStart->setPlaceholderText(range_text("start"));
    ui->le_rangeEnd->setPlaceholderText(range_text("end"));
    // The order from the highest coefficient that is not zero (a negative
    // zero is zero, NaN is not): a0 and a1 never count.
    int order = 3;
    if (a3() == 0.0) {
        order = 2;
        if (a2() == 0.0) order = 1;
    }
    _order(order);
    calc();
}

namespace {

[[noreturn]] void refuse(int channel, const std::string& field, const QString& text) {
    throw vornconfig::EditorError("channel " + std::to_string(channel) + ": " +
                                  vornconfig::CoefficientTextError(field, text).what());
}

// The number of a field's text; a blank text gives `fallback`.
double take_number(int channel, const std::string& field, const QString& text, double fallback) {
    if (text.trimmed().isEmpty()) return fallback;
    const auto v = read_number(text);
    if (!v) refuse(channel, field, text);
    return *v;
}

}  // namespace

vornlib::DeviceCalibrationConfig_1::ChannelConfig CalibChannelConfig::get_channel_config() const {
    // A text that is no number is refused, not taken as the field's default:
    // typed with a decimal comma, "1,5" would otherwise reach the sensor as
    // 0.0. In point mode the coefficients come from the table, so a cell the
    // fit had to leave out is refused as well.
    const double c0 = take_number(number, "a0", ui->le_a0->text(), 0.0);
    const double c1 = take_number(number, "a1", ui->le_a1->text(), 1.0);
    const double c2 = take_number(number, "a2", ui->le_a2->text(), 0.0);
    const double c3 = take_number(number, "a3", ui->le_a3->text(), 0.0);
    const auto range = [this](const QLineEdit* e, const char* field) {
        if (e->text().isEmpty()) return read_number(e->placeholderText()).value_or(0.0);
        return take_number(number, field, e->text(), 0.0);
    };
    const double start = range(ui->le_rangeStart, "calibration range start");
    const double end = range(ui->le_rangeEnd, "calibration range end");
    if (ui->gb_pointCalib->isChecked()) {
        const QTableWidget* t = ui->table_calibPoints;
        for (int row = 0; row < t->rowCount(); ++row) {
            for (int column = 0; column < 2; ++column) {
                const QTableWidgetItem* item = t->item(row, column);
                if (!item || item->text().trimmed().isEmpty()) continue;
                if (!read_number(item->text()))
                    refuse(number,
                           "row " + std::to_string(row + 1) +
                               (column == 0 ? " measured value" : " expected value"),
                           item->text());
            }
        }
    }

    vornlib::DeviceCalibrationConfig_1::ChannelConfig c;
    c.active = active();
    c.name = name().toStdString();
    c.short_ = short_name().toStdString();
    c.unit = unit().toStdString();
    c.display_accuracy = vornlib::DisplayAccuracy(disp_digits(), disp_mode());
    c.conversion_factors.insert_or_assign("a0", c0);
    c.conversion_factors.insert_or_assign("a1", c1);
    c.conversion_factors.insert_or_assign("a2", c2);
    c.conversion_factors.insert_or_assign("a3", c3);
    c.calibration_range.insert_or_assign("start", start);
    c.calibration_range.insert_or_assign("end", end);
    return c;
}

// ---------------------------------------------------------------------------
// Reset
// ---------------------------------------------------------------------------

void CalibChannelConfig::_clear() {
    ui->cb_active->setChecked(false);
    name(QString());
    short_name(QString());
    unit(QString());
    disp_mode(0);
    disp_digits(0);
    ui->le_rangeStart->setText(QString());
    ui->le_rangeEnd->setText(QString());
    ui->le_rangeStart->setPlaceholderText(QString());
    ui->le_rangeEnd->setPlaceholderText(QString());
    QTableWidget* t = ui->table_calibPoints;
    while (t->rowCount() > 0) t->removeRow(t->rowCount() - 1);
    for (int i = 0; i < 2; ++i) {
        t->insertRow(t->rowCount());
        t->setItem(t->rowCount() - 1, 0, new QTableWidgetItem());
    }
    _resetCoefs();
}

void CalibChannelConfig::_resetCoefs() {
    _resetCoefsTexts();
    calc();
}

// ---------------------------------------------------------------------------
// Rows, selection, order
// ---------------------------------------------------------------------------

void CalibChannelConfig::_addRow() {
    QTableWidget* t = ui->table_calibPoints;
    const int row = t->rowCount();
    t->insertRow(row);
    t->setItem(row, 0, new QTableWidgetItem());
}

void CalibChannelConfig::_removeRow() {
    QTableWidget* t = ui->table_calibPoints;
    const int current = t->currentRow();
    t->removeRow(current >= 0 ? current : t->rowCount() - 1);
    calc();
}

void CalibChannelConfig::_tableItemChanged(QTableWidgetItem* /*item*/) {
    calc();
}

void CalibChannelConfig::_itemSelectionChanged() {
    _readSelected.clear();
    for (QTableWidgetItem* item : ui->table_calibPoints->selectedItems())
        if (item->column() == 0) _readSelected.push_back(item);
    std::sort(
        _readSelected.begin(), _readSelected.end(),
        [](const QTableWidgetItem* a, const QTableWidgetItem* b) { return a->row() < b->row(); });
    ui->but_read->setEnabled(!_readSelected.empty());
}

void CalibChannelConfig::_orderChanged(int value) {
    ui->le_a2->setEnabled(value >= 2);
    ui->le_a3->setEnabled(value >= 3);
    calc();
}

// ---------------------------------------------------------------------------
// Fit and plot
// ---------------------------------------------------------------------------

void CalibChannelConfig::clearPlot() {
    _pointSeries->clear();
    _curveSeries->clear();
}

namespace {

QList<QPointF> finite_points(const std::vector<double>& x, const std::vector<double>& y) {
    QList<QPointF> pts;
    pts.reserve(static_cast<qsizetype>(x.size()));
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (std::isfinite(x[i]) && std::isfinite(y[i])) pts.append(QPointF(x[i], y[i]));
    return pts;
}

// Markers the plot shows at most, and the cells per axis of the finest grid
// that thins them.
constexpr qsizetype kMaxMarkers = 2000;
constexpr int kMarkerGrid = 512;

// The chart makes one graphics item per marker, and a few hundred thousand
// of them take minutes. Up to kMaxMarkers points are all shown; of more, the
// first point in each cell of a grid over their extent, the grid made
// coarser until few enough cells are taken. A cell is narrower than a
// marker, so the plot looks the same and no outlier is left out.
QList<QPointF> marker_points(QList<QPointF> pts) {
    if (pts.size() <= kMaxMarkers) return pts;
    double x0 = pts.front().x(), x1 = x0, y0 = pts.front().y(), y1 = y0;
    for (const QPointF& p : pts) {
        x0 = std::min(x0, p.x());
        x1 = std::max(x1, p.x());
        y0 = std::min(y0, p.y());
        y1 = std::max(y1, p.y());
    }
    for (int grid = kMarkerGrid;; grid /= 2) {
        const auto cell = [grid](double v, double lo, double hi) {
            // A span of 0, or one wider than a double holds, puts a point
            // in the first cell.
            double f = (v - lo) / (hi - lo) * grid;
            if (!(f >= 0.0)) f = 0.0;
            return static_cast<std::uint64_t>(std::min(f, grid - 1.0));
        };
        std::unordered_set<std::uint64_t> taken;
        QList<QPointF> shown;
        for (const QPointF& p : pts) {
            if (taken.insert(cell(p.x(), x0, x1) * kMarkerGrid + cell(p.y(), y0, y1)).second)
                shown.append(p);
            if (shown.size() > kMaxMarkers) break;
        }
        if (shown.size() <= kMaxMarkers || grid == 1) return shown;
    }
}

}  // namespace

void CalibChannelConfig::plotPoints(const std::vector<double>& x, const std::vector<double>& y) {
    _pointSeries->replace(marker_points(finite_points(x, y)));
}

void CalibChannelConfig::plotCurve(std::span<const double> coefficients,
                                   const std::vector<double>& x) {
    std::vector<double> y;
    y.reserve(x.size());
    for (double v : x) y.push_back(vornconfig::polynomial_value(coefficients, v));
    _curveSeries->replace(finite_points(x, y));
}

namespace {

// Samples of the fitted curve: 100 per point, at most kMaxCurveSamples in
// all (far more than the plot has pixels across, so it looks the same).
constexpr std::size_t kMaxCurveSamples = 2000;

std::size_t curve_samples(std::size_t points) {
    return std::min(points, kMaxCurveSamples / 100) * 100;
}

// Ticks an axis may get: the round steps below give 5 to 12 over a range.
constexpr double kMaxAxisTicks = 20.0;
// Ends beyond this are not shown: the span between two ends stays finite.
constexpr double kAxisLimit = std::numeric_limits<double>::max() / 2;

struct AxisLayout {
    double min = 0.0;
    double max = 1.0;
    /// A round step, or none for a fixed count of ticks.
    std::optional<double> step;
};

// The range an axis shows for data from `lo` to `hi` (5 % more on each side;
// 0 to 1 for no data) and its ticks: a round multiple (1, 2 or 5 times a
// power of ten) for about five of them where one fits the range, else a
// fixed count. None fits where the range is too narrow for its magnitude to
// step through (the chart adds the step to each tick to get the next).
AxisLayout axis_layout(double lo, double hi) {
    if (!(lo <= hi) || !std::isfinite(lo) || !std::isfinite(hi)) return {0.0, 1.0, 0.2};
    double pad = (hi - lo) * 0.05;
    if (!(pad > 0.0) || !std::isfinite(pad)) pad = std::max(std::abs(lo) * 0.05, 1.0);
    AxisLayout l;
    l.min = std::clamp(lo - pad, -kAxisLimit, kAxisLimit);
    l.max = std::clamp(hi + pad, -kAxisLimit, kAxisLimit);
    if (!(l.max > l.min)) l.max = l.min + std::max(std::abs(l.min) * 0.1, 1.0);
    const double raw = (l.max - l.min) / 5.0;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    for (double m : {2.0, 5.0})
        if (m * magnitude <= raw) step = m * magnitude;
    const double largest = std::max(std::abs(l.min), std::abs(l.max));
    if (std::isfinite(step) && step > 0.0 && (l.max - l.min) / step <= kMaxAxisTicks &&
        step >= largest * 1e-12)
        l.step = step;
    return l;
}

// The chart lays its ticks out again on every change of range, step or kind,
// by stepping from the first tick to the last; a new range under the old
// step (or a new step over the old range) could make billions of them. So
// the axis counts a fixed few while its range and step change, and takes
// the round step last, with range and step already matching.
void apply_axis(QValueAxis* axis, const AxisLayout& l) {
    axis->setTickType(QValueAxis::TicksFixed);
    axis->setRange(l.min, l.max);
    if (!l.step) return;
    axis->setTickAnchor(0.0);
    axis->setTickInterval(*l.step);
    axis->setTickType(QValueAxis::TicksDynamic);
}

}  // namespace

void CalibChannelConfig::fitAxes() {
    double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin;
    double ymin = xmin, ymax = -xmin;
    for (const QXYSeries* s : {static_cast<const QXYSeries*>(_pointSeries),
                               static_cast<const QXYSeries*>(_curveSeries)}) {
        for (const QPointF& p : s->points()) {
            xmin = std::min(xmin, p.x());
            xmax = std::max(xmax, p.x());
            ymin = std::min(ymin, p.y());
            ymax = std::max(ymax, p.y());
        }
    }
    apply_axis(_axisX, axis_layout(xmin, xmax));
    apply_axis(_axisY, axis_layout(ymin, ymax));
}

void CalibChannelConfig::calc() {
    try {
        if (!ui->gb_pointCalib->isChecked()) {
            // Coefficient mode: the typed polynomial over the range.
            const double start = rangeStart();
            const double end = rangeEnd();
            clearPlot();
            if (start != end) {
                std::vector<double> coef{a0(), a1()};
                if (_order() >= 2) coef.push_back(a2());
                if (_order() >= 3) coef.push_back(a3());
                plotCurve(coef, vornconfig::linspace(start, end, 100));
            }
            fitAxes();
            return;
        }

        // Point mode: the points of the rows whose two cells read as numbers.
        QTableWidget* t = ui->table_calibPoints;
        std::vector<double> measured, expected;
        for (int row = 0; row < t->rowCount(); ++row) {
            const QTableWidgetItem* m = t->item(row, 0);
            const QTableWidgetItem* e = t->item(row, 1);
            if (!m || !e) continue;
            const auto mv = read_number(m->text());
            const auto ev = read_number(e->text());
            if (!mv || !ev) continue;
            measured.push_back(*mv);
            expected.push_back(*ev);
        }
        if (!measured.empty()) {
            const auto [lo, hi] = std::minmax_element(measured.begin(), measured.end());
            ui->le_rangeStart->setPlaceholderText(rounded_text(*lo));
            ui->le_rangeEnd->setPlaceholderText(rounded_text(*hi));
        }
        clearPlot();
        if (measured.size() < 2) {
            fitAxes();
            return;
        }
        plotPoints(measured, expected);
        const auto fit = vornconfig::fit_polynomial(measured, expected, _order());
        if (!fit) {
            _resetCoefsTexts();
            fitAxes();
            return;
        }
        const std::vector<double>& c = *fit;
        a0(rounded_text(c[0]));
        a1(rounded_text(c[1]));
        a2(c.size() > 2 ? rounded_text(c[2]) : QString());
        a3(c.size() > 3 ? rounded_text(c[3]) : QString());
        // The curve spans the measured values unless a range is typed (a
        // text that does not read, as a lone "-" while typing, counts as
        // none).
        const auto [lo, hi] = std::minmax_element(measured.begin(), measured.end());
        const double start = read_number(ui->le_rangeStart->text()).value_or(*lo);
        const double end = read_number(ui->le_rangeEnd->text()).value_or(*hi);
        plotCurve(c, vornconfig::linspace(start, end, curve_samples(measured.size())));
        fitAxes();
    } catch (const std::exception& e) {
        if (_w) _w->showStatus(QString::fromUtf8(e.what()));
    }
}

void CalibChannelConfig::_resetCoefsTexts() {
    for (QLineEdit* e : {ui->le_a0, ui->le_a1, ui->le_a2, ui->le_a3}) e->setText(QString());
}

// ---------------------------------------------------------------------------
// Points list
// ---------------------------------------------------------------------------

CalibChannelConfig::Points CalibChannelConfig::get_points() const {
    auto read = [](const QString& text) {
        const auto v = read_number(text);
        if (!v)
            throw std::invalid_argument("could not convert string to float: '" +
                                        text.toStdString() + "'");
        return *v;
    };
    Points out;
    const QTableWidget* t = ui->table_calibPoints;
    for (int row = 0; row < t->rowCount(); ++row) {
        const QTableWidgetItem* e = t->item(row, 1);
        if (!e || e->text().isEmpty()) continue;
        const double expected = read(e->text());
        const QTableWidgetItem* m = t->item(row, 0);
        if (!m || m->text().isEmpty()) continue;
        out.emplace_back(read(m->text()), expected);
    }
    return out;
}

void CalibChannelConfig::set_points(const PointTexts& p) {
    ui->gb_pointCalib->setChecked(true);
    // The table a fill cell by cell leaves, but recalculated once at the end
    // instead of after every cell, which takes time quadratic in the points
    // of a large file. An empty list recalculates nothing.
    if (p.empty()) {
        ui->table_calibPoints->setRowCount(0);
        return;
    }
    replace_points(p);
}

void CalibChannelConfig::replace_points(const PointTexts& p) {
    QTableWidget* t = ui->table_calibPoints;
    {
        const QSignalBlocker block(t);
        // All rows in one removal: one at a time, the headers take time
        // quadratic in the rows.
        t->setRowCount(0);
        t->setRowCount(static_cast<int>(p.size()));
        int row = 0;
        for (const auto& [measured, expected] : p) {
            t->setItem(row, 0, new QTableWidgetItem(measured));
            t->setItem(row, 1, new QTableWidgetItem(expected));
            ++row;
        }
    }
    // What the held-back signals would have set off, once.
    _itemSelectionChanged();
    calc();
}

// ---------------------------------------------------------------------------
// CSV points and measured values
// ---------------------------------------------------------------------------

void CalibChannelConfig::_loadPoints() {
    QPointer<CalibChannelConfig> self(this);
    try {
        auto* dialog = new QFileDialog(this, tr("Read form CSV"), vornconfig::_docLocation(),
                                       QStringLiteral("CSV (*.csv)"));
        const vornconfig::modal::DialogGuard guard{dialog};
        dialog->setWindowIcon(app_icon());
        const std::optional<QString> path = vornconfig::modal::selectFile(*dialog);
        if (!self) return;  // the window went while the dialog ran
        if (!path) return;
        const std::optional<QByteArray> bytes = _w->readFile(*path);
        if (!bytes) return;
        PointTexts points;
        try {
            points = vornconfig::csv::read_points(
                std::string_view(bytes->constData(), std::size_t(bytes->size())));
        } catch (const vornconfig::csv::Error& e) {
            _w->showStatus(tr("Error while processing the csv file: ") +
                           QString::fromUtf8(e.what()));
            return;
        }
        // A file of its header line alone (one line is always taken as the
        // header) would empty the table without a word.
        if (points.empty()) {
            _w->showStatus(tr("Error while processing the csv file: ") +
                           QStringLiteral("no point after the header line, the table is kept"));
            return;
        }
        replace_points(points);
    } catch (const std::exception& e) {
        if (self) _w->showStatus(QString::fromUtf8(e.what()));
    }
}

void CalibChannelConfig::_readValue() {
    QPointer<CalibChannelConfig> self(this);
    try {
        const std::vector<QTableWidgetItem*> cells = _readSelected;
        for (QTableWidgetItem* item : cells) {
            const int row = item->row();
            if (row < 0) continue;
            auto* dialog = new CalibrationMeasValReader(
                this, _w->device, this->number,
                [self, item](double mean) {
                    if (self) item->setText(rounded_text(mean));
                },
                row + 1);
            const vornconfig::modal::DialogGuard guard{dialog};
            vornconfig::modal::exec(*dialog);
            if (!self) return;  // the window went while the dialog ran
        }
    } catch (const std::exception& e) {
        if (self) _w->showStatus(QString::fromUtf8(e.what()));
    }
}
