// The window's files: calibration-data export and import, and the key files
// of the key menu.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "configurator/calibration_data.h"
#include "configurator/csv_points.h"
#include "configurator/file_io.h"
#include "tests/configurator/calibration/rig.h"
#include "tests/configurator/file_faults.h"
#include "ui_calibchannelconfig.h"
#include "ui_calibration.h"
#include "vornlib/vornlib/json.h"

using calibtest::Dialogs;
using calibtest::Rig;
using calibtest::status;
using vornlib::DeviceCalibrationConfig_1;

namespace {

QByteArray read_all(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

vornlib::Value doc_of(const QString& path) {
    return vornlib::json_loads(read_all(path).toStdString());
}

const vornlib::Value& at(const vornlib::Value& v, const char* k) {
    return v.as_map().at(vornlib::ValueKey(std::string(k)));
}

// The document with the record of channel 1 copied under each channel
// number from `first` to `last` as well.
std::string with_channels(std::string text, int first, int last) {
    const std::size_t one = text.find("\"1\": {", text.find("\"channel_data\": {"));
    const std::size_t open = text.find('{', one);
    std::size_t close = open;
    for (int depth = 0; close < text.size(); ++close) {
        if (text[close] == '{') ++depth;
        if (text[close] == '}' && --depth == 0) break;
    }
    const std::string record = text.substr(open, close + 1 - open);
    std::string more;
    for (int n = first; n <= last; ++n) more += ", \"" + std::to_string(n) + "\": " + record;
    return text.insert(close + 1, more);
}

struct FileRig : calibtest::WindowRig {
    QString exported(const QString& name = "out.vcal") {
        dialogs.answer(file(name));
        w->_export();
        return file(name);
    }
};

// --- Export -------------------------------------------------------------------

TEST(CalibrationExport, TheDocumentAndItsDialog) {
    FileRig f;
    f.w->_cc.at(2)->set_points({{"1", "2"}, {"3", "4.5"}});
    const QString path = f.exported();
    EXPECT_EQ(status(*f.w), "Calibration data saved successfully");
    ASSERT_EQ(f.dialogs.seen.size(), 1u);
    const auto& seen = f.dialogs.seen[0];
    EXPECT_EQ(seen.caption, "Export calibration data");
    EXPECT_EQ(seen.mode, QFileDialog::AcceptSave);
    EXPECT_EQ(seen.filters, QStringList({"Kiv-Vorn calibration data (*.vcal)"}));
    EXPECT_EQ(seen.defaultSuffix, "vcal");
    ASSERT_FALSE(seen.proposed.isEmpty());
    EXPECT_EQ(QFileInfo(seen.proposed.front()).completeBaseName(), "Lab sensor-SN123456");

    const vornlib::Value doc = doc_of(path);
    EXPECT_EQ(at(doc, "id").as_int(), 101);
    EXPECT_EQ(at(at(doc, "sensor"), "serial_number").as_int(), 123456);
    EXPECT_EQ(at(at(doc, "sensor"), "sw_number").as_int(), 263);
    EXPECT_EQ(at(at(doc, "sensor"), "sw_version").as_text(), "0.11 'Tw4 sensor'");
    EXPECT_EQ(at(at(at(doc, "config"), "signature"), "typ").as_int(), 0);
    EXPECT_EQ(at(at(doc, "config"), "calibrator").as_text(), "Jane");
    const auto& points = at(doc, "points").as_map();
    ASSERT_EQ(points.size(), 1u);  // channel 1 has no complete point
    EXPECT_EQ(at(at(doc, "points"), "2").as_list().size(), 2u);
    // The Device's record is untouched.
    EXPECT_EQ(
        std::dynamic_pointer_cast<DeviceCalibrationConfig_1>(f.rig.device->calibration_config())
            ->change_date,
        vornlib::DateTime::from_parts(2024, 2, 2, 10, 0, 0));
}

TEST(CalibrationExport, ProposedNames) {
    FileRig f;
    f.w->ui->le_sensorName->setText("");
    f.dialogs.answer(std::nullopt);
    f.w->_export();
    EXPECT_EQ(QFileInfo(f.dialogs.seen.back().proposed.front()).completeBaseName(),
              "Tw4 Thermo-SN123456");
    f.rig.sensors = vornconfig::SensorTree::object();
    f.dialogs.answer(std::nullopt);
    f.w->_export();
    EXPECT_EQ(QFileInfo(f.dialogs.seen.back().proposed.front()).completeBaseName(), "Tw4-SN123456");
    EXPECT_TRUE(status(*f.w).isEmpty() || status(*f.w) == "Reading configuration succeeded");
}

TEST(CalibrationExport, SignedExportImportsVerifiedForTheSameSensorOnly) {
    FileRig f;
    f.w->_signing_key = vornconfig::ed25519::PrivateKey::generate();
    f.w->_verification_key = f.w->_signing_key->public_key();
    f.w->_updateSignStatus();
    f.w->ui->cb_sign->setChecked(true);
    f.w->_cc.at(1)->set_points({{"10", "11"}, {"20", "21"}});
    const QString path = f.exported();
    const vornlib::Value doc = doc_of(path);
    EXPECT_EQ(at(at(at(doc, "config"), "signature"), "typ").as_int(), 1);

    f.dialogs.answer(path);
    f.w->_import();
    EXPECT_EQ(
        f.w->_signStatus->text(),
        "Private+Public key loaded / <font color=green>Configuration: <b>verified</b></font>");
    EXPECT_TRUE(f.w->_cc.at(1)->ui->gb_pointCalib->isChecked());
    EXPECT_EQ(f.w->_cc.at(1)->ui->table_calibPoints->rowCount(), 2);
    // The imported record is the Device's now; a Write without Sign keeps its
    // signature and its change date.
    f.w->ui->cb_sign->setChecked(false);
    const auto held =
        std::dynamic_pointer_cast<DeviceCalibrationConfig_1>(f.rig.device->calibration_config());
    const vornlib::Bytes file_bytes = held->pack(nullptr);
    f.w->_write();
    EXPECT_EQ(f.rig.commands->calibration_config(), file_bytes);

    // Another sensor of the same type: accepted, but it does not verify.
    Rig other(calibtest::profile(2));
    auto p = other.commands->profile();
    p.serial = 654321;
    other.commands->set_profile(p);
    other.identify();
    auto w2 = other.window();
    w2->_verification_key = f.w->_verification_key;
    Dialogs dialogs2;
    dialogs2.answer(path);
    w2->_import();
    EXPECT_EQ(
        w2->_signStatus->text(),
        "Public key loaded / <font color=red>Configuration: <b>verification error</b></font>");
}

TEST(CalibrationExport, FailuresShowTheirTextAndWriteNothing) {
    FileRig f;
    // A point cell that does not read.
    f.w->_cc.at(1)->set_points({{"x", "1"}});
    f.dialogs.answer(f.file("a.vcal"));
    f.w->_export();
    EXPECT_EQ(status(*f.w), "channel 1: row 1 measured value is not a number: 'x'");
    EXPECT_TRUE(f.dialogs.seen.empty());  // no dialog before the failure
    f.w->_cc.at(1)->set_points({});
    // A validity before 2000.
    f.w->ui->de_validUntil->setDate(QDate(1999, 1, 1));
    f.w->_export();
    EXPECT_FALSE(status(*f.w).isEmpty());
    EXPECT_FALSE(QFile::exists(f.file("a.vcal")));
    // Signing without a key cannot happen through the window; a folder that
    // is not there is the system's text.
    f.w->ui->de_validUntil->setDate(QDate(2030, 1, 1));
    f.dialogs.answers.clear();
    f.dialogs.before.clear();
    f.dialogs.answer(f.file("no/such/folder/b.vcal"));
    f.w->_export();
    EXPECT_TRUE(status(*f.w).contains("b.vcal")) << status(*f.w).toStdString();
    // Cancelled: nothing.
    f.w->_statusbar->clearMessage();
    f.dialogs.answer(std::nullopt);
    f.w->_export();
    EXPECT_TRUE(status(*f.w).isEmpty());
}

// --- Import -------------------------------------------------------------------

TEST(CalibrationImport, TheDialog) {
    FileRig f;
    f.dialogs.answer(std::nullopt);
    f.w->_import();
    const auto& seen = f.dialogs.seen.at(0);
    EXPECT_EQ(seen.caption, "Import calibration data");
    EXPECT_EQ(seen.mode, QFileDialog::AcceptOpen);
    EXPECT_EQ(seen.filters, QStringList({"Kiv-Vorn calibration data (*SN123456.vcal)",
                                         "Kiv-Vorn calibration data (*.vcal)", "Any file (*)"}));
    EXPECT_EQ(seen.selectedFilter, "Kiv-Vorn calibration data (*SN123456.vcal)");
}

TEST(CalibrationImport, RefusedFilesChangeNothing) {
    FileRig f;
    const QString good = f.exported();
    std::string text = read_all(good).toStdString();
    auto variant = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        const auto pos = t.find(from);
        EXPECT_NE(pos, std::string::npos) << from;
        return t.replace(pos, from.size(), to);
    };
    // Channel 1 at the bound, channel 2 one point past it.
    auto channel_points = [](int channel, std::size_t n) {
        std::string t = "\"" + std::to_string(channel) + "\": [";
        for (std::size_t i = 0; i < n; ++i)
            t += std::string(i ? ", " : "") + "{\"measured\": 1, \"expected\": 2}";
        return t + "]";
    };
    const std::string too_many = "\"points\": {" + channel_points(1, vornconfig::csv::kMaxPoints) +
                                 ", " + channel_points(2, vornconfig::csv::kMaxPoints + 1) + "}";
    struct Row {
        const char* name;
        std::string content;
        QString message;
    };
    const Row rows[] = {
        {"id 102", variant("\"id\": 101", "\"id\": 102"), "Calibration data id in unsupported"},
        {"another sensor type", variant("\"sw_number\": 263", "\"sw_number\": 264"),
         "Calibration data is for another sensor type"},
        {"no config", variant("\"config\"", "\"konfig\""),
         "Error parsing calibration data: 'config'"},
        {"not JSON", "hello", ""},
        {"a date without offset", variant("T00:00:00+00:00\"", "T00:00:00\""), ""},
        {"a point without expected",
         variant("\"points\": {}", "\"points\": {\"1\": [{\"measured\": 1.0}]}"),
         "Error parsing calibration data: point 1 of channel 1: 'expected'"},
        // Channel 1 copied to 3 .. 299: the record would take 127 of them
        // (the numbers it can hold) to the sensor.
        {"more channels than the sensor has", with_channels(text, 3, 299),
         "Error parsing calibration data: the file holds 299 channels, the sensor has 2"},
        {"a channel the sensor lacks", variant("\"2\": {", "\"5\": {"),
         "Error parsing calibration data: the file holds channel 5, the sensor has 2 channels"},
        // A channel of more points than a points file may bring.
        {"more points than a table takes", variant("\"points\": {}", too_many),
         "Error parsing calibration data: channel 2 holds more than 200000 points"},
    };
    f.w->ui->le_calibrator->setText("typed");
    f.w->_cc.at(1)->set_points({{"7", "8"}});
    const auto held = f.rig.device->calibration_config();
    for (const Row& r : rows) {
        const QString path = f.file(QString(r.name) + ".vcal");
        ASSERT_TRUE(calibtest::write_file(path, QByteArray::fromStdString(r.content)));
        f.w->_statusbar->clearMessage();
        f.dialogs.answer(path);
        f.w->_import();
        if (!r.message.isEmpty())
            EXPECT_EQ(status(*f.w), r.message) << r.name;
        else
            EXPECT_TRUE(status(*f.w).startsWith("Error parsing calibration data: "))
                << status(*f.w).toStdString();
        EXPECT_EQ(f.rig.device->calibration_config(), held) << r.name;
        EXPECT_EQ(f.w->ui->le_calibrator->text(), "typed") << r.name;
        EXPECT_EQ(f.w->_cc.at(1)->ui->table_calibPoints->rowCount(), 1) << r.name;
    }
    // A file that is not there: the system's text.
    f.dialogs.answer(f.file("missing.vcal"));
    f.w->_import();
    EXPECT_TRUE(status(*f.w).contains("missing.vcal"));
    EXPECT_EQ(f.rig.device->calibration_config(), held);
}

TEST(CalibrationImport, PointsForChannelsTheSensorLacksAreIgnored) {
    FileRig f;
    std::string text = read_all(f.exported()).toStdString();
    text.replace(
        text.find("\"points\": {}"), 12,
        "\"points\": {\"7\": [{\"measured\": 1.0, \"expected\": 2.0}], \"2\": [{\"measured\": 5, "
        "\"expected\": \"6.5\"}]}");
    ASSERT_TRUE(calibtest::write_file(f.file("p.vcal"), QByteArray::fromStdString(text)));
    f.w->_cc.at(1)->set_points({{"7", "8"}});
    f.w->_statusbar->clearMessage();
    f.dialogs.answer(f.file("p.vcal"));
    f.w->_import();
    EXPECT_EQ(status(*f.w), "Reading configuration succeeded");
    EXPECT_EQ(f.w->_cc.at(1)->ui->table_calibPoints->item(0, 0)->text(), "7");  // kept
    QTableWidget* t2 = f.w->_cc.at(2)->ui->table_calibPoints;
    ASSERT_EQ(t2->rowCount(), 1);
    EXPECT_EQ(t2->item(0, 0)->text(), "5");
    EXPECT_EQ(t2->item(0, 1)->text(), "6.5");
}

TEST(CalibrationImport, NonAsciiComesBack) {
    FileRig f;
    f.w->_cc.at(1)->ui->le_unit->setText(
        QString::fromUtf8("\xC2\xB0"
                          "C"));
    const QString path = f.exported();
    EXPECT_TRUE(read_all(path).contains("\"unit\": \"\\u00b0C\""));
    f.w->_cc.at(1)->ui->le_unit->setText("K");
    f.dialogs.answer(path);
    f.w->_import();
    EXPECT_EQ(f.w->_cc.at(1)->unit(), QString::fromUtf8("\xC2\xB0"
                                                        "C"));
}

// --- Every file the window reads ---------------------------------------------

TEST(CalibrationFiles, OnlyRegularFilesOfAtMost16MiBAreRead) {
    FileRig f;
    const QString fifo = f.file("pipe.csv");
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString folder = f.file("folder.vcal");
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString large = f.file("large.pem");
    ASSERT_TRUE(calibtest::write_file(large, QByteArray(vornconfig::kMaxFileBytes + 1, ' ')));

    f.w->_cc.at(1)->set_points({{"7", "8"}});
    const auto held = f.rig.device->calibration_config();
    struct Reader {
        const char* name;
        std::function<void()> run;
    };
    const Reader readers[] = {
        {"points", [&] { f.w->_cc.at(1)->_loadPoints(); }},
        {"import", [&] { f.w->_import(); }},
        {"public key", [&] { f.w->_signAction("load-public"); }},
    };
    struct Row {
        QString path;
        QString message;
    };
    const Row rows[] = {
        {fifo, "not a regular file: '" + fifo + "'"},
        {folder, "not a regular file: '" + folder + "'"},
        {large, "the file is larger than 16 MiB: '" + large + "'"},
    };
    for (const Row& r : rows) {
        for (const Reader& reader : readers) {
            f.w->_statusbar->clearMessage();
            f.dialogs.answer(r.path);
            reader.run();
            EXPECT_EQ(status(*f.w).toStdString(), r.message.toStdString()) << reader.name;
        }
    }
    EXPECT_EQ(f.w->_cc.at(1)->ui->table_calibPoints->rowCount(), 1);
    EXPECT_EQ(f.rig.device->calibration_config(), held);
    EXPECT_FALSE(f.w->_verification_key);
}

// --- Saving -------------------------------------------------------------------

// Export over an old file when the write fails, injected through the file
// size limit (any user may lower it): the old file stays as it was, nothing
// else is left in the folder, and the reason is shown, not the success.
TEST(CalibrationExport, AFailedWriteKeepsTheOldFileAndSaysWhy) {
    FileRig f;
    const QString old = f.exported("old.vcal");
    ASSERT_EQ(status(*f.w), "Calibration data saved successfully");
    const QByteArray before = read_all(old);
    f.w->ui->le_calibrator->setText("someone else");
    f.w->_statusbar->clearMessage();
    f.dialogs.answer(old);
    {
        const filefaults::FileSizeLimit limit(100);
        ASSERT_TRUE(limit.active());
        f.w->_export();
    }
    EXPECT_EQ(status(*f.w), "File too large: '" + old + "'");
    EXPECT_EQ(read_all(old), before);
    EXPECT_EQ(QDir(f.dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"old.vcal"}));
}

