// The calibration window on the simulated sensor: construction and tabs, the
// description limit, hiding, reading the record, writing it (keeping an old
// signature, signing, passwords) and the validity date in any time zone.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <cstdlib>
#include <ctime>

#include "configurator/configurations.h"
#include "configurator/password_dialog.h"
#include "configurator/resources.h"
#include "tests/configurator/calibration/rig.h"
#include "ui_calibchannelconfig.h"
#include "ui_calibration.h"

using calibtest::Rig;
using calibtest::settle;
using calibtest::status;
using vornlib::Bytes;
using vornlib::DeviceCalibrationConfig_1;

namespace {

// Tab indices count from 0 while the channel numbers that key _cc count from 1, so index 0 here
// belongs to _cc.at(1).
QString tab_text(const Calibration& w, int i) {
    return w.ui->tabWidget->tabText(i);
}

TEST(CalibrationWindow, OneTabPerChannelTitledAfterTheChannel) {
    // Passing false hands the window back before its first read has run, so the checks below see
    // the state left by construction alone. Tests that call window() with no argument find that
    // read already finished.
    Rig rig(calibtest::profile(3));
    rig.identify();
    auto w = rig.window(false);
    EXPECT_EQ(w->windowTitle(), "Kiv VornConfigurator - Calibration");
    // Equal cache keys mean both icons share the same pixmap data. Comparing pictures would also
    // accept a second decoded copy.
    EXPECT_EQ(w->windowIcon().cacheKey(), app_icon().cacheKey());  // decoded once, shared
    // Without this attribute, Qt does not count the window when it decides whether the last one
    // has closed, so closing it cannot end the application.
    EXPECT_FALSE(w->testAttribute(Qt::WA_QuitOnClose));
    ASSERT_EQ(w->ui->tabWidget->count(), 3);
    EXPECT_EQ(w->ui->tabWidget->currentIndex(), 0);
    EXPECT_EQ(tab_text(*w, 0), "Ch 1 - Temperature");
    EXPECT_EQ(tab_text(*w, 2), "Ch 3 - Pressure");
    EXPECT_EQ(w->_cc.at(2)->ui->le_channel->text(), "2");
    // The key menu, its texts, keys and enabled states.
    const QList<QAction*> actions = w->ui->tb_signKeys->menu()->actions();
    ASSERT_EQ(actions.size(), 5);
    const char* texts[] = {"Load public key", "Save public key", "Load private key",
                           "Generate key-pair", "Forget keys"};
    // These are the states with no key held: saving and forgetting have nothing to work on, while
    // loading and generating are possible. The order has to match the menu order in texts.
    const bool enabled[] = {true, false, true, true, false};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(actions[i]->text(), texts[i]);
        EXPECT_EQ(actions[i]->isEnabled(), enabled[i]) << texts[i];
    }
    EXPECT_EQ(w->_signActions.size(), 5u);
    // The map entry and the menu entry must be the same QAction, since a state set through
    // _signActions is what the menu shows.
    EXPECT_EQ(w->_signActions.at("gen-key"), actions[3]);
    EXPECT_TRUE(w->_signStatus->text().isEmpty());
    // Sign needs a signing key first; SignTickedSignsAnew shows the box becoming available once
    // there is one.
    EXPECT_FALSE(w->ui->cb_sign->isEnabled());
}

// A sensor without channels is a valid case: the tab widget stays empty, yet the first read still
// runs and reports success.
TEST(CalibrationWindow, NoChannelsNoTabs) {
    Rig rig(calibtest::profile(0));
    rig.identify();
    auto w = rig.window();
    EXPECT_EQ(w->ui->tabWidget->count(), 0);
    EXPECT_EQ(status(*w), "Reading configuration succeeded");
}

