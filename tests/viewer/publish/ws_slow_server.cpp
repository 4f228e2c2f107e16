// Test peer for the slow-client checks: the HTTP server and WebSocket hub,
// publishing a 256 KiB message to all subscribers every 20 ms for 60 s.
// Prints the port, then "subscribers N" whenever their number changes.
#include <iostream>
#include <thread>

#include "tests/viewer/publish/pubtest.h"
#include "viewer/httpserver.h"
#include "viewer/wshandler/wshandler.h"

int main() {
    vornviewer::wshandler::WsHandler hub;
    vornviewer::HttpServer server(hub, nullptr);
    const int p = pubtest::freePort();
    if (!server.Start(p, p + 100)) return 1;
    std::cout << server.Port() << std::endl;
    const std::string pad(256 * 1024, 'x');
    std::size_t shown = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::size_t n = hub.subscriberCount();
        if (n != shown) std::cout << "subscribers " << (shown = n) << std::endl;
        if (n) hub.Publish("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
