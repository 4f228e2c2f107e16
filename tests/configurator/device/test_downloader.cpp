// The downloader against a local web server started by the test: Debian's
// python3 (http.server + ssl) with a certificate from a CA that the test makes
// with openssl and hands to the downloader through its test hook.
#include <gtest/gtest.h>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QUrl>
#include <memory>
#include <optional>

#include "configurator/downloader.h"
#include "tests/configurator/device/local_server.h"

using vornconfig::Downloader;
using vtest::LocalServer;

namespace {

struct Outcome {
    Downloader::Error error;
    Downloader::Stream stream;
    int emissions = 0;
};

class DownloaderTest : public vtest::LocalServerTest {
  protected:
    // Runs one download to its end (bounded) and collects what `result` gave.
    static Outcome fetch(const QString& url, int total_ms = 0) {
        Outcome out;
        Downloader d(url);
        d.setTotalTimeout(total_ms);
        QObject::connect(&d, &Downloader::result, &d,
                         [&out](Downloader::Error e, Downloader::Stream s) {
                             out.error = std::move(e);
                             out.stream = std::move(s);
                             ++out.emissions;
                         });
        QSignalSpy spy(&d, &Downloader::result);
        d.start();
        EXPECT_TRUE(spy.wait(30000)) << "no result for " << url.toStdString();
        d.wait(30000);
        QCoreApplication::processEvents();  // a second emission would show here
        return out;
    }

    static std::string text(const Outcome& o) { return o.error ? o.error->what() : ""; }
};

TEST_F(DownloaderTest, SuccessGivesTheWholeBodyAtPositionZero) {
    const Outcome o = fetch(server_->https("/ok"));
    EXPECT_EQ(o.emissions, 1);
    EXPECT_EQ(o.error, nullptr) << text(o);
    ASSERT_NE(o.stream, nullptr);
    EXPECT_TRUE(o.stream->isReadable());
    EXPECT_EQ(o.stream->pos(), 0);
    EXPECT_EQ(QString::fromUtf8(o.stream->readAll()), QString::fromUtf8("Sensor list °C CO₂\n"));
    // Random access: read again after seeking back.
    ASSERT_TRUE(o.stream->seek(0));
    EXPECT_EQ(o.stream->readAll().size(), QByteArray("Sensor list °C CO₂\n").size());
}

TEST_F(DownloaderTest, BinaryBodyIsKeptByteForByte) {
    const Outcome o = fetch(server_->https("/binary"));
    ASSERT_NE(o.stream, nullptr) << text(o);
    QByteArray expected;
    for (int r = 0; r < 64; ++r)
        for (int i = 0; i < 256; ++i) expected.append(char(i));
    EXPECT_EQ(o.stream->data(), expected);
    ASSERT_TRUE(o.stream->seek(1000));
    EXPECT_EQ(o.stream->read(1).at(0), char(1000 % 256));
}

TEST_F(DownloaderTest, ArchiveOpensStraightFromTheStream) {
    const Outcome o = fetch(server_->https("/zip"));
    ASSERT_NE(o.stream, nullptr) << text(o);
    QuaZip zip(o.stream.get());
    ASSERT_TRUE(zip.open(QuaZip::mdUnzip));
    ASSERT_TRUE(zip.setCurrentFile("application.json"));
    QuaZipFile file(&zip);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), R"({"version": "0.12"})");
    file.close();
    ASSERT_TRUE(zip.setCurrentFile("application.dat"));
    QuaZipFile dat(&zip);
    ASSERT_TRUE(dat.open(QIODevice::ReadOnly));
    EXPECT_EQ(dat.readAll().size(), 4096);
}

TEST_F(DownloaderTest, EmptyBodyGivesAnEmptyStream) {
    const Outcome o = fetch(server_->https("/empty"));
    EXPECT_EQ(o.error, nullptr) << text(o);
    ASSERT_NE(o.stream, nullptr);
    EXPECT_EQ(o.stream->size(), 0);
}

