// The publishing side of the viewer behind the core's Publishing seam: the
// HTTP server with the page and "/devices", the WebSocket hub with the
// greeting ("version", then "devices"), MQTT and the data-service streams.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "viewer/publish.h"

namespace vornviewer {

class HttpServer;
class GRPC;
class Mqtt;
namespace wshandler {
class WsHandler;
class Subscriber;
}  // namespace wshandler

class ViewerPublishing : public Publishing {
  public:
    ViewerPublishing(ProgramInfo info, Options opts);
    ~ViewerPublishing() override;

    std::optional<std::string> ConnectMqtt(const std::string& broker,
                                           const std::function<bool()>& interrupted) override;
    void SetupDataService(const std::string& address) override;
    void CreateWsHub(bool dev) override;
    HttpStart StartHttpServer() override;
    void DisconnectMqtt() override;

    std::unique_ptr<DeviceStream> CreateEventsStream(
        std::shared_ptr<const vorndevice::VornDevice> d) override;
    void PublishMqttDevice(const vorndevice::VornDevice& d) override;
    void ForgetMqttDevice(const vorndevice::VornDevice& d) override;
    void PublishMqttValue(const vorndevice::VornDevice& d, std::uint8_t index,
                          const std::string& valueText, TimePoint t) override;
    bool HasSubscriber() override;
    void PublishRtData(std::uint32_t serial, const std::vector<float>& values,
                       TimePoint t) override;
    void PublishDevices(const DeviceMap& locked) override;

    /// Parts, for tests.
    wshandler::WsHandler* hub() { return hub_.get(); }
    HttpServer* http() { return http_.get(); }
    GRPC& grpc() { return *grpc_; }
    /// First port tried by StartHttpServer (8787; tests start elsewhere).
    void setFirstPort(int p) { firstPort_ = p; }

  private:
    void greet(const std::shared_ptr<wshandler::Subscriber>& s);
    /// Encodes the map (its mutex held) for "/devices" and the "devices"
    /// message, keeps both and returns the message (none when it cannot be
    /// encoded).
    std::shared_ptr<const std::string> cacheDevices(const DeviceMap& locked);

    ProgramInfo info_;
    Options opts_;
    std::unique_ptr<Mqtt> mqtt_;
    std::unique_ptr<GRPC> grpc_;
    std::unique_ptr<wshandler::WsHandler> hub_;
    std::unique_ptr<HttpServer> http_;
    int firstPort_ = 8787;
    // "/devices" and the greetings come far more often than sensors come and
    // go: the map's JSON and the "devices" message are kept from the last
    // change (PublishDevices runs after every one) instead of being encoded
    // under the map's mutex for every request and every new browser, and the
    // message is shared by every queue it waits in.
    std::mutex cacheMu_;
    std::optional<std::string> devicesCache_;        // none: not known yet, encode the map
    std::shared_ptr<const std::string> devicesMsg_;  // none: not known yet
};

}  // namespace vornviewer
