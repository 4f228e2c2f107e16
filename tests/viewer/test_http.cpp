// The HTTP server in-process: routes, the Host check, the embedded files with
// gzip, ETag and Last-Modified, "/devices", the headers of every answer, the
// port search.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include "tests/viewer/publish/pubtest.h"
#include "tests/viewer/viewer_fixture.h"
#include "viewer/files/files.h"
#include "viewer/httpserver.h"
#include "viewer/wshandler/wshandler.h"

using namespace pubtest;
using vornviewer::HttpServer;
using vornviewer::wshandler::WsHandler;

namespace {

// Gives lower-case hex with two digits for each byte, 64 characters in all, which is the form the
// embedded files' hashes are compared in.
std::string sha256Hex(const std::string& s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

std::string gunzip(const std::string& z) {
    z_stream zs{};
    // 15 selects the largest window, and adding 16 makes zlib expect a gzip header and trailer
    // instead of its own format.
    inflateInit2(&zs, 15 + 16);
    // Everything has to fit into this 1 MiB buffer, because inflate is called just once. Larger
    // content would not reach the end of the stream and would come back as the error text.
    std::string out(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
    zs.avail_in = static_cast<uInt>(z.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    // total_out is taken before inflateEnd gives up the stream's state.
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : std::string("<bad gzip>");
}

class HttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The function captures the fixture, so a test can change `devices` or `failEncoding`
        // while the server runs and the next request sees it. An empty optional stands for a list
        // that could not be encoded.
        server = std::make_unique<HttpServer>(hub, [this]() -> std::optional<std::string> {
            if (failEncoding) return std::nullopt;
            return devices;
        });
        const int p = freePort();
        // Another process may take the port between freePort and Start, so the server gets a range
        // to search. Tests must use the port it reports and not the one asked for.
        ASSERT_TRUE(server->Start(p, p + 100));
        port = server->Port();
    }
    // Declared before the server, as are the two members its function reads. Members are destroyed
    // in reverse order, so the server goes before the things it refers to.
    WsHandler hub;
    std::string devices = R"({"5":{"Serial":5}})";
    bool failEncoding = false;
    std::unique_ptr<HttpServer> server;
    int port = 0;
};

}  // namespace

TEST_F(HttpTest, RootAndLiveServeTheIndexPage) {
    const auto idx = vornviewer::files::lookup("index.html");
    ASSERT_NE(idx, nullptr);
    const std::string page = vornviewer::files::content(*idx);
    // All three paths must give the same bytes, and directly: a redirect would fail the status
    // check.
    for (const char* path : {"/", "/live", "/index.html"}) {
        SCOPED_TRACE(path);
        auto r = request(port, path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, page);
        EXPECT_EQ(r.get("content-type"), "text/html; charset=utf-8");
        EXPECT_NE(r.body.find("<title>Kiv VornViewer</title>"), std::string::npos);
    }
    EXPECT_EQ(server->Address(), "localhost:" + std::to_string(port));
}

TEST_F(HttpTest, NotFoundTexts) {
    // Paths are matched exactly: /live and /ws exist, but not with a slash at the end, and a
    // directory of embedded files gives no listing.
    for (const char* path :
         {"/live/", "/nothing", "/static/", "/static/js/", "/ws/", "/devices/x"}) {
        SCOPED_TRACE(path);
        auto r = request(port, path);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "404 page not found\n");
        EXPECT_EQ(r.get("content-type"), "text/plain; charset=utf-8");
    }
}

