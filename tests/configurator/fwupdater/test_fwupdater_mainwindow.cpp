// The dialog under the real main window: what the main window tells it of a
// downloaded sensor list it could not read, and the Read of a bootloader that
// refuses its first opens.
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTextBlock>
#include <atomic>
#include <mutex>

#include "configurator/downloader.h"
#include "configurator/vornconfigurator.h"
#include "tests/configurator/fwupdater/fwupdater_rig.h"
#include "tests/configurator/visual_order.h"
#include "ui_mainwindow.h"

namespace {

// The simulated devices, one of whose paths refuses a number of opens first,
// as a device does that has just come onto the bus.
class RefusingBackend final : public vornhid::Backend {
  public:
    explicit RefusingBackend(std::shared_ptr<vornsim::SimBackend> sim) : sim_(std::move(sim)) {}

    void refuse(const std::string& path, int opens) {
        std::lock_guard lock(mutex_);
        path_ = path;
        left_ = opens;
    }
    int left() const {
        std::lock_guard lock(mutex_);
        return left_;
    }

    std::vector<vornhid::DeviceInfo> enumerate(std::uint16_t vid, std::uint16_t pid) override {
        return sim_->enumerate(vid, pid);
    }
    std::unique_ptr<vornhid::Device> open_path(const std::string& path) override {
        {
            std::lock_guard lock(mutex_);
            if (path == path_ && left_ > 0) {
                --left_;
                refused_ = true;
                return nullptr;
            }
            refused_ = false;
        }
        return sim_->open_path(path);
    }
    std::unique_ptr<vornhid::Device> open(std::uint16_t vid, std::uint16_t pid,
                                          const std::optional<std::string>& serial) override {
        return sim_->open(vid, pid, serial);
    }
    std::string error() override {
        {
            std::lock_guard lock(mutex_);
            if (refused_) return "Permission denied";
        }
        return sim_->error();
    }

  private:
    std::shared_ptr<vornsim::SimBackend> sim_;
    mutable std::mutex mutex_;
    std::string path_;
    int left_ = 0;
    bool refused_ = false;
};

/// The main window over the simulated devices; its sensor-list download
/// answers with `list` (the built-in list alone for an empty one).
struct Window {
    std::shared_ptr<vornsim::SimBackend> sim = std::make_shared<vornsim::SimBackend>();
    std::shared_ptr<RefusingBackend> backend = std::make_shared<RefusingBackend>(sim);
    std::shared_ptr<vornhid::Backend> previous_backend;
    vornconfig::DownloaderFactory previous_factory;
    std::unique_ptr<VornConfigurator> w;

    explicit Window(QByteArray list = R"({"models": {}})",
                    std::shared_ptr<std::atomic<bool>> held = nullptr) {
        previous_backend = vornhid::setCurrentBackend(backend);
        previous_factory = vornconfig::setDownloaderFactory([list, held](const QString& url) {
            return std::make_unique<vtest::HeldDownloader>(url, list, held);
        });
        w = std::make_unique<VornConfigurator>();
        w->show();
    }
    ~Window() {
        w.reset();
        vornconfig::setDownloaderFactory(previous_factory);
        vornhid::setCurrentBackend(previous_backend);
    }

    std::shared_ptr<vornsim::SimCommands> attach(const vornsim::SensorProfile& p,
                                                 const std::string& path,
                                                 const std::string& product) {
        auto commands = std::make_shared<vornsim::SimCommands>(p);
        auto sensor = std::make_shared<vornsim::SimSensor>();
        sensor->setCommandHandler(commands);
        sim->attach(sensor,
                    vornsim::SimBackend::sensorInfo(path, std::to_string(p.serial), product));
        return commands;
    }
    bool listed(int n, int ms) {
        return QTest::qWaitFor([&] { return w->ui->cb_adapter->count() == n; }, ms);
    }
    void read() { w->ui->but_read->click(); }
    QString status() const { return w->ui->statusbar->currentMessage(); }
    QStringList red_lines() const {
        QStringList out;
        const QTextDocument* doc = w->ui->pte_log->document();
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it)
                if (it.fragment().charFormat().foreground().color() == QColor("red")) {
                    out << b.text();
                    break;
                }
        return out;
    }
    FwUpdater& dialog() { return *w->fwUpdater(); }
    QPushButton* ok() { return dialog().ui->buttonBox->button(QDialogButtonBox::Ok); }
};

