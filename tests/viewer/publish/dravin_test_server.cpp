// Test peer: a data-collection service from the same schema. Serves TLS with
// the given key and certificate on 127.0.0.1:PORT and prints one line per
// event: "<stream> device <serial> <name> <sw_number> <version> <hash hex> <capabilities>"
// or "<stream> values <seconds> <nanos> <channel>=<value> ...", and
// "<stream> end" when a stream finishes.
//   vorn_dravin_test_server PORT KEY.pem CERT.pem [--stall]
// With --stall it is a service that accepts each stream and never reads it
// ("<stream> stalled"), with a small flow-control window (8 KiB, no window
// growth), so a client's writes stop being taken within a few kilobytes; a
// stream ends only when the client cancels it.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "viewer/proto/dravin.grpc.pb.h"

namespace {

std::string slurp(const char* p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::mutex outMu;
int streams = 0;
bool stall = false;

class Service final : public Stream::Service {
    grpc::Status Events(grpc::ServerContext* ctx, grpc::ServerReader<Event>* reader,
                        google::protobuf::Empty*) override {
        int id;
        {
            std::lock_guard<std::mutex> lk(outMu);
            id = ++streams;
            if (stall) std::cout << id << " stalled" << std::endl;
        }
        if (stall) {
            while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard<std::mutex> lk(outMu);
            std::cout << id << " end" << std::endl;
            return grpc::Status::CANCELLED;
        }
        Event ev;
        while (reader->Read(&ev)) {
            std::ostringstream line;
            line << id;
            if (ev.has_device()) {
                const auto& d = ev.device();
                line << " device " << d.serial().nb() << " " << d.name() << " " << d.sw_number()
                     << " [" << d.version() << "] ";
                for (unsigned char c : d.vorn().hash())
                    line << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
                line << " " << d.vorn().capabilities();
            } else if (ev.has_time_values()) {
                const auto& tv = ev.time_values();
                line << " values " << tv.time().seconds() << " " << tv.time().nanos();
                for (const auto& v : tv.values()) line << " " << v.channel() << "=" << v.value();
            } else {
                line << " other";
            }
            std::lock_guard<std::mutex> lk(outMu);
            std::cout << line.str() << std::endl;
        }
        std::lock_guard<std::mutex> lk(outMu);
        std::cout << id << " end" << std::endl;
        return grpc::Status::OK;
    }
};

}  // namespace

int main(int argc, char** argv) {
    stall = argc == 5 && std::strcmp(argv[4], "--stall") == 0;
    if (argc != 4 && !stall) {
        std::cerr << "usage: vorn_dravin_test_server PORT KEY.pem CERT.pem [--stall]\n";
        return 2;
    }
    grpc::SslServerCredentialsOptions o;
    o.pem_key_cert_pairs.push_back({slurp(argv[2]), slurp(argv[3])});
    Service service;
    grpc::ServerBuilder b;
    int selected = 0;
    b.AddListeningPort(std::string("127.0.0.1:") + argv[1], grpc::SslServerCredentials(o),
                       &selected);
    b.RegisterService(&service);
    if (stall) {
        b.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8192);
        b.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    }
    auto server = b.BuildAndStart();
    if (!server || selected == 0) return 1;
    std::cout << "listening " << selected << std::endl;
    server->Wait();
}
