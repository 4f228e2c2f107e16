// vornviewer: finds sensors on USB HID, reads them in their cycle, prints the
// values, and publishes them (web page, WebSocket, MQTT, data service).
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "viewer/build_time.h"
#include "viewer/vornviewer.h"

int main(int argc, char** argv) {
    int status = vornviewer::run(argc, argv, vornviewer::build_time);
    // Device handlers, transports, the HTTP server and the tray end with the
    // process; nothing else is closed, so the process leaves without running
    // destructors under threads that still work.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}
