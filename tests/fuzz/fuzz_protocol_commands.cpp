// Whole commands over a sensor that answers with random frames: the first
// byte picks the command, the rest are answer frames, each one length byte
// and that many bytes. Every command must end (the loops are bounded) with a
// result, none, or a library error; nothing else may leave it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

namespace {

class FrameFeed final : public vornlib::AbstractZezuVerAdapter {
  public:
    FrameFeed(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    void open() override {}
    vornlib::OpenedScope opened() override { return vornlib::OpenedScope(*this, false); }
    void close() override {}
    int write(int, std::span<const std::uint8_t> f) override {
        // A request that never gets an answer would only repeat: stop there.
        if (++writes_ > 4096) throw vornlib::VornLibError("too many requests");
        last_seq_ = (f[0] >> 6) & 3;
        return static_cast<int>(f.size());
    }
    vornlib::Bytes read(int) override {
        if (pos_ >= n_) return {};
        std::size_t len = d_[pos_++];
        if (len > n_ - pos_) len = n_ - pos_;
        vornlib::Bytes f(d_ + pos_, d_ + pos_ + len);
        pos_ += len;
        // Bit 7 of the length byte: answer with the right sequence number, so
        // the fuzzer gets past the sequence check.
        if (!f.empty() && (len & 0x80) == 0)
            f[0] = static_cast<std::uint8_t>((f[0] & 0x3F) | (last_seq_ << 6));
        return f;
    }
    vornlib::Bytes transfer(int slave, std::span<const std::uint8_t> f) override {
        write(slave, f);
        return read(slave);
    }
    bool is_splitted_wr_supported() const override { return split_; }
    bool is_open() const override { return true; }
    bool split_ = false;

  private:
    const std::uint8_t* d_;
    std::size_t n_;
    std::size_t pos_ = 0;
    int writes_ = 0;
    int last_seq_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    auto feed = std::make_shared<FrameFeed>(data + 1, size - 1);
    feed->split_ = data[0] & 0x80;
    vornlib::VornProtocol p(feed);
    p.set_sleep_function([](double) {});
    try {
        switch (data[0] % 12) {
            case 0:
                (void)p.discover();
                break;
            case 1:
                (void)p.description();
                break;
            case 2:
                (void)p.capabilities_hash();
                break;
            case 3:
                (void)p.capabilities_device_class(2);
                break;
            case 4:
                (void)p.capabilities_device_class_extension(1);
                break;
            case 5:
                (void)p.read_current_data(true, 0.0);
                break;
            case 6:
                (void)p.read_status_events();
                break;
            case 7:
                (void)p.read_user_config(vornlib::Bytes(10, 1));
                break;
            case 8:
                (void)p.read_calibration_config();
                break;
            case 9:
                (void)p.read_user_config_data(600);
                break;
            case 10:
                (void)p.write_user_config_data(vornlib::Bytes(300, 7));
                break;
            case 11:
                (void)p.write_calibration_config_end(vornlib::Bytes(10, 2));
                break;
        }
    } catch (const vornlib::VornLibError&) {
        // A malformed answer or record: reported to the caller.
    }
    return 0;
}
