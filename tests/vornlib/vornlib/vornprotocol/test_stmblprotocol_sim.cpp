// The bootloader protocol against the simulated bootloader, through the real
// HID adapter and the simulated backend: a whole update, the bootloader's
// refusals for cause, its flash timing and injected statuses.
#include <QBuffer>
#include <QByteArray>
#include <chrono>
#include <thread>

#include "tests/sim/sim_bootloader.h"
#include "tests/sim/sim_restart.h"
#include "tests/vornlib/vornlib/vornprotocol/test_vornprotocol_util.h"
#include "vornlib/vornlib/vornprotocol/stmblprotocol.h"

using vornlib::BlCmd;
using vornlib::BlStatus;
using vornlib::Bytes;
using vornlib::StmBlProtocol;
using vornsim::CmdFault;
using vornsim::CmdFaultKind;
using vornsim::SimDsc;

namespace {

using Clock = std::chrono::steady_clock;

Bytes image_of(std::size_t n) {
    Bytes b(n);
    // A fixed pattern that depends on the position, so an image put together in the wrong order
    // does not compare equal.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return b;
}

// The sensor in its bootloader behind the real HID adapter; the protocol's
// waits really wait (the simulated flash keeps real time) and are recorded.
struct BlRig : vtest::HidRig {
    std::unique_ptr<StmBlProtocol> bl;
    // When false, waits are still recorded but return at once. Tests use it to play a host that
    // ignores a requested pause, or to save time where the simulated timing does not matter.
    bool really_sleep = true;

    explicit BlRig(vornsim::SensorProfile p = vornsim::bootloader_profile())
        : HidRig(std::move(p)) {
        // A busy bootloader answers late: reads wait their whole time-out.
        backend->setMaxReadWait(std::chrono::milliseconds(-1));
        adapter->close();
        adapter->open();
        // Created in the constructor's body because it needs the adapter set up by the base class.
        // The sleep function captures `this`, so the rig must not be moved.
        bl = std::make_unique<StmBlProtocol>(adapter);
        bl->set_sleep_function([this](double s) {
            sleeps.push_back(s);
            if (really_sleep) std::this_thread::sleep_for(std::chrono::duration<double>(s));
        });
    }

