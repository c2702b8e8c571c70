#pragma once

// LTC test signals made with libltc's encoder, and the labels each frame carries.

#include <ltc.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace ltc_test {

struct Label {
    int hours = 0, minutes = 0, seconds = 0, frames = 0;
    bool operator==(const Label&) const = default;
};

inline std::string to_text(const Label& l) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%02d", l.hours, l.minutes, l.seconds, l.frames);
    return buf;
}

struct Signal {
    std::vector<float> samples;
    std::vector<Label> labels;            // one per frame, in playing order
    std::vector<std::size_t> frame_start;  // first sample of each frame
    bool drop_frame = false;
};

inline LTC_TV_STANDARD standard_for(double fps) {
    if (fps == 25.0) return LTC_TV_625_50;
    if (fps == 24.0) return LTC_TV_FILM_24;
    return LTC_TV_525_60;
}

class Encoder {
public:
    Encoder(double sample_rate, double fps)
        : enc_(ltc_encoder_create(sample_rate, fps, standard_for(fps), 0)), fps_(fps) {}
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder() { ltc_encoder_free(enc_); }

    void set(const Label& l) {
        SMPTETimecode t{};
        std::snprintf(t.timezone, sizeof t.timezone, "+0000");
        t.years = 0;
        t.months = 1;
        t.days = 1;
        t.hours = static_cast<unsigned char>(l.hours);
        t.mins = static_cast<unsigned char>(l.minutes);
        t.secs = static_cast<unsigned char>(l.seconds);
        t.frame = static_cast<unsigned char>(l.frames);
        ltc_encoder_set_timecode(enc_, &t);
    }
    Label current() {
        SMPTETimecode t{};
        ltc_encoder_get_timecode(enc_, &t);
        return {t.hours, t.mins, t.secs, t.frame};
    }
    bool drop_frame() {
        LTCFrame f{};
        ltc_encoder_get_frame(enc_, &f);
        return f.dfbit != 0;
    }

    // Encodes `count` frames from the current label on, appending them to `out`;
    // backwards plays each frame reversed and counts down.
    void encode(Signal& out, int count, bool reverse = false) {
        out.drop_frame = drop_frame();
        for (int i = 0; i < count; ++i) {
            out.labels.push_back(current());
            out.frame_start.push_back(out.samples.size());
            if (reverse) ltc_encoder_encode_reversed_frame(enc_);
            else ltc_encoder_encode_frame(enc_);
            ltcsnd_sample_t* buf = nullptr;
            int n = ltc_encoder_get_bufferptr(enc_, &buf, 1);
            for (int k = 0; k < n; ++k) out.samples.push_back((static_cast<float>(buf[k]) - 128.0f) / 127.0f);
            if (reverse) ltc_encoder_dec_timecode(enc_);
            else ltc_encoder_inc_timecode(enc_);
        }
    }
    // Moves the label on by `count` frames without producing audio.
    void skip(int count) {
        for (int i = 0; i < count; ++i) ltc_encoder_inc_timecode(enc_);
    }

    double fps() const { return fps_; }

private:
    LTCEncoder* enc_;
    double fps_;
};

}  // namespace ltc_test
