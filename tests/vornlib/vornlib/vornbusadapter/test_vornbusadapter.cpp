// The adapter interface: every operation must be implemented, and the opened
// scope's three steps hold for any adapter that follows the rules.
#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

#include "vornlib/vornlib/vornbusadapter/vornbusadapter.h"

using namespace vornlib;

namespace {

// Implements everything; `close_rule` decides what a scope closes.
class Complete : public AbstractZezuVerAdapter {
  public:
    // A refusal is thrown before anything changes, and a repeated open is not counted, so opens
    // counts real transitions from closed to open.
    void open() override {
        if (fail_open) throw IOError("refused");
        if (!open_) ++opens;
        open_ = true;
    }
    OpenedScope opened() override {
        // Must be read before open(), because afterwards the adapter is open in either case and
        // the scope could no longer tell who opened it.
        const bool was_open = open_;
        open();
        return OpenedScope(*this, always_close || !was_open);
    }
    // A failing close leaves open_ set and is not counted, so the adapter still counts as open
    // afterwards.
    void close() override {
        if (fail_close) throw IOError("close failed");
        if (open_) ++closes;
        open_ = false;
    }
    int write(int, std::span<const std::uint8_t> d) override { return static_cast<int>(d.size()); }
    Bytes read(int) override { return {}; }
    Bytes transfer(int s, std::span<const std::uint8_t> d) override {
        write(s, d);
        return read(s);
    }
    bool is_splitted_wr_supported() const override { return false; }
    bool is_open() const override { return open_; }

    bool always_close = false;
    bool fail_open = false;
    bool fail_close = false;
    int opens = 0;
    int closes = 0;

  private:
    bool open_ = false;
};

// Overrides everything except transfer, which must be enough to keep the class abstract.
class MissingTransfer : public AbstractZezuVerAdapter {
  public:
    void open() override {}
    OpenedScope opened() override { return OpenedScope(*this, false); }
    void close() override {}
    int write(int, std::span<const std::uint8_t>) override { return 0; }
    Bytes read(int) override { return {}; }
    bool is_splitted_wr_supported() const override { return false; }
    bool is_open() const override { return false; }
};

struct BodyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

// These checks are made while compiling; at run time the test has nothing left to do. Copying a
// scope is ruled out because two copies would both try to close the adapter.
TEST(AdapterInterface, EveryOperationMustBeOverridden) {
    static_assert(std::is_abstract_v<AbstractZezuVerAdapter>);
    static_assert(std::is_abstract_v<MissingTransfer>);
    static_assert(!std::is_abstract_v<Complete>);
    static_assert(!std::is_copy_constructible_v<OpenedScope>);
}

TEST(AdapterInterface, ScopeStepsWithBothClosingRules) {
    for (bool always : {false, true}) {
        SCOPED_TRACE(always ? "closes always" : "closes what it opened");
        Complete a;
        a.always_close = always;
        { auto s = a.opened(); }
        EXPECT_FALSE(a.is_open());
        a.open();
        { auto s = a.opened(); }
        // The adapter was open before this scope. With the first rule it stays open, and with
        // always_close the scope closes it all the same.
        EXPECT_EQ(a.is_open(), !always);
        a.close();
        EXPECT_THROW(
            {
                auto s = a.opened();
                throw BodyError("x");
            },
            BodyError);
        EXPECT_TRUE(a.is_open());  // an error leaves it open
        a.close();
    }
}

TEST(AdapterInterface, ScopeInsideUnwindingCodeStillClosesAtItsOwnNormalEnd) {
    // A scope used in a destructor that runs while another exception unwinds
    // ends normally: the uncaught count it saw at entry is the same at exit.
    Complete a;
    struct Cleanup {
        Complete& a;
        ~Cleanup() { auto s = a.opened(); }
    };
    try {
        // Leaving the block by the throw destroys c, so its scope begins and ends while one
        // exception is already under way. A scope that merely asked whether any exception is
        // active would leave the adapter open.
        Cleanup c{a};
        throw BodyError("outer");
    } catch (const BodyError&) {
    }
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(a.closes, 1);
}

TEST(AdapterInterface, CloseErrorAtTheNormalEndReachesTheCaller) {
    Complete a;
    // The failure is switched on inside the scope, so it strikes when the scope ends. The scope's
    // destructor must therefore be allowed to throw; otherwise the program would be terminated
    // here.
    EXPECT_THROW(
        {
            auto s = a.opened();
            a.fail_close = true;
        },
        IOError);
    // The failed close left the adapter open, so the failure has to be switched off before the
    // close below can work.
    a.fail_close = false;
    a.fail_open = true;
    bool ran = false;
    a.close();
    EXPECT_THROW(
        {
            auto s = a.opened();
            ran = true;
        },
        IOError);
    EXPECT_FALSE(ran);
}
