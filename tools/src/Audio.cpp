/*
 * Supplies audio to render from and writes results to WAV files. AudioSource::read hands out any
 * number of frames per call, padding with zeros past the source's length or after a failed read,
 * while each subclass fills only the in-range part through produce(). FileSource reads through
 * libsndfile, and GenSource builds test signals from parsed generator segments, including a demo
 * pattern that is normalised by a first silent pass. readAll drains a source into planar buffers
 * in chunks. WavWriter interleaves planar blocks and keeps any write failure until close reports
 * it.
 */
#include "Audio.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

#include "Util.h"

namespace phost {

// Returns whether every produced frame so far was read in full, and n <= 0 reads nothing. For
// example, with frames_ = 100, position_ = 90 and n = 32, inside is 10: produce fills 10 frames,
// the other 22 are zeroed, and position_ becomes 122. Once produce has failed, later in-range
// frames are zeros and the false result stays.
bool AudioSource::read(double* const* out, int n) {
    if (n <= 0) return intact_;
    const int inside = static_cast<int>(std::clamp<int64_t>(frames_ - position_, 0, n));
    if (inside > 0 && intact_)
        intact_ = produce(out, inside);
    else if (inside > 0)
        for (int c = 0; c < channels_; ++c) std::fill(out[c], out[c] + inside, 0.0);
    for (int c = 0; c < channels_; ++c) std::fill(out[c] + inside, out[c] + n, 0.0);
    // Advances by the full request even past the end, which is why inside is clamped at 0 above.
    position_ += n;
    return intact_;
}

namespace {

class FileSource final : public AudioSource {
public:
    // Takes ownership of the open handle and closes it in the destructor; copying is deleted so
    // the handle can never be closed twice.
    FileSource(SNDFILE* file, int channels, int64_t frames) : AudioSource(channels, frames), file_(file) {}
    ~FileSource() override { sf_close(file_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

protected:
    bool produce(double* const* out, int n) override {
        const auto nch = static_cast<size_t>(channels());
        // Sized by the first (largest) block and kept: no allocation while the render runs.
        if (interleaved_.size() < static_cast<size_t>(n) * nch) interleaved_.resize(static_cast<size_t>(n) * nch);
        // Reads n interleaved frames of all channels at once.
        const sf_count_t got = sf_readf_double(file_, interleaved_.data(), n);
        // A zero or negative count from libsndfile is treated as no frames read.
        const int have = got > 0 ? static_cast<int>(got) : 0;
        for (int i = 0; i < have; ++i)
            for (size_t c = 0; c < nch; ++c) out[c][i] = interleaved_[static_cast<size_t>(i) * nch + c];
        for (size_t c = 0; c < nch; ++c) std::fill(out[c] + have, out[c] + n, 0.0);
        // A short read zero-fills the rest of the block and reports failure, which read() then
        // keeps.
        return have == n;
    }

private:
    SNDFILE* file_;
    std::vector<double> interleaved_;
};

}  // namespace

// Existence and folder checks come before libsndfile so the error names the actual problem. A
// filesystem error makes exists() false, so it is reported as a missing file. sampleRate is
// written only on success.
std::unique_ptr<AudioSource> openAudioFile(const std::string& path, double& sampleRate, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        error = "input file '" + path + "' does not exist";
        return nullptr;
    }
    if (std::filesystem::is_directory(path, ec)) {
        error = "input '" + path + "' is a folder, not an audio file";
        return nullptr;
    }
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        // Passing null asks libsndfile for the error of the last failed open.
        error = "cannot read '" + path + "' as an audio file: " + oneLine(sf_strerror(nullptr));
        return nullptr;
    }
    // A length libsndfile does not know (SF_COUNT_MAX) cannot be rendered to its end either.
    if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0 || info.frames == SF_COUNT_MAX) {
        sf_close(f);
        error = "'" + path + "' has no usable audio";
        return nullptr;
    }
    sampleRate = info.samplerate;
    return std::make_unique<FileSource>(f, info.channels, info.frames);
}

// Sizes the output for everything from the current position to the end, then reads in chunks of
// 65536 frames. For example, 150000 frames are read as 65536, 65536 and 18928. The read result is
// not checked here, so callers check intact() afterwards.
void readAll(AudioSource& source, Planar& out) {
    const auto nch = static_cast<size_t>(source.channels());
    const int64_t frames = std::max<int64_t>(0, source.frames() - source.position());
    out.ch.assign(nch, std::vector<double>(static_cast<size_t>(frames)));
    std::vector<double*> at(nch);
    constexpr int64_t kChunk = 65536;
    for (int64_t pos = 0; pos < frames; pos += kChunk) {
        for (size_t c = 0; c < nch; ++c) at[c] = out.ch[c].data() + pos;
        source.read(at.data(), static_cast<int>(std::min(kChunk, frames - pos)));
    }
}