// The sensor goes from three channels to two. Tabs are never dropped by the update: the third
// stays with the title part "None", and text typed into the second survives, because only the
// titles are rewritten.
TEST(CalibrationWindow, UpdateRetitlesKeepsTabsAndContent) {
    Rig rig(calibtest::profile(3));
    rig.identify();
    auto w = rig.window();
    w->_cc.at(1)->ui->le_name->setText("kept");
    auto p = calibtest::profile(2);
    p.channels[0].name = "Air";
    rig.commands->set_profile(p);
    // set_profile changes the simulated sensor only. The Device learns the new channel names by
    // identifying again, so this has to come before update_tabs.
    rig.identify();
    w->update_tabs();
    ASSERT_EQ(w->ui->tabWidget->count(), 3);
    EXPECT_EQ(tab_text(*w, 0), "Ch 1 - Air");
    EXPECT_EQ(tab_text(*w, 1), "Ch 2 - Humidity");
    EXPECT_EQ(tab_text(*w, 2), "Ch 3 - None");
    EXPECT_EQ(w->_cc.at(1)->ui->le_name->text(), "kept");
}

// The limit counts UTF-8 bytes, not characters. Each case places the cursor on purpose, because
// the text cut is the part that ends at the cursor, or the end of the text when the cursor is at
// 0.
TEST(CalibrationWindow, DescriptionLimit) {
    Rig rig;
    rig.identify();
    auto w = rig.window();
    QPlainTextEdit* te = w->ui->te_description;
    const QString limit_message = "Maximum length of description (200 bytes) reached";
    // The first read left its success text in the status bar; clearing it lets the next check
    // prove that 200 bytes produce no message.
    w->_statusbar->clearMessage();

    // 200 bytes exactly: unchanged, no message.
    te->setPlainText(QString(200, 'a'));
    EXPECT_EQ(te->toPlainText().size(), 200);
    EXPECT_TRUE(status(*w).isEmpty());

    // A keystroke beyond the limit goes again.
    QTextCursor c = te->textCursor();
    // setPlainText leaves the cursor at the start, and textCursor() returns a copy. The moved copy
    // must therefore be set back, or the insertion would happen at position 0.
    c.movePosition(QTextCursor::End);
    te->setTextCursor(c);
    te->insertPlainText("b");
    EXPECT_EQ(te->toPlainText(), QString(200, 'a'));
    EXPECT_EQ(status(*w), limit_message);

    // A two-byte character into 199 bytes goes whole.
    w->_statusbar->clearMessage();
    te->setPlainText(QString(199, 'a'));
    c = te->textCursor();
    c.movePosition(QTextCursor::End);
    te->setTextCursor(c);
    // These two bytes are one character, so 199 + 2 = 201 is one byte over. Cutting a single byte
    // would leave half a character, so the whole character has to go and 199 bytes remain.
    te->insertPlainText(QString::fromUtf8("\xC3\xA4"));
    EXPECT_EQ(te->toPlainText(), QString(199, 'a'));
    EXPECT_EQ(status(*w), limit_message);

    // A paste into the middle loses the end of the pasted part; the text after
    // the cursor stays.
    te->setPlainText(QString(90, 'x') + QString(90, 'z'));
    c = te->textCursor();
    c.setPosition(90);
    te->setTextCursor(c);
    // 90 + 90 + 30 = 210 bytes, ten over. The cursor stands at 120 after the insertion, so the ten
    // bytes before it go: 20 of the 30 p's are left and the cursor ends at 110.
    te->insertPlainText(QString(30, 'p'));
    EXPECT_EQ(te->toPlainText(), QString(90, 'x') + QString(20, 'p') + QString(90, 'z'));
    EXPECT_EQ(te->textCursor().position(), 110);

    // A text set as a whole leaves the cursor at 0: the end is cut.
    te->setPlainText(QString(150, 'a') + QString(60, 'e'));
    EXPECT_EQ(te->toPlainText(), QString(150, 'a') + QString(50, 'e'));
}

