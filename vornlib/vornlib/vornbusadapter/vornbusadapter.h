// The bus-adapter interface: the only path from the command protocol to a
// sensor. An adapter moves whole frames (one request frame out, one response
// frame in) and opens and closes its transport. Implementations:
// ZezuVerAdapterHid (vornbusadapter/hid.h), ZezuVerAdapterFT4222
// (vornbusadapter/ft4222.h); including this header pulls in neither.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>

#include "vornlib/vornlib/vornlib.h"

namespace vornlib {

/// A transport could not be opened, or a transfer on it failed (unplugged
/// device, refused open, failed read). what() carries the transport's text.
class IOError : public VornLibError {
  public:
    using VornLibError::VornLibError;
};

class AbstractZezuVerAdapter;

/// The `opened` scope: a guard that keeps an adapter open for its lifetime.
///
///   {
///       auto scope = adapter.opened();   // opens a closed adapter; throws if that fails
///       protocol.discover();
///   }                                    // normal end: closes as the adapter rules
///
/// At a normal end of the scope (also an early return) the adapter is closed
/// when `close_at_end` was given at entry (HID: only when this scope opened
/// it; FT4222: always); an error from that close passes to the caller. When
/// the scope is left by an exception (detected with
/// std::uncaught_exceptions()), nothing is closed and the exception passes on
/// unchanged. The adapter must outlive the scope.
class OpenedScope {
  public:
    /// Made by the adapters' opened(); the adapter is already open here.
    OpenedScope(AbstractZezuVerAdapter& adapter, bool close_at_end) noexcept
        : adapter_(&adapter), close_at_end_(close_at_end), uncaught_(std::uncaught_exceptions()) {}
    OpenedScope(OpenedScope&& other) noexcept
        : adapter_(other.adapter_), close_at_end_(other.close_at_end_), uncaught_(other.uncaught_) {
        other.adapter_ = nullptr;
    }
    OpenedScope(const OpenedScope&) = delete;
    OpenedScope& operator=(const OpenedScope&) = delete;
    OpenedScope& operator=(OpenedScope&&) = delete;
    ~OpenedScope() noexcept(false);

    /// True when the normal end of this scope closes the adapter.
    bool closes_at_end() const { return close_at_end_; }

  private:
    AbstractZezuVerAdapter* adapter_;
    bool close_at_end_;
    int uncaught_;
};

/// Abstract bus adapter; no data members, no locks. One adapter serves one
/// thread at a time; share it across threads with std::shared_ptr.
class AbstractZezuVerAdapter {
  public:
    AbstractZezuVerAdapter() = default;
    AbstractZezuVerAdapter(const AbstractZezuVerAdapter&) = delete;
    AbstractZezuVerAdapter& operator=(const AbstractZezuVerAdapter&) = delete;
    virtual ~AbstractZezuVerAdapter() = default;

    /// Opens the transport; does nothing on an open adapter. Transport
    /// errors pass to the caller and the adapter stays closed.
    virtual void open() = 0;
    /// A new scope object (see OpenedScope); opens a closed adapter first.
    [[nodiscard]] virtual OpenedScope opened() = 0;
    /// Closes the transport; does nothing on a closed adapter.
    virtual void close() = 0;
    /// Sends one complete request frame (header .. CRC) to bus address
    /// `slave` in one transaction. Returns a count derived from what the
    /// transport reports as written (each adapter documents its count), or
    /// -1 where the transport reports a failure without raising.
    virtual int write(int slave, std::span<const std::uint8_t> data) = 0;
    /// One response frame of the device at `slave`: header byte, [length
    /// byte and data when bit 0x20 is set], CRC byte. The HID adapter returns
    /// an empty frame when its transport delivered too little.
    virtual Bytes read(int slave) = 0;
    /// write (result dropped), then read.
    virtual Bytes transfer(int slave, std::span<const std::uint8_t> data) = 0;
    /// True when a request may be written and its answer read later in a
    /// transaction of its own.
    virtual bool is_splitted_wr_supported() const = 0;
    /// True while the transport is open.
    virtual bool is_open() const = 0;
};

inline OpenedScope::~OpenedScope() noexcept(false) {
    if (adapter_ && close_at_end_ && std::uncaught_exceptions() <= uncaught_) adapter_->close();
}

}  // namespace vornlib
