/*
 * Finds HID devices by polling and exchanges requests and answers with them. The listener's thread
 * opens each new matching device, files it by path as a ZezuverUsb, starts that transport's worker
 * and reports it; in every round it also looks at the open devices. Transfer sends one request and
 * takes the next report as its answer. Close and read failures only leave a note for the worker,
 * which does the closing. Nested locks are taken in the order lock_, hidMu_, chanMu_, and lock_
 * also comes before devicesMu_; another order risks deadlock.
 */
#include "viewer/zezuver/usb/usb.h"

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "viewer/log.h"

namespace vornviewer::usb {

using Clock = std::chrono::steady_clock;

std::string deviceInfoText(const vornhid::DeviceInfo& i) {
    return fmt::format("{{{} {} {} {} {} {} {} {} {} {}}}", i.path, i.vendor_id, i.product_id,
                       i.release_number, i.serial_number, i.manufacturer_string, i.product_string,
                       i.usage_page, i.usage, i.interface_number);
}

// ---- ZezuverUsb ----

ZezuverUsb::ZezuverUsb(std::unique_ptr<vornhid::Device> hid, vornhid::DeviceInfo info,
                       std::weak_ptr<Listener> li)
    : hid_(std::move(hid)),
      info_(std::move(info)),
      serial_(info_.serial_number),
      li_(std::move(li)) {}

ZezuverUsb::~ZezuverUsb() = default;

// Only asks the worker to close and returns without waiting for that. IsOpen takes lock_, though,
// so the call first waits for a running exchange to end.
void ZezuverUsb::Close() {
    if (!IsOpen()) return;
    {
        std::lock_guard<std::mutex> g(chanMu_);
        if (chansClosed_) return;
        closeReq_ = true;
    }
    chanCv_.notify_all();
}

bool ZezuverUsb::IsOpen() {
    std::lock_guard<std::mutex> g(lock_);
    return hid_ != nullptr;
}

void ZezuverUsb::OnClose(std::function<void()> callback) {
    bool closed;
    {
        std::lock_guard<std::mutex> g(lock_);
        // One callback is kept; a later call replaces it. close() holds lock_ from dropping the
        // device until the callback has run, so a registration falls either wholly before the
        // closing or after it.
        onClose_ = callback;
        closed = hid_ == nullptr && workerStarted_;
    }
    // Registered after the transport had already closed: the notice would
    // otherwise never come.
    if (closed && callback) callback();
}

void ZezuverUsb::Open() {
    if (!IsOpen()) VV_ERROR("ZezuverUsb can't be opened if already closed");
}

void ZezuverUsb::runIoWorker() {
    // A second call does nothing. The thread's own shared pointer keeps the transport alive until
    // the worker ends, so the object must be owned by a shared_ptr.
    if (workerStarted_.exchange(true)) return;
    auto self = shared_from_this();
    std::thread([self] { self->ioWorker(); }).detach();
}

void ZezuverUsb::ioWorker() {
    try {
        std::unique_lock<std::mutex> l(chanMu_);
        auto done = [&] { return closeReq_ || readFailure_.has_value(); };
        while (!done()) {
            if (lookOnOwn_) {
                if (chanCv_.wait_for(l, Listener::kPollInterval, done)) break;
                // Must be released: look() takes chanMu_ itself when it records a failure.
                l.unlock();
                look();
                l.lock();
            } else {
                // The listener's poll looks at the device: nothing to wake
                // up for until it or an exchange finds the device gone.
                chanCv_.wait(l, [&] { return done() || lookOnOwn_; });
            }
        }
        if (!closeReq_) {
            std::string text = *readFailure_;
            l.unlock();
            VV_ERROR("[{}] {}, close loop", serial_, text);
        }
    } catch (const std::exception& e) {
        VV_ERROR("[{}] {}, close loop", serial_, e.what());
    } catch (...) {
        VV_ERROR("[{}] unknown failure, close loop", serial_);
    }
    // Runs however the loop ended, also after an exception. The lock on chanMu_ ended with the try
    // block; close() needs that mutex itself.
    close();
    workerDone_ = true;
}

void ZezuverUsb::lookOnOwn() {
    {
        std::lock_guard<std::mutex> c(chanMu_);
        lookOnOwn_ = true;
    }
    chanCv_.notify_all();
}

void ZezuverUsb::look() {
    auto fail = [this](std::string text) {
        {
            std::lock_guard<std::mutex> c(chanMu_);
            if (!readFailure_) readFailure_ = std::move(text);
        }
        chanCv_.notify_all();  // the worker closes the transport
    };
    try {
        // Does not wait for the mutex, so a long exchange cannot hold up the listener's round over
        // the other transports.
        std::unique_lock<std::mutex> h(hidMu_, std::try_to_lock);
        // An exchange runs and reads the device itself; or the transport closed.
        if (!h.owns_lock() || !hid_) return;
        std::uint8_t buf[kReportSize] = {};
        // A timeout of 0 makes this a check without waiting. A report found here is only logged,
        // so it cannot be taken for the next request's answer.
        const int n = hid_->read_timeout(buf, sizeof buf, 0);
        if (n < 0) {
            fail(hid_->error());
            return;
        }
        h.unlock();
        if (n == 0) return;
        auto pkg = zezuver::RxPkgFromData(buf, static_cast<std::size_t>(n));
        if (pkg)
            VV_DEBUG(">>> [{}] {}", serial_, pkg->String());
        else
            VV_WARNING("rx: could not parse data: {}",
                       zezuver::bytesText(zezuver::Bytes(buf, buf + n)));
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unknown failure");
    }
}

void ZezuverUsb::close() {
    // The callbacks below run with lock_ held, so they must not call IsOpen, Close, OnClose or
    // Transfer on this transport from the same thread.
    std::lock_guard<std::mutex> g(lock_);
    {
        std::lock_guard<std::mutex> h(hidMu_);
        // hid_ changes under both lock_ and hidMu_, so holding either one is enough to read it.
        hid_.reset();  // closes the HID device; from now on IsOpen is false
    }
    // The path leaves the listener's table only after the device is closed, so the next round
    // cannot open it while the old handle is still held.
    if (auto li = li_.lock()) li->remove(shared_from_this());
    {
        std::lock_guard<std::mutex> c(chanMu_);
        chansClosed_ = true;
    }
    chanCv_.notify_all();
    if (onClose_) onClose_();
    VV_DEBUG("closed");
}

Result<VornRxPkg> ZezuverUsb::Transfer(VornTxPkg pkg) {
    using R = Result<VornRxPkg>;
    // Held to the end, so exchanges run one at a time, and the answer time starts once it is this
    // one's turn.
    std::lock_guard<std::mutex> g(lock_);
    if (!hid_) {
        VV_DEBUG("hid device closed");
        return R::fail("hid device closed");
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    bool closing;
    {
        std::lock_guard<std::mutex> c(chanMu_);
        // Closing already: the worker runs the closing step once this ends,
        // and the exchange ends as one that got no answer.
        closing = closeReq_ || readFailure_;
    }
    std::optional<VornRxPkg> ans;
    bool unparsable = false;
    if (!closing) {
        std::unique_lock<std::mutex> h(hidMu_);
        VV_DEBUG("<<< [{}] {}", serial_, pkg.String());
        auto frame = pkg.Pack();
        zezuver::Bytes report;
        report.reserve(frame.size() + 1);
        report.push_back(0);  // report number
        report.insert(report.end(), frame.begin(), frame.end());
        // The write's outcome is not examined: a lost request shows as "rx timeout".
        hid_->write(report.data(), report.size());
        pkg.Ts = std::chrono::system_clock::now();

        // The first report that comes within the answer time is the answer.
        while (true) {
            // Waits in slices of at most kReadTimeoutMs, cut to what is left of the answer time,
            // so reads that return empty go round again until the deadline.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            std::uint8_t buf[kReportSize] = {};
            int n = hid_->read_timeout(
                buf, sizeof buf, static_cast<int>(std::min<long>(left.count(), kReadTimeoutMs)));
            if (n < 0) {
                // The device has gone: the worker closes the transport.
                {
                    std::lock_guard<std::mutex> c(chanMu_);
                    // ans stays empty, so this caller gets "rx timeout"; the failure text itself
                    // goes to the worker's log.
                    readFailure_ = hid_->error();
                }
                chanCv_.notify_all();
                break;
            }
            if (n == 0) continue;
            h.unlock();
            ans = zezuver::RxPkgFromData(buf, static_cast<std::size_t>(n));
            if (!ans) {
                VV_WARNING("rx: could not parse data: {}",
                           zezuver::bytesText(zezuver::Bytes(buf, buf + n)));
                unparsable = true;
            }
            break;
        }
    }
    if (unparsable) return R::fail("rx error");
    if (!ans) {
        VV_DEBUG("[{}] rx timeout", serial_);
        return R::fail("rx timeout");
    }
    ans->Ts = std::chrono::system_clock::now();
    VV_DEBUG(">>> [{}] {}", serial_, ans->String());
    // An answer with another number is used up, not put back or waited past: request 5 answered by
    // number 4 ends as an error.
    if (ans->Seq != pkg.Seq) {
        VV_DEBUG("[{}] seq number error: '{}' <-> '{}'", serial_, pkg.String(), ans->String());
        return R::fail("seq number error");
    }
    return R::ok(std::move(*ans));
}

// ---- Listener ----

std::shared_ptr<Listener> Listener::CreateListener(std::uint16_t vid, std::uint16_t pid) {
    return std::shared_ptr<Listener>(new Listener(vid, pid));
}

Listener::~Listener() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> g(stopMu_);
            stopReq_ = true;
        }
        stopCv_.notify_all();
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    handLooksOver();
}