TEST(CalibrationWindow, EveryHideTellsClosedOnce) {
    Rig rig;
    rig.identify();
    auto w = rig.window();
    // The spy counts emissions from here on, so the totals below run through the whole test: 1
    // after the first hide, 2 after the second.
    QSignalSpy closed(w.get(), &Calibration::closed);
    w->show();
    settle();
    w->ui->buttonBox->button(QDialogButtonBox::Close)->click();
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(w->isVisible());
    w->close();  // hidden already: nothing
    EXPECT_EQ(closed.count(), 1);
    // Shown again: as it was left, no new read.
    const std::size_t before = rig.sensor->requests().size();
    w->ui->le_calibrator->setText("kept");
    w->show();
    settle(20);
    EXPECT_EQ(rig.sensor->requests().size(), before);
    EXPECT_EQ(w->ui->le_calibrator->text(), "kept");
    w->close();
    EXPECT_EQ(closed.count(), 2);
}

// --- Reading ----------------------------------------------------------------

// A Read without an answer tells nothing of the sensor's record: the window
// keeps what it shows, the Device what it holds, and a Write afterwards
// stores the record as read (not an empty one over it).
TEST(CalibrationRead, NoAnswerKeepsTheWindowAndTheRecord) {
    Rig rig(calibtest::profile(2));
    rig.identify();
    const Bytes held = rig.store(calibtest::record_bytes({1, 2}));
    auto w = rig.window();
    ASSERT_EQ(w->ui->le_calibrator->text(), "Jane");
    ASSERT_TRUE(w->ui->but_write->isEnabled());
    // The tab's address is kept so that a rebuilt tab can be told from an untouched one, even if
    // both showed the same text.
    CalibChannelConfig* second = w->_cc.at(2);
    // This holds the shared pointer, so the later comparison asks for the very same record object
    // and not just for equal content.
    const auto record = rig.device->calibration_config();
    rig.silence();
    w->_statusbar->clearMessage();
    w->_read();
    // The read asks Discover first whether the sensor is still the one.
    EXPECT_EQ(status(*w),
              "Error reading calibration config: the sensor did not answer Discover (rx: no "
              "answer)");
    EXPECT_EQ(w->ui->le_calibrator->text(), "Jane");
    EXPECT_EQ(w->ui->le_sensorName->text(), "Lab sensor");
    EXPECT_EQ(w->ui->de_validUntil->date(), QDate(2026, 6, 30));
    EXPECT_EQ(w->_cc.at(2), second);
    EXPECT_EQ(w->_cc.at(2)->name(), "Ch2");
    EXPECT_EQ(rig.device->calibration_config(), record);
    EXPECT_TRUE(w->ui->but_write->isEnabled());

    // Answering again: Write stores what was read, not an empty record.
    rig.sensor->setCommandHandler(rig.commands);
    // Putting the command handler back ends the silence. The simulated sensor kept its stored
    // record meanwhile, so an empty record written over it would show up below.
    w->_write();
    EXPECT_EQ(status(*w), "Writing configuration succeeded");
    const DeviceCalibrationConfig_1 r = [&] {
        DeviceCalibrationConfig_1 c;
        c.unpack_from(rig.commands->calibration_config());
        return c;
    }();
    EXPECT_EQ(r.calibrator, "Jane");
    EXPECT_EQ(r.name, "Lab sensor");
    // A coefficient is checked as well as the header fields, because a record could keep its names
    // and still lose its channel data.
    EXPECT_EQ(r.channel_data.at(2).conversion_factors.at("a0"), 1.0);
    DeviceCalibrationConfig_1 original;
    original.unpack_from(held);
    EXPECT_EQ(r.validity, original.validity);
}

