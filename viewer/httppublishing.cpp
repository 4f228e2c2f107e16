/*
 * Turns sensor events into output for browsers, MQTT and the data service, skipping a channel that
 * was not set up. The registration hands the core a factory for ViewerPublishing, which then
 * receives its calls. Browser data goes through the hub, which StartHttpServer creates if
 * CreateWsHub has not run. The device list is encoded by cacheDevices() and kept for both
 * "/devices" and the greeting. Where both mutexes are needed, the device map's is taken before
 * cacheMu_.
 */
#include "viewer/httppublishing.h"

#include <limits>

#include "viewer/grpc.h"
#include "viewer/httpserver.h"
#include "viewer/log.h"
#include "viewer/mqtt.h"
#include "viewer/vornviewer.h"
#include "viewer/wshandler/wshandler.h"

namespace vornviewer {

namespace {

// The program links the core whole, so this registration is always there.
const bool registered = registerPublishing([](const ProgramInfo& info, const Options& opts) {
    return std::make_shared<ViewerPublishing>(info, opts);
});

class GrpcDeviceStream final : public DeviceStream {
  public:
    explicit GrpcDeviceStream(std::unique_ptr<EventsStream> s) : s_(std::move(s)) {}
    void SendData(TimePoint t, const std::vector<float>& values) override {
        s_->SendData(t, values);
    }
    void Close() override { s_->Close(); }

