// The data-service stream against a gRPC server built from the same schema,
// with TLS material made here with openssl: the test CA the test build trusts,
// a certificate for "devivozuv", one for another name and one from another CA.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/viewer/publish/pubtest.h"
#include "tests/viewer/viewer_fixture.h"
#include "viewer/grpc.h"
#include "viewer/log.h"
#include "viewer/proto/dravin.grpc.pb.h"

#ifndef VORN_DRAVIN_TEST_CA_DIR
#define VORN_DRAVIN_TEST_CA_DIR ""
#endif
#ifndef VORN_SOURCE_DIR
#define VORN_SOURCE_DIR ""
#endif

using namespace pubtest;
using vornviewer::DravinDevice;
using vornviewer::EventsStream;
using vornviewer::GRPC;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int sh(const std::string& cmd) {
    return std::system(("set -e; " + cmd + " >/dev/null 2>&1").c_str());
}

// Server certificates, made once per test program.
struct Tls {
    fs::path dir;
    bool ok = false;
    std::string why;
    Tls() {
        const std::string caDir = VORN_DRAVIN_TEST_CA_DIR;
        if (caDir.empty() || !fs::exists(fs::path(caDir) / "ca.key")) {
            why = "the build does not trust a test CA (VORN_DRAVIN_CA_PEM set)";
            return;
        }
        char tmpl[] = "/tmp/vorn-grpc-XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string d = dir.string();
        // file: name of the key and certificate files; dns: the name they are for.
        auto leaf = [&](const std::string& file, const std::string& dns, const std::string& caPem,
                        const std::string& caKey) {
            return sh("cd " + d + "; openssl ecparam -name prime256v1 -genkey -noout -out " + file +
                      ".key;" + "openssl req -new -key " + file + ".key -subj /CN=" + dns +
                      " -out " + file + ".csr;" + "printf 'subjectAltName=DNS:" + dns + "\\n' > " +
                      file + ".ext;" + "openssl x509 -req -in " + file + ".csr -CA " + caPem +
                      " -CAkey " + caKey + " -CAserial " + d +
                      "/serial -CAcreateserial -sha256 -days 2 -extfile " + file + ".ext -out " +
                      file + ".pem");
        };
        const std::string ca = caDir + "/ca.pem", key = caDir + "/ca.key";
        if (leaf("devivozuv", "devivozuv", ca, key) || leaf("other", "other.example", ca, key) ||
            sh("bash " + std::string(VORN_SOURCE_DIR) + "/tests/viewer/publish/make-test-ca.sh " +
               d + " otherca") ||
            leaf("foreign", "devivozuv", d + "/otherca.pem", d + "/otherca.key")) {
            why = "openssl failed";
            return;
        }
        ok = true;
    }
    ~Tls() {
        if (!dir.empty()) fs::remove_all(dir);
    }
    std::shared_ptr<grpc::ServerCredentials> creds(const std::string& name) const {
        grpc::SslServerCredentialsOptions o;
        o.pem_key_cert_pairs.push_back(
            {slurp(dir / (name + ".key")), slurp(dir / (name + ".pem"))});
        return grpc::SslServerCredentials(o);
    }
};
const Tls& tls() {
    static Tls t;
    return t;
}

struct Received {
    int stream;
    Event ev;
};