// The window's first read follows the same rule: until a read brings the
// record, Write is disabled and stores nothing.
TEST(CalibrationRead, AFailedFirstReadLeavesWriteDisabled) {
    Rig rig(calibtest::profile(2));
    rig.identify();
    const Bytes held = rig.store(calibtest::record_bytes({1, 2}));
    rig.silence();
    auto w = rig.window();
    EXPECT_TRUE(status(*w).startsWith("Error reading calibration config: "))
        << status(*w).toStdString();
    EXPECT_FALSE(w->ui->but_write->isEnabled());
    // No record object at all, rather than an empty one: this is how a read that failed differs
    // from a sensor that answers with size zero.
    EXPECT_EQ(rig.device->calibration_config(), nullptr);
    // The sensor answers again before the write is tried. If it were still silent, an unchanged
    // store would prove nothing, since no write could have reached it.
    rig.sensor->setCommandHandler(rig.commands);
    w->ui->le_calibrator->setText("typed");
    const std::size_t before = rig.sensor->requests().size();
    // Called directly, this bypasses the disabled button, so _write itself has to refuse when no
    // record was read. The unchanged request count shows that it does so before talking to the
    // sensor.
    w->_write();
    EXPECT_EQ(status(*w),
              "Nothing written: no calibration record was read from the sensor; press Read");
    EXPECT_EQ(rig.sensor->requests().size(), before);
    EXPECT_EQ(rig.commands->calibration_config(), held);
    // A read that answers: the record, and Write with it.
    w->_read();
    EXPECT_EQ(w->ui->le_calibrator->text(), "Jane");
    EXPECT_TRUE(w->ui->but_write->isEnabled());
}

// The default rig stores no record. That counts as a successful read: the Device gets a new record
// of the type the sensor announces, and the window shows the start of the date count, 2000-01-01.
TEST(CalibrationRead, SizeZeroGivesANewRecordOfTheAnnouncedType) {
    Rig rig;
    rig.identify();
    auto w = rig.window();
    EXPECT_EQ(status(*w), "Reading configuration succeeded");
    ASSERT_TRUE(rig.device->calibration_config());
    EXPECT_EQ(rig.device->calibration_config()->identification(),
              vornlib::DeviceConfigId::CalibrationConfig_1);
    EXPECT_EQ(w->ui->de_validUntil->date(), QDate(2000, 1, 1));
}

TEST(CalibrationRead, AnotherRecordTypeLeavesTheWindow) {
    Rig rig;
    rig.identify();
    auto w = rig.window();
    w->ui->le_calibrator->setText("typed");
    auto p = rig.commands->profile();
    p.calibration_config_id = 2;
    // No identify() follows, so the read has to notice the changed record type by itself.
    rig.commands->set_profile(p);
    w->_statusbar->clearMessage();
    w->_read();
    EXPECT_EQ(status(*w), "Unknown calibration config");
    EXPECT_EQ(w->ui->le_calibrator->text(), "typed");
    // The Device takes over the record of the other type although the window refuses to show it.
    // Window and Device therefore disagree after this, a state that _write has to handle too.
    EXPECT_EQ(rig.device->calibration_config()->identification(),
              vornlib::DeviceConfigId::UserConfig_2);
}

TEST(CalibrationRead, MissingChannelGetsAFreshTabInItsPlace) {
    Rig rig(calibtest::profile(3));
    rig.identify();
    // Channels 1 and 3 match a tab and are filled. Channel 2 is absent and gets a fresh tab;
    // channel 5 has no tab and adds none, so the count stays at 3.
    rig.store(calibtest::record_bytes({1, 3, 5}));
    auto w = rig.window(false);
    // The tab about to be replaced is made the current one, because taking it out and inserting
    // another could move the selection to a neighbour.
    w->ui->tabWidget->setCurrentIndex(1);
    CalibChannelConfig* second = w->_cc.at(2);
    second->ui->le_name->setText("typed");
    // The first read runs only now, from the event loop, after the text was typed. That order lets
    // the test show that typed text does not survive in a channel the record lacks.
    settle();
    EXPECT_EQ(w->ui->le_calibrator->text(), "Jane");
    EXPECT_EQ(w->ui->le_sensorName->text(), "Lab sensor");
    EXPECT_EQ(w->ui->de_validUntil->date(), QDate(2026, 6, 30));
    EXPECT_EQ(w->_cc.at(1)->name(), "Ch1");
    EXPECT_EQ(w->_cc.at(3)->name(), "Ch3");
    EXPECT_EQ(w->_cc.at(3)->a0(), 1.5);
    EXPECT_FALSE(w->_cc.at(3)->ui->gb_pointCalib->isChecked());
    EXPECT_NE(w->_cc.at(2), second);
    EXPECT_EQ(w->_cc.at(2)->name(), "");
    EXPECT_EQ(w->ui->tabWidget->indexOf(w->_cc.at(2)), 1);
    EXPECT_EQ(w->ui->tabWidget->currentIndex(), 1);
    EXPECT_EQ(w->ui->tabWidget->count(), 3);
    EXPECT_EQ(status(*w), "Reading configuration succeeded");

    // The same record again: every held channel is filled, tabs stay.
    CalibChannelConfig* first = w->_cc.at(1);
    w->_read();
    EXPECT_EQ(w->_cc.at(1), first);
}