bool readAudioFile(const std::string& path, Planar& out, double& sampleRate, std::string& error) {
    auto source = openAudioFile(path, sampleRate, error);
    if (!source) return false;
    readAll(*source, out);
    if (!source->intact()) {
        error = "reading '" + path + "' failed";
        return false;
    }
    return true;
}

// Closes a file that was opened but never passed to close().
WavWriter::~WavWriter() {
    if (file_) sf_close(static_cast<SNDFILE*>(file_));
}

// Parent folders are created first, and a failure there shows up as a failed sf_open. The rate is
// rounded, so 44100.4 Hz becomes 44100, and samples are stored as 32-bit float or 64-bit double.
bool WavWriter::open(const std::string& path, int channels, double sampleRate, bool doublePrecision,
                     std::string& error) {
    std::error_code ec;
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = static_cast<int>(std::lround(sampleRate));
    info.format = SF_FORMAT_WAV | (doublePrecision ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT);
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        error = "cannot write '" + path + "': " + oneLine(sf_strerror(nullptr));
        return false;
    }
    file_ = f;
    channels_ = channels;
    path_ = path;
    return true;
}

// Without an open file it returns false; with zero frames it writes nothing and returns true. The
// interleave buffer is reused between blocks, and a short write sets failed_, which stays set.
bool WavWriter::write(const double* const* channels, int64_t frames) {
    if (!file_ || frames <= 0) return file_ != nullptr;
    const auto n = static_cast<size_t>(frames);
    const auto nch = static_cast<size_t>(channels_);
    interleaved_.resize(n * nch);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < nch; ++c) interleaved_[i * nch + c] = channels[c][i];
    if (sf_writef_double(static_cast<SNDFILE*>(file_), interleaved_.data(), frames) != frames) failed_ = true;
    return !failed_;
}

// Can be called more than once, and returns true when no file is open. An earlier write failure is
// reported here even when sf_close succeeds.
bool WavWriter::close(std::string& error) {
    if (!file_) return true;
    const int rc = sf_close(static_cast<SNDFILE*>(file_));
    file_ = nullptr;
    if (rc != 0 || failed_) {
        error = "writing '" + path_ + "' failed";
        return false;
    }
    return true;
}

namespace {

// Accepts 0 up to 24 hours, written in seconds and inclusive.
bool parseSeconds(const std::string& s, double& out) {
    return parseDouble(s, out) && out >= 0.0 && out <= 24.0 * 3600.0;
}

// Accepts levels from -200 up to +6 dBFS.
bool parseLevel(const std::string& s, double& out) { return parseDouble(s, out) && out <= 6.0 && out >= -200.0; }

// Keeps empty fields, so "a,,b" gives "a", "", "b" and an empty string gives one empty part, which
// is why f[0] below always exists.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t p = s.find(sep, start);
        parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return parts;
}

// Deterministic noise so that renders are repeatable.
struct Lcg {
    // The state wraps modulo 2^32 on every step.
    uint32_t state;
    double next() {  // uniform in [-1, 1)
        state = state * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^23 fall in [0, 2), and subtracting 1 gives [-1, 1).
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }
};

}  // namespace

// Segments are separated by commas and fields by colons, and each kind needs its exact field
// count. For example, "sine:440:-12:2,silence:1" gives two segments. An empty text is one empty
// piece and is rejected. On failure, out keeps the segments parsed before the bad one.
bool parseGenerator(const std::string& text, std::vector<GenSegment>& out, std::string& error) {
    out.clear();
    const std::string usage =
        " (expected sine:FREQ:DBFS:SECONDS, silence:SECONDS, noise:DBFS:SECONDS, dc:DBFS:SECONDS or demo[:SECONDS])";
    for (const std::string& piece : split(text, ',')) {
        const auto f = split(piece, ':');
        GenSegment g;
        bool ok = false;
        if (f[0] == "sine" && f.size() == 4) {
            g.kind = GenSegment::Kind::Sine;
            ok =
                parseDouble(f[1], g.freq) && g.freq >= 0.0 && parseLevel(f[2], g.dbfs) && parseSeconds(f[3], g.seconds);
        } else if (f[0] == "silence" && f.size() == 2) {
            g.kind = GenSegment::Kind::Silence;
            ok = parseSeconds(f[1], g.seconds);
        } else if (f[0] == "noise" && f.size() == 3) {
            g.kind = GenSegment::Kind::Noise;
            ok = parseLevel(f[1], g.dbfs) && parseSeconds(f[2], g.seconds);
        } else if (f[0] == "dc" && f.size() == 3) {
            g.kind = GenSegment::Kind::Dc;
            ok = parseLevel(f[1], g.dbfs) && parseSeconds(f[2], g.seconds);
        } else if (f[0] == "demo" && f.size() <= 2) {
            g.kind = GenSegment::Kind::Demo;
            g.seconds = kDemoSeconds;
            ok = f.size() == 1 || parseSeconds(f[1], g.seconds);
        }
        if (!ok) {
            error = "bad generator '" + piece + "'" + usage;
            return false;
        }
        out.push_back(g);
    }
    return true;
}

