#include "viewer/vornviewer.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <random>
#include <thread>

#include "platform/browser/browser.h"
#include "platform/console/interrupt.h"
#include "viewer/cmdline.h"
#include "viewer/log.h"
#include "viewer/tray.h"
#include "viewer/w32console/w32console.h"

namespace vornviewer {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- device JSON ----

void device::writeJson(json::Writer& w) const {
    const VornDevice& d = *d_;
    w.beginObject();
    w.key("Serial").number(d.Serial);
    w.key("Name").string(d.Name);
    w.key("SwVers").string(d.SwVersString());
    w.key("Channels").beginObject();
    std::vector<std::uint64_t> numbers;
    for (unsigned i = 0; i < d.NbChannels; ++i) numbers.push_back(i + 1);
    json::sortKeysAsText(numbers);
    for (auto nb : numbers) {
        auto idx = static_cast<std::uint8_t>(nb - 1);
        w.key(std::to_string(nb)).beginObject();
        w.key("Nb").number(static_cast<std::uint8_t>(nb));
        w.key("Name").string(d.ChName(idx));
        w.key("Unit").string(d.ChUnit(idx));
        w.key("Fmt").string(d.ChFmt(idx));
        w.endObject();
    }
    w.endObject();
    w.key("Address").string(d.Address());
    w.endObject();
}

std::optional<std::string> device::MarshalJSON() const {
    json::Writer w;
    writeJson(w);
    return w.result();
}

// ---- device map ----

bool DeviceMap::AddDevice(const std::shared_ptr<const device>& d) {
    auto pub = publishing();
    std::lock_guard<std::mutex> g(mu_);
    auto [it, inserted] = entries_.emplace(d->dev().Serial, d);
    if (!inserted) return false;
    pub->PublishDevices(*this);
    return true;
}

bool DeviceMap::RemoveDevice(const std::shared_ptr<const device>& d) {
    auto pub = publishing();
    std::lock_guard<std::mutex> g(mu_);
    auto it = entries_.find(d->dev().Serial);
    // Only the handler's own entry: a second sensor with the same serial
    // number, unplugged, must not take the first (still there) off the map;
    // the second takes the entry over once the first has gone (deviceHandler).
    if (it == entries_.end() || it->second != d) return false;
    entries_.erase(it);
    pub->PublishDevices(*this);
    return true;
}

std::optional<std::string> DeviceMap::MarshalJSONLocked() const {
    json::Writer w;
    w.beginObject();
    std::vector<std::uint64_t> keys;
    for (const auto& kv : entries_) keys.push_back(kv.first);
    json::sortKeysAsText(keys);
    for (auto k : keys) {
        w.key(std::to_string(k));
        entries_.at(static_cast<std::uint32_t>(k))->writeJson(w);
    }
    w.endObject();
    return w.result();
}

DeviceMap& deviceMap() {
    static auto* m = new DeviceMap;  // never destroyed: handler threads outlive main
    return *m;
}

// ---- read cycle ----

std::chrono::nanoseconds roundTime(std::chrono::nanoseconds s) {
    if (s <= 1s) return 1s;
    if (s <= 4s) return 5s;
    if (s <= 9s) return 10s;
    return std::chrono::minutes(s / 60s + 1);
}

namespace {

std::atomic<bool> gMqtt{false};
std::atomic<int> gHandlers{0};

struct HandlerCount {
    HandlerCount() { ++gHandlers; }
    ~HandlerCount() { --gHandlers; }
};

// The current system time at the moment a steady-clock deadline was due.
std::chrono::system_clock::time_point wallTimeOf(Steady::time_point due) {
    auto late = Steady::now() - due;
    if (late < Steady::duration::zero()) late = Steady::duration::zero();
    return std::chrono::system_clock::now() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(late);
}

void handOn(const VornDevice& vd, Publishing& pub, DeviceStream& stream,
            const zezuver::ReadCurrentData& rec, std::chrono::system_clock::time_point ts) {
    // The whole reading goes to the console in one write, before anything is
    // published: readings of sensors read at the same moment may follow each
    // other in any order, but a value never stands under another sensor's
    // header (written line by line, with the MQTT publishes waited for in
    // between, the lines of other sensors came in between). The sensor's own
    // texts are escaped: a name must not drive the terminal or forge lines.
    std::string out =
        fmt::format("{} / {} ({}): \n", terminalText(vd.Name), vd.Serial, rec.Counter);
    std::vector<std::string> texts;
    texts.reserve(rec.Value.size());
    for (std::size_t i = 0; i < rec.Value.size(); ++i) {
        auto idx = static_cast<std::uint8_t>(i);
        texts.push_back(vd.FmtChValue(idx, rec.Value[i]));
        out += fmt::format("- {}: {} {}\n", terminalText(vd.ChName(idx)), texts.back(),
                           terminalText(vd.ChUnit(idx)));
    }
    writeStdout(out);
    stream.SendData(ts, rec.Value);
    if (gMqtt) {
        for (std::size_t i = 0; i < texts.size(); ++i)
            pub.PublishMqttValue(vd, static_cast<std::uint8_t>(i), texts[i], ts);
    }
    if (pub.HasSubscriber()) pub.PublishRtData(vd.Serial, rec.Value, ts);
}

}  // namespace

void setHandlerSettings(const HandlerSettings& s) {
    gMqtt = s.mqtt;
}
int runningHandlers() {
    return gHandlers.load();
}

std::chrono::nanoseconds readPeriod(std::chrono::nanoseconds conversion,
                                    std::chrono::nanoseconds pause) {
    return roundTime(std::max(conversion + pause, conversion + kReadDelay + kExchangesMargin));
}

void deviceHandler(std::shared_ptr<zezuver::Bus> t) {
    HandlerCount count;
    auto fb = zezuver::Zezuver::CreateZezuver(t);
    VV_DEBUG("{}", fb->String());
    auto vd = VornDevice::CreateVornDevice(fb);
    if (!vd) return;

    auto pub = publishing();
    auto dev = std::make_shared<const device>(vd);
    bool registered = deviceMap().AddDevice(dev);
    std::unique_ptr<DeviceStream> stream;
    try {
        stream = pub->CreateEventsStream(vd);
    } catch (const std::exception& e) {
        VV_ERROR("[{}] data service: {}", vd->Serial, e.what());
    }
    if (!stream) stream = std::make_unique<DeviceStream>();
    VV_DEBUG("{}", vd->MarshalJSON().value_or("<unencodable device record>"));

    try {
        if (gMqtt) pub->PublishMqttDevice(*vd);

        const auto readDelay = vd->ConversionTime() + kReadDelay;
        const auto period = readPeriod(vd->ConversionTime(), vd->PauseTime());
        const auto periodSteady = std::chrono::duration_cast<Steady::duration>(period);

        Steady::time_point nextTick = Steady::now() + periodSteady;
        // The read timer runs from before the first Trigger, so the first
        // reading is not late by that exchange.
        bool readPending = true;
        Steady::time_point readAt = Steady::now() + readDelay;
        auto ts = std::chrono::system_clock::now();
        if (auto err = fb->Trigger()) {
            VV_DEBUG("[{}] trigger failed", vd->Serial);
            readPending = false;
        }

        std::minstd_rand rng(std::random_device{}());
        auto& disconnected = fb->Disconnected();
        while (true) {
            Steady::time_point wake = nextTick;
            if (readPending && readAt < wake) wake = readAt;
            disconnected.waitUntil(wake);

            const auto now = Steady::now();
            enum Event { Tick, Read, Disc };
            Event ready[3];
            int n = 0;
            if (now >= nextTick) ready[n++] = Tick;
            if (readPending && now >= readAt) ready[n++] = Read;
            if (disconnected.pending()) ready[n++] = Disc;
            if (n == 0) continue;
            Event ev = ready[n == 1 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(rng)];

            if (ev == Disc) {
                disconnected.tryTake();
                VV_DEBUG("[{}] bus disconnected", vd->Serial);
                break;
            }
            if (ev == Tick) {
                ts = wallTimeOf(nextTick);
                // Ticks missed while busy merge into this one.
                while (nextTick <= now) nextTick += periodSteady;
                // A second sensor with the serial number of one in the map is
                // read as usual but not shown in the map; once the first has
                // gone (its removal frees the serial), this one takes the
                // entry over at its next tick, so the map keeps showing a
                // sensor that is still there. (Removing only a handler's own
                // entry keeps the second's unplugging from hiding the first.)
                if (!registered) registered = deviceMap().AddDevice(dev);
                if (auto err = fb->Trigger()) {
                    VV_DEBUG("[{}] trigger failed", vd->Serial);
                } else {
                    readPending = true;
                    readAt = Steady::now() + readDelay;
                }
                continue;
            }
            // Read timer.
            readPending = false;
            auto rec = fb->ReadCurrentData(false);
            if (!rec) {
                VV_DEBUG("reading current data failed");
                continue;
            }
            handOn(*vd, *pub, *stream, *rec.value, ts);
        }
    } catch (const std::exception& e) {
        VV_ERROR("[{}] device handler: {}", vd->Serial, e.what());
    }

    // Removal.
    VV_DEBUG("[{}] disconnected", vd->Serial);
    deviceMap().RemoveDevice(dev);
    if (gMqtt) pub->ForgetMqttDevice(*vd);
    try {
        stream->Close();
    } catch (const std::exception& e) {
        VV_ERROR("[{}] data service: {}", vd->Serial, e.what());
    }
}

void onNewDevice(std::shared_ptr<usb::ZezuverUsb> t) {
    std::thread([t] {
        try {
            deviceHandler(t);
        } catch (const std::exception& e) {
            VV_ERROR("device handler: {}", e.what());
        }
    }).detach();
}

// ---- program shell ----

namespace {

void trayThread(const std::string& address) {
    tray::Run([address](tray::TrayIcon& t) {
        writeStdout("on ready\n");
        t.SetIcon(tray::iconPng());
        t.SetTooltip("Kiv VornViewer");
        int openItem = t.AddMenuItem("Open Browser", "Open Browser");
        int toggleItem = t.AddMenuItem("Toggle Log Window", "Toggle Log Window");
        t.AddSeparator();
        int quitItem = t.AddMenuItem("Quit", "Quit VornViewer");
        tray::TrayIcon* icon = &t;
        std::thread([=] {
            bool quitDone = false;
            while (true) {
                int id = icon->WaitClick();
                if (id < 0) {
                    // The tray has ended; a Quit already posted the notice.
                    return;
                }
                if (id == openItem) {
                    if (!address.empty()) vornbrowser::OpenURL("http://" + address);
                } else if (id == toggleItem) {
                    w32console::ToggleConsoleWindow();
                } else if (id == quitItem) {
                    if (!quitDone) {
                        quitDone = true;
                        icon->Quit();
                        vornconsole::postInterrupt();
                        return;
                    }
                }
            }
        }).detach();
    });
}

}  // namespace

int run(int argc, char** argv, const char* build_time) {
    ProgramInfo info;
    info.name = programNameFrom(argc > 0 ? argv[0] : nullptr);
    info.buildTime = build_time;
    deviceMap();

    Options opts;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = parseCommandLine(args, opts);
    if (parsed.kind == ParseOutcome::Help) {
        std::cerr << usageText(info.name);
        std::cout << "help requested" << std::endl;
        return 2;
    }
    if (parsed.kind == ParseOutcome::Error) {
        std::cerr << parsed.error << "\n" << usageText(info.name);
        std::cout << parsed.error << std::endl;
        return 2;
    }
    if (opts.version) {
        std::cout << versionText(info) << std::flush;
        return 0;
    }

    w32console::HideConsoleWindow();
    setLogLevel(opts.verbose <= 0   ? LogLevel::Warning
                : opts.verbose == 1 ? LogLevel::Info
                                    : LogLevel::Debug);

    auto pub = makePublishing(info, opts);
    setPublishing(pub);
    setHandlerSettings({opts.mqtt});

    // The shutdown queue: Ctrl+C or the tray's Quit. Ctrl+C is taken into it
    // from here on, before the first MQTT connect, which may wait up to its
    // 30 s time-out: an interrupt then ends the program cleanly (status 0)
    // instead of killing it by the signal. An interrupt during the later
    // start-up steps waits in the queue and ends the program as soon as they
    // are done.
    if (!vornconsole::openInterruptQueue()) {
        std::cerr << "cannot make the shutdown queue" << std::endl;
        return 1;
    }
    vornconsole::catchInterrupt();

    if (opts.mqtt) {
        if (auto err = pub->ConnectMqtt(opts.broker, vornconsole::interruptPending)) {
            if (vornconsole::interruptPending()) return 0;
            std::cerr << *err << std::endl;
            return 2;
        }
    }
    pub->SetupDataService(opts.dravin);
    pub->CreateWsHub(opts.dev);
    VV_DEBUG("wait");
    HttpStart http = pub->StartHttpServer();
    if (!http.serving) {
        // Not serving is the program failing at its main task: it says so
        // and ends with status 1 rather than 0 as after a normal shutdown.
        std::cerr << "no free port from 8787 to 55400" << std::endl;
        return 1;
    }

    auto listener = usb::Listener::CreateListener(vornhid::kVendorId, vornhid::kProductId);
    listener->Start(onNewDevice);

    if (!opts.noBrowser && !http.address.empty()) vornbrowser::OpenURL("http://" + http.address);

    std::thread(trayThread, http.address).detach();

    vornconsole::waitInterrupt();

    listener->Stop();
    if (opts.mqtt) pub->DisconnectMqtt();
    // What repeated lines have counted since their last line.
    flushRepeatedLines();
    return 0;
}

}  // namespace vornviewer