class Service final : public Stream::Service {
  public:
    grpc::Status Events(grpc::ServerContext* ctx, grpc::ServerReader<Event>* reader,
                        google::protobuf::Empty*) override {
        int id;
        {
            std::lock_guard<std::mutex> lk(mu);
            id = ++streams;
        }
        // A service that takes one event and then ends the stream with an
        // error, as one that restarts does.
        if (failAfterOne) {
            Event ev;
            reader->Read(&ev);
            std::lock_guard<std::mutex> lk(mu);
            ++finished;
            return grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting");
        }
        // A service that accepts the stream and never reads it: only the
        // client's cancel ends the call.
        if (id <= stallStreams) {
            while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard<std::mutex> lk(mu);
            ++finished;
            return grpc::Status::CANCELLED;
        }
        Event ev;
        while (reader->Read(&ev)) {
            std::lock_guard<std::mutex> lk(mu);
            events.push_back({id, ev});
        }
        // A service that takes the end of the stream and never answers:
        // only the client's cancel (or a server shutdown) ends the call.
        while (hangAtEnd && !ctx->IsCancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> lk(mu);
        ++finished;
        return grpc::Status::OK;
    }
    std::atomic<bool> hangAtEnd{false};
    std::atomic<int> stallStreams{0};  // the first this many streams are never read
    std::atomic<bool> failAfterOne{false};
    std::vector<Received> snapshot() {
        std::lock_guard<std::mutex> lk(mu);
        return events;
    }
    int finishedCount() {
        std::lock_guard<std::mutex> lk(mu);
        return finished;
    }
    std::mutex mu;
    int streams = 0;
    int finished = 0;
    std::vector<Received> events;
};

struct TestServer {
    Service service;
    std::unique_ptr<grpc::Server> server;
    // smallWindow: 8 KiB of flow-control window per stream that never grows,
    // so a stream that is not read stops taking writes within a few hundred
    // events.
    bool start(int port, const std::string& certName, bool smallWindow = false) {
        grpc::ServerBuilder b;
        int selected = 0;
        b.AddListeningPort("127.0.0.1:" + std::to_string(port), tls().creds(certName), &selected);
        b.RegisterService(&service);
        if (smallWindow) {
            b.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8192);
            b.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
        }
        server = b.BuildAndStart();
        return server && selected == port;
    }
    void stop() {
        if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
        server.reset();
    }
    ~TestServer() { stop(); }
};

DravinDevice device() {
    DravinDevice d;
    d.serial = 12345;
    d.name = "Tw4";
    d.sw_number = 263;
    d.version = "v0.11 (Tw4 sensor)";
    d.address = "sim/hidraw0";
    d.hash = {0x34, 0x12, 0x78, 0x56};
    d.capabilities = R"({"hash":"NBJ4Vg=="})";
    return d;
}

const auto kHalf = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                   std::chrono::milliseconds(500);

#define NEED_TLS()                                \
    do {                                          \
        if (!tls().ok) GTEST_SKIP() << tls().why; \
    } while (0)

}  // namespace

TEST(Grpc, WithoutAddressNothingIsOpenedOrSent) {
    GRPC g;
    EXPECT_FALSE(g.conOk());
    auto s = g.CreateEventsStream(device());
    s->SendData(kHalf, {1.0f});
    EXPECT_FALSE(s->isOpen());
    s->Close();
    EXPECT_TRUE(g.Dial("").has_value());
}