TEST(CalibrationRead, AnEarlierMessageStays) {
    Rig rig;
    rig.identify();
    auto w = rig.window();
    // A successful read gives way to a message already in the status bar, so the result of a write
    // is not replaced by the read after it. This is why other tests clear the bar before they
    // check for a new message.
    w->showStatus("Writing configuration succeeded");
    w->_read();
    EXPECT_EQ(status(*w), "Writing configuration succeeded");
}

// --- Signatures on reading -----------------------------------------------------

struct Signer {
    vornconfig::ed25519::PrivateKey key = vornconfig::ed25519::PrivateKey::generate();
    std::uint32_t serial = 123456;
    DeviceCalibrationConfig_1::SignatureGenerator fn() const {
        // The lambda captures this, so the Signer has to outlive each generator it hands out.
        return [this](const Bytes& d) {
            Bytes m;
            m.reserve(4 + d.size());
            // The serial goes in as four bytes, lowest first: 123456 is 0x0001E240 and becomes 40
            // E2 01 00. Another byte order would give a different message and a failed
            // verification.
            for (int shift = 0; shift < 32; shift += 8)
                m.push_back(static_cast<std::uint8_t>(serial >> shift));
            m.insert(m.end(), d.begin(), d.end());
            return DeviceCalibrationConfig_1::Signature(1, key.sign(m));
        };
    }
};

TEST(CalibrationRead, VerificationShowsInTheLabel) {
    Signer signer;
    Rig rig;
    rig.identify();
    const Bytes held = rig.store(calibtest::record_bytes({1, 2}, "Jane", signer.fn()));
    auto w = rig.window();
    EXPECT_TRUE(w->_signStatus->text().isEmpty());  // no key: no check
    // Setting the key does not check the record already shown; the check is part of reading, hence
    // the _read() that follows.
    w->_verification_key = signer.key.public_key();
    w->_read();
    EXPECT_EQ(w->_signStatus->text(),
              "Public key loaded / <font color=green>Configuration: <b>verified</b></font>");
    // A changed byte under the old signature: a verification error.
    DeviceCalibrationConfig_1 tampered;
    tampered.unpack_from(held);
    tampered.calibrator = "Jano";
    // Packing with no generator keeps the signature unpacked from the held record, so the changed
    // name travels with a signature made for "Jane".
    rig.store(tampered.pack(nullptr));
    w->_read();
    EXPECT_EQ(
        w->_signStatus->text(),
        "Public key loaded / <font color=red>Configuration: <b>verification error</b></font>");
    // An unsigned record: the key state only.
    rig.store(calibtest::record_bytes({1}));
    w->_read();
    EXPECT_EQ(w->_signStatus->text(), "Public key loaded");
}

// --- Writing ------------------------------------------------------------------

DeviceCalibrationConfig_1 stored(const Rig& rig) {
    DeviceCalibrationConfig_1 r;
    r.unpack_from(rig.commands->calibration_config());
    return r;
}

