#include "configurator/channelconfig_2.h"

// Everything the form's header includes comes first, so that inside the
// namespace below it adds the form class alone: the version-1 form is a class
// of the same name, and the two must not meet in one program.
#include <QtCore/QVariant>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpacerItem>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QWidget>

namespace ui_channelconfig_2 {
#include "ui_channelconfig_2.h"
}

#include <QIcon>

Channelconfig_2::Channelconfig_2(int number)
    : ui(std::make_unique<ui_channelconfig_2::Ui_Channelconfig>()) {
    ui->setupUi(this);
    init_common({ui->le_name, ui->le_shortName, ui->le_unit, ui->cb_active, ui->cb_disp_mode,
                 ui->sp_disp_digits},
                ui->le_channel, number);
    connect(ui->but_reset, &QPushButton::clicked, this,
            [this] { vornconfig::run_guarded("resetting the channel", [this] { _clear(); }); });
    ui->but_reset->setIcon(QIcon(QStringLiteral(":/trash.svg")));
}

Channelconfig_2::~Channelconfig_2() = default;

double Channelconfig_2::a0() const {
    return read_coefficient(ui->le_a0->text(), 0.0);
}
void Channelconfig_2::set_a0(double val) {
    vornconfig::show_text(ui->le_a0, coefficient_text(val));
}
double Channelconfig_2::a1() const {
    return read_coefficient(ui->le_a1->text(), 1.0);
}
void Channelconfig_2::set_a1(double val) {
    vornconfig::show_text(ui->le_a1, coefficient_text(val));
}

namespace {

// A coefficient field counts as cleared when it is blank or holds its
// default; a text that is no number is not cleared.
bool at_default(const QString& text, double fallback) {
    if (text.trimmed().isEmpty()) return true;
    const std::optional<double> v = vornlib::read_double(text.toStdString());
    return v && *v == fallback;
}

}  // namespace

bool Channelconfig_2::clear() const {
    // A ticked Active counts: an active channel whose texts came empty from
    // the sensor must survive a Read followed by an unedited Write.
    return !active() && short_name().isEmpty() && name().isEmpty() && unit().isEmpty() &&
           disp_mode() == 0 && disp_digits() == 0 && at_default(ui->le_a0->text(), 0.0) &&
           at_default(ui->le_a1->text(), 1.0);
}

void Channelconfig_2::set_clear(bool state) {
    if (state) _clear();
}

void Channelconfig_2::_clear() {
    ui->cb_active->setChecked(false);
    set_short_name(QString());
    ui->le_shortName->setPlaceholderText(QString());
    set_name(QString());
    ui->le_name->setPlaceholderText(QString());
    set_unit(QString());
    ui->le_unit->setPlaceholderText(QString());
    set_disp_mode(0);
    set_disp_digits(0);
    ui->le_a0->clear();
    ui->le_a1->clear();
}

void Channelconfig_2::set_channel_config(const vornlib::DeviceUserConfig_2::ChannelConfig& conf) {
    show_common_fields(conf);
    set_a0(conf.conversion_factors.at("a0"));
    set_a1(conf.conversion_factors.at("a1"));
}

vornlib::DeviceUserConfig_2::ChannelConfig Channelconfig_2::get_channel_config() const {
    const double a0 = take_coefficient(ui->le_a0->text(), "a0", 0.0);
    const double a1 = take_coefficient(ui->le_a1->text(), "a1", 1.0);
    vornlib::DeviceUserConfig_2::ChannelConfig conf;
    take_common_fields(conf);
    conf.conversion_factors.insert_or_assign("a0", a0);
    conf.conversion_factors.insert_or_assign("a1", a1);
    return conf;
}
