/*
 * Holds a factory and the installed Publishing object behind one mutex; makePublishing() only
 * builds an object, and publishing() hands it out once setPublishing() has stored it.
 */
#include "viewer/publish.h"

#include <mutex>

namespace vornviewer {
namespace {

struct Registry {
    std::mutex mu;
    PublishingFactory factory;
    std::shared_ptr<Publishing> current;
};

// Built on first call, so a static initialiser in another .cpp file can register whatever the
// initialisation order.
Registry& registry() {
    static auto* r = new Registry;  // never destroyed: handler threads may outlive main
    return *r;
}

}  // namespace

bool registerPublishing(PublishingFactory factory) {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    r.factory = std::move(factory);
    return true;
}

std::shared_ptr<Publishing> makePublishing(const ProgramInfo& info, const Options& opts) {
    // Copied under the lock but called after it, so a factory may call publishing() without
    // deadlocking.
    PublishingFactory f;
    {
        auto& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        f = r.factory;
    }
    if (f) {
        if (auto p = f(info, opts)) return p;
    }
    return std::make_shared<Publishing>();
}

std::shared_ptr<Publishing> publishing() {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    if (!r.current) r.current = std::make_shared<Publishing>();
    return r.current;
}

std::shared_ptr<Publishing> setPublishing(std::shared_ptr<Publishing> p) {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    // Null if nothing was stored before.
    auto old = std::move(r.current);
    r.current = p ? std::move(p) : std::make_shared<Publishing>();
    return old;
}

}  // namespace vornviewer
