// Shared pieces of the firmware-update dialog's tests: a stand-in main window
// (the window interface on a plain widget, with a HID enumerator over the
// simulated backend and the built-in sensor list), firmware archives made by
// the test, the sensor list's offered variants, and a capture of the dialog's
// log lines.
#pragma once

#include <gtest/gtest.h>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>
#include <zlib.h>

#include <QApplication>
#include <QBuffer>
#include <QDialogButtonBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "configurator/device.h"
#include "configurator/downloader.h"
#include "configurator/fwupdater.h"
#include "configurator/mainwindowinterface.h"
#include "configurator/vorn_sensors.h"
#include "tests/sim/sim_adapter.h"
#include "tests/sim/sim_backend.h"
#include "tests/sim/sim_bootloader.h"
#include "tests/sim/sim_commands.h"
#include "tests/sim/sim_profile.h"
#include "tests/vornlib/vornlib/vornprotocol/test_vornprotocol_util.h"
#include "ui_fwupdater.h"
#include "vornlib/vornlib/utils/hid_enumerator.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"
#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

// Readable failure messages for texts.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace vtest {

/// The main window as the dialog sees it.
class FakeMainWindow : public QWidget, public MainWindowInterface {
  public:
    explicit FakeMainWindow(std::shared_ptr<vornsim::SimBackend> backend)
        : tree(vornconfig::vorn_sensors().at("models")),
          enumerator_(std::make_unique<vornlib::HidEnumerator>(std::move(backend))) {}

    std::shared_ptr<vornconfig::Device> device() const override { return dev; }
    vornlib::HidEnumerator* e() const override { return enumerator_.get(); }
    const vornconfig::SensorTree& vorn_sensors() const override { return tree; }
    std::optional<QString> sensor_list_problem() const override { return list_problem; }
    bool sensor_list_downloading() const override { return list_downloading; }
    void log(const QString& txt, const std::optional<QString>& = std::nullopt) override {
        lines << txt;
    }

    std::shared_ptr<vornconfig::Device> dev;
    vornconfig::SensorTree tree;
    /// What the main window says of a downloaded list it could not use.
    std::optional<QString> list_problem;
    /// The sensor-list download is still on its way.
    bool list_downloading = false;
    QStringList lines;

  private:
    std::unique_ptr<vornlib::HidEnumerator> enumerator_;
};

struct Member {
    QString name;
    QByteArray data;
    bool deflate = true;
};

/// A ZIP archive in memory, written with QuaZip.
inline QByteArray make_zip(const std::vector<Member>& members) {
    QByteArray bytes;
    QBuffer buf(&bytes);
    QuaZip zip(&buf);
    EXPECT_TRUE(zip.open(QuaZip::mdCreate));
    for (const Member& m : members) {
        QuaZipFile out(&zip);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly, QuaZipNewInfo(m.name), nullptr, 0,
                             m.deflate ? Z_DEFLATED : 0, m.deflate ? Z_DEFAULT_COMPRESSION : 0));
        out.write(m.data);
        out.close();
    }
    zip.close();
    return bytes;
}

inline QByteArray image_bytes(int n) {
    QByteArray b(n, 0);
    for (int i = 0; i < n; ++i) b[i] = char(i * 31 + 7);
    return b;
}

inline QByteArray dsc_for(const QByteArray& image, int minor = 12, int sw_nb = 263) {
    const auto d = vornsim::SimDsc::for_image(
        std::span(reinterpret_cast<const std::uint8_t*>(image.constData()), image.size()), 0,
        static_cast<std::uint16_t>(minor), static_cast<std::uint16_t>(sw_nb));
    const vornlib::Bytes b = d.pack();
    return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}

inline QByteArray meta_for(const QString& sw_number_json) {
    return QString(R"({"desc": {"application": {"sw_number": %1, "version": "0.12"}}})")
        .arg(sw_number_json)
        .toUtf8();
}

/// A firmware archive the simulated bootloader takes (software 263, 0.12).
inline QByteArray firmware_zip(const QByteArray& image = image_bytes(700), int sw_nb = 263,
                               bool deflate = true) {
    return make_zip({{"application.dsc", dsc_for(image, 12, sw_nb), deflate},
                     {"application.dat", image, deflate},
                     {"application.json", meta_for(QString::number(sw_nb)), deflate}});
}

/// One archive of the archive table: what the status line then starts with.
struct ArchiveCase {
    const char* name;
    QByteArray archive;
    std::optional<QString> status;  // none: the update succeeds
};