TEST_F(HttpTest, HostMustBeTheServedLoopbackAddress) {
    const std::string p = std::to_string(port);
    const struct {
        std::string host;
        int status;
    } cases[] = {
        {"localhost:" + p, 200},
        {"LOCALHOST:" + p, 200},
        {"127.0.0.1:" + p, 200},
        {"[::1]:" + p, 200},
        {"localhost", 403},
        {"127.0.0.1", 403},
        {"localhost:1", 403},
        {"evil.example:" + p, 403},
        {"127.0.0.2:" + p, 403},
        {"localhost.evil:" + p, 403},
        {"", 403},
        {"::1:" + p, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // The check has to come before routing, so a page, the data and the WebSocket route are
        // each tried with every host.
        for (const char* path : {"/", "/devices", "/ws"}) {
            auto r = request(port, path, {}, http::verb::get,
                             c.host.empty() ? std::string(" ") : c.host);
            if (c.status == 200) {
                // No common status can be expected here: /ws answers a plain request with 426 even
                // when the host is right.
                EXPECT_NE(r.status, 403) << path;
            } else {
                EXPECT_EQ(r.status, 403) << path;
                // A refusal must not carry the device list along in its body.
                EXPECT_EQ(r.body.find("Serial"), std::string::npos);
            }
        }
    }
}

TEST_F(HttpTest, EveryFileServedGzipOrIdentityWithItsHash) {
    // An empty table would let the loop below pass without checking a single file.
    ASSERT_GT(vornviewer::files::fileCount(), 3u);
    for (std::size_t i = 0; i < vornviewer::files::fileCount(); ++i) {
        const std::string path(vornviewer::files::filePath(i));
        SCOPED_TRACE(path);
        const auto* f = vornviewer::files::lookup(path);
        ASSERT_NE(f, nullptr);
        const std::string content = vornviewer::files::content(*f);
        // The hash is taken over the unpacked content, so it is the same whichever encoding is
        // sent.
        EXPECT_EQ(f->hash, sha256Hex(content));
        // A size of 0 marks a file that is stored unpacked. For the others, `size` is the unpacked
        // length and `data` holds the gzip bytes.
        if (f->size != 0) {
            // gzip header: magic, deflate, flags 0, no time, extra flags 2, system 255
            ASSERT_GE(f->data.size(), 10u);
            const std::string head(f->data.substr(0, 10));
            // The length is given explicitly because the header contains zero bytes, at which a
            // plain literal would end.
            EXPECT_EQ(head, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
        }
        // A client that does not offer gzip gets the unpacked content, with the length of what is
        // really sent.
        auto plain = request(port, "/" + path);
        EXPECT_EQ(plain.status, 200);
        EXPECT_EQ(plain.body, content);
        EXPECT_FALSE(plain.has("content-encoding"));
        EXPECT_EQ(plain.get("content-length"), std::to_string(content.size()));
        // The tag is the bare hash without quotes, and the test of conditional requests depends on
        // that.
        EXPECT_EQ(plain.get("etag"), f->hash);
        EXPECT_EQ(plain.get("last-modified"), vornviewer::files::httpDate(f->mtime));

        // gzip has to be found in a list, under its older name x-gzip and with a quality value
        // attached.
        auto gz = request(port, "/" + path, {{"Accept-Encoding", "br, x-gzip;q=0.5"}});
        EXPECT_EQ(gz.status, 200);
        if (f->size == 0) {
            EXPECT_FALSE(gz.has("content-encoding"));  // robots.txt: always as stored
            EXPECT_EQ(gz.body, content);
        } else {
            EXPECT_EQ(gz.get("content-encoding"), "gzip");
            // The stored bytes go out as they are; packing them anew could give a different
            // result.
            EXPECT_EQ(gz.body, std::string(f->data));
            EXPECT_EQ(gunzip(gz.body), content);
        }
    }
    // Makes sure that the branch for files stored unpacked was taken for at least one file above.
    EXPECT_EQ(vornviewer::files::lookup("robots.txt")->size, 0u);
}

TEST_F(HttpTest, ConditionalRequests) {
    const auto* f = vornviewer::files::lookup("index.html");
    const std::string hash(f->hash);
    // The header is compared as plain text with the bare hash, so the value from an earlier etag
    // matches when it is sent back unchanged.
    auto same = request(port, "/", {{"If-None-Match", hash}});
    EXPECT_EQ(same.status, 304);
    EXPECT_TRUE(same.body.empty());
    EXPECT_FALSE(same.has("etag"));

    // With quotes around it the text differs, and the page is sent in full.
    auto quoted = request(port, "/", {{"If-None-Match", "\"" + hash + "\""}});
    EXPECT_EQ(quoted.status, 200);
    EXPECT_EQ(quoted.get("etag"), hash);

    using namespace std::chrono;
    const auto mt = f->mtime;
    // The file's own time or a later one means not modified. One second earlier is the closest
    // date the format can express and must already give the whole page. A date that cannot be read
    // is ignored and does not cause an error.
    const struct {
        std::string ims;
        int status;
    } cases[] = {
        {vornviewer::files::httpDate(mt), 304},
        {vornviewer::files::httpDate(mt + hours(24)), 304},
        {vornviewer::files::httpDate(mt - seconds(1)), 200},
        {"not a date", 200},
        {"Tuesday, 13-Jul-21 15:19:29 GMT", 200},  // only IMF-fixdate is read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ims);
        auto r = request(port, "/", {{"If-Modified-Since", c.ims}});
        EXPECT_EQ(r.status, c.status);
        if (c.status == 304) {
            EXPECT_TRUE(r.body.empty());
            EXPECT_FALSE(r.has("last-modified"));
        } else {
            EXPECT_EQ(r.get("last-modified"), vornviewer::files::httpDate(mt));
        }
    }
}

TEST(HttpDate, RoundTrip) {
    std::chrono::system_clock::time_point t;
    ASSERT_TRUE(vornviewer::files::parseHttpDate("Tue, 13 Jul 2021 15:19:29 GMT", t));
    // The number is that moment in Unix seconds, counted in UTC. Parsing by the local time zone
    // would miss it on machines set to another zone.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(t), 1626189569);
    EXPECT_EQ(vornviewer::files::httpDate(t), "Tue, 13 Jul 2021 15:19:29 GMT");
    // Another zone name, a misspelt month and an empty text each make parsing fail and must not
    // yield some date.
    EXPECT_FALSE(vornviewer::files::parseHttpDate("Tue, 13 Jul 2021 15:19:29 UTC", t));
    EXPECT_FALSE(vornviewer::files::parseHttpDate("Tue, 13 Jxl 2021 15:19:29 GMT", t));
    EXPECT_FALSE(vornviewer::files::parseHttpDate("", t));
}

TEST_F(HttpTest, DevicesAnswersEveryMethodWithoutCorsHeader) {
    // The route does not look at the method. The Origin is sent to show that, outside debug mode,
    // even a loopback origin gets no permission header.
    for (auto m : {http::verb::get, http::verb::post, http::verb::put}) {
        auto r = request(port, "/devices", {{"Origin", "http://localhost:3000"}}, m);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.get("content-type"), "application/json");
        EXPECT_EQ(r.body, devices);
        EXPECT_FALSE(r.has("access-control-allow-origin"));
    }
    // A list that cannot be encoded still gives 200 and the JSON type, but with an empty body, so
    // a client has to cope with that.
    failEncoding = true;
    auto r = request(port, "/devices");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.get("content-type"), "application/json");
    EXPECT_TRUE(r.body.empty());
}