// A list with invalid UTF-8 in one model's name is dropped whole; the
// dialog, finding nothing for the sensor, says why the list is not in use.
TEST(FwUpdaterMainWindow, UnreadableListIsNamedWhereNothingIsFound) {
    Window win(QByteArray(R"({"models": {"VXX-9": {"name": "VXX-)") + "\xff" +
               R"(9", "firmware": {"number": 4660, "variants": []}}}})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !win.red_lines().isEmpty(); }, 5000));
    const auto problem = win.w->sensor_list_problem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(win.red_lines(), QStringList{*problem});
    EXPECT_TRUE(problem->startsWith("could not parse 'vorn-sensors.json': parse error at line 1"))
        << problem->toStdString();
    EXPECT_TRUE(problem->contains("ill-formed UTF-8 byte")) << problem->toStdString();
    auto p = vornsim::default_sensor_profile();
    p.sw_nb = 4660;
    win.attach(p, "sim/app", "Tw4");
    ASSERT_TRUE(win.listed(1, 3000));
    win.read();
    win.w->_enable_fwupdater();
    EXPECT_FALSE(win.ok()->isEnabled());
    EXPECT_EQ(win.dialog().ui->status->text(),
              "Software number 4660 is not in the sensor list\n" + *problem);
}

// While the list is still coming, the dialog says so beside what it found
// in the built-in list; shown again once the list is in, it offers what the
// list names.
TEST(FwUpdaterMainWindow, ListStillDownloadingIsSaid) {
    auto held = std::make_shared<std::atomic<bool>>(true);
    Window win(R"({"models": {"VXX-9": {"name": "VXX-9", "firmware": {"number": 4660,
        "variants": [{"version": "0.13", "compatible_print_numbers": [42],
                      "url": "https://127.0.0.1:1/fw.zip"}]}}}})",
               held);
    auto p = vornsim::default_sensor_profile();
    p.sw_nb = 4660;
    win.attach(p, "sim/app", "Tw4");
    ASSERT_TRUE(win.listed(1, 3000));
    win.read();
    ASSERT_TRUE(win.w->sensor_list_downloading());
    win.w->_enable_fwupdater();
    EXPECT_FALSE(win.ok()->isEnabled());
    EXPECT_EQ(win.dialog().ui->status->text(),
              "Software number 4660 is not in the sensor list\nThe sensor list is still being "
              "downloaded: close and open this dialog again in a moment");
    *held = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !win.w->sensor_list_downloading(); }, 5000));
    EXPECT_FALSE(win.w->sensor_list_problem());
    QTest::mouseClick(win.dialog().ui->buttonBox->button(QDialogButtonBox::Close), Qt::LeftButton);
    win.w->_enable_fwupdater();
    EXPECT_TRUE(win.ok()->isEnabled());
    EXPECT_TRUE(win.dialog().ui->label->text().contains("Available version: <tt>0.13</tt>"))
        << win.dialog().ui->label->text().toStdString();
}

// A bootloader that refuses its first opens (three here): the first Read
// after it has come onto the bus shows it, and the dialog offers Install.
TEST(FwUpdaterMainWindow, FirstReadShowsABootloaderThatRefusedItsFirstOpens) {
    Window win;
    win.backend->refuse("sim/bl", 3);
    win.attach(vornsim::bootloader_profile(), "sim/bl", "Tw4 Bootloader");
    ASSERT_TRUE(win.listed(1, 5000));  // 2200 ms after its appearance
    win.read();
    EXPECT_EQ(win.backend->left(), 0);
    EXPECT_EQ(visualorder::unmarked(win.w->ui->lab_name->text()),
              "<b>Bootloader</b> for  (VTH-2/263)");
    EXPECT_EQ(win.w->ui->lab_serial->text(), "123456");
    EXPECT_TRUE(win.red_lines().isEmpty()) << win.red_lines().join(" | ").toStdString();
    win.w->_enable_fwupdater();
    EXPECT_EQ(win.ok()->text(), "Install");
    EXPECT_TRUE(win.ok()->isEnabled());
}

// One that stays closed: the Read says why, after trying for a second.
TEST(FwUpdaterMainWindow, ReadOfABootloaderThatStaysClosedSaysWhy) {
    Window win;
    win.backend->refuse("sim/bl", 1000);
    win.attach(vornsim::bootloader_profile(), "sim/bl", "Tw4 Bootloader");
    ASSERT_TRUE(win.listed(1, 5000));
    QElapsedTimer clock;
    clock.start();
    win.read();
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_EQ(win.status(), "could not open the device: Permission denied");
    EXPECT_EQ(win.red_lines(), QStringList{"could not open the device: Permission denied"});
    EXPECT_EQ(win.w->ui->lab_name->text(), "");
    win.w->_enable_fwupdater();
    EXPECT_EQ(win.dialog().ui->label->text(), "no device available");
}

}  // namespace