/// Archives of every kind the dialog meets, for a sensor of software 263:
/// good ones, ones the archive checks refuse, and one the checks pass and
/// the bootloader refuses (its status starts with "write ").
inline std::vector<ArchiveCase> archive_cases() {
    const QByteArray image = image_bytes(700);
    const QByteArray dsc = dsc_for(image);
    const QByteArray meta = meta_for("263");
    const auto zeros = [](qint64 n) { return QByteArray(n, '\0'); };
    QByteArray damaged = make_zip({{"application.dsc", dsc, false},
                                   {"application.dat", image, false},
                                   {"application.json", meta, false}});
    // Flip one image byte inside the stored member: its CRC no longer matches.
    damaged[damaged.indexOf(image.mid(100, 32)) + 5] ^= 0x40;
    QByteArray truncated = firmware_zip(image);
    truncated.chop(30);
    return {
        {"deflated", firmware_zip(image, 263, true), std::nullopt},
        {"stored", firmware_zip(image, 263, false), std::nullopt},
        {"extra_members",
         make_zip({{"readme.txt", "x"},
                   {"application.dsc", dsc},
                   {"fw/application.dat", "other"},
                   {"application.dat", image},
                   {"application.json", meta}}),
         std::nullopt},
        {"no_zip", "this is no archive", "the firmware archive is no ZIP archive"},
        {"empty", "", "the firmware archive is no ZIP archive"},
        {"truncated", truncated, "the firmware archive is no ZIP archive"},
        {"in_a_folder",
         make_zip(
             {{"fw/application.dsc", dsc}, {"application.dat", image}, {"application.json", meta}}),
         "'application.dsc' is missing in the firmware archive"},
        {"other_case",
         make_zip(
             {{"application.dsc", dsc}, {"Application.dat", image}, {"application.json", meta}}),
         "'application.dat' is missing in the firmware archive"},
        {"no_metadata", make_zip({{"application.dsc", dsc}, {"application.dat", image}}),
         "'application.json' is missing in the firmware archive"},
        {"damaged", damaged, "'application.dat' in the firmware archive is damaged"},
        {"desc_over_cap",
         make_zip({{"application.dsc", zeros(FwUpdater::kMaxMetaBytes + 1)},
                   {"application.dat", image},
                   {"application.json", meta}}),
         "'application.dsc' in the firmware archive is larger than 1 MiB"},
        {"meta_over_cap",
         make_zip({{"application.dsc", dsc},
                   {"application.dat", image},
                   {"application.json", meta + QByteArray(FwUpdater::kMaxMetaBytes, ' ')}}),
         "'application.json' in the firmware archive is larger than 1 MiB"},
        {"image_over_cap",
         make_zip({{"application.dsc", dsc},
                   {"application.dat", zeros(FwUpdater::kMaxImageBytes + 1)},
                   {"application.json", meta}}),
         "'application.dat' in the firmware archive is larger than 16 MiB"},
        // At the cap the archive is read; the bootloader then refuses the block.
        {"desc_at_cap",
         make_zip({{"application.dsc", zeros(FwUpdater::kMaxMetaBytes)},
                   {"application.dat", image},
                   {"application.json", meta}}),
         "write description failed: Error_Size"},
        {"not_json",
         make_zip({{"application.dsc", dsc},
                   {"application.dat", image},
                   {"application.json", "{\"desc\": "}}),
         "'application.json' in the firmware archive is no JSON text: "},
        {"key_missing",
         make_zip({{"application.dsc", dsc},
                   {"application.dat", image},
                   {"application.json", R"({"desc": {"app": {"sw_number": 263}}})"}}),
         "'application.json' in the firmware archive lacks desc.application.sw_number"},
        {"not_an_object",
         make_zip(
             {{"application.dsc", dsc}, {"application.dat", image}, {"application.json", "[263]"}}),
         "'application.json' in the firmware archive lacks desc.application.sw_number"},
        {"other_sw_number",
         make_zip({{"application.dsc", dsc},
                   {"application.dat", image},
                   {"application.json", meta_for("264")}}),
         "Software number mismatch, abort"},
    };
}

/// The log line of the dialog's logger for a refused archive that shows
/// `status`.
inline std::string archive_log_line(const QString& status) {
    if (status == "Software number mismatch, abort")
        return "ERROR:sw number in update's metadata does not match";
    return "ERROR:error reading file: " + status.toStdString();
}

/// A firmware variant of the sensor list.
inline vornconfig::SensorTree variant(const std::string& version, std::vector<int> prints = {42},
                                      const std::string& url = "https://127.0.0.1:1/fw.zip") {
    return {{"compatible_print_numbers", prints}, {"url", url}, {"version", version}};
}

inline vornconfig::Downloader::Stream stream_of(const QByteArray& bytes) {
    auto s = std::make_shared<QBuffer>();
    s->setData(bytes);
    s->open(QIODevice::ReadOnly);
    return s;
}

/// A download that delivers `body` at once, or once `held` is cleared; a
/// download cancelled meanwhile delivers nothing.
class HeldDownloader final : public vornconfig::Downloader {
  public:
    HeldDownloader(const QString& url, QByteArray body,
                   std::shared_ptr<std::atomic<bool>> held = nullptr)
        : Downloader(url), body_(std::move(body)), held_(std::move(held)) {}

  protected:
    void run() override {
        while (held_ && *held_) {
            if (isInterruptionRequested()) return;
            msleep(2);
        }
        auto stream = stream_of(body_);
        stream->moveToThread(thread());
        emit result(nullptr, stream);
    }