    // The size announced is the block's own length, and the stream starts at 0. Exceptions pass
    // through to the caller; the buffer only has to live until the call returns.
    void send(const Bytes& block, bool image) {
        QByteArray data(reinterpret_cast<const char*>(block.data()), qsizetype(block.size()));
        QBuffer buf(&data);
        buf.open(QIODevice::ReadOnly);
        if (image)
            bl->write_image(buf, data.size());
        else
            bl->write_desc(buf, data.size());
    }
    // The order is part of the protocol: an image without a description before it, or an Apply
    // without a verified image, is refused with Error_Sequence. Leave may be answered with
    // Ok_Wait, so that status is permitted for it alone.
    void update(const Bytes& desc, const Bytes& image) {
        send(desc, false);
        send(image, true);
        bl->simple_cmd(BlCmd::Apply);
        bl->simple_cmd(BlCmd::Leave, {BlStatus::Ok_Wait});
    }
};

// An empty string means success. A refusal by the bootloader gives the bare status name, a bus
// error the prefix "proto:", so the two cannot be confused in the comparisons.
std::string status_of(const std::function<void()>& f) {
    try {
        f();
        return "";
    } catch (const vornlib::StmBlErrorBlStatus& e) {
        return e.what();
    } catch (const vornlib::StmBlErrorProto& e) {
        return std::string("proto:") + e.what();
    }
}

TEST(SimBootloader, WholeUpdateIsKept) {
    BlRig rig;
    const Bytes image = image_of(1000);
    const Bytes desc = SimDsc::for_image(image, 0, 12, 263).pack();
    rig.update(desc, image);
    const auto rec = rig.commands->bootloader();
    EXPECT_EQ(rec.description, desc);
    EXPECT_EQ(rec.image, image);
    ASSERT_TRUE(rec.accepted);
    EXPECT_EQ(rec.accepted->minor, 12);
    EXPECT_TRUE(rec.image_verified);
    EXPECT_TRUE(rec.applied);
    EXPECT_TRUE(rec.left);
    // Begin, one Data, End; Begin, 19 Data (the last completes the image), End; Apply; Leave.
    std::vector<int> expected{1, 2, 3, 1};
    // 1000 bytes make 18 full chunks of 55, which is 990 bytes, and a last one of 10.
    expected.insert(expected.end(), 19, 2);
    expected.insert(expected.end(), {3, 4, 10});
    EXPECT_EQ(rec.commands, expected);
    // No recorded waits: the default profile neither asked for a pause nor made the host poll.
    EXPECT_TRUE(rig.sleeps.empty());
}

TEST(SimBootloader, RefusalsForCause) {
    // The cases use separate rigs, because the bootloader remembers the description and the step
    // it has reached.
    const Bytes image = image_of(300);
    {
        BlRig rig;  // software 263 is served
        EXPECT_EQ(status_of([&] { rig.send(SimDsc::for_image(image, 0, 12, 264).pack(), false); }),
                  "Error_SwNumber");
    }
    {
        BlRig rig;
        EXPECT_EQ(status_of([&] { rig.send(Bytes(41, 0), false); }), "Error_In_Desc");
    }
    {
        BlRig rig;
        SimDsc d = SimDsc::for_image(image, 0, 12, 263);
        // One flipped bit in the expected hash leaves the description acceptable. The mismatch
        // shows only once the image has arrived, and the image then counts as not verified, so
        // Apply is refused as out of sequence.
        d.sha256[0] ^= 1;
        rig.send(d.pack(), false);
        EXPECT_EQ(status_of([&] { rig.send(image, true); }), "Error_Validation");
        EXPECT_FALSE(rig.commands->bootloader().image_verified);
        EXPECT_EQ(status_of([&] { rig.bl->simple_cmd(BlCmd::Apply); }), "Error_Sequence");
    }
    {
        BlRig rig;  // an image before any description
        EXPECT_EQ(status_of([&] { rig.send(image, true); }), "Error_Sequence");
    }
    {
        BlRig rig;
        rig.send(SimDsc::for_image(image, 0, 12, 263).pack(), false);
        // The description was made for 300 bytes, so an image of 200 does not fit it.
        EXPECT_EQ(status_of([&] { rig.send(image_of(200), true); }), "Error_Size");
    }
    {
        // The software number of the "otp-1" entry when there is no "application" entry.
        auto p = vornsim::bootloader_profile();
        p.application.present = false;
        p.otp = vornsim::SimOtp{true, 123456, 5, 300, 42, 3};
        BlRig rig(p);
        EXPECT_EQ(status_of([&] { rig.send(SimDsc::for_image(image, 0, 1, 263).pack(), false); }),
                  "Error_SwNumber");
        // The same rig is used again on purpose: a refused description does not block a later one
        // that carries the right number, 300.
        EXPECT_EQ(status_of([&] { rig.send(SimDsc::for_image(image, 0, 1, 300).pack(), false); }),
                  "");
    }
}

TEST(SimBootloader, FullBufferAsksForAPause) {
    auto p = vornsim::bootloader_profile();
    p.bl_buffer_size = 550;  // ten chunks
    p.bl_flush_time_ms = 200;
    // 1200 bytes make 22 chunks. The buffer of ten is full after chunks 10 and 20, hence two
    // pauses; each lasts 0.5 s, which is longer than the 200 ms flush.
    const Bytes image = image_of(1200);
    const Bytes desc = SimDsc::for_image(image, 0, 12, 263).pack();
    {
        BlRig rig(p);
        rig.update(desc, image);
        EXPECT_EQ(rig.sleeps, (std::vector<double>{0.5, 0.5}));
        EXPECT_EQ(rig.commands->bootloader().image, image);
        EXPECT_EQ(rig.commands->bootloader().overruns, 0);
    }
    {
        // A host that does not pause runs into the flushing bootloader.
        BlRig rig(p);
        // The pause is recorded but not taken, so the next chunk arrives during the flush. It
        // comes back as a bus error without a text, not as a missing answer.
        rig.really_sleep = false;
        rig.send(desc, false);
        EXPECT_EQ(status_of([&] { rig.send(image, true); }), "proto:");
        EXPECT_EQ(rig.commands->bootloader().overruns, 1);
    }
}

TEST(SimBootloader, BusyAnswersComeLaterOrArePolled) {
    auto p = vornsim::bootloader_profile();
    p.bl_erase_time_ms = 150;
    p.bl_verify_time_ms = 300;
    p.bl_copy_time_ms = 300;
    BlRig rig(p);
    const Bytes image = image_of(100);
    rig.send(SimDsc::for_image(image, 0, 12, 263).pack(), false);
    // The clock starts after the description, so the measured time covers the erase, verify and
    // copy of the image alone.
    const auto t0 = Clock::now();
    rig.send(image, true);
    rig.bl->simple_cmd(BlCmd::Apply);
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(150 + 300 + 300));
    // End and Apply were each polled while the bootloader verified and copied.
    EXPECT_GE(rig.commands->bootloader().polls, 4);
    // A busy time of 300 ms against a poll every 200 ms takes two polls, so End and Apply together
    // need four. The upper limit leaves room for one extra poll each on a slow machine.
    EXPECT_LE(rig.commands->bootloader().polls, 6);
}

