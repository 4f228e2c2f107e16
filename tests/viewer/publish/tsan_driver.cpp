// ThreadSanitizer run of the viewer's publishing side with the real device
// map: sensors are attached and removed ("devices" published with the map's
// mutex held) and read ("rt-data") while WebSocket clients come and go (each
// greeted under the map's mutex) and "/devices" is fetched. TSan reports data
// races and lock-order inversions; the program ends by itself.
#include <atomic>
#include <iostream>
#include <random>
#include <thread>

#include "tests/viewer/publish/pubtest.h"
#include "viewer/httppublishing.h"
#include "viewer/httpserver.h"
#include "viewer/vornviewer.h"
#include "viewer/wshandler/wshandler.h"

using namespace vornviewer;
using namespace std::chrono_literals;

int main() {
    ProgramInfo info;
    info.name = "vornviewer";
    auto pub = std::make_shared<ViewerPublishing>(info, Options{});
    pub->setFirstPort(pubtest::freePort());
    setPublishing(pub);
    pub->CreateWsHub(false);
    const HttpStart hs = pub->StartHttpServer();
    if (!hs.serving) return 1;
    const int port = pub->http()->Port();

    // The clients stop first: a client may be waiting for an "rt-data"
    // message, which only comes while the sensors go on publishing.
    std::atomic<bool> stop{false}, stopClients{false};
    std::atomic<int> greetings{0}, readings{0};
    std::vector<std::thread> threads, clients;
    for (int s = 0; s < 6; ++s) {
        threads.emplace_back([&, s] {
            std::mt19937 rng(s);
            while (!stop) {
                auto vd = std::make_shared<vorndevice::VornDevice>(nullptr, std::nullopt);
                vd->Serial = 1000 + s;
                vd->Name = "S" + std::to_string(s);
                auto d = std::make_shared<const device>(vd);
                deviceMap().AddDevice(d);
                for (int i = 0; i < 20 && !stop; ++i) {
                    auto p = publishing();
                    if (p->HasSubscriber())
                        p->PublishRtData(vd->Serial, {1.0f * i, 2.0f},
                                         std::chrono::system_clock::now());
                    ++readings;
                    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3));
                }
                deviceMap().RemoveDevice(d);
            }
        });
    }
    for (int c = 0; c < 6; ++c) {
        clients.emplace_back([&, c] {
            int n = 0;
            while (!stopClients) {
                pubtest::WsClient cl;
                if (!cl.connect(port).empty()) continue;
                boost::beast::error_code ec;
                for (int i = 0; i < 3 && !ec; ++i) cl.read(ec);
                if (!ec) ++greetings;
                switch (n++ % 3) {
                    case 0:
                        cl.ws.close(boost::beast::websocket::close_code::normal, ec);
                        break;
                    case 1:
                        cl.ws.next_layer().close(ec);
                        break;  // gone without a close
                    case 2:
                        cl.ws.write(boost::asio::buffer(std::string("x")),
                                    ec);  // refused with 1008
                        cl.read(ec);
                        break;
                }
                if (c == 0) pubtest::request(port, "/devices");
            }
        });
    }
    std::this_thread::sleep_for(4s);
    stopClients = true;
    for (auto& t : clients) t.join();
    stop = true;
    for (auto& t : threads) t.join();
    pub->http()->Stop();
    std::cout << "greetings " << greetings << ", readings " << readings << std::endl;
    return greetings > 0 && readings > 0 ? 0 : 1;
}
