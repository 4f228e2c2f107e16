// A local web server for download tests: a CA and a server certificate for
// 127.0.0.1 made with openssl, and https_server.py (Debian's python3) serving
// HTTPS and plain HTTP on free loopback ports. Hand ca() to
// Downloader::setCaCertificatesForTests (LocalServerTest does). Files put
// into files_dir() are served at "/files/<name>". The test program defines
// VORN_TEST_SERVER_SCRIPT, the path of https_server.py.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "configurator/downloader.h"

namespace vtest {

class LocalServer {
  public:
    /// `script`: the path of https_server.py.
    explicit LocalServer(QString script) : script_(std::move(script)) {
        if (dir_.isValid()) QDir(dir_.path()).mkpath("www/files");
    }

    bool start() {
        if (!dir_.isValid()) return false;
        const QString d = dir_.path();
        QFile ext(d + "/ext.cnf");
        if (!ext.open(QIODevice::WriteOnly)) return false;
        ext.write(
            "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n");
        ext.close();
        const QString ec = "ec_paramgen_curve:prime256v1";
        if (!run("openssl",
                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", "ca.key",
                  "-out", "ca.pem", "-days", "2", "-subj", "/CN=Vorn Test CA", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"},
                 d) ||
            !run("openssl",
                 {"req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", "srv.key", "-out",
                  "srv.csr", "-subj", "/CN=127.0.0.1"},
                 d) ||
            !run("openssl",
                 {"x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                  "-CAcreateserial", "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf"},
                 d))
            return false;
        ca_ = QSslCertificate::fromPath(d + "/ca.pem");
        if (ca_.isEmpty()) return false;

        server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server_.start("/usr/bin/python3",
                      {script_, d + "/srv.pem", d + "/srv.key", "--root", d + "/www"});
        if (!server_.waitForStarted(10000)) return false;
        while (!server_.canReadLine())
            if (!server_.waitForReadyRead(10000)) return false;
        const auto ports = QJsonDocument::fromJson(server_.readLine()).object();
        https_port_ = ports.value("https").toInt();
        http_port_ = ports.value("http").toInt();
        stall_port_ = ports.value("stall").toInt();
        return https_port_ > 0 && http_port_ > 0 && stall_port_ > 0;
    }

    ~LocalServer() {
        if (server_.state() != QProcess::NotRunning) {
            server_.closeWriteChannel();  // the server ends when its input closes
            if (!server_.waitForFinished(3000)) {
                server_.kill();
                server_.waitForFinished(3000);
            }
        }
    }

    QString https(const char* path) const {
        return QString("https://127.0.0.1:%1%2").arg(https_port_).arg(path);
    }
    QString http(const char* path) const {
        return QString("http://127.0.0.1:%1%2").arg(http_port_).arg(path);
    }
    /// A port that accepts connections and never answers.
    QString stall() const { return QString("https://127.0.0.1:%1/ok").arg(stall_port_); }
    const QList<QSslCertificate>& ca() const { return ca_; }
    /// The directory served at "/files/" (the server's root holds nothing else).
    QString files_dir() const { return dir_.path() + "/www/files"; }

  private:
    static bool run(const QString& program, const QStringList& args, const QString& dir) {
        QProcess p;
        p.setWorkingDirectory(dir);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        if (!p.waitForFinished(30000)) return false;
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            ADD_FAILURE() << program.toStdString() << " failed: " << p.readAll().toStdString();
            return false;
        }
        return true;
    }

    QString script_;
    QTemporaryDir dir_;
    QProcess server_;
    QList<QSslCertificate> ca_;
    int https_port_ = 0;
    int http_port_ = 0;
    int stall_port_ = 0;
};

/// A test suite with one LocalServer for all its tests, whose CA the
/// downloader trusts during each test.
class LocalServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new LocalServer(VORN_TEST_SERVER_SCRIPT);
        if (!server_->start()) {
            delete server_;
            server_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "local test server did not start";
        vornconfig::Downloader::setCaCertificatesForTests(server_->ca());
    }
    void TearDown() override { vornconfig::Downloader::setCaCertificatesForTests({}); }

    static inline LocalServer* server_ = nullptr;
};

}  // namespace vtest
