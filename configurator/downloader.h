// One HTTP(S) download on a worker thread of its own, so the GUI thread never
// waits on the network. Used for the sensor list at start and for firmware
// archives.
#pragma once

#include <QBuffer>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

#include "configurator/file_io.h"

namespace vornconfig {

/// Every failure of a download; what() describes it ("404 Client Error: Not
/// Found for url: https://...", a time-out, a refused redirect, ...).
class DownloadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Fetches one URL with GET and reports the outcome exactly once through
/// `result`: (none, the whole body as a buffer opened for reading at position
/// 0) on success, (the error, none) on failure. One object serves one
/// download; start it with start() after connecting `result`.
///
/// The request: http and https only (anything else fails before any network
/// access), over HTTP/1.1; redirects (301, 302, 303, 307, 308 with a target)
/// followed up to 30 times, never from https to http nor to another scheme;
/// any other 3xx is the answer itself; 5 s time-out for connecting and for
/// each wait for data, not for the whole transfer (unless setTotalTimeout()
/// sets a limit for that too); one attempt; server certificate and host name
/// verified; content codings undone; a body over kMaxFileBytes (16 MiB) is
/// refused; status 400-599 is a failure. No cookies or credentials carry over.
///
/// `result` is emitted in the thread the Downloader lives in (the GUI thread
/// that made it), through its event loop, so a Downloader destroyed before
/// then never reports. Destroying a Downloader whose download still runs
/// cancels the request and waits for its thread to end (a short wait): a
/// running thread is never destroyed.
class Downloader : public QThread {
    Q_OBJECT

  public:
    using Error = std::shared_ptr<const DownloadError>;
    using Stream = std::shared_ptr<QBuffer>;

    static constexpr int kTimeoutMs = 5000;
    static constexpr int kMaxRedirects = 30;
    static constexpr qint64 kMaxBodyBytes = kMaxFileBytes;

    explicit Downloader(const QString& url);
    ~Downloader() override;

    const QString& url() const { return _url; }

    /// Limits the whole download, redirects included, to `ms` milliseconds
    /// (0, the default: no limit); past it the download fails with a
    /// time-out. Before start().
    void setTotalTimeout(int ms) { _total_ms = ms; }
    int totalTimeout() const { return _total_ms; }

    /// Test hook: verify servers against these CA certificates instead of
    /// the system's trusted roots; an empty list restores the system roots.
    static void setCaCertificatesForTests(const QList<QSslCertificate>& cas);

  signals:
    /// Exactly one of the two is set.
    void result(vornconfig::Downloader::Error error, vornconfig::Downloader::Stream stream);

  protected:
    void run() override;

  private:
    Stream fetch();

    const QString _url;
    int _total_ms = 0;
};

/// Makes the Downloader for one address: a new Downloader, or what a test
/// installed (a subclass whose run() reports a result of the test's choice).
using DownloaderFactory = std::function<std::unique_ptr<Downloader>(const QString& url)>;
std::unique_ptr<Downloader> makeDownloader(const QString& url);
/// Installs `factory` for makeDownloader (an empty one restores the real
/// Downloader) and returns the previous one. GUI thread; for tests.
DownloaderFactory setDownloaderFactory(DownloaderFactory factory);

}  // namespace vornconfig

Q_DECLARE_METATYPE(vornconfig::Downloader::Error)
Q_DECLARE_METATYPE(vornconfig::Downloader::Stream)
