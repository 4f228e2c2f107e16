// Latency of "rt-data" from the reading to 200 WebSocket subscribers: the
// viewer's publishing side in-process (HTTP server, hub, greeting), 16
// simulated sensors publishing one reading each per second (as the fastest
// read cycle does), 200 clients on loopback. The latency of a message is the
// time from the handler's publish call to a client having read the message.
//   viewer_ws_latency [subscribers=200] [sensors=16] [seconds=10]
#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/viewer/publish/pubtest.h"
#include "viewer/httppublishing.h"
#include "viewer/httpserver.h"
#include "viewer/wshandler/wshandler.h"

using namespace vornviewer;
using Clock = std::chrono::steady_clock;

// Runs a publisher and its subscribers in one process and times each delivered reading. Eight
// client threads share the subscribers; once they are connected, one thread per sensor stamps a
// slot in sent and publishes. The value published is the sequence number, so a client finds the
// slot from serial and value alone and puts the time difference into lat. The order at the end
// matters: the sensors are joined, late messages get half a second, done ends the clients, and
// then lat is sorted and printed.
int main(int argc, char** argv) {
    const int nsubs = argc > 1 ? std::atoi(argv[1]) : 200;
    const int nsensors = argc > 2 ? std::atoi(argv[2]) : 16;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;

    ProgramInfo info;
    info.name = "vornviewer";
    auto pub = std::make_shared<ViewerPublishing>(info, Options{});
    pub->setFirstPort(pubtest::freePort());
    pub->CreateWsHub(false);
    // Leaves before a thread is started, so nothing has to be joined on this path.
    if (!pub->StartHttpServer().serving) return 1;
    const int port = pub->http()->Port();

    // Publish times by (sensor, sequence): the value carries the sequence.
    const int perSensor = seconds + 1;
    // Sized once, because client and sensor threads index it while it is in use. A sensor writes
    // its own row of perSensor slots, so sensor threads do not touch one another's elements.
    std::vector<Clock::time_point> sent(static_cast<std::size_t>(nsensors * perSensor));
    std::mutex latMu;
    std::vector<double> lat;
    // With the defaults 200 * 16 * 11 = 35200 entries against 32000 expected, so push_back need
    // not reallocate while it holds latMu.
    lat.reserve(static_cast<std::size_t>(nsubs * nsensors * perSensor));

    std::atomic<int> connected{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    const int clientThreads = 8;
    for (int t = 0; t < clientThreads; ++t) {
        clients.emplace_back([&, t] {
            boost::asio::io_context ioc;
            std::vector<
                std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>>>
                wss;
            std::vector<boost::beast::flat_buffer> bufs;
            // Deals the subscribers out in steps of eight: of 200, thread 3 takes 3, 11, 19 and so
            // on up to 195, 25 in all.
            for (int i = t; i < nsubs; i += clientThreads) {
                auto ws =
                    std::make_unique<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>>(
                        ioc);
                ws->next_layer().connect({boost::asio::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(port)});
                ws->handshake("localhost:" + std::to_string(port), "/ws");
                wss.push_back(std::move(ws));
            }
            // Sized after the last connection and before the first read, because a pending
            // async_read keeps a reference to its buffer.
            bufs.resize(wss.size());
            std::function<void(std::size_t)> readOne = [&](std::size_t k) {
                wss[k]->async_read(bufs[k], [&, k](boost::beast::error_code ec, std::size_t) {
                    if (ec) return;
                    const auto now = Clock::now();
                    const std::string m = boost::beast::buffers_to_string(bufs[k].data());
                    bufs[k].consume(bufs[k].size());
                    if (m.find("\"rt-data\"") != std::string::npos) {
                        // 9 and 8 are the lengths of the quoted names with their colons. atoi
                        // stops at the first character that is no digit, so 4.0 gives 4; serial 3
                        // with sequence 4 at 11 slots per sensor is slot 37.
                        const auto s = m.find("\"serial\":") + 9;
                        const int serial = std::atoi(m.c_str() + s);
                        const auto v = m.find("\"value\":") + 8;
                        const int seq = std::atoi(m.c_str() + v);
                        const auto idx = static_cast<std::size_t>(serial * perSensor + seq);
                        const double us =
                            std::chrono::duration<double, std::micro>(now - sent[idx]).count();
                        std::lock_guard<std::mutex> lk(latMu);
                        lat.push_back(us);
                    }
                    // A client has one read outstanding. The next is armed after its buffer is
                    // consumed, and no more once done is set.
                    if (!done) readOne(k);
                });
            };
            for (std::size_t k = 0; k < wss.size(); ++k) readOne(k);
            connected += static_cast<int>(wss.size());
            while (!done) ioc.run_for(std::chrono::milliseconds(100));
        });
    }
    while (connected < nsubs) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // 16 handlers, each publishing once a second, spread over the second.
    std::vector<std::thread> sensors;
    const auto start = Clock::now();
    for (int s = 0; s < nsensors; ++s) {
        sensors.emplace_back([&, s] {
            for (int seq = 0; seq < perSensor - 1; ++seq) {
                // The due time is reckoned from start, so lateness does not add up: sensor 4 of 16
                // publishes reading 2 at 2000 + 250 ms.
                std::this_thread::sleep_until(
                    start + std::chrono::milliseconds(1000 * seq + 1000 * s / nsensors));
                if (!pub->HasSubscriber()) continue;
                // Stamped before the call, since a client may have the message before
                // PublishRtData returns.
                sent[static_cast<std::size_t>(s * perSensor + seq)] = Clock::now();
                pub->PublishRtData(static_cast<std::uint32_t>(s),
                                   {static_cast<float>(seq), 21.5f, 45.0f},
                                   std::chrono::system_clock::now());
            }
        });
    }
    for (auto& t : sensors) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    done = true;
    for (auto& t : clients) t.join();

    std::sort(lat.begin(), lat.end());
    // Picks an entry of the sorted list: of 32000 latencies p = 0.5 takes index 16000. The clamp
    // keeps p = 1 inside the list.
    auto pct = [&](double p) {
        return lat.empty()
                   ? 0.0
                   : lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * lat.size()))];
    };
    // The cast comes first, so the product is formed in std::size_t. A reading skipped for want of
    // a subscriber still counts as expected.
    const std::size_t expected = static_cast<std::size_t>(nsubs) * nsensors * (perSensor - 1);
    std::cout << "rt-data to " << nsubs << " subscribers from " << nsensors
              << " sensors: " << lat.size() << " of " << expected << " deliveries; latency p50 "
              << pct(0.5) / 1000 << " ms, p99 " << pct(0.99) / 1000 << " ms, max "
              << (lat.empty() ? 0 : lat.back() / 1000) << " ms" << std::endl;
    pub->http()->Stop();
    return 0;
}