  private:
    QByteArray body_;
    std::shared_ptr<std::atomic<bool>> held_;
};

/// The stand-in main window with its dialog, over a simulated backend that
/// is also the process's current HID backend (the dialog opens the
/// bootloader's adapter through it).
struct Rig {
    std::shared_ptr<vornsim::SimBackend> backend = std::make_shared<vornsim::SimBackend>();
    std::shared_ptr<vornhid::Backend> previous;
    std::unique_ptr<FakeMainWindow> mw;
    FwUpdater* dlg = nullptr;
    int close_requests = 0;
    /// Lines of the logger "fwupdater" ("ERROR:text").
    LogCapture log{"fwupdater"};

    /// `live_hotplug` false: the enumerator watches an empty backend of its
    /// own, so only reports the test emits reach the dialog.
    explicit Rig(bool live_hotplug = true) {
        previous = vornhid::setCurrentBackend(backend);
        mw = std::make_unique<FakeMainWindow>(
            live_hotplug ? backend : std::make_shared<vornsim::SimBackend>());
        dlg = new FwUpdater(mw.get());
        // As the main window does: Close hides the dialog.
        QObject::connect(dlg, &FwUpdater::closeRequested, dlg, [this] {
            ++close_requests;
            dlg->hide();
        });
    }
    ~Rig() {
        mw.reset();
        vornhid::setCurrentBackend(previous);
    }

    /// A sensor on the backend; its SimCommands.
    std::shared_ptr<vornsim::SimCommands> attach(
        vornsim::SensorProfile p, std::string* path,
        std::shared_ptr<vornsim::SimSensor>* sensor_out = nullptr,
        const std::string& product = "") {
        auto commands = std::make_shared<vornsim::SimCommands>(p);
        auto sensor = std::make_shared<vornsim::SimSensor>();
        sensor->setCommandHandler(commands);
        const std::string prod = product.empty() ? vornsim::usb_product_string(p) : product;
        *path = backend->attach(
            sensor, vornsim::SimBackend::sensorInfo("", vornsim::usb_serial_string(p), prod));
        if (sensor_out) *sensor_out = sensor;
        return commands;
    }

    /// Two running sensors, the default one and serial 777; their SimCommands.
    std::pair<std::shared_ptr<vornsim::SimCommands>, std::shared_ptr<vornsim::SimCommands>>
    attach_two(std::string* first_path, std::string* second_path) {
        auto second = vornsim::default_sensor_profile();
        second.serial = 777;
        auto a = attach(vornsim::default_sensor_profile(), first_path);
        return {a, attach(second, second_path)};
    }

    /// The main window's Device for `path`, on a closed adapter.
    std::shared_ptr<vornconfig::Device> device_for(const std::string& path) {
        auto adapter = vornsim::closedHidAdapter(backend, path);
        FakeMainWindow* w = mw.get();
        return std::make_shared<vornconfig::Device>(
            std::make_shared<vornlib::VornProtocol>(adapter),
            [w](const QString& t, const std::optional<QString>& c) { w->log(t, c); });
    }

    /// A Read of a running sensor, as the main window makes it.
    static void read(vornconfig::Device& d) {
        ASSERT_TRUE(d.cmd_discover());
        ASSERT_TRUE(d.cmd_description());
        ASSERT_TRUE(d.cmd_capabilities_hash());
        ASSERT_TRUE(d.cmd_capabilities());
    }
    /// A Read of a sensor in its bootloader.
    static void read_bootloader(vornconfig::Device& d) {
        ASSERT_TRUE(d.cmd_discover());
        ASSERT_TRUE(d.is_bootloader());
        ASSERT_TRUE(d.cmd_description());
    }

    /// The selected sensor, read: a running one or a bootloader.
    std::shared_ptr<vornconfig::Device> select(const std::string& path, bool bootloader = false) {
        mw->dev = device_for(path);
        if (bootloader)
            read_bootloader(*mw->dev);
        else
            read(*mw->dev);
        return mw->dev;
    }

    void show() {
        dlg->show();
        QApplication::processEvents();
    }
    /// The main window's hiding of the dialog.
    void hide() {
        dlg->hide();
        QApplication::processEvents();
    }

    QPushButton* ok() const { return dlg->ui->buttonBox->button(QDialogButtonBox::Ok); }
    QPushButton* close() const { return dlg->ui->buttonBox->button(QDialogButtonBox::Close); }
    QString status() const { return dlg->ui->status->text(); }
    QString label() const { return dlg->ui->label->text(); }
    bool wait_status(const QString& text, int ms) {
        return QTest::qWaitFor([&] { return status() == text; }, ms);
    }
};

/// The variants the built-in list's VTH-2 offers.
inline void set_variants(Rig& t, std::vector<vornconfig::SensorTree> variants) {
    t.mw->tree["VTH-2"]["firmware"]["variants"] = variants;
}

}  // namespace vtest