TEST_F(HttpTest, DevModeAllowsLoopbackOriginsOnly) {
    // The mode is switched on at the hub after the server has started, and the server's own
    // answers follow it.
    hub.EnableDebugMode();
    auto local = request(port, "/devices", {{"Origin", "http://localhost:3000"}});
    // The origin is repeated as it was sent, without a wildcard, and its port may differ from the
    // server's. A foreign origin is still answered, but without the header that would let its page
    // read the answer.
    EXPECT_EQ(local.get("access-control-allow-origin"), "http://localhost:3000");
    auto foreign = request(port, "/devices", {{"Origin", "http://evil.example"}});
    EXPECT_FALSE(foreign.has("access-control-allow-origin"));
    auto none = request(port, "/devices");
    EXPECT_FALSE(none.has("access-control-allow-origin"));
}

TEST_F(HttpTest, HeadGivesHeadersOnly) {
    auto r = request(port, "/", {}, http::verb::head);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    // The length is the one a GET without gzip would have, though no body follows.
    EXPECT_EQ(r.get("content-length"),
              std::to_string(vornviewer::files::lookup("index.html")->size));
}

TEST_F(HttpTest, WsRouteRefusesPlainRequests) {
    // Without the upgrade headers the answer is 426, and its Upgrade header names the protocol
    // that is wanted.
    auto r = request(port, "/ws");
    EXPECT_EQ(r.status, 426);
    EXPECT_EQ(r.get("upgrade"), "websocket");
}

TEST_F(HttpTest, KeepAliveServesManyRequestsOnOneConnection) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    // One buffer serves the whole connection, because a read may take in bytes beyond the current
    // answer, and those belong to the next one.
    beast::flat_buffer buf;
    // HTTP/1.1 keeps the connection open by default. If the server closed it after an answer, the
    // next write or read would throw.
    for (int i = 0; i < 20; ++i) {
        http::request<http::string_body> req{http::verb::get, i % 2 ? "/devices" : "/robots.txt",
                                             11};
        req.set(http::field::host, "localhost:" + std::to_string(port));
        http::write(s, req);
        http::response<http::string_body> res;
        http::read(s, buf, res);
        ASSERT_EQ(res.result_int(), 200u);
    }
}