void Listener::Start(NewDeviceCallback onNew) {
    VV_DEBUG("start listener");
    std::lock_guard<std::mutex> g(stopMu_);
    // While the thread runs, a second call is ignored along with its callback; after Stop a new
    // start works.
    if (thread_.joinable()) return;
    stopReq_ = false;
    thread_ = std::thread([this, onNew = std::move(onNew)] { poll(onNew); });
}

void Listener::Stop() {
    VV_DEBUG("stop listener");
    {
        std::lock_guard<std::mutex> g(stopMu_);
        stopReq_ = true;
    }
    stopCv_.notify_all();
    // stopMu_ is released before this, because poll() needs it to see the request. The transports
    // take over their own looks only when the last round is done.
    if (thread_.joinable()) thread_.join();
    handLooksOver();
    VV_DEBUG("listener stopped");
}

std::vector<std::shared_ptr<ZezuverUsb>> Listener::openTransports() {
    std::vector<std::shared_ptr<ZezuverUsb>> open;
    std::lock_guard<std::mutex> g(devicesMu_);
    open.reserve(devices_.size());
    for (const auto& kv : devices_) open.push_back(kv.second);
    return open;
}

void Listener::handLooksOver() {
    for (const auto& t : openTransports()) t->lookOnOwn();
}

