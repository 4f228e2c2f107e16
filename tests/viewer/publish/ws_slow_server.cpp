// Test peer for the slow-client check: the HTTP server and WebSocket hub,
// publishing a 256 KiB message to all subscribers every 20 ms for 20 s.
// Prints the port, then serves.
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
    for (int i = 0; i < 1000; ++i) {
        if (hub.HasSubscriber())
            hub.Publish("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