TEST(CalibrationWrite, SignedAndUnchangedIsWrittenAsHeld) {
    Signer signer;
    Rig rig;
    rig.identify();
    const Bytes held = rig.store(calibtest::record_bytes({1, 2}, "Jane", signer.fn()));
    auto w = rig.window();
    w->_write();
    EXPECT_EQ(status(*w), "Writing configuration succeeded");
    // The comparison covers every byte, the change date and signature included. A new date on
    // unchanged content would already break the signature.
    EXPECT_EQ(rig.commands->calibration_config(), held);

    // One coefficient changed, Sign not ticked: new content, new change
    // date, the old signature kept (no longer matching).
    w->_cc.at(1)->a0(QString("7.5"));
    w->_write();
    const DeviceCalibrationConfig_1 r = stored(rig);
    EXPECT_EQ(r.channel_data.at(1).conversion_factors.at("a0"), 7.5);
    EXPECT_FALSE(r.change_date == vornlib::DateTime::from_parts(2024, 2, 2, 10, 0, 0));
    DeviceCalibrationConfig_1 original;
    original.unpack_from(held);
    EXPECT_EQ(r.signature, original.signature);
}

TEST(CalibrationWrite, SignTickedSignsAnew) {
    Signer signer;
    Rig rig;
    rig.identify();
    rig.store(calibtest::record_bytes({1, 2}, "Jane", signer.fn()));
    auto w = rig.window();
    // A key other than the signer's, so that the old signature cannot pass the check at the end of
    // the test.
    w->_signing_key = vornconfig::ed25519::PrivateKey::generate();
    w->_verification_key = w->_signing_key->public_key();
    // The keys were set directly and not through the menu, so the status has to be refreshed by
    // hand before the Sign box becomes available.
    w->_updateSignStatus();
    ASSERT_TRUE(w->ui->cb_sign->isEnabled());
    w->ui->cb_sign->setChecked(true);
    w->_write();
    EXPECT_EQ(status(*w), "Writing configuration succeeded");
    // The tick holds for one write only; the next write does not sign unless it is set again.
    EXPECT_FALSE(w->ui->cb_sign->isChecked());
    const DeviceCalibrationConfig_1 r = stored(rig);
    EXPECT_EQ(r.signature.typ, 1);
    // Read back, it verifies with the window's key.
    w->_read();
    EXPECT_TRUE(w->_signStatus->text().contains("verified"));
}

TEST(CalibrationWrite, RefusedThenUnlocked) {
    Rig rig;
    rig.identify();
    auto p = rig.commands->profile();
    p.calibration_config = calibtest::record_bytes({1, 2});
    // The hash is made from the password and the serial together, so it has to use the serial of
    // this same profile to match what the window computes.
    p.password_hash = vornconfig::create_password_hash(QString("secret"), p.serial);
    rig.commands->set_profile(p);
    auto w = rig.window();
    w->ui->le_calibrator->setText("Max");
    w->_write();
    EXPECT_EQ(status(*w), "Wrong password to unlock current configuration");
    // _write has already returned while the dialog is open: the prompt does not block, and the
    // write goes on from its Ok button. A wrong password ends in the same state, ready for another
    // try.
    EXPECT_TRUE(w->_password_dialog->isVisible());
    EXPECT_EQ(w->_password_dialog->text(),
              "Enter the password to unlock the current configuration");
    // The Device holds what was sent.
    EXPECT_EQ(std::dynamic_pointer_cast<DeviceCalibrationConfig_1>(rig.device->calibration_config())
                  ->calibrator,
              "Max");
    w->_password_dialog->findChild<QLineEdit*>()->setText("wrong");
    w->_password_dialog->button()->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(status(*w), "Wrong password to unlock current configuration");
    w->_password_dialog->findChild<QLineEdit*>()->setText("secret");
    w->_password_dialog->button()->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(status(*w), "Writing configuration succeeded");
    EXPECT_FALSE(w->_password_dialog->isVisible());
    // The password must not stay in the dialog after success, or it would be there the next time
    // the dialog opens.
    EXPECT_EQ(w->_password_dialog->password(), "");
    EXPECT_EQ(stored(rig).calibrator, "Max");
}