namespace {

// MIDI note numbers, one chord per bar; kBass gives each bar's root note.
const int kChords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};  // C, A minor, F, G
const int kBass[4] = {36, 33, 41, 43};

// Note 69 is 440 Hz and each semitone multiplies by 2^(1/12), so note 60 is about 261.63 Hz.
double midiHz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// The demo, sample by sample. Its level is set from its own peak over its whole length, which a
// first run through (computing, storing nothing) finds before the first sample is handed out.
class DemoVoice {
public:
    // After the silent peak pass, the sample counter, noise generator and filter are reset so the
    // real pass repeats the same samples. The 1e-9 floor keeps the gain finite when the length is
    // zero or the output is silent. Building one therefore costs one full generation of the demo.
    DemoVoice(double sampleRate, int64_t frames) : rate_(sampleRate) {
        double peak = 1e-9;
        for (int64_t i = 0; i < frames; ++i) {
            double l = 0.0, r = 0.0;
            next(l, r);
            peak = std::max({peak, std::fabs(l), std::fabs(r)});
        }
        gain_ = 0.5 / peak;  // -6 dBFS peak
        i_ = 0;
        rng_ = Lcg{kSeed};
        hatLp_ = 0.0;
    }

    // Mono gets the average of left and right, and channels beyond two get the left signal.
    void write(double* const* out, int at, int channels) {
        double l = 0.0, r = 0.0;
        next(l, r);
        l *= gain_;
        r *= gain_;
        if (channels == 1) {
            out[0][at] = 0.5 * (l + r);
            return;
        }
        out[0][at] = l;
        out[1][at] = r;
        for (int c = 2; c < channels; ++c) out[c][at] = l;
    }

private:
    static constexpr uint32_t kSeed = 0xdec0de01u;

    void next(double& outL, double& outR) {
        const double beat = 0.5;  // 120 bpm
        const double twoPi = 2.0 * std::numbers::pi;
        // Time comes from the sample index alone, so the output depends only on position and
        // sample rate.
        const double t = static_cast<double>(i_++) / rate_;
        const int beatIndex = static_cast<int>(t / beat);
        const double tb = t - beatIndex * beat;  // time since the beat
        // Each bar is four beats, and the chord cycles every four bars. For example, at 48000 Hz
        // sample 60000 gives t = 1.25, beatIndex 2, tb 0.25 and bar 0.
        const int bar = (beatIndex / 4) % 4;
        double l = 0.0, r = 0.0;
        // Plucked chord on every beat: a few harmonics, decaying.
        for (int k = 0; k < 3; ++k) {
            const double f = midiHz(kChords[bar][k]);
            const double env = std::exp(-tb * 5.0);
            double v = 0.0;
            // Harmonics 1 to 5 weighted by 1/h squared give a soft plucked tone.
            for (int h = 1; h <= 5; ++h) v += std::sin(twoPi * f * h * t) / (h * h);
            v *= 0.12 * env;
            const double pan = 0.25 + 0.25 * k;  // spread the chord across the stereo field
            l += v * (1.0 - pan);
            r += v * pan;
        }
        // Bass on beats 1 and 3, centred.
        if (beatIndex % 2 == 0) {
            const double tb2 = t - beatIndex * beat;
            const double v = 0.22 * std::exp(-tb2 * 3.0) * std::sin(twoPi * midiHz(kBass[bar]) * t);
            l += v;
            r += v;
        }
        // Kick on every beat: a falling sine sweep.
        {
            // The phase is the integral of a frequency that falls from 120 Hz toward 45 Hz as 45 +
            // 75 * exp(-30 tb), so the sweep has no phase jumps.
            const double phase = twoPi * (45.0 * tb + (120.0 - 45.0) / 30.0 * (1.0 - std::exp(-30.0 * tb)));
            const double v = 0.35 * std::exp(-tb * 12.0) * std::sin(phase);
            l += v;
            r += v;
        }
        // Hats on the off-beats: high-passed noise bursts, slightly to the right.
        {
            // off is negative in the first half of each beat, so hats sound only from the
            // half-beat on.
            const double off = t - (beatIndex + 0.5) * beat;
            const double nz = rng_.next();
            // A one-pole low-pass of the noise; subtracting it below leaves the high-passed part.
            // The generator advances on every sample, even silent ones, which keeps the noise tied
            // to the sample index.
            hatLp_ += 0.3 * (nz - hatLp_);
            if (off >= 0.0) {
                const double v = 0.08 * std::exp(-off * 40.0) * (nz - hatLp_);
                l += 0.7 * v;
                r += v;
            }
        }
        outL = l;
        outR = r;
    }

