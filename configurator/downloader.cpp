#include "configurator/downloader.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <utility>

#include "configurator/vorn_sensors.h"

namespace vornconfig {

namespace {

DownloaderFactory& downloader_factory() {
    static DownloaderFactory factory;
    return factory;
}

QMutex g_ca_mutex;
QList<QSslCertificate> g_test_cas;

QList<QSslCertificate> test_cas() {
    QMutexLocker lock(&g_ca_mutex);
    return g_test_cas;
}

[[noreturn]] void fail(const QString& text) {
    throw DownloadError(text.toStdString());
}

// An address as it goes on the wire (percent-encoded, as the server sees it),
// for the failure texts; a password in it is never shown.
QString shown(const QUrl& url) {
    return url.toString(QUrl::FullyEncoded | QUrl::RemovePassword);
}

bool is_web_scheme(const QString& scheme) {
    return scheme == "http" || scheme == "https";
}

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One GET of one address, no redirect followed, its body read whole (the
// body of a failure status is dropped, whatever its size).
struct Exchange {
    std::unique_ptr<QNetworkReply> reply;
    QByteArray body;
};

// The text of a download that ran out of its whole time.
QString total_time_out(const QUrl& url, int ms) {
    return QString("timed out: the download of %1 did not finish within %2 s")
        .arg(shown(url))
        .arg(QString::number(ms / 1000.0));
}

Exchange get_once(QNetworkAccessManager& manager, const QUrl& url, const QSslConfiguration& ssl,
                  const QThread& worker, const QDeadlineTimer& deadline, const QString& too_late) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // HTTP/1.1 only: an HTTP/2 answer carries no reason phrase, and a status
    // failure names the one the server sent ("404 Client Error: Not Found").
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Connecting and every wait for more data; not the whole transfer.
    request.setTransferTimeout(Downloader::kTimeoutMs);
    request.setSslConfiguration(ssl);

    Exchange ex;
    ex.reply.reset(manager.get(request));
    QNetworkReply* reply = ex.reply.get();
    QByteArray& body = ex.body;
    QString refused;  // why we stopped the transfer ourselves
    bool cancelled = false;

    auto status_of = [reply] {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    };
    auto stop = [&](const QString& why) {
        if (refused.isEmpty()) refused = why;
        reply->abort();
    };
    auto take = [&](const QByteArray& data) {
        if (status_of() >= 400) return;
        body += data;
        if (body.size() > Downloader::kMaxBodyBytes)
            stop(QString("response body from %1 is larger than %2")
                     .arg(shown(url), size_text(Downloader::kMaxBodyBytes)));
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        const int status = status_of();
        if (status >= 200 && status < 300 && length.isValid() &&
            length.toLongLong() > Downloader::kMaxBodyBytes)
            stop(QString("response body of %1 bytes from %2 is larger than %3")
                     .arg(length.toLongLong())
                     .arg(shown(url), size_text(Downloader::kMaxBodyBytes)));
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] { take(reply->readAll()); });

    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (worker.isInterruptionRequested() && !cancelled) {
            cancelled = true;
            reply->abort();
        } else if (deadline.hasExpired() && !reply->isFinished()) {
            stop(too_late);
        }
    });
    poll.start(50);
    if (!reply->isFinished()) loop.exec();
    poll.stop();
    // A reply that was aborted (Qt's own time-out) is closed already.
    if (refused.isEmpty() && !cancelled && reply->isOpen()) take(reply->readAll());
    reply->disconnect();  // the handlers refer to this frame

    if (!refused.isEmpty()) fail(refused);
    if (cancelled) fail(QString("download of %1 cancelled").arg(shown(url)));
    return ex;
}

}  // namespace

std::unique_ptr<Downloader> makeDownloader(const QString& url) {
    if (const auto& factory = downloader_factory()) return factory(url);
    return std::make_unique<Downloader>(url);
}

DownloaderFactory setDownloaderFactory(DownloaderFactory factory) {
    return std::exchange(downloader_factory(), std::move(factory));
}

Downloader::Downloader(const QString& url) : QThread(nullptr), _url(url) {
    qRegisterMetaType<Error>();
    qRegisterMetaType<Stream>();
}

Downloader::~Downloader() {
    // The worker polls this flag and aborts its request, so the wait is short.
    requestInterruption();
    wait();
}

void Downloader::setCaCertificatesForTests(const QList<QSslCertificate>& cas) {
    QMutexLocker lock(&g_ca_mutex);
    g_test_cas = cas;
}