TEST(CalibrationWrite, ProtectAsksForTheNewPassword) {
    Rig rig;
    rig.identify();
    auto w = rig.window();
    w->ui->cb_protect->setChecked(true);
    const std::size_t before = rig.sensor->requests().size();
    // With Protect ticked and no password given, this call only opens the prompt. The transfer
    // starts from the Ok click below.
    w->_write();
    EXPECT_EQ(rig.sensor->requests().size(), before);  // nothing written yet
    EXPECT_EQ(w->_password_dialog->text(), "Enter a password to protect the new configuration");
    w->_password_dialog->findChild<QLineEdit*>()->setText("new one");
    w->_password_dialog->button()->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(status(*w), "Writing configuration succeeded");
    EXPECT_FALSE(w->ui->cb_protect->isChecked());
    // The end step of the transfer carries the new password's hash.
    vornlib::Bytes end_step;
    // The first data byte of command 18 tells the steps of the transfer apart, and the bytes after
    // it are the payload. If no end step was sent, end_step stays empty and the comparison fails.
    for (const auto& r : rig.sensor->requests())
        if (r.cmd == 18 && !r.data.empty() && r.data[0] == 3)
            end_step.assign(r.data.begin() + 1, r.data.end());
    EXPECT_EQ(end_step,
              vornconfig::create_password_hash(QString("new one"), rig.commands->profile().serial));
}

// Write is disabled while the write runs and after it succeeded, until the
// next read: a double click writes once. A failed write leaves it enabled
// for another attempt.
TEST(CalibrationWrite, ADoubleClickWritesOnce) {
    Rig rig;
    rig.identify();
    rig.store(calibtest::record_bytes({1, 2}));
    auto w = rig.window();
    w->show();
    settle();
    std::vector<bool> enabled_while_writing;
    // Keeps the normal handler so that the recording one can pass each request on to it; the
    // sensor behaves as before while being watched.
    const auto answer = rig.commands;
    rig.sensor->setCommandHandler(
        std::make_shared<vornsim::FunctionHandler>([&](const vornsim::Request& r) {
            // This request opens a transfer, so one entry is added per write. The vector's length
            // counts the writes and its values tell whether the button was enabled during each.
            if (r.cmd == 18 && !r.data.empty() && r.data[0] == 1)
                enabled_while_writing.push_back(w->ui->but_write->isEnabled());
            return answer->handle(r);
        }));
    ASSERT_TRUE(w->ui->but_write->isEnabled());
    // Through the window, as the window system delivers it: press, release,
    // press (the double click), release.
    QWidget* button = w->ui->but_write;
    QTest::mouseDClick(w->windowHandle(), Qt::LeftButton, {},
                       button->mapTo(w.get(), button->rect().center()));
    settle();
    // One entry proves both points: a second write would have added another, and an enabled button
    // would have recorded true.
    EXPECT_EQ(enabled_while_writing, std::vector<bool>{false});
    EXPECT_EQ(status(*w), "Writing configuration succeeded");
    EXPECT_FALSE(w->ui->but_write->isEnabled());
    w->_read();
    EXPECT_TRUE(w->ui->but_write->isEnabled());

    // A write that fails: enabled again at once.
    rig.commands->inject({vornsim::CmdFaultKind::NoAnswer, 18, 1, 0, 0});
    w->ui->but_write->click();
    EXPECT_TRUE(status(*w).startsWith("Writing configuration failed")) << status(*w).toStdString();
    EXPECT_TRUE(w->ui->but_write->isEnabled());
    // The failed attempt added the second entry, so the button was disabled during that write too
    // and enabled again only after it had failed.
    EXPECT_EQ(enabled_while_writing, (std::vector<bool>{false, false}));
}

