// Helpers of the editor tests: a fake sensor for the pages, typing into
// widgets (also letters QTest::keyClicks cannot send), children by name.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QLineEdit>
#include <QString>
#include <QTest>
#include <QWidget>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "configurator/userconfig.h"

namespace editors_test {

/// The named child of `parent`; fails the test when it is missing.
template <typename T>
T* child(const QObject* parent, const char* name) {
    T* w = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << "no " << name;
    return w;
}

/// Types `text` into `w` key by key, as a user would: ASCII through
/// keyClicks, other letters as key events carrying the letter (keyClicks
/// asserts on them in Qt 6.4).
inline void type(QWidget* w, const QString& text) {
    for (const QChar ch : text) {
        if (ch.unicode() < 0x80)
            QTest::keyClicks(w, QString(ch));
        else
            QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    }
}

/// Empties a line edit as the user would (select all, delete) and types.
inline void retype(QLineEdit* w, const QString& text) {
    w->selectAll();
    QTest::keyClick(w, Qt::Key_Delete);
    type(w, text);
}

/// The object names Tab visits from `start` on, `steps` presses (the start
/// included); a spin box stands for its inner line edit. The window must be
/// active.
inline std::vector<QString> tab_chain(QWidget* start, std::size_t steps) {
    start->setFocus();
    std::vector<QString> seen;
    for (std::size_t k = 0; k < steps; ++k) {
        QWidget* f = QApplication::focusWidget();
        if (!f) break;
        QWidget* named = qobject_cast<QAbstractSpinBox*>(f->parentWidget()) ? f->parentWidget() : f;
        seen.push_back(named->objectName());
        QTest::keyClick(f, Qt::Key_Tab);
    }
    return seen;
}

/// The text of the E that `body` throws; "no error" when it returns, "other
/// error: ..." for an exception of another type.
template <typename E = std::exception>
std::string error_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        if constexpr (!std::is_same_v<E, std::exception>) {
            if (dynamic_cast<const E*>(&e) == nullptr)
                return std::string("other error: ") + e.what();
        }
        return e.what();
    }
    return "no error";
}

/// A sensor as the pages see it, filled by the test. The firmware text is
/// split as Device splits it.
struct FakeDevice : vornconfig::DeviceView {
    std::shared_ptr<vornlib::DeviceConfig> record;
    std::optional<int> channels;
    struct Names {
        std::optional<std::string> short_name, name, unit;
    };
    std::vector<Names> caps;  ///< channel n at n - 1; missing: none
    std::string firmware = "0.11";
    std::uint32_t serial = 123456;

    std::shared_ptr<vornlib::DeviceConfig> user_config() const override { return record; }
    std::optional<int> nb_of_channels() const override { return channels; }
    std::optional<std::string> channel_short_name(int nb) const override {
        return names(nb).short_name;
    }
    std::optional<std::string> channel_name(int nb) const override { return names(nb).name; }
    std::optional<std::string> channel_unit(int nb) const override { return names(nb).unit; }
    std::vector<long long> version_nb() const override {
        return vornconfig::version_numbers(firmware);
    }
    std::uint32_t serial_nb() const override { return serial; }

  private:
    Names names(int nb) const {
        if (nb < 1 || static_cast<std::size_t>(nb) > caps.size()) return {};
        return caps[static_cast<std::size_t>(nb) - 1];
    }
};

/// Three channels described by the capabilities: T/Temperature/°C,
/// RH/Humidity/%, P/Pressure/hPa.
inline FakeDevice three_channel_sensor(std::shared_ptr<vornlib::DeviceConfig> record) {
    FakeDevice d;
    d.record = std::move(record);
    d.channels = 3;
    d.caps = {{"T", "Temperature",
               "\xC2\xB0"
               "C"},
              {"RH", "Humidity", "%"},
              {"P", "Pressure", "hPa"}};
    return d;
}

}  // namespace editors_test