TEST(Grpc, DownAtFirstThenDeviceEventFirstAndTheReading) {
    NEED_TLS();
    const int port = freePort();
    GRPC g;
    EXPECT_FALSE(g.Dial("127.0.0.1:" + std::to_string(port)).has_value());  // returns at once
    auto s = g.CreateEventsStream(device());
    EXPECT_FALSE(s->isOpen());
    s->SendData(kHalf, {9.0f});  // dropped: the service is down
    TestServer srv;
    ASSERT_TRUE(srv.start(port, "devivozuv"));
    ASSERT_TRUE(waitFor([&] { return g.conOk(); }, std::chrono::seconds(40)));
    s->SendData(kHalf, {1.5f, -2.0f, 3.25f});
    ASSERT_TRUE(waitFor([&] { return srv.service.snapshot().size() >= 2; }));
    s->Close();
    EXPECT_TRUE(waitFor([&] { return srv.service.finishedCount() == 1; }));

    const auto ev = srv.service.snapshot();
    ASSERT_EQ(ev.size(), 2u);
    ASSERT_TRUE(ev[0].ev.has_device());
    const auto& d = ev[0].ev.device();
    EXPECT_EQ(d.serial().nb(), 12345u);
    EXPECT_EQ(d.name(), "Tw4");
    EXPECT_EQ(d.sw_number(), 263u);
    EXPECT_EQ(d.version(), "v0.11 (Tw4 sensor)");
    EXPECT_EQ(d.address(), "sim/hidraw0");
    EXPECT_EQ(d.vorn().hash(), std::string("\x34\x12\x78\x56", 4));
    EXPECT_EQ(d.vorn().capabilities(), R"({"hash":"NBJ4Vg=="})");
    ASSERT_TRUE(ev[1].ev.has_time_values());
    const auto& tv = ev[1].ev.time_values();
    EXPECT_EQ(tv.time().seconds(), 1700000000);
    EXPECT_EQ(tv.time().nanos(), 500000000);
    ASSERT_EQ(tv.values_size(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tv.values(i).channel(), static_cast<unsigned>(i + 1));
    EXPECT_EQ(tv.values(0).value(), 1.5f);
    EXPECT_EQ(tv.values(1).value(), -2.0f);
    EXPECT_EQ(tv.values(2).value(), 3.25f);
    EXPECT_EQ(ev[0].stream, ev[1].stream);
}

TEST(Grpc, CloseDoesNotWaitForAServiceThatNeverAnswers) {
    NEED_TLS();
    const int port = freePort();
    TestServer srv;
    srv.service.hangAtEnd = true;
    ASSERT_TRUE(srv.start(port, "devivozuv"));
    GRPC g;
    EXPECT_FALSE(g.Dial("127.0.0.1:" + std::to_string(port)).has_value());
    ASSERT_TRUE(waitFor([&] { return g.conOk(); }, std::chrono::seconds(40)));
    auto s = g.CreateEventsStream(device());
    s->SendData(kHalf, {1.0f});
    ASSERT_TRUE(waitFor([&] { return srv.service.snapshot().size() >= 2; }));
    s->Close();  // returns: the call is cancelled once kCloseWait has passed
    EXPECT_FALSE(s->isOpen());
    EXPECT_TRUE(waitFor([&] { return srv.service.finishedCount() == 1; }));
}

TEST(Grpc, ServiceRestartOpensANewStreamWithTheDeviceEventFirst) {
    NEED_TLS();
    const int port = freePort();
    auto srv = std::make_unique<TestServer>();
    ASSERT_TRUE(srv->start(port, "devivozuv"));
    GRPC g;
    ASSERT_FALSE(g.Dial("localhost:" + std::to_string(port)).has_value());
    ASSERT_TRUE(waitFor([&] { return g.conOk(); }, std::chrono::seconds(20)));
    auto s = g.CreateEventsStream(device());
    EXPECT_TRUE(s->isOpen());  // opened at once, device event sent
    s->SendData(kHalf, {1.0f});
    ASSERT_TRUE(waitFor([&] { return srv->service.snapshot().size() == 2; }));

    srv->stop();
    // While it is down, readings are dropped (or the first send fails and
    // drops the stream).
    for (int i = 0; i < 5; ++i) {
        s->SendData(kHalf, {100.0f});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(waitFor([&] { return !g.conOk(); }));

    srv = std::make_unique<TestServer>();
    ASSERT_TRUE(srv->start(port, "devivozuv"));
    ASSERT_TRUE(waitFor([&] { return g.conOk(); }, std::chrono::seconds(40)));
    // The first reading finds the old stream broken ("grpc: SendData: ...")
    // and drops it; the next one opens a new stream.
    ASSERT_TRUE(waitFor([&] {
        s->SendData(kHalf, {2.0f});
        return srv->service.snapshot().size() >= 2;
    }));
    const auto ev = srv->service.snapshot();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_TRUE(ev[0].ev.has_device());
    for (std::size_t i = 1; i < ev.size(); ++i) {
        ASSERT_TRUE(ev[i].ev.has_time_values());
        EXPECT_EQ(ev[i].ev.time_values().values(0).value(),
                  2.0f);  // nothing of the outage was kept
        EXPECT_EQ(ev[i].stream, ev[0].stream);
    }
    s->Close();
}

// Standard error of the process goes to a file while it lives.
struct CapturedStderr {
    fs::path file = fs::temp_directory_path() / ("vorn-stderr-" + std::to_string(getpid()));
    int saved = dup(2);
    CapturedStderr() {
        std::fflush(stderr);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    std::string text() {
        std::fflush(stderr);
        return slurp(file);
    }
    ~CapturedStderr() {
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        fs::remove(file);
    }
};

TEST(Grpc, CertificatesThatDoNotChainToTheCaOrNameAnotherHostAreRefused) {
    NEED_TLS();
    // The library's handshake errors are no lines of their own on standard
    // error at the default level.
    ASSERT_EQ(vornviewer::logLevel(), vornviewer::LogLevel::Warning);
    CapturedStderr err;
    for (const char* name : {"other", "foreign"}) {
        SCOPED_TRACE(name);
        const int port = freePort();
        TestServer srv;
        ASSERT_TRUE(srv.start(port, name));
        GRPC g;
        ASSERT_FALSE(g.Dial("127.0.0.1:" + std::to_string(port)).has_value());
        auto s = g.CreateEventsStream(device());
        // Bounded look: the handshake fails every time, so the connection
        // never becomes ready and nothing reaches the server.
        for (int i = 0; i < 30; ++i) {
            s->SendData(kHalf, {1.0f});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_FALSE(g.conOk());
        EXPECT_TRUE(srv.service.snapshot().empty());
    }
    EXPECT_EQ(err.text(), "");
}

TEST(Grpc, LibraryMessagesGoToTheLoggerAtDebugLevel) {
    NEED_TLS();
    viewertest::CapturedLog logged;
    const auto oldLevel = vornviewer::logLevel();
    vornviewer::setLogLevel(vornviewer::LogLevel::Debug);
    {
        CapturedStderr err;
        const int port = freePort();
        TestServer srv;
        ASSERT_TRUE(srv.start(port, "foreign"));
        GRPC g;
        ASSERT_FALSE(g.Dial("127.0.0.1:" + std::to_string(port)).has_value());
        auto s = g.CreateEventsStream(device());
        auto handshake = [&] {
            for (const auto& l : logged.lines())
                if (l.find("Handshake failed") != std::string::npos) return l;
            return std::string();
        };
        EXPECT_TRUE(waitFor([&] { return !handshake().empty(); }));
        // The program's own line: level, message, the library's file and line.
        EXPECT_NE(handshake().find(" level=debug msg=\""), std::string::npos) << handshake();
        EXPECT_NE(handshake().find(" file=\"ssl_transport_security.cc:"), std::string::npos)
            << handshake();
        EXPECT_EQ(err.text(), "");
    }
    vornviewer::setLogLevel(oldLevel);
}

TEST(Grpc, DeviceWithoutHashSendsAnEmptyHash) {
    NEED_TLS();
    const int port = freePort();
    TestServer srv;
    ASSERT_TRUE(srv.start(port, "devivozuv"));
    GRPC g;
    ASSERT_FALSE(g.Dial("127.0.0.1:" + std::to_string(port)).has_value());
    ASSERT_TRUE(waitFor([&] { return g.conOk(); }, std::chrono::seconds(20)));
    auto d = device();
    d.hash.clear();
    d.capabilities = R"({"hash":null})";
    auto s = g.CreateEventsStream(d);
    const auto before = std::chrono::system_clock::time_point(std::chrono::seconds(-1)) +
                        std::chrono::milliseconds(250);
    s->SendData(before, {});
    ASSERT_TRUE(waitFor([&] { return srv.service.snapshot().size() == 2; }));
    const auto ev = srv.service.snapshot();
    EXPECT_EQ(ev[0].ev.device().vorn().hash(), "");
    EXPECT_EQ(ev[0].ev.device().vorn().capabilities(), R"({"hash":null})");
    EXPECT_EQ(ev[1].ev.time_values().time().seconds(), -1);
    EXPECT_EQ(ev[1].ev.time_values().time().nanos(), 250000000);
    EXPECT_EQ(ev[1].ev.time_values().values_size(), 0);
    s->Close();
}

namespace {

// The counts of the "events dropped" lines, in order.
std::vector<long> dropLines(viewertest::CapturedLog& log) {
    std::vector<long> out;
    for (const auto& l : log.lines()) {
        const auto at = l.find("msg=\"grpc: SendData: ");
        if (at == std::string::npos || l.find("dropped") == std::string::npos) continue;
        out.push_back(std::stol(l.substr(at + 21)));
    }
    return out;
}

// SendData, timed: the longest call so far in `longest`.
void timedSend(EventsStream& s, std::chrono::steady_clock::duration& longest) {
    const auto t0 = std::chrono::steady_clock::now();
    s.SendData(kHalf, {1.0f, 2.0f});
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
}

// Readings every millisecond until `done`, at most 30 s; true when it held.
bool sendUntil(EventsStream& s, std::chrono::steady_clock::duration& longest,
               const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        timedSend(s, longest);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Readings for a stream the service does not read, each only when the queue
// (of `queue` events) has room, so none is dropped, until one of its writes
// has waited longer than `stalled`: the service has stopped taking (one that
// reads takes a write within microseconds). None is sent once a write has
// waited `quiet`, so that no reading finds the stream stalled when that
// would cancel it.
::testing::AssertionResult fillUntilStalled(EventsStream& s, std::size_t queue,
                                            std::chrono::steady_clock::duration& longest,
                                            std::chrono::milliseconds stalled,
                                            std::chrono::milliseconds quiet) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        const auto waited = s.writeWaiting();
        if (waited > stalled) return ::testing::AssertionSuccess();
        if (waited < quiet && s.queued() < queue) timedSend(s, longest);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionFailure() << "no write waited " << stalled.count() << " ms";
}

// A test service that never reads its first stream, and a stream open to it
// with the given limits.
struct StalledStream {
    explicit StalledStream(vornviewer::StreamLimits limits) : g(limits) {
        srv.service.stallStreams = 1;
    }
    ::testing::AssertionResult open() {
        const int port = freePort();
        if (!srv.start(port, "devivozuv", true))
            return ::testing::AssertionFailure() << "the test service did not start";
        if (const auto e = g.Dial("127.0.0.1:" + std::to_string(port)))
            return ::testing::AssertionFailure() << "dial: " << *e;
        if (!waitFor([&] { return g.conOk(); }, std::chrono::seconds(20)))
            return ::testing::AssertionFailure() << "no connection";
        s = g.CreateEventsStream(device());
        return ::testing::AssertionSuccess();
    }

    viewertest::CapturedLog logged;
    TestServer srv;
    GRPC g;
    std::unique_ptr<EventsStream> s;
};

}  // namespace

TEST(Grpc, AServiceThatDoesNotReadNeverHoldsTheCallerAndDropsAreLoggedOncePerInterval) {
    NEED_TLS();
    // No stall detection in this test: only the queue's bound acts.
    StalledStream t(vornviewer::StreamLimits{8, std::chrono::minutes(10), std::chrono::seconds(2)});
    ASSERT_TRUE(t.open());
    auto& logged = t.logged;
    auto& srv = t.srv;
    auto& s = t.s;

    // The service stops taking once its window is full: then the queue
    // fills, and the write in progress waits.
    std::chrono::steady_clock::duration longest{};
    ASSERT_TRUE(fillUntilStalled(*s, 8, longest, std::chrono::seconds(1), std::chrono::seconds(1)));
    EXPECT_TRUE(dropLines(logged).empty());
    ASSERT_EQ(s->queued(), 8u);
    // Every reading from now on is dropped: the first drop is logged at once,
    // with its count, the others counted in one line that comes once the
    // interval has passed, whether or not another reading follows.
    const auto beforeFirst = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) timedSend(*s, longest);
    EXPECT_EQ(dropLines(logged), std::vector<long>{1});
    ASSERT_TRUE(waitFor([&] { return dropLines(logged).size() == 2; }, std::chrono::seconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - beforeFirst, std::chrono::seconds(2));
    EXPECT_EQ(dropLines(logged), (std::vector<long>{1, 299}));
    // No call waited on the service (each only queues or drops).
    EXPECT_LT(longest, std::chrono::milliseconds(500));
    EXPECT_TRUE(s->isOpen());
    EXPECT_TRUE(srv.service.snapshot().empty());
}

namespace {
const char* const kStallLine =
    "level=error msg=\"grpc: SendData: an event has waited 1000 ms to be sent: the service takes "
    "them too slowly, the stream is cancelled\\n\"";
}  // namespace

TEST(Grpc, AStreamTheServiceStopsTakingIsCancelledAndOpenedAgainDeviceEventFirst) {
    NEED_TLS();
    StalledStream t(vornviewer::StreamLimits{8, std::chrono::seconds(1), std::chrono::seconds(10)});
    ASSERT_TRUE(t.open());  // the second stream is read
    auto& logged = t.logged;
    auto& srv = t.srv;
    auto& s = t.s;

    std::chrono::steady_clock::duration longest{};
    ASSERT_TRUE(sendUntil(*s, longest, [&] { return srv.service.snapshot().size() >= 3; }));
    EXPECT_LT(longest, std::chrono::milliseconds(1000));  // the cancel is waited for, briefly
    // The stalled stream was noticed, logged and cancelled.
    const auto lines = logged.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find(kStallLine) != std::string::npos;
    }));
    EXPECT_TRUE(waitFor([&] { return srv.service.finishedCount() >= 1; }));
    // The next stream, the second the service saw, begins with the device event.
    const auto ev = srv.service.snapshot();
    EXPECT_EQ(ev[0].stream, 2);
    EXPECT_TRUE(ev[0].ev.has_device());
    for (std::size_t i = 1; i < ev.size(); ++i) {
        EXPECT_EQ(ev[i].stream, 2);
        EXPECT_TRUE(ev[i].ev.has_time_values());
    }
    s->Close();
    EXPECT_TRUE(waitFor([&] { return srv.service.finishedCount() == 2; }));
}

// What a cancelled stream still held (queued, or being written) never
// reaches the service: it is counted in the next "dropped" line, with the
// reading that found the stream stalled.
TEST(Grpc, EventsAStalledStreamHeldAreCountedAsDropped) {
    NEED_TLS();
    StalledStream t(
        vornviewer::StreamLimits{8, std::chrono::seconds(1), std::chrono::milliseconds(500)});
    ASSERT_TRUE(t.open());
    auto& logged = t.logged;
    auto& s = t.s;
    // Stalled: a write has waited longer than the bound (no reading found it
    // so yet).
    std::chrono::steady_clock::duration longest{};
    ASSERT_TRUE(
        fillUntilStalled(*s, 8, longest, std::chrono::seconds(1), std::chrono::milliseconds(500)));
    EXPECT_TRUE(dropLines(logged).empty());
    const long held = static_cast<long>(s->queued());
    EXPECT_GE(held, 1);
    timedSend(*s, longest);
    EXPECT_FALSE(s->isOpen());
    EXPECT_EQ(dropLines(logged), (std::vector<long>{held + 1}));
    const auto lines = logged.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find(kStallLine) != l.npos; }),
              1);
}