  private:
    std::unique_ptr<EventsStream> s_;
};

// Copies everything the device event needs, so the stream holds no pointer to the device. The hash
// stays empty when the class hash is unknown.
DravinDevice dravinDevice(const vorndevice::VornDevice& d) {
    DravinDevice out;
    out.serial = d.Serial;
    out.name = d.Name;
    out.sw_number = d.Description.SwNumber;
    out.version = d.SwVersString();
    out.address = d.Address();
    if (auto h = d.CapClassHash()) out.hash = *h;
    const auto caps = d.CapabilitiesAsJson();
    out.capabilities.assign(caps.begin(), caps.end());
    return out;
}

// The console's text of a value that is not a finite number.
bool nonFiniteText(const std::string& s) {
    return s == "NaN" || s == "+Inf" || s == "-Inf";
}

}  // namespace

ViewerPublishing::ViewerPublishing(ProgramInfo info, Options opts)
    : info_(std::move(info)), opts_(std::move(opts)), grpc_(std::make_unique<GRPC>()) {
    (void)registered;
}

// Stopping joins the server's threads before any member goes, so no request handler is still using
// hub_ or the cache.
ViewerPublishing::~ViewerPublishing() {
    if (http_) http_->Stop();
}

std::optional<std::string> ViewerPublishing::ConnectMqtt(const std::string& broker,
                                                         const std::function<bool()>& interrupted) {
    std::string err;
    mqtt_ = Mqtt::Connect(broker, err, interrupted);
    if (!mqtt_) return err.empty() ? std::string("mqtt: connection failed") : err;
    return std::nullopt;
}

void ViewerPublishing::SetupDataService(const std::string& address) {
    if (address.empty()) return;
    if (auto err = grpc_->Dial(address))
        VV_DEBUG("grpc: Dial: {}", *err);  // ignored: nothing is sent then
}

void ViewerPublishing::CreateWsHub(bool dev) {
    // The HTTP server keeps a reference to this hub, so the hub must not be replaced once
    // StartHttpServer has run.
    hub_ = std::make_unique<wshandler::WsHandler>();
    hub_->OnNewSubscriber = [this](const wshandler::SubscriberPtr& s) { greet(s); };
    if (dev) hub_->EnableDebugMode();
}

void ViewerPublishing::greet(const wshandler::SubscriberPtr& s) {
    if (auto m = wshandler::versionMsg(info_.coreVersion, info_.name))
        hub_->PublishTo(s, std::move(*m));
    // The map stays locked until the list is queued. PublishDevices also runs under that lock, so
    // a newer list cannot slip in ahead of an older one for this subscriber.
    deviceMap().withLock([&](const DeviceMap& m) {
        if (!hub_->HasSubscriber()) return;
        wshandler::Message msg;
        {
            // The inner scope ends before cacheDevices() is called, because that locks cacheMu_
            // again and std::mutex is not recursive.
            std::lock_guard<std::mutex> lk(cacheMu_);
            msg = devicesMsg_;
        }
        // Not known yet (no sensor came or went since the start): once for all.
        if (!msg) msg = cacheDevices(m);
        hub_->PublishTo(s, std::move(msg));
    });
}

wshandler::Message ViewerPublishing::cacheDevices(const DeviceMap& locked) {
    auto devs = locked.MarshalJSONLocked();
    wshandler::Message msg;
    if (devs) {
        if (auto m = wshandler::wsMsg("devices", [&](json::Writer& w) { w.raw(*devs); }))
            msg = wshandler::share(std::move(*m));
    }
    // Both forms are replaced under one lock. A failed encoding clears the old ones too, so no
    // outdated list is served.
    std::lock_guard<std::mutex> lk(cacheMu_);
    // None when it cannot be encoded: "/devices" then tries itself.
    devicesCache_ = std::move(devs);
    devicesMsg_ = msg;
    return msg;
}

HttpStart ViewerPublishing::StartHttpServer() {
    if (!hub_) CreateWsHub(opts_.dev);
    http_ = std::make_unique<HttpServer>(*hub_, [this]() -> std::optional<std::string> {
        {
            // Released before MarshalJSON() is called: waiting for the map while holding cacheMu_
            // could deadlock with cacheDevices(), which runs with the map locked.
            std::lock_guard<std::mutex> lk(cacheMu_);
            if (devicesCache_) return devicesCache_;
        }
        return deviceMap().MarshalJSON();
    });
    // Ports are tried upwards from firstPort_, and the first that can be bound is used. If none
    // can, http_ is emptied again.
    if (!http_->Start(firstPort_, HttpServer::kLastPort)) {
        http_.reset();
        return {false, {}};
    }
    return {true, http_->Address()};
}

void ViewerPublishing::DisconnectMqtt() {
    if (mqtt_) mqtt_->Disconnect(std::chrono::milliseconds(250));
}

std::unique_ptr<DeviceStream> ViewerPublishing::CreateEventsStream(
    std::shared_ptr<const vorndevice::VornDevice> d) {
    // A null device gets a plain DeviceStream with no gRPC stream behind it, so callers always
    // receive an object.
    if (!d) return std::make_unique<DeviceStream>();
    return std::make_unique<GrpcDeviceStream>(grpc_->CreateEventsStream(dravinDevice(*d)));
}

void ViewerPublishing::PublishMqttDevice(const vorndevice::VornDevice& d) {
    if (!mqtt_) return;
    auto js = d.MarshalJSON();
    if (!js) {
        VV_DEBUG("mqtt: device {} cannot be encoded", d.Serial);
        return;
    }
    // ForgetMqttDevice passes only the device's address, so both calls need the same object, not
    // an equal copy.
    mqtt_->PublishDevice(&d, d.Serial, *js);
}

void ViewerPublishing::ForgetMqttDevice(const vorndevice::VornDevice& d) {
    if (mqtt_) mqtt_->ForgetDevice(&d);
}

void ViewerPublishing::PublishMqttValue(const vorndevice::VornDevice& d, std::uint8_t index,
                                        const std::string& valueText, TimePoint t) {
    if (!mqtt_) return;
    // The seam hands the console text; a non-finite value shows as NaN/±Inf there.
    const float v = nonFiniteText(valueText) ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
    // The number only tells finite from non-finite: "21.5" goes out as that text with 0.0, "+Inf"
    // as that text with NaN.
    mqtt_->PublishValue(d.Serial, d.ChName(index), valueText, v, d.ChUnit(index), t);
}

bool ViewerPublishing::HasSubscriber() {
    return hub_ && hub_->HasSubscriber();
}

void ViewerPublishing::PublishRtData(std::uint32_t serial, const std::vector<float>& values,
                                     TimePoint t) {
    if (!hub_) return;
    if (auto m = wshandler::rtDataMsg(serial, values, t)) hub_->Publish(std::move(*m));
}

void ViewerPublishing::PublishDevices(const DeviceMap& locked) {
    // Cached even when nobody is subscribed, since "/devices" and later greetings read the result.
    auto msg = cacheDevices(locked);
    if (hub_ && hub_->HasSubscriber()) hub_->Publish(std::move(msg));
}

}  // namespace vornviewer
