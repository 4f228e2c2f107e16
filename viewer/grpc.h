// Streaming to the local data-collection service (Dravin) over gRPC with TLS.
//
// One GRPC record per program: Dial() makes the channel (TLS against the
// built-in CA, expected server name "devivozuv") and starts the connection
// watcher, which keeps `conOk` in step with the channel's READY state, and the
// streams' writer thread. Each identified sensor gets an EventsStream from
// CreateEventsStream(); its handler calls SendData() after every reading and
// Close() when the sensor goes away. While the service is not READY readings
// are dropped, not kept.
//
// A handler never waits on the service: SendData() only puts the event in its
// stream's short queue, and the writer thread writes it. What does not fit is
// dropped and counted (one log line per interval for all streams). A stream
// one of whose events has waited too long to be sent (the service takes them
// too slowly, or not at all) is cancelled, and the next reading opens a new
// one, as after any other failure; what it still held counts as dropped.
// Failure lines that repeat (a service that ends every stream, one that
// restarts under all sensors' streams) come once per interval and kind, for
// all streams, with the count of those left out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace grpc {
class Channel;
class ChannelCredentials;
}  // namespace grpc

namespace vornviewer {

/// The built-in CA certificate (PEM), chosen at build time.
extern const std::string_view kDravinCaPem;

/// What the device event carries about one sensor.
struct DravinDevice {
    std::uint32_t serial = 0;        ///< already masked to 31 bits
    std::string name;                ///< name from the capability record
    std::uint32_t sw_number = 0;     ///< description's software number
    std::string version;             ///< "v%d.%d (%s)"
    std::string address;             ///< device path
    std::vector<std::uint8_t> hash;  ///< the 4 capability hash bytes, empty when unknown
    std::string capabilities;        ///< the capability record's JSON
};

/// TLS credentials trusting only `caPem` and expecting `serverName` on the
/// service's certificate. A PEM without a usable certificate logs
/// "grpc: credentials: failed to append certificates" at fatal level and ends
/// the process (status 1). Hostname checking is done by the channel against
/// the name given to Dial (see there).
std::shared_ptr<grpc::ChannelCredentials> createCredentials(std::string_view serverName,
                                                            std::string_view caPem = kDravinCaPem);

class EventsStream;

/// Bounds of the streams (the defaults serve the program; tests shrink them).
struct StreamLimits {
    /// Events waiting in one stream, the one being written included.
    std::size_t queue = 32;
    /// A write that has not completed for this long ends its stream.
    std::chrono::milliseconds stall{10000};
    /// At most one line of each kind (dropped events, each failure) per this
    /// interval.
    std::chrono::milliseconds logWindow{10000};
};

class GRPC {
  public:
    explicit GRPC(StreamLimits limits = {});  ///< NewGRPC: nothing dialled, conOk false
    ~GRPC();
    GRPC(const GRPC&) = delete;
    GRPC& operator=(const GRPC&) = delete;

    /// Prepares the connection to `address` (handed to gRPC as its target) and
    /// starts the watcher; returns at once. An error text when the channel
    /// cannot be made (nothing is ever sent then).
    std::optional<std::string> Dial(const std::string& address);

    /// A new stream for the device, opened (device event first) at once when
    /// the connection is ready; always a record, also when nothing was opened.
    std::unique_ptr<EventsStream> CreateEventsStream(DravinDevice dev);

    bool conOk() const;

    struct State;  // shared with the streams and the watcher

  private:
    std::shared_ptr<State> st_;
};

class EventsStream {
  public:
    ~EventsStream();
    EventsStream(const EventsStream&) = delete;
    EventsStream& operator=(const EventsStream&) = delete;

    /// One reading: values of channels 1, 2, ... in order, taken at `t`.
    /// Returns at once: the event is queued for the stream's writer.
    void SendData(std::chrono::system_clock::time_point t, const std::vector<float>& values);
    /// Ends the stream (if open) once the queued events are written and waits
    /// for the service's reply, at most kCloseWait in all; a service that has
    /// not answered by then has the call cancelled.
    void Close();
    static constexpr std::chrono::seconds kCloseWait{5};

    /// True while a stream is open (tests).
    bool isOpen() const { return call_ != nullptr; }
    /// The events waiting in the open stream, the one being written included
    /// (tests).
    std::size_t queued() const;
    /// How long the write in progress has waited for the service; zero when
    /// none is in progress (tests).
    std::chrono::steady_clock::duration writeWaiting() const;

  private:
    friend class GRPC;
    class Call;
    EventsStream(std::shared_ptr<GRPC::State> rpc, DravinDevice dev);
    std::optional<std::string> createStream();
    /// Queues the device event, the first of a fresh call.
    void sendDevice();
    /// Cancels and drops the stream; the number of events it had not written.
    std::size_t nilStream();

    std::shared_ptr<GRPC::State> rpc_;
    DravinDevice dev_;
    std::shared_ptr<Call> call_;  // also held by the library until the call ends
};

}  // namespace vornviewer