TEST(Grpc, CloseCancelsAStreamTheServiceStoppedTakingWithoutWaiting) {
    NEED_TLS();
    StalledStream t(
        vornviewer::StreamLimits{8, std::chrono::seconds(1), std::chrono::milliseconds(500)});
    ASSERT_TRUE(t.open());
    auto& logged = t.logged;
    auto& srv = t.srv;
    auto& s = t.s;
    // Now it counts as stalled: a write has waited longer than the bound.
    std::chrono::steady_clock::duration longest{};
    ASSERT_TRUE(
        fillUntilStalled(*s, 8, longest, std::chrono::seconds(1), std::chrono::milliseconds(500)));
    const long held = static_cast<long>(s->queued());

    const auto t0 = std::chrono::steady_clock::now();
    s->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, EventsStream::kCloseWait);
    EXPECT_FALSE(s->isOpen());
    EXPECT_TRUE(waitFor([&] { return srv.service.finishedCount() == 1; }));
    const auto lines = logged.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("msg=\"grpc: Close: rpc error: code = Canceled") != std::string::npos;
    }));
    // What it held is counted as dropped.
    EXPECT_EQ(dropLines(logged), (std::vector<long>{held}));
}

namespace {

// The summaries of one kind of failure line: "<n> more <what> within 0.5s, the
// last: <last>", their counts in order.
std::vector<long> summaryCounts(const std::vector<std::string>& lines, const std::string& what,
                                const std::string& last) {
    std::vector<long> out;
    const std::string tail = " more " + what + " within 0.5s, the last: " + last;
    for (const auto& l : lines) {
        const auto at = l.find(tail);
        const auto msg = l.find("msg=\"");
        if (at != std::string::npos && msg != std::string::npos)
            out.push_back(std::stol(l.substr(msg + 5, at - msg - 5)));
    }
    return out;
}

}  // namespace