void Downloader::run() {
    Error error;
    Stream stream;
    try {
        stream = fetch();
    } catch (const DownloadError& e) {
        error = std::make_shared<DownloadError>(e);
    } catch (const std::exception& e) {
        error = std::make_shared<DownloadError>(std::string("download failed: ") + e.what());
    } catch (...) {
        error = std::make_shared<DownloadError>("download failed");
    }
    // Hand the result to the thread this object lives in. The call is queued
    // on this object, so it is dropped if the object is gone by then.
    QMetaObject::invokeMethod(
        this, [this, error, stream] { emit result(error, stream); }, Qt::QueuedConnection);
}

Downloader::Stream Downloader::fetch() {
    // Tolerant parsing, as web clients do: a blank or a brace in a path is
    // sent percent-encoded instead of refusing the address.
    const QUrl url(_url);
    if (!url.isValid()) fail(QString("invalid URL '%1': %2").arg(_url, url.errorString()));
    if (url.scheme().isEmpty())
        fail(QString("invalid URL '%1': no scheme (http or https)").arg(_url));
    // Qt would also serve file:, qrc:, data: and ftp: addresses; a download
    // only ever means the web.
    if (!is_web_scheme(url.scheme()))
        fail(QString("unsupported URL scheme '%1' in '%2' (only http and https)")
                 .arg(url.scheme(), _url));
    if (url.host().isEmpty()) fail(QString("invalid URL '%1': no host").arg(_url));

    QNetworkAccessManager manager;  // fresh: no cookies, cache or connections carried over
    manager.setAutoDeleteReplies(false);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (const auto cas = test_cas(); !cas.isEmpty()) {
        ssl.setCaCertificates(cas);
    } else if (*VORN_SENSORS_CA_PEM) {
        // A build with its own trust anchor for the maker's server trusts it
        // beside the system's roots (addCaCertificates would drop those).
        ssl.setCaCertificates(QSslConfiguration::systemCaCertificates() +
                              QSslCertificate::fromData(VORN_SENSORS_CA_PEM, QSsl::Pem));
    }

    // Redirects are followed here, one GET at a time, rather than by Qt: Qt
    // takes a 3xx without a target for a redirect and fails it, and follows
    // a 305; both are answers of their own.
    QUrl current = url;  // the address of the request in flight
    const QDeadlineTimer deadline =
        _total_ms > 0 ? QDeadlineTimer(_total_ms) : QDeadlineTimer(QDeadlineTimer::Forever);
    const QString too_late = total_time_out(url, _total_ms);
    for (int redirects = 0;; ++redirects) {
        if (deadline.hasExpired()) fail(too_late);
        Exchange ex = get_once(manager, current, ssl, *this, deadline, too_late);
        const QNetworkReply& reply = *ex.reply;

        const QVariant status_attr = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int status = status_attr.isValid() ? status_attr.toInt() : 0;
        if (status >= 400 && status < 600) {
            const QString reason = QString::fromUtf8(
                reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
            fail(QString("%1 %2 Error: %3 for url: %4")
                     .arg(status)
                     .arg(status < 500 ? "Client" : "Server")
                     .arg(reason, shown(current)));
        }
        switch (reply.error()) {
            case QNetworkReply::NoError:
                break;
            case QNetworkReply::OperationCanceledError:  // Qt's transfer time-out aborts the reply
            case QNetworkReply::TimeoutError:
                fail(QString("timed out: no data from %1 for %2 s")
                         .arg(shown(current))
                         .arg(kTimeoutMs / 1000));
            default:
                fail(QString("%1 (url: %2)").arg(reply.errorString(), shown(current)));
        }

        if (is_redirect_status(status) && reply.hasRawHeader("Location")) {
            const QUrl target =
                current.resolved(QUrl(QString::fromUtf8(reply.rawHeader("Location"))));
            if (redirects == kMaxRedirects)
                fail(QString("exceeded %1 redirects: %2").arg(kMaxRedirects).arg(shown(url)));
            if (!is_web_scheme(target.scheme()))
                fail(QString("redirect to unsupported scheme refused: %1 (from %2)")
                         .arg(shown(target), shown(current)));
            if (current.scheme() == "https" && target.scheme() == "http")
                fail(QString("redirect from https to http refused: %1 (from %2)")
                         .arg(shown(target), shown(current)));
            current = target;
            continue;
        }

        if (ex.body.size() > kMaxBodyBytes)
            fail(QString("response body from %1 is larger than %2")
                     .arg(shown(current), size_text(kMaxBodyBytes)));
        auto buffer = std::make_shared<QBuffer>();
        buffer->setData(ex.body);
        buffer->open(QIODevice::ReadOnly);
        // The buffer goes to the receiver; give it to the receiver's thread
        // before this worker thread ends.
        buffer->moveToThread(thread());
        return buffer;
    }
}

}  // namespace vornconfig
