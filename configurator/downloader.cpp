#include "configurator/downloader.h"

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

namespace vornconfig {

namespace {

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

QString redirect_target(const QNetworkReply& reply, const QUrl& from) {
    QUrl target = reply.attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (target.isEmpty()) target = QUrl(QString::fromUtf8(reply.rawHeader("Location")));
    return target.isEmpty() ? QString("?") : shown(from.resolved(target));
}

}  // namespace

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

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    // HTTP/1.1 only: an HTTP/2 answer carries no reason phrase, and a status
    // failure names the one the server sent ("404 Client Error: Not Found").
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(kTimeoutMs);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (const auto cas = test_cas(); !cas.isEmpty()) ssl.setCaCertificates(cas);
    request.setSslConfiguration(ssl);

    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QByteArray body;
    QString refused;  // why we stopped the transfer ourselves
    bool cancelled = false;
    QUrl current = url;  // the last address followed

    auto stop = [&](const QString& why) {
        if (refused.isEmpty()) refused = why;
        reply->abort();
    };

    // Qt follows redirects itself under its no-less-safe policy: never from
    // https to http, never to a scheme other than http and https. We only
    // watch, so the refusal can be named. (Verifying each redirect ourselves
    // through the user-verified policy loses the final body over TLS in Qt
    // 6.4.)
    QObject::connect(reply.get(), &QNetworkReply::redirected, reply.get(),
                     [&](const QUrl& target) { current = current.resolved(target); });
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 200 && status < 300 && length.isValid() &&
            length.toLongLong() > kMaxBodyBytes)
            stop(QString("response body of %1 bytes from %2 is larger than 16 MiB")
                     .arg(length.toLongLong())
                     .arg(shown(reply->url())));
    });
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&] {
        body += reply->readAll();
        if (body.size() > kMaxBodyBytes)
            stop(QString("response body from %1 is larger than 16 MiB").arg(shown(reply->url())));
    });

    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (isInterruptionRequested() && !cancelled) {
            cancelled = true;
            reply->abort();
        }
    });
    poll.start(50);
    if (!reply->isFinished()) loop.exec();
    poll.stop();

    if (!refused.isEmpty()) fail(refused);
    if (cancelled) fail(QString("download of %1 cancelled").arg(_url));
    // A reply that was aborted (Qt's own time-out) is closed already.
    if (reply->isOpen()) body += reply->readAll();

    const QVariant status_attr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status_attr.isValid()) {
        const int status = status_attr.toInt();
        if (status >= 400 && status < 600) {
            const QString reason = QString::fromUtf8(
                reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
            fail(QString("%1 %2 Error: %3 for url: %4")
                     .arg(status)
                     .arg(status < 500 ? "Client" : "Server")
                     .arg(reason, shown(reply->url())));
        }
    }
    switch (reply->error()) {
        case QNetworkReply::NoError:
            break;
        case QNetworkReply::OperationCanceledError:  // Qt's transfer time-out aborts the reply
        case QNetworkReply::TimeoutError:
            fail(QString("timed out: no data from %1 for %2 s")
                     .arg(shown(reply->url()))
                     .arg(kTimeoutMs / 1000));
        case QNetworkReply::InsecureRedirectError:
            fail(QString("redirect from https to http refused: %1 (from %2)")
                     .arg(redirect_target(*reply, current), shown(current)));
        case QNetworkReply::ProtocolUnknownError:
            // The address itself was http or https (checked above), so only a
            // redirect can have led elsewhere.
            fail(QString("redirect to unsupported scheme refused: %1 (from %2)")
                     .arg(redirect_target(*reply, current), shown(current)));
        case QNetworkReply::TooManyRedirectsError:
            fail(QString("exceeded %1 redirects: %2").arg(kMaxRedirects).arg(shown(url)));
        default:
            fail(QString("%1 (url: %2)").arg(reply->errorString(), shown(reply->url())));
    }
    if (body.size() > kMaxBodyBytes)
        fail(QString("response body from %1 is larger than 16 MiB").arg(shown(reply->url())));

    auto buffer = std::make_shared<QBuffer>();
    buffer->setData(body);
    buffer->open(QIODevice::ReadOnly);
    // The buffer goes to the receiver; give it to the receiver's thread
    // before this worker thread ends.
    buffer->moveToThread(thread());
    return buffer;
}

}  // namespace vornconfig