// A service that ends every stream with an error: for all sensors' streams
// together, the first failure line as it stands, then one line per interval
// with the count of those left out, the last one also when the readings stop.
TEST(Grpc, StreamFailuresThatRepeatAreLoggedOncePerIntervalForAllStreams) {
    NEED_TLS();
    viewertest::CapturedLog logged;
    const int port = freePort();
    TestServer srv;
    srv.service.failAfterOne = true;
    ASSERT_TRUE(srv.start(port, "devivozuv"));
    GRPC g(vornviewer::StreamLimits{32, std::chrono::seconds(10), std::chrono::milliseconds(500)});
    ASSERT_FALSE(g.Dial("127.0.0.1:" + std::to_string(port)).has_value());
    ASSERT_TRUE(waitFor([&] { return g.conOk(); }, std::chrono::seconds(20)));
    std::vector<std::unique_ptr<EventsStream>> streams;
    for (int i = 0; i < 4; ++i) streams.push_back(g.CreateEventsStream(device()));

    const std::string failure =
        "grpc: SendData: rpc error: code = Unavailable desc = restarting\\n";
    auto full = [&] {
        const auto lines = logged.lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("msg=\"" + failure + "\"") != std::string::npos;
        });
    };
    auto summaries = [&] {
        return summaryCounts(logged.lines(), "grpc: SendData errors", failure);
    };
    // Readings of four sensors until two intervals have been summed up;
    // each failure the streams meet is counted here (a stream the reading
    // found ended is dropped).
    long failures = 0;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor(
        [&] {
            for (auto& s : streams) {
                const bool open = s->isOpen();
                s->SendData(kHalf, {1.0f});
                if (open && !s->isOpen()) ++failures;
            }
            return summaries().size() >= 2;
        },
        std::chrono::seconds(30)));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GT(failures, 8);
    // The readings stop: the last interval's count still comes, and every
    // failure is in a line.
    EXPECT_TRUE(waitFor([&] {
        long n = full();
        for (long c : summaries()) n += c;
        return n == failures;
    }));
    EXPECT_EQ(full(), 1);
    // At most one line per interval.
    EXPECT_LE(summaries().size(), 2 + took / std::chrono::milliseconds(500));
}
