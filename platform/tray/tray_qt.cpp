// The viewer's notification-area icon with Qt Widgets (Linux desktops).
// Loaded by the viewer only when a display is there; a QApplication is made
// only once a notification area is known to exist.
#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/tray/tray.h"

#ifdef VORN_TRAY_XCB
#include "platform/tray/x11_tray.h"
#endif

namespace {

bool x11TrayExists() {
#ifdef VORN_TRAY_XCB
    return vorntray::x11TrayExists();
#else
    return false;
#endif
}

class QtTray final : public vorntray::TrayIcon {
  public:
    QtTray() : menu_(new QMenu) { icon_.setContextMenu(menu_.get()); }

    void SetIcon(const std::vector<std::uint8_t>& png) override {
        QPixmap pm;
        pm.loadFromData(png.data(), static_cast<uint>(png.size()), "PNG");
        icon_.setIcon(QIcon(pm));
        icon_.show();
    }
    void SetTooltip(const std::string& text) override {
        icon_.setToolTip(QString::fromStdString(text));
    }
    int AddMenuItem(const std::string& title, const std::string& tooltip) override {
        QAction* a = menu_->addAction(QString::fromStdString(title));
        a->setToolTip(QString::fromStdString(tooltip));
        int id = nextId_++;
        QObject::connect(a, &QAction::triggered, [this, id] { push(id); });
        return id;
    }
    void AddSeparator() override { menu_->addSeparator(); }
    int WaitClick() override {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return ended_ || !clicks_.empty(); });
        if (clicks_.empty()) return -1;
        int id = clicks_.front();
        clicks_.pop_front();
        return id;
    }
    void Quit() override {
        QMetaObject::invokeMethod(
            qApp, [] { QApplication::quit(); }, Qt::QueuedConnection);
    }
    void end() {
        icon_.hide();
        std::lock_guard<std::mutex> g(mu_);
        ended_ = true;
        cv_.notify_all();
    }

  private:
    void push(int id) {
        std::lock_guard<std::mutex> g(mu_);
        clicks_.push_back(id);
        cv_.notify_all();
    }
    QSystemTrayIcon icon_;
    std::unique_ptr<QMenu> menu_;
    int nextId_ = 1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<int> clicks_;
    bool ended_ = false;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int vornviewer_tray_run(
    const vorntray::ReadyAction* ready) {
    try {
        const char* x = std::getenv("DISPLAY");
        if (x && *x && !x11TrayExists()) return 0;
        static int argc = 1;
        static char arg0[] = "vornviewer";
        static char* argv[] = {arg0, nullptr};
        QApplication app(argc, argv);
        app.setQuitOnLastWindowClosed(false);
        // On Wayland the notification area can only be asked once the
        // application exists.
        if (!QSystemTrayIcon::isSystemTrayAvailable()) return 0;
        QtTray tray;
        if (ready && *ready) (*ready)(tray);
        app.exec();
        tray.end();
        return 1;
    } catch (...) {
        return 0;
    }
}

static_assert(std::is_same_v<decltype(&vornviewer_tray_run), vorntray::ModuleRunFn>,
              "the entry point the loader looks up");