TEST(CalibrationWrite, ARecordOfAnotherKindIsNotWritten) {
    Rig rig;
    rig.identify();
    auto w = rig.window();
    // Replaces the record behind the window's back, which leaves the window filled from one type
    // while the Device holds another. The write must stop before its first request.
    rig.device->calibration_config(std::make_shared<vornlib::DeviceUserConfig_2>());
    const std::size_t before = rig.sensor->requests().size();
    w->_write();
    EXPECT_EQ(status(*w), "Unknown calibration config");
    EXPECT_EQ(rig.sensor->requests().size(), before);
}

TEST(CalibrationWrite, APackingErrorIsShownAndUnticksBoth) {
    Rig rig;
    rig.identify();
    auto w = rig.window();
    // One day before 2000-01-01, where the record's unsigned count of seconds starts, so the date
    // cannot be packed and the write fails before a record can be sent.
    w->ui->de_validUntil->setDate(QDate(1999, 12, 31));
    w->ui->cb_protect->setChecked(true);
    w->_write(std::nullopt, std::nullopt);  // protect prompt first
    w->_password_dialog->button()->button(QDialogButtonBox::Ok)->click();
    EXPECT_TRUE(status(*w).startsWith("Writing configuration failed: "))
        << status(*w).toStdString();
    // The tick is dropped after a failure as well, so a later attempt protects the configuration
    // only if it is set again.
    EXPECT_FALSE(w->ui->cb_protect->isChecked());
}

TEST(CalibrationWrite, ValidityPacksAsTheDateAtMidnightUtcInAnyZone) {
    const char* old = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. After this, old
    // only tells whether TZ was set at all.
    const std::string saved = old ? old : "";
    // UTC+14 and UTC-11, close to the two ends of the range. A local midnight mistaken for UTC
    // would shift the result by hours in opposite directions, so one of the two would show another
    // day.
    for (const char* tz : {"Pacific/Kiritimati", "Pacific/Pago_Pago"}) {
        setenv("TZ", tz, 1);
        // The C library caches the zone; tzset makes it read the changed variable.
        tzset();
        Rig rig;
        rig.identify();
        auto w = rig.window();
        w->ui->de_validUntil->setDate(QDate(2024, 3, 1));
        w->_write();
        ASSERT_EQ(status(*w), "Writing configuration succeeded") << tz;
        const Bytes b = rig.commands->calibration_config();
        // identification u16, change date u32, reserve u32, name, calibrator, validity u32
        std::size_t pos = 2 + 4 + 4;
        // Each text is one length byte followed by that many bytes. A ten-byte name at position 10
        // would move pos to 21; the second step skips the calibrator in the same way.
        pos += 1 + b[pos];
        pos += 1 + b[pos];
        const std::uint32_t validity = b[pos] | (b[pos + 1] << 8) | (b[pos + 2] << 16) |
                                       (static_cast<std::uint32_t>(b[pos + 3]) << 24);
        // 2024-03-01 is 8826 days after 2000-01-01: 24 years with 6 leap days make 8766, January
        // and February 2024 add 60. 8826 * 86400 = 762566400.
        EXPECT_EQ(validity, 762566400u) << tz;
        // Read back, the same date shows.
        w->ui->de_validUntil->setDate(QDate(2030, 1, 1));
        w->_read();
        EXPECT_EQ(w->ui->de_validUntil->date(), QDate(2024, 3, 1)) << tz;
    }
    // A variable that was unset is removed again and not set to an empty text, which the C library
    // would treat as a zone setting of its own.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(CalibrationWrite, TheButtonWritesWithoutPasswords) {
    Rig rig;
    rig.identify();
    auto w = rig.window();
    w->ui->le_sensorName->setText("by button");
    // The clicked signal of a Qt button carries a bool. The write started from it has to run as
    // one with no passwords given, straight through and without a prompt.
    w->ui->but_write->click();
    EXPECT_EQ(status(*w), "Writing configuration succeeded");
    EXPECT_EQ(stored(rig).name, "by button");
}

}  // namespace
