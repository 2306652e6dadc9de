// Raw: interleaved 16-bit frames as little-endian bytes, whatever the host's byte order.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "frame_encoder.h"
#include "write_all.h"

namespace {

class TRawEncoder final : public TFrameEncoder {
public:
    explicit TRawEncoder(int fd) : fd_(fd) {}

    bool Write(const int16_t* samples, int64_t frames, std::string& error) override {
        const auto count = static_cast<size_t>(frames) * 2;
        // Two channels of two bytes each: 3 frames give 6 samples and 12 bytes.
        bytes_.resize(count * 2);
        for (size_t i = 0; i < count; ++i) {
            // Unsigned, so the shift brings in zeros for negative samples: -2 becomes 0xFFFE and
            // is stored as FE FF.
            const auto v = static_cast<uint16_t>(samples[i]);
            bytes_[2 * i] = static_cast<unsigned char>(v & 0xFF);
            bytes_[2 * i + 1] = static_cast<unsigned char>(v >> 8);
        }
        const int rc = WriteAll(fd_, bytes_.data(), bytes_.size());
        if (rc == 0) return true;
        error = std::strerror(rc);
        return false;
    }
    // Write keeps no bytes back for later, so nothing is left to flush.
    bool Finish(std::string&) override { return true; }

private:
    // Taken from the target and not closed here; it must stay open as long as Write is called.
    int fd_;
    std::vector<unsigned char> bytes_;
};

}  // namespace

std::unique_ptr<TFrameEncoder> OpenRawEncoder(TOutputTarget& target, std::string&) {
    return std::make_unique<TRawEncoder>(target.Fd());
}