TEST_F(DownloaderTest, PlainHttpWorksToo) {
    const Outcome o = fetch(server_->http("/ok"));
    EXPECT_EQ(o.error, nullptr) << text(o);
    EXPECT_NE(o.stream, nullptr);
}

TEST_F(DownloaderTest, ContentCodingIsUndone) {
    const Outcome o = fetch(server_->https("/gzip"));
    ASSERT_NE(o.stream, nullptr) << text(o);
    EXPECT_EQ(o.stream->data(), QByteArray("unpacked ").repeated(100));
}

TEST_F(DownloaderTest, NotFoundIsAClientError) {
    const QString url = server_->https("/notfound");
    const Outcome o = fetch(url);
    EXPECT_EQ(o.emissions, 1);
    EXPECT_EQ(o.stream, nullptr);
    EXPECT_EQ(text(o), "404 Client Error: Not Found for url: " + url.toStdString());
}

TEST_F(DownloaderTest, UnavailableIsAServerError) {
    const QString url = server_->https("/unavailable");
    const Outcome o = fetch(url);
    EXPECT_EQ(o.stream, nullptr);
    EXPECT_EQ(text(o), "503 Server Error: Service Unavailable for url: " + url.toStdString());
}

TEST_F(DownloaderTest, StatusErrorNamesTheFinalUrl) {
    const Outcome o = fetch(server_->https("/lost"));
    EXPECT_EQ(o.stream, nullptr);
    EXPECT_EQ(text(o),
              "404 Client Error: Not Found for url: " + server_->https("/notfound").toStdString());
}

// The server offers HTTP/2 first (ALPN) but speaks HTTP/1.1: every https
// case here also shows that the download stays on HTTP/1.1, where the status
// line carries the reason phrase that the failure text repeats.
TEST_F(DownloaderTest, StatusFailureTexts) {
    const std::string port = std::to_string(QUrl(server_->https("/")).port());
    const std::string base = "https://127.0.0.1:" + port;
    const struct {
        QString url;
        std::string text;
    } cases[] = {
        {server_->https("/notfound"), "404 Client Error: Not Found for url: " + base + "/notfound"},
        {server_->https("/teapot"),
         "418 Client Error: Short and stout for url: " + base + "/teapot"},
        // The body of a failure is not kept, so its size does not matter.
        {server_->https("/big-notfound"),
         "404 Client Error: Not Found for url: " + base + "/big-notfound"},
        // The address as sent, percent-encoded.
        {server_->https("/not here"),
         "404 Client Error: Not Found for url: " + base + "/not%20here"},
        {server_->https("/f\xC3\xBCr"),
         "404 Client Error: Not Found for url: " + base + "/f%C3%BCr"},
        // A password in the address is not repeated.
        {QString("https://anna:geheim@127.0.0.1:%1/notfound").arg(port.c_str()),
         "404 Client Error: Not Found for url: https://anna@127.0.0.1:" + port + "/notfound"},
    };
    for (const auto& c : cases) {
        const Outcome o = fetch(c.url);
        EXPECT_EQ(o.stream, nullptr) << c.url.toStdString();
        EXPECT_EQ(text(o), c.text) << c.url.toStdString();
    }
}

TEST_F(DownloaderTest, AddressesWithBlanksAndBracesAreSentEncoded) {
    const struct {
        const char* path;
        const char* body;
    } cases[] = {{"/with space/list.json", "spaced"}, {"/braces{1}", "braced"}};
    for (const auto& c : cases) {
        const Outcome o = fetch(server_->https(c.path));
        EXPECT_EQ(o.error, nullptr) << c.path << ": " << text(o);
        ASSERT_NE(o.stream, nullptr) << c.path;
        EXPECT_EQ(o.stream->readAll(), c.body);
    }
}

TEST_F(DownloaderTest, RedirectChainGivesTheLastBody) {
    const Outcome o = fetch(server_->https("/redirect/2"));
    EXPECT_EQ(o.error, nullptr) << text(o);
    ASSERT_NE(o.stream, nullptr);
    EXPECT_EQ(o.stream->readAll(), "end of chain");
}