void Listener::OnRemove(std::function<void(std::shared_ptr<ZezuverUsb>)> cb) {
    std::lock_guard<std::mutex> g(devicesMu_);
    onRm_ = std::move(cb);
}

void Listener::remove(const std::shared_ptr<ZezuverUsb>& t) {
    std::function<void(std::shared_ptr<ZezuverUsb>)> cb;
    {
        std::lock_guard<std::mutex> g(devicesMu_);
        cb = onRm_;
    }
    // Called without devicesMu_, and before the entry goes: during the callback openCount still
    // includes this transport.
    if (cb) cb(t);
    std::lock_guard<std::mutex> g(devicesMu_);
    auto it = devices_.find(t->Path());
    // The pointer is compared as well, so that a newer transport under the same path stays.
    if (it != devices_.end() && it->second == t) devices_.erase(it);
}

std::size_t Listener::openCount() {
    std::lock_guard<std::mutex> g(devicesMu_);
    return devices_.size();
}

void Listener::poll(NewDeviceCallback onNew) {
    while (true) {
        {
            std::lock_guard<std::mutex> g(stopMu_);
            if (stopReq_) return;
        }
        try {
            auto backend = vornhid::currentBackend();
            for (const auto& info : backend->enumerate(vid_, pid_)) {
                if (info.product_string != kProductString) continue;
                {
                    std::lock_guard<std::mutex> g(devicesMu_);
                    if (devices_.count(info.path)) continue;
                }
                auto dev = backend->open_path(info.path);
                if (!dev) {
                    VV_DEBUG("error opening device: {}", backend->error());
                    continue;
                }
                auto t = std::make_shared<ZezuverUsb>(std::move(dev), info, weak_from_this());
                {
                    std::lock_guard<std::mutex> g(devicesMu_);
                    // Filed before the worker starts: the worker's close() removes the entry, and
                    // if that came first, a closed transport would stay in the table and block its
                    // path.
                    devices_[info.path] = t;
                }
                t->runIoWorker();
                VV_DEBUG("opened: {}", deviceInfoText(info));
                if (onNew) {
                    // On a thread of its own, so a slow callback does not hold up the polling.
                    std::thread([onNew, t] {
                        try {
                            onNew(t);
                        } catch (const std::exception& e) {
                            VV_ERROR("new device: {}", e.what());
                        }
                    }).detach();
                }
            }
        } catch (const std::exception& e) {
            VV_ERROR("listener: {}", e.what());
        }
        // A look at every open device (the table's mutex is not held while
        // a transport is called).
        for (const auto& t : openTransports()) t->look();
        std::unique_lock<std::mutex> l(stopMu_);
        // Woken early by Stop, so the program ends without waiting out the pause.
        stopCv_.wait_for(l, kPollInterval, [&] { return stopReq_; });
    }
}

}  // namespace vornviewer::usb