TEST(HttpPortSearch, SkipsTakenPortsAndReportsNoneFree) {
    // Two listeners on consecutive ports: the server takes the third.
    int base = 0;
    asio::io_context ioc;
    std::unique_ptr<tcp::acceptor> a1, a2;
    // freePort vouches for one port only, and its neighbour may be taken. Up to 20 tries are made
    // to get two in a row.
    for (int attempt = 0; attempt < 20 && !a2; ++attempt) {
        base = freePort();
        try {
            a1 = std::make_unique<tcp::acceptor>(
                ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), base));
            a2 = std::make_unique<tcp::acceptor>(
                ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), base + 1));
        } catch (const std::exception&) {
            // Both are given up, so that the next try starts without a port held from this one.
            a1.reset();
            a2.reset();
        }
    }
    ASSERT_TRUE(a2);
    WsHandler hub;
    {
        // The device function may be null here because nothing asks this server for /devices.
        HttpServer s(hub, nullptr);
        if (!s.Start(base, base + 10)) GTEST_SKIP() << "no free port near " << base;
        // The two ports held above must be skipped. Others may be in use as well, so the result
        // can lie higher than base + 2.
        EXPECT_GE(s.Port(), base + 2);
        EXPECT_EQ(s.Address(), "localhost:" + std::to_string(s.Port()));
    }
    HttpServer none(hub, nullptr);
    // With the whole range taken, Start reports failure and the address stays empty.
    EXPECT_FALSE(none.Start(base, base + 1));
    EXPECT_EQ(none.Address(), "");
}

TEST(HttpPortSearch, RestartedServerGetsItsPortBack) {
    WsHandler hub;
    const int p = freePort();
    int first = 0;
    {
        HttpServer s(hub, [] { return std::optional<std::string>("{}"); });
        ASSERT_TRUE(s.Start(p, p + 20));
        first = s.Port();
        // A finished exchange leaves the server's side in TIME_WAIT.
        EXPECT_EQ(request(first, "/devices").status, 200);
    }
    HttpServer again(hub, nullptr);
    ASSERT_TRUE(again.Start(first, first + 20));
    // Start succeeds on a later port too, so the port itself must be compared: if the old one were
    // still blocked, the search would end on a higher number.
    EXPECT_EQ(again.Port(), first);
}