TEST(SimBootloader, EraseLongerThanTheReadTimeOutIsNoAnswer) {
    auto p = vornsim::bootloader_profile();
    // Begin is not polled, so the whole erase has to fit into one read time-out. The 150 ms of the
    // test before are merely a late answer; 1300 ms are too long, and the transfer fails.
    p.bl_erase_time_ms = 1300;
    BlRig rig(p);
    const Bytes image = image_of(100);
    rig.send(SimDsc::for_image(image, 0, 12, 263).pack(), false);
    EXPECT_EQ(status_of([&] { rig.send(image, true); }), "proto:rx: no answer");
}

TEST(SimBootloader, InjectedStatusesAndNotReady) {
    const Bytes image = image_of(100);
    const Bytes desc = SimDsc::for_image(image, 0, 12, 263).pack();
    {
        BlRig rig;
        rig.really_sleep = false;
        rig.commands->inject(CmdFault{CmdFaultKind::NotReady, 13, BlCmd::Apply, 3});
        rig.update(desc, image);
        // The first not-ready answers Apply itself, the next two answer the first two polls, and
        // the third poll gets the real status.
        EXPECT_EQ(rig.commands->bootloader().polls, 3);  // three Not_Ready answers
    }
    {
        BlRig rig;
        rig.commands->inject(CmdFault{CmdFaultKind::BlStatus, 13, BlCmd::Leave, BlStatus::Ok_Wait});
        // Ok_Wait for Leave passes because update() permits it there.
        EXPECT_NO_THROW(rig.update(desc, image));
    }
    {
        // The second Data request of the image is refused.
        BlRig rig;
        rig.commands->inject(
            CmdFault{CmdFaultKind::BlStatus, 13, BlCmd::Data, BlStatus::Error_Signature, 2});
        rig.send(desc, false);
        EXPECT_EQ(status_of([&] { rig.send(image, true); }), "Error_Signature");
    }
    {
        // Begin is not polled: one Not_Ready fails it.
        BlRig rig;
        rig.commands->inject(CmdFault{CmdFaultKind::NotReady, 13, BlCmd::Begin, 1});
        EXPECT_EQ(status_of([&] { rig.send(desc, false); }), "proto:");
    }
}

TEST(SimBootloader, OnlyTheBootloaderSpeaksIt) {
    vtest::HidRig app;  // a sensor running its application
    app.proto->write(13, Bytes{4});
    // The application does not know the bootloader's command 13 and answers with bus status 13,
    // Cmd_Error.
    EXPECT_EQ(app.proto->read_pr().status, 13);
    BlRig rig;
    rig.bl->write(31);
    EXPECT_EQ(rig.bl->read_pr().status, 13);  // nothing to repeat yet
}

TEST(SimBackendPacing, AnswersComeOnTheNextFrame) {
    BlRig rig;
    rig.backend->setFramePacing(std::chrono::milliseconds(1));
    // Pacing applies to handles opened from now on.
    rig.adapter->close();
    rig.adapter->open();
    const auto t0 = Clock::now();
    for (int i = 0; i < 20; ++i) {
        rig.bl->write(31);
        (void)rig.bl->read_pr();
    }
    // The first answer may fall just before a frame boundary, so 20 exchanges guarantee only 19
    // full intervals of 1 ms. The answers themselves do not matter here, so they are dropped.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(19));
}