// The same on a full disk: a small tmpfs, where the test may mount one.
TEST(CalibrationExport, AFullDiskKeepsTheOldFileAndSaysWhy) {
    FileRig f;
    const QString mount = f.file("full");
    ASSERT_TRUE(QDir().mkdir(mount));
    const filefaults::SmallTmpfs disk(mount);
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.why().toStdString()
                     << "); CalibrationExport.AFailedWriteKeepsTheOldFileAndSaysWhy covers the "
                        "failed write";
    const QString old = f.exported("full/old.vcal");
    ASSERT_EQ(status(*f.w), "Calibration data saved successfully");
    const QByteArray before = read_all(old);
    ASSERT_TRUE(disk.fill("filler"));
    f.w->ui->le_calibrator->setText("someone else");
    f.w->_statusbar->clearMessage();
    f.dialogs.answer(old);
    f.w->_export();
    EXPECT_EQ(status(*f.w), "No space left on device: '" + old + "'");
    EXPECT_EQ(read_all(old), before);
    EXPECT_EQ(QDir(mount).entryList(QDir::Files | QDir::Hidden),
              QStringList({"filler", "old.vcal"}));
}

// A name that exists and is no regular file, also through a symbolic link,
// is refused as Import refuses it, and left as it is.
TEST(CalibrationExport, ATargetThatIsNoRegularFileIsRefused) {
    FileRig f;
    const QString fifo = f.file("pipe.vcal");
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString link = f.file("link.vcal");
    ASSERT_TRUE(QFile::link(fifo, link));
    for (const QString& target : {fifo, link, f.dir.path()}) {
        f.w->_statusbar->clearMessage();
        f.dialogs.answer(target);
        f.w->_export();
        EXPECT_EQ(status(*f.w), "not a regular file: '" + target + "'");
    }
    struct stat st {};
    ASSERT_EQ(::stat(fifo.toLocal8Bit().constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
}

// --- Keys -------------------------------------------------------------------

TEST(CalibrationKeys, GenerateSavesBothFilesPrivateOwnerOnly) {
    FileRig f;
    f.dialogs.answer(f.file("mykey"));  // ".pem" appended
    f.dialogs.answer(f.file("mykey_pub.pem"));
    f.w->_signAction("gen-key");
    ASSERT_EQ(f.dialogs.seen.size(), 2u);
    EXPECT_EQ(f.dialogs.seen[0].caption, "Save private key");
    EXPECT_EQ(f.dialogs.seen[0].filters, QStringList({"Private key (*.pem)"}));
    EXPECT_EQ(f.dialogs.seen[1].caption, "Save public key");
    EXPECT_EQ(f.dialogs.seen[1].directory, QDir(f.dir.path()).absolutePath());
    EXPECT_EQ(status(*f.w), "Public key saved successfully");
    struct stat st {};
    ASSERT_EQ(stat(f.file("mykey.pem").toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The public key is made to be handed out: the user's usual mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_EQ(stat(f.file("mykey_pub.pem").toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(f.w->_signStatus->text(), "Private+Public key loaded");
    EXPECT_TRUE(f.w->ui->cb_sign->isEnabled());
    // The files load back: the pair matches.
    const auto priv =
        vornconfig::ed25519::PrivateKey::from_pem(read_all(f.file("mykey.pem")).toStdString());
    const auto pub =
        vornconfig::ed25519::PublicKey::from_pem(read_all(f.file("mykey_pub.pem")).toStdString());
    EXPECT_EQ(priv.public_key().raw(), pub.raw());
    EXPECT_EQ(pub.raw(), f.w->_verification_key->raw());

    // An existing world-readable file is made owner-only before it is written.
    ASSERT_TRUE(calibtest::write_file(f.file("old.pem"), "old"));
    ASSERT_TRUE(QFile::setPermissions(f.file("old.pem"), QFileDevice::ReadOwner |
                                                             QFileDevice::WriteOwner |
                                                             QFileDevice::ReadOther));
    f.dialogs.answer(f.file("old.pem"));
    f.dialogs.answer(std::nullopt);
    f.w->_signAction("gen-key");
    ASSERT_EQ(stat(f.file("old.pem").toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(read_all(f.file("old.pem")).startsWith("-----BEGIN PRIVATE KEY-----"));
}

// A generated pair whose private key cannot be saved (the write fails,
// injected through the file size limit): no file is left, not even an empty
// one, the keys held before come back, so Sign stays off, and no public key
// of the dropped pair is offered. An old key file of that name stays.
TEST(CalibrationKeys, APairWhosePrivateKeyCannotBeSavedIsDropped) {
    FileRig f;
    const auto before = vornconfig::ed25519::PrivateKey::generate();
    ASSERT_TRUE(calibtest::write_file(f.file("pub.pem"),
                                      QByteArray::fromStdString(before.public_key().to_pem())));
    f.dialogs.answer(f.file("pub.pem"));
    f.w->_signAction("load-public");
    ASSERT_EQ(f.w->_signStatus->text(), "Public key loaded");
    ASSERT_TRUE(calibtest::write_file(f.file("old.pem"), "the old key"));
    for (const char* name : {"new.pem", "old.pem"}) {
        SCOPED_TRACE(name);
        const std::size_t dialogs = f.dialogs.seen.size();
        f.dialogs.answer(f.file(name));
        f.dialogs.answer(f.file("never.pem"));  // a public-key dialog would take it
        {
            const filefaults::FileSizeLimit limit(10);
            ASSERT_TRUE(limit.active());
            f.w->_signAction("gen-key");
        }
        EXPECT_EQ(status(*f.w), "File too large: '" + f.file(name) + "'");
        EXPECT_EQ(f.dialogs.seen.size(), dialogs + 1);
        f.dialogs.answers.clear();
        f.dialogs.before.clear();
        EXPECT_FALSE(f.w->_signing_key);
        ASSERT_TRUE(f.w->_verification_key);
        EXPECT_EQ(f.w->_verification_key->raw(), before.public_key().raw());
        EXPECT_EQ(f.w->_signStatus->text(), "Public key loaded");
        EXPECT_FALSE(f.w->ui->cb_sign->isEnabled());
    }
    EXPECT_FALSE(QFile::exists(f.file("new.pem")));
    EXPECT_FALSE(QFile::exists(f.file("never.pem")));
    EXPECT_EQ(read_all(f.file("old.pem")), "the old key");
}

TEST(CalibrationKeys, PemSuffixRuleAndTheQuestion) {
    FileRig f;
    f.w->_signAction("gen-key");  // both dialogs rejected: the pair is kept
    EXPECT_EQ(f.w->_signStatus->text(), "Private+Public key loaded");
    ASSERT_EQ(f.dialogs.seen.size(), 2u);
    EXPECT_EQ(f.dialogs.seen[1].directory, QDir(vornconfig::_docLocation()).absolutePath());

    f.dialogs.answer(f.file("key.PEM"));
    f.w->_signAction("save-public");
    EXPECT_TRUE(QFile::exists(f.file("key.PEM.pem")));
    // key.PEM.pem exists now: asked before it is replaced; No keeps it.
    QFile(f.file("key.PEM.pem")).remove();
    ASSERT_TRUE(calibtest::write_file(f.file("key.PEM.pem"), "mine"));
    f.dialogs.answer(f.file("key.PEM"));
    f.dialogs.asks.push_back(false);
    f.w->_signAction("save-public");
    ASSERT_EQ(f.dialogs.questions.size(), 1u);
    EXPECT_TRUE(f.dialogs.questions[0].contains("key.PEM.pem"));
    EXPECT_EQ(read_all(f.file("key.PEM.pem")), "mine");
    f.dialogs.answer(f.file("key.PEM"));
    f.dialogs.asks.push_back(true);
    f.w->_signAction("save-public");
    EXPECT_TRUE(read_all(f.file("key.PEM.pem")).startsWith("-----BEGIN PUBLIC KEY-----"));
    // A name ending in ".pem" is used as it is, without a question.
    f.dialogs.answer(f.file("plain.pem"));
    f.w->_signAction("save-public");
    EXPECT_TRUE(QFile::exists(f.file("plain.pem")));
    EXPECT_FALSE(QFile::exists(f.file("plain.pem.pem")));
    EXPECT_EQ(f.dialogs.questions.size(), 2u);
}

TEST(CalibrationKeys, LoadingAndForgetting) {
    FileRig f;
    const auto key = vornconfig::ed25519::PrivateKey::generate();
    EXPECT_TRUE(calibtest::write_file(f.file("priv.pem"), QByteArray::fromStdString(key.to_pem())));
    EXPECT_TRUE(calibtest::write_file(f.file("pub.pem"),
                                      QByteArray::fromStdString(key.public_key().to_pem())));

    // A public key file through "Load private key": refused, keys unchanged.
    f.dialogs.answer(f.file("pub.pem"));
    f.w->_signAction("load-private");
    EXPECT_TRUE(status(*f.w).startsWith("Error loading key from file: "))
        << status(*f.w).toStdString();
    EXPECT_FALSE(f.w->_signing_key);
    EXPECT_EQ(f.dialogs.seen.back().caption, "Load private key");
    EXPECT_EQ(f.dialogs.seen.back().filters, QStringList({"Private key (*.pem)"}));

    f.dialogs.answer(f.file("pub.pem"));
    f.w->_signAction("load-public");
    EXPECT_EQ(status(*f.w), "Public key loaded successfully");
    EXPECT_EQ(f.w->_signStatus->text(), "Public key loaded");
    EXPECT_FALSE(f.w->ui->cb_sign->isEnabled());
    EXPECT_TRUE(f.w->_signActions.at("forget-keys")->isEnabled());
    EXPECT_FALSE(f.w->_signActions.at("save-public")->isEnabled());

    f.dialogs.answer(f.file("priv.pem"));
    f.w->_signAction("load-private");
    EXPECT_EQ(status(*f.w), "Private key loaded successfully");
    EXPECT_EQ(f.w->_signStatus->text(), "Private+Public key loaded");
    EXPECT_TRUE(f.w->ui->cb_sign->isEnabled());

    // A file that is not there: the system's text.
    f.dialogs.answer(f.file("nothere.pem"));
    f.w->_signAction("load-public");
    EXPECT_TRUE(status(*f.w).contains("nothere.pem"));
    EXPECT_TRUE(f.w->_signing_key);

    // Any key action removes a shown verification outcome.
    f.w->_updateSignStatus(true);
    f.w->_signAction("load-public");  // rejected
    EXPECT_EQ(f.w->_signStatus->text(), "Private+Public key loaded");

    f.w->ui->cb_sign->setChecked(true);
    f.w->_signAction("forget-keys");
    EXPECT_FALSE(f.w->_signing_key);
    EXPECT_FALSE(f.w->_verification_key);
    EXPECT_FALSE(f.w->ui->cb_sign->isEnabled());
    EXPECT_FALSE(f.w->ui->cb_sign->isChecked());
    EXPECT_FALSE(f.w->_signActions.at("forget-keys")->isEnabled());
    EXPECT_TRUE(f.w->_signStatus->text().isEmpty());
}

}  // namespace