namespace {

/// A raw client connection for requests HTTP libraries will not send.
struct Raw {
    // Needed only to construct the socket; the calls below block and no event loop runs. It is
    // declared first so that it outlives the socket.
    asio::io_context ioc;
    tcp::socket s{ioc};
    /// `rcvbuf`: a small receive buffer, so that a client that does not read
    /// holds the server's answer back soon.
    explicit Raw(int port, int rcvbuf = 0) {
        // The buffer size must be set between open and connect, because TCP agrees on the scale of
        // its window while connecting.
        s.open(tcp::v4());
        if (rcvbuf) s.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
        s.connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    }
    /// Sends what the server takes (it may hang up before the end).
    void send(const std::string& text) {
        // An error is dropped because a refusal may close the connection while a long request is
        // still being sent. The answer, read afterwards, is what counts.
        beast::error_code ignore;
        asio::write(s, asio::buffer(text), ignore);
    }
    /// What comes until the server closes, waiting at most `limit`; `closed`
    /// tells whether it did.
    std::string readUntilClosed(std::chrono::milliseconds limit, bool& closed) {
        std::string got;
        closed = false;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{s.native_handle(), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // The wait is kept at 1 ms or more, since a negative value would make poll wait
            // without end. A time-out just goes back to the loop, which looks at the clock again.
            if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
            char buf[4096];
            const auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
            // An orderly close gives 0 and a reset gives -1, and both count as closed. What came
            // before is still returned.
            if (n <= 0) {
                closed = true;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    /// What comes until the end of the answer's header, the server closes or
    /// `limit` has passed.
    std::string readHead(std::chrono::milliseconds limit) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + limit;
        // The text may run past the blank line when part of the body came with the header, so
        // callers have to cut it themselves.
        while (got.find("\r\n\r\n") == std::string::npos &&
               std::chrono::steady_clock::now() < end) {
            pollfd p{s.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    /// Seconds until the server closes (reading and dropping what comes);
    /// a negative value when it did not within `limit`.
    double secondsUntilClosed(std::chrono::milliseconds limit) {
        // The clock starts with this call and not with the connection, so the result is a little
        // short of the server's own time-out.
        const auto t0 = std::chrono::steady_clock::now();
        bool closed = false;
        readUntilClosed(limit, closed);
        return closed ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
                      : -1.0;
    }
};

// `extra` must hold whole header lines, each with its own line end; the last line end added here
// closes the header.
std::string get(int port, const std::string& target, const std::string& extra = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" +
           extra + "\r\n";
}

}  // namespace

// Every answer, refusals and errors too, says that its type is not to be
// guessed; the page, however it is asked for, may not be framed.
TEST_F(HttpTest, EveryAnswerForbidsSniffingAndThePageForbidsFraming) {
    const std::string p = std::to_string(port);
    const std::string hash(vornviewer::files::lookup("index.html")->hash);
    const std::string upgrade =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // Either leaves the framing header unchecked, which is used for the 304 because no page comes
    // with it.
    enum Framing { Refused, Allowed, Either };
    const struct {
        std::string name;
        std::string request;
        std::string status;
        Framing framing;
    } cases[] = {
        {"root", get(port, "/"), "200", Refused},
        {"live", get(port, "/live"), "200", Refused},
        {"index.html", get(port, "/index.html"), "200", Refused},
        {"HEAD live", "HEAD /live HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n", "200", Refused},
        {"page not modified", get(port, "/", "If-None-Match: " + hash + "\r\n"), "304", Either},
        {"script", get(port, "/static/js/main.js"), "200", Allowed},
        {"robots.txt", get(port, "/robots.txt"), "200", Allowed},
        {"devices", get(port, "/devices"), "200", Allowed},
        {"POST devices",
         "POST /devices HTTP/1.1\r\nHost: localhost:" + p + "\r\nContent-Length: 0\r\n\r\n", "200",
         Allowed},
        {"not found", get(port, "/nothing.js"), "404", Allowed},
        {"live with a slash", get(port, "/live/"), "404", Allowed},
        {"foreign host", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", "403", Allowed},
        {"two hosts",
         "GET / HTTP/1.1\r\nHost: localhost:" + p + "\r\nHost: localhost:" + p + "\r\n\r\n", "400",
         Allowed},
        {"bad escape", get(port, "/%zz"), "400", Allowed},
        {"unreadable request", "GET / HTTP/9\r\n\r\n", "400", Allowed},
        {"too large", get(port, "/", "X-Long: " + std::string(70 * 1024, 'x') + "\r\n"), "413",
         Allowed},
        {"ws without upgrade", get(port, "/ws"), "426", Allowed},
        {"ws from a foreign origin", get(port, "/ws", upgrade + "Origin: http://evil.example\r\n"),
         "403", Allowed},
        {"ws upgrade", get(port, "/ws", upgrade), "101", Allowed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A connection of its own for each case keeps a refused or upgraded one from affecting the
        // next.
        Raw r(port);
        r.send(c.request);
        const std::string reply = r.readHead(std::chrono::seconds(5));
        // The added 2 keeps the line end of the last header line, so a search for a whole line
        // between two line ends finds that one too.
        const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
        // "HTTP/1.1 " takes nine characters, and the status code follows.
        EXPECT_EQ(head.substr(9, 3), c.status) << head;
        EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
        const bool refused = head.find("\r\nContent-Security-Policy: frame-ancestors 'none'\r\n") !=
                             std::string::npos;
        if (c.framing == Refused) {
            EXPECT_TRUE(refused) << head;
        } else if (c.framing == Allowed) {
            EXPECT_FALSE(refused) << head;
        }
    }
}

TEST_F(HttpTest, RequestHeadersUpTo256KiB) {
    // Browsers send every cookie set for "localhost", whatever the port.
    for (const std::string& cookies :
         {std::string(100 * 1024, 'c') + "=1", std::string(200 * 1024, 'c') + "=1"}) {
        Raw r(port);
        // Asking for the close lets the read below end with the answer; otherwise it would wait
        // for its limit.
        r.send(get(port, "/", "Cookie: " + cookies + "\r\nConnection: close\r\n"));
        bool closed = false;
        const std::string reply = r.readUntilClosed(std::chrono::seconds(5), closed);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply.substr(0, 80);
        EXPECT_NE(reply.find("<title>Kiv VornViewer</title>"), std::string::npos);
    }
    // Beyond the limit, and one field longer than a message can hold: 413,
    // and the server goes on.
    for (const std::string& field : {"Cookie: " + std::string(300 * 1024, 'c') + "=1\r\n",
                                     "X-Long: " + std::string(70 * 1024, 'x') + "\r\n"}) {
        Raw big(port);
        big.send(get(port, "/robots.txt", field));
        bool closed = false;
        const std::string reply = big.readUntilClosed(std::chrono::seconds(5), closed);
        EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply.substr(0, 80);
    }
    // A new connection must be served as before after the two refusals.
    EXPECT_EQ(request(port, "/robots.txt").status, 200);
}

TEST_F(HttpTest, ExactlyOneHostOrBadRequest) {
    const std::string p = std::to_string(port);
    // Two Host lines are a bad request even when they are equal, and so is none at all in
    // HTTP/1.1. HTTP/1.0 may leave the line out, but then no served address is named and the Host
    // check refuses with 403.
    const struct {
        std::string request;
        std::string status;
    } cases[] = {
        {"GET /devices HTTP/1.1\r\nHost: localhost:" + p + "\r\nHost: localhost:" + p + "\r\n\r\n",
         "400"},
        {"GET /devices HTTP/1.1\r\nHost: localhost:" + p + "\r\nHost: evil.example\r\n\r\n", "400"},
        {"GET /devices HTTP/1.1\r\n\r\n", "400"},
        {"GET /devices HTTP/1.0\r\n\r\n", "403"},  // HTTP/1.0 needs no Host
        {"GET /devices HTTP/1.0\r\nHost: localhost:" + p + "\r\n\r\n", "200"},
        {"GET /devices HTTP/1.1\r\nHost: localhost:" + p + "\r\nConnection: close\r\n\r\n", "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Raw r(port);
        r.send(c.request);
        bool closed = false;
        const std::string reply = r.readUntilClosed(std::chrono::seconds(5), closed);
        // The answer must speak the version of the request.
        const std::string version = c.request.find("HTTP/1.0") != std::string::npos ? "1.0" : "1.1";
        // The version, a blank, the three digits and another blank make 13 characters.
        EXPECT_EQ(reply.substr(0, 13), "HTTP/" + version + " " + c.status + " ");
        // Each of these cases has to end in a close: the refusals, the HTTP/1.0 request and the
        // one that asks for it.
        EXPECT_TRUE(closed);
        if (c.status != "200") {
            EXPECT_EQ(reply.find("Serial"), std::string::npos);
        }
    }
}

TEST(HttpLimits, UnfinishedRequestsAndIdleConnectionsAreClosedWebSocketsStay) {
    WsHandler hub;
    HttpServer srv(hub, [] { return std::optional<std::string>("{}"); });
    // 600 ms is for a request to arrive in full and 1500 ms for the quiet after an answer. They
    // are set before Start so that they hold from the first connection.
    srv.setTimeouts(std::chrono::milliseconds(600), std::chrono::milliseconds(1500));
    const int p = freePort();
    ASSERT_TRUE(srv.Start(p, p + 100));
    const int port = srv.Port();

    Raw silent(port);  // says nothing at all
    Raw half(port);    // a request that never ends
    half.send("GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n");
    Raw kept(port);  // one whole request, then quiet
    kept.send(get(port, "/devices"));
    WsClient ws;
    ASSERT_EQ(ws.connect(port), "");

    // Sized before the threads start, and each thread writes its own element, so no lock is
    // needed.
    std::vector<double> t(3);
    std::vector<std::thread> th;
    Raw* raws[] = {&silent, &half, &kept};
    // The three waits run side by side; one after the other, the later connections would already
    // be closed when their clock starts.
    for (int i = 0; i < 3; ++i)
        th.emplace_back([&, i] { t[i] = raws[i]->secondsUntilClosed(std::chrono::seconds(4)); });
    for (auto& x : th) x.join();
    // Sending nothing and sending half a request fall under the same 600 ms. The lower bound is
    // smaller because the connections were opened before the clocks started.
    EXPECT_GT(t[0], 0.45);
    EXPECT_LT(t[0], 1.3);
    EXPECT_GT(t[1], 0.45);
    EXPECT_LT(t[1], 1.3);
    EXPECT_GT(t[2], 1.35);  // the idle time counts from the answer
    EXPECT_LT(t[2], 2.5);
    // The WebSocket connection outlived both time-outs.
    hub.Publish("still here");
    beast::error_code ec;
    EXPECT_EQ(ws.read(ec), "still here") << ec.message();
}

TEST(HttpLimits, ConnectionsAboveTheCapAreAnswered503) {
    WsHandler hub;
    HttpServer srv(hub, [] { return std::optional<std::string>("{}"); });
    // The default may lie below the constant, so only the upper bound is checked.
    EXPECT_LE(srv.maxConnections(), HttpServer::kMaxConnections);
    srv.setMaxConnections(4);
    const int p = freePort();
    ASSERT_TRUE(srv.Start(p, p + 100));
    const int port = srv.Port();
    WsClient ws;  // a WebSocket connection counts too
    ASSERT_EQ(ws.connect(port), "");
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Raw>(port));
    // A connect succeeds before the server has accepted the connection, so the count has to be
    // waited for. One WebSocket and three idle connections make 4.
    ASSERT_TRUE(waitFor([&] { return srv.openConnections() == 4; }));

    for (int i = 0; i < 3; ++i) {
        Raw extra(port);
        // A connection above the cap must get a readable answer followed by a close, not just a
        // reset, and the same content type header as other answers.
        extra.send(get(port, "/devices"));
        bool closed = false;
        const std::string reply = extra.readUntilClosed(std::chrono::seconds(3), closed);
        EXPECT_EQ(reply.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos)
            << reply;
        EXPECT_NE(reply.find("\r\n\r\n503 Service Unavailable\n"), std::string::npos) << reply;
        EXPECT_TRUE(closed);
    }
    // Destroying the three clients closes their sockets. Only the WebSocket is left, and the freed
    // places must be usable again.
    idle.clear();
    ASSERT_TRUE(waitFor([&] { return srv.openConnections() == 1; }));
    EXPECT_EQ(request(port, "/devices").status, 200);
}

TEST(HttpLimits, ClientsThatStopReadingLoseTheirConnection) {
    WsHandler hub;
    HttpServer srv(hub, [] { return std::optional<std::string>("{}"); });
    // The third value limits how long an answer may be stuck in sending. The other two are set far
    // above the bounds checked below, so they cannot be what ends these connections.
    srv.setTimeouts(std::chrono::seconds(10), std::chrono::seconds(30),
                    std::chrono::milliseconds(500));
    srv.setMaxConnections(4);
    const int p = freePort();
    ASSERT_TRUE(srv.Start(p, p + 100));
    const int port = srv.Port();

    // Requests for 1000 copies of the largest picture: answers of about
    // 7.5 MB, more than the socket buffers hold.
    const auto* f = vornviewer::files::lookup("logo512.png");
    ASSERT_NE(f, nullptr);
    std::string pipelined;
    for (int i = 0; i < 1000; ++i) pipelined += get(port, "/logo512.png");

    // Clients that pipeline them and never read an answer.
    std::vector<std::unique_ptr<Raw>> stalled;
    for (int i = 0; i < 4; ++i) {
        // The small receive buffer makes the answers pile up on the server's side soon.
        stalled.push_back(std::make_unique<Raw>(port, 4096));
        stalled.back()->send(pipelined);
    }
    // All four must be accepted before the 503 is asked for, or that request could still find a
    // free place.
    ASSERT_TRUE(waitFor([&] { return srv.openConnections() == 4; }));
    EXPECT_EQ(request(port, "/devices").status, 503);  // they fill the cap
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return srv.openConnections() == 0; }, std::chrono::seconds(5)));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Sending may have got stuck before this clock started, so less than 500 ms is allowed. The
    // upper bound is far below the 10 s and 30 s of the other time-outs.
    EXPECT_GT(took, 0.3);
    EXPECT_LT(took, 2.5);
    EXPECT_EQ(request(port, "/devices").status, 200);

    // A client that reads slowly but steadily gets every answer, however
    // long the whole takes.
    Raw slow(port, 4096);
    // The requests are all the same length, so 80 times that length cuts out exactly 80 of them.
    // The last request asks for the close that ends the loop below.
    slow.send(pipelined.substr(0, 80 * get(port, "/logo512.png").size()) +
              get(port, "/robots.txt", "Connection: close\r\n"));
    std::string got;
    const auto s0 = std::chrono::steady_clock::now();
    while (true) {
        char buf[4096];  // 4 KB every 10 ms: 1.5 s at least
        const auto n = ::recv(slow.s.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double slowFor =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
    std::size_t answers = 0;
    // Counts the status lines: 80 pictures and robots.txt make 81 answers.
    for (auto at = got.find("HTTP/1.1 200 "); at != std::string::npos;
         at = got.find("HTTP/1.1 200 ", at + 1))
        ++answers;
    EXPECT_EQ(answers, 81u) << slowFor << " s";
    // The whole took longer than the 500 ms allowed, so the limit must start again with progress
    // and cannot cover the connection's entire sending time.
    EXPECT_GT(slowFor, 1.0);  // longer than the limit
    // The number of bytes shows that the pictures came in full and not just their headers.
    EXPECT_GT(got.size(), 80 * f->data.size());
}

// Refused upgrades, as many as a page can send: the first of each status
// at once (a 426 among many 403s too), then one line per status and window
// with its own count.
TEST(HttpLimits, RefusedUpgradesAreLoggedOnceThenCounted) {
    viewertest::CapturedLog logged;
    // Windows end when the test advances this clock, so no real time has to pass. The clock and
    // the log are declared outside the block so that they are still there while the server and the
    // hub are destroyed.
    vornviewer::ManualRepeatClock clock;
    auto snapshot = [&] { return logged.lines(); };
    {
        WsHandler hub;
        HttpServer srv(hub, nullptr);
        const int p = freePort();
        ASSERT_TRUE(srv.Start(p, p + 100));
        const int port = srv.Port();
        // A complete upgrade request in which only the origin is at fault, so it gets 403. Every
        // call in the loop uses another origin, which shows that refusals are grouped by status
        // and not by their text.
        auto refuse = [&](const std::string& origin) {
            return request(port, "/ws",
                           {{"Connection", "Upgrade"},
                            {"Upgrade", "websocket"},
                            {"Sec-WebSocket-Version", "13"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                            {"Origin", origin}})
                .status;
        };
        // Leaves out the upgrade headers, so it ends in 426 although its origin is foreign too.
        auto plain = [&] { return request(port, "/ws", {{"Origin", "http://evil"}}).status; };
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(refuse("http://evil" + std::to_string(i)), 403);
            // The 426 comes after 21 refusals with 403 and must still be written at once, since
            // each status has a window of its own.
            if (i == 20) {
                ASSERT_EQ(plain(), 426);
            }
        }
        auto l = snapshot();
        // 51 refusals have given two lines, the first one of each status.
        ASSERT_EQ(l.size(), 2u);
        EXPECT_NE(l[0].find("level=error msg=\"request Origin \\\"http://evil0\\\" is not"),
                  std::string::npos)
            << l[0];
        EXPECT_NE(l[1].find("level=error msg=\"WebSocket protocol violation: not a WebSocket "
                            "upgrade request\""),
                  std::string::npos)
            << l[1];
        clock.advance(std::chrono::seconds(10));
        l = snapshot();
        ASSERT_EQ(l.size(), 3u);  // the 426 came once: nothing to sum up
        // 50 refusals less the one already written make 49, and the summary quotes the last of
        // them.
        EXPECT_NE(l[2].find("level=error msg=\"49 more refused WebSocket upgrades within 10s, "
                            "the last: request Origin \\\"http://evil49\\\" is not authorized"),
                  std::string::npos)
            << l[2];
        // Written when the window ends, naming the function that logs refusals.
        EXPECT_NE(l[2].find(" file=\"httpserver.cpp:"), std::string::npos) << l[2];
        EXPECT_NE(l[2].find(":logRefus:\"\n"), std::string::npos) << l[2];
        // A summary opens the next window: a refusal right after it is
        // counted into the next summary, while a 426 is written at once.
        ASSERT_EQ(refuse("http://again"), 403);
        ASSERT_EQ(plain(), 426);
        ASSERT_EQ(snapshot().size(), 4u);
        EXPECT_NE(snapshot()[3].find("msg=\"WebSocket protocol violation"), std::string::npos)
            << snapshot()[3];
        clock.advance(std::chrono::seconds(10));
        ASSERT_EQ(snapshot().size(), 5u);
        // The count leaves out what earlier lines have reported, so the single refusal since the
        // last summary gives 1.
        EXPECT_NE(snapshot()[4].find("msg=\"1 more refused WebSocket upgrades within 10s, the "
                                     "last: request Origin \\\"http://again\\\""),
                  std::string::npos)
            << snapshot()[4];
        // No refusal has come since the last lines for either status, and an empty window ends
        // without a line.
        clock.advance(std::chrono::seconds(10));
        EXPECT_EQ(snapshot().size(), 5u);  // nothing to sum up
    }
}