// Opens one particular device by its path. The restart gives the sensor a different path, so each
// phase of the test below needs a new adapter.
std::shared_ptr<vornlib::ZezuVerAdapterHid> open_path(
    const std::shared_ptr<vornsim::SimBackend>& backend, const std::string& path) {
    vornlib::ZezuVerAdapterHid::Params params;
    params.path = path;
    params.backend = backend;
    return std::make_shared<vornlib::ZezuVerAdapterHid>(params);
}

// Follows one sensor through a whole update: reset from the application, update in the bootloader,
// return as the application. Both changes happen after a delay, so the test waits for a path to
// appear before it opens it.
TEST(SimRestarter, ResetIntoTheBootloaderAndBackAtTheNewVersion) {
    auto backend = std::make_shared<vornsim::SimBackend>();
    vornsim::SimRestarter r(backend, vornsim::default_sensor_profile());
    r.set_bootloader_delay(std::chrono::milliseconds(50));
    r.set_application_delay(std::chrono::milliseconds(50));
    const std::string app_path = r.application_path();
    {
        // Lives in its own block so that the application's adapter is released before the
        // bootloader is looked for.
        vornlib::VornProtocol app(open_path(backend, app_path));
        EXPECT_TRUE(app.reset(123456, 7).first);  // another code restarts nothing
        EXPECT_TRUE(app.reset(123456).first);
    }
    ASSERT_TRUE(vornsim::SimRestarter::wait_for([&] { return !r.bootloader_path().empty(); },
                                                std::chrono::seconds(2)));
    const auto devices = backend->enumerate(0, 0);
    // Exactly one device: the bootloader has taken the application's place and does not appear
    // beside it.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].product_string, "Tw4 Bootloader");
    EXPECT_EQ(devices[0].serial_number, "123456");
    EXPECT_NE(devices[0].path, app_path);
    EXPECT_TRUE(r.application_path().empty());

    StmBlProtocol bl(open_path(backend, r.bootloader_path()));
    bl.set_sleep_function([](double) {});
    auto [d, rsp] = bl.discover(true);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->device_class, 1);
    auto [desc, drsp] = bl.description();
    ASSERT_TRUE(desc);
    // The bootloader still reports the application's software number, and the description built
    // below must carry the same 263 to be accepted.
    EXPECT_EQ(std::get<vornlib::Application>(desc->dict.at("application")).nb, 263);
    const Bytes image = image_of(500);
    const Bytes dsc = SimDsc::for_image(image, 0, 12, 263).pack();
    QByteArray qd(reinterpret_cast<const char*>(dsc.data()), qsizetype(dsc.size()));
    QByteArray qi(reinterpret_cast<const char*>(image.data()), qsizetype(image.size()));
    // The buffers point at the two byte arrays, which therefore have to outlive both transfers.
    QBuffer bd(&qd), bi(&qi);
    bd.open(QIODevice::ReadOnly);
    bi.open(QIODevice::ReadOnly);
    bl.write_desc(bd, qd.size());
    bl.write_image(bi, qi.size());
    bl.simple_cmd(BlCmd::Apply);
    bl.simple_cmd(BlCmd::Leave, {BlStatus::Ok_Wait});
    ASSERT_TRUE(vornsim::SimRestarter::wait_for([&] { return !r.application_path().empty(); },
                                                std::chrono::seconds(2)));
    EXPECT_TRUE(r.bootloader_path().empty());
    EXPECT_EQ(r.bootloader()->bootloader().image, image);
    vornlib::VornProtocol app(open_path(backend, r.application_path()));
    auto [again, arsp] = app.description();
    ASSERT_TRUE(again);
    // The version is made of the 0 and 12 given to for_image, so this shows that the new
    // description took effect.
    EXPECT_EQ(again->firmware, "0.12");
    // One start each: the reset with the other code was answered as successful but did not count
    // as a restart.
    EXPECT_EQ(r.bootloader_starts(), 1);
    EXPECT_EQ(r.application_starts(), 1);
}

}  // namespace