    double rate_;
    int64_t i_ = 0;
    Lcg rng_{kSeed};
    double hatLp_ = 0.0;
    double gain_ = 1.0;
};

class GenSource final : public AudioSource {
public:
    // The length is the sum of the segments' rounded frame counts. Demo voices are built here,
    // peak pass included, so produce() does no setup. For example, -6 dBFS gives an amplitude of
    // about 0.501.
    GenSource(const std::vector<GenSegment>& segments, double sampleRate, int channels)
        : AudioSource(channels, totalFrames(segments, sampleRate)), rate_(sampleRate) {
        for (const GenSegment& g : segments) {
            Piece p{g, framesOf(g, sampleRate), std::pow(10.0, g.dbfs / 20.0), nullptr};
            if (g.kind == GenSegment::Kind::Demo) p.demo = std::make_unique<DemoVoice>(sampleRate, p.frames);
            pieces_.push_back(std::move(p));
        }
    }

protected:
    // Walks the pieces in order and skips finished and zero-length pieces before writing. Because
    // read() asks only for in-range frames, the pieces cover every request.
    bool produce(double* const* out, int n) override {
        for (int i = 0; i < n;) {
            while (piece_ < pieces_.size() && at_ >= pieces_[piece_].frames) {
                ++piece_;
                at_ = 0;
            }
            if (piece_ == pieces_.size()) break;  // not reached: the source's length is the pieces'
            Piece& p = pieces_[piece_];
            const int run = static_cast<int>(std::min<int64_t>(n - i, p.frames - at_));
            for (int k = 0; k < run; ++k) write(p, at_ + k, out, i + k);
            at_ += run;
            i += run;
        }
        return true;
    }

private:
    struct Piece {
        GenSegment g;
        int64_t frames;
        double amp;
        std::unique_ptr<DemoVoice> demo;
    };

    // Rounds to whole frames: 0.5 s at 44100 Hz is 22050 frames, and 0.00001 s gives 0 frames, so
    // that piece is skipped.
    static int64_t framesOf(const GenSegment& g, double sampleRate) { return std::llround(g.seconds * sampleRate); }
    static int64_t totalFrames(const std::vector<GenSegment>& segments, double sampleRate) {
        int64_t n = 0;
        for (const GenSegment& g : segments) n += framesOf(g, sampleRate);
        return n;
    }

    // The sine phase counts from the start of its piece, so each sine segment starts at phase
    // zero. Silence leaves v at 0. Noise draws a new value for each channel, so channels carry
    // different noise.
    void write(Piece& p, int64_t i, double* const* out, int at) {
        if (p.demo) {
            p.demo->write(out, at, channels());
            return;
        }
        double v = 0.0;
        if (p.g.kind == GenSegment::Kind::Sine)
            v = p.amp * std::sin(2.0 * std::numbers::pi * p.g.freq * static_cast<double>(i) / rate_);
        else if (p.g.kind == GenSegment::Kind::Dc)
            v = p.amp;
        for (int c = 0; c < channels(); ++c) {
            if (p.g.kind == GenSegment::Kind::Noise) v = p.amp * rng_.next();
            out[c][at] = v;
        }
    }

    double rate_;
    std::vector<Piece> pieces_;
    size_t piece_ = 0;
    int64_t at_ = 0;        // frames of the current piece already handed out
    Lcg rng_{0x5eed1234u};  // one noise stream through all the noise pieces
};

}  // namespace

std::unique_ptr<AudioSource> makeGenerator(const std::vector<GenSegment>& segments, double sampleRate, int channels) {
    return std::make_unique<GenSource>(segments, sampleRate, channels);
}

// Renders the whole signal into memory at once.
void renderGen(const std::vector<GenSegment>& segments, double sampleRate, int channels, Planar& out) {
    readAll(*makeGenerator(segments, sampleRate, channels), out);
}

// Wraps a single demo segment of the given length.
std::unique_ptr<AudioSource> makeDemo(double sampleRate, int channels, double seconds) {
    GenSegment g;
    g.kind = GenSegment::Kind::Demo;
    g.seconds = seconds;
    return makeGenerator({g}, sampleRate, channels);
}

void renderDemo(double sampleRate, int channels, double seconds, Planar& out) {
    readAll(*makeDemo(sampleRate, channels, seconds), out);
}

}  // namespace phost