TEST_F(DownloaderTest, ThirtyRedirectsAreFollowedAThirtyFirstIsNot) {
    const Outcome thirty = fetch(server_->https("/redirect/30"));
    EXPECT_EQ(thirty.error, nullptr) << text(thirty);
    ASSERT_NE(thirty.stream, nullptr);
    EXPECT_EQ(thirty.stream->readAll(), "end of chain");

    const Outcome too_many = fetch(server_->https("/redirect/31"));
    EXPECT_EQ(too_many.stream, nullptr);
    EXPECT_NE(text(too_many).find("redirects"), std::string::npos) << text(too_many);
}

TEST_F(DownloaderTest, RedirectFromHttpsToHttpIsRefused) {
    const Outcome o = fetch(server_->https("/to-http"));
    EXPECT_EQ(o.stream, nullptr);
    EXPECT_NE(
        text(o).find("redirect from https to http refused: " + server_->http("/ok").toStdString()),
        std::string::npos)
        << text(o);
}

TEST_F(DownloaderTest, RedirectFromHttpToHttpsIsFollowed) {
    const Outcome o = fetch(server_->http("/to-https"));
    EXPECT_EQ(o.error, nullptr) << text(o);
    ASSERT_NE(o.stream, nullptr);
    EXPECT_EQ(QString::fromUtf8(o.stream->readAll()), QString::fromUtf8("Sensor list °C CO₂\n"));
}

TEST_F(DownloaderTest, RedirectToFileIsRefused) {
    const Outcome o = fetch(server_->https("/to-file"));
    EXPECT_EQ(o.stream, nullptr);
    EXPECT_NE(text(o).find("redirect to unsupported scheme refused: file:///etc/hostname"),
              std::string::npos)
        << text(o);
}

TEST_F(DownloaderTest, UnfollowedThreeHundredIsASuccess) {
    // 300, a 302 without a target, a 305 with one: none is followed.
    const struct {
        const char* path;
        const char* body;
    } cases[] = {
        {"/not-modified", "choose"}, {"/moved-nowhere", "nowhere"}, {"/use-proxy", "proxy"}};
    for (const auto& c : cases) {
        const Outcome o = fetch(server_->https(c.path));
        EXPECT_EQ(o.error, nullptr) << c.path << ": " << text(o);
        ASSERT_NE(o.stream, nullptr) << c.path;
        EXPECT_EQ(o.stream->readAll(), c.body);
    }
}

TEST_F(DownloaderTest, SilentServerTimesOut) {
    const Outcome o = fetch(server_->https("/silent"));
    EXPECT_EQ(o.emissions, 1);
    EXPECT_EQ(o.stream, nullptr);
    EXPECT_NE(text(o).find("timed out"), std::string::npos) << text(o);
}

TEST_F(DownloaderTest, SlowButSteadyTransferCompletes) {
    // Four pieces 1.8 s apart: longer than the time-out in all, never 5 s idle.
    const Outcome o = fetch(server_->https("/drip"));
    EXPECT_EQ(o.error, nullptr) << text(o);
    ASSERT_NE(o.stream, nullptr);
    EXPECT_EQ(o.stream->size(), 40);
}

TEST_F(DownloaderTest, TotalTimeOutEndsASlowButSteadyTransfer) {
    // The same four pieces (5.4 s in all) under a limit of 1.5 s for the whole.
    QElapsedTimer clock;
    clock.start();
    const Outcome o = fetch(server_->https("/drip"), 1500);
    EXPECT_EQ(o.emissions, 1);
    EXPECT_EQ(o.stream, nullptr);
    EXPECT_EQ(text(o), "timed out: the download of " + server_->https("/drip").toStdString() +
                           " did not finish within 1.5 s");
    EXPECT_GE(clock.elapsed(), 1500);
    // A limit the transfer keeps gives the whole body.
    const Outcome in_time = fetch(server_->https("/redirect/3"), 20000);
    EXPECT_EQ(in_time.error, nullptr) << text(in_time);
}

TEST_F(DownloaderTest, BodyAtTheLimitIsAccepted) {
    const Outcome o = fetch(server_->https("/limit"));
    EXPECT_EQ(o.error, nullptr) << text(o);
    ASSERT_NE(o.stream, nullptr);
    EXPECT_EQ(o.stream->size(), Downloader::kMaxBodyBytes);
}

TEST_F(DownloaderTest, OversizeBodyIsRefused) {
    for (const char* path : {"/big", "/big-unannounced"}) {
        const Outcome o = fetch(server_->https(path));
        EXPECT_EQ(o.emissions, 1) << path;
        EXPECT_EQ(o.stream, nullptr) << path;
        EXPECT_NE(text(o).find("larger than 16 MiB"), std::string::npos) << path << ": " << text(o);
    }
}

TEST_F(DownloaderTest, OtherSchemesAndBadUrlsFailWithoutNetworkAccess) {
    for (const char* url : {"file:///etc/hostname", "qrc:/icon.png", "data:text/plain,hello",
                            "ftp://127.0.0.1/x", "127.0.0.1/ok", "", "https://"}) {
        const Outcome o = fetch(url);
        EXPECT_EQ(o.emissions, 1) << url;
        EXPECT_EQ(o.stream, nullptr) << url;
        EXPECT_FALSE(text(o).empty()) << url;
    }
    EXPECT_NE(text(fetch("file:///etc/hostname")).find("unsupported URL scheme 'file'"),
              std::string::npos);
}

TEST_F(DownloaderTest, CertificateIsCheckedAgainstTheSystemRootsByDefault) {
    Downloader::setCaCertificatesForTests({});
    const Outcome o = fetch(server_->https("/ok"));
    EXPECT_EQ(o.stream, nullptr);
    EXPECT_FALSE(text(o).empty());
}

TEST_F(DownloaderTest, ServerThatNeverShakesHandsTimesOut) {
    const Outcome o = fetch(server_->stall());
    EXPECT_EQ(o.emissions, 1);
    EXPECT_EQ(o.stream, nullptr);
    EXPECT_NE(text(o).find("timed out"), std::string::npos) << text(o);
}

TEST_F(DownloaderTest, TlsToAPlainServerIsAnError) {
    // The server's plain port speaks no TLS.
    const Outcome tls_to_plain = fetch(QString(server_->http("/ok")).replace("http:", "https:"));
    EXPECT_EQ(tls_to_plain.stream, nullptr);
    EXPECT_FALSE(text(tls_to_plain).empty());
}

TEST_F(DownloaderTest, DestroyingARunningDownloadWaitsAndNeverReports) {
    int emissions = 0;
    {
        Downloader d(server_->https("/silent"));
        QObject::connect(&d, &Downloader::result, [&] { ++emissions; });
        d.start();
        QThread::msleep(200);
    }  // cancels and waits for the worker
    QCoreApplication::processEvents();
    EXPECT_EQ(emissions, 0);
}

TEST_F(DownloaderTest, ReplacingADownloadKeepsOnlyTheNewResult) {
    std::unique_ptr<Downloader> d = std::make_unique<Downloader>(server_->https("/silent"));
    std::vector<std::string> seen;
    auto connect = [&] {
        QObject::connect(d.get(), &Downloader::result,
                         [&seen](Downloader::Error e, Downloader::Stream s) {
                             seen.push_back(e ? std::string("error") : s->readAll().toStdString());
                         });
    };
    connect();
    d->start();
    d = std::make_unique<Downloader>(server_->https("/redirect/0"));
    connect();
    QSignalSpy spy(d.get(), &Downloader::result);
    d->start();
    ASSERT_TRUE(spy.wait(30000));
    EXPECT_EQ(seen, std::vector<std::string>{"end of chain"});
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
