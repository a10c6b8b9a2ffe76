// Audio files and generated signals: planar double buffers, read with libsndfile,
// written as floating-point WAV.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace phost {

struct Planar {
    std::vector<std::vector<double>> ch;  // one vector per channel, all the same length
    int64_t frames() const { return ch.empty() ? 0 : static_cast<int64_t>(ch[0].size()); }
    int channels() const { return static_cast<int>(ch.size()); }
};

// Audio handed out block by block, so that a render's memory does not grow with its length:
// a file read as it plays, or a generator computing as it goes. Past its end a source gives
// silence.
class AudioSource {
public:
    virtual ~AudioSource() = default;
    int channels() const { return channels_; }
    int64_t frames() const { return frames_; }  // the whole length
    int64_t position() const { return position_; }
    // Writes the next n frames to out[0..channels()) (n samples each). False once the source
    // could not deliver what it holds (a file that fails to read); the missing part is silence.
    bool read(double* const* out, int n);
    // Whether everything up to the current position was delivered.
    bool intact() const { return intact_; }

protected:
    AudioSource(int channels, int64_t frames) : channels_(channels), frames_(frames) {}
    // Writes frames [position(), position() + n) (all inside the source); false on a failure.
    virtual bool produce(double* const* out, int n) = 0;

private:
    int channels_;
    int64_t frames_;
    int64_t position_ = 0;
    bool intact_ = true;
};

// Opens any format libsndfile knows for reading as it plays. Null with a message on failure.
std::unique_ptr<AudioSource> openAudioFile(const std::string& path, double& sampleRate, std::string& error);
// Reads the rest of a source into memory.
void readAll(AudioSource& source, Planar& out);

// Reads a whole file (any format libsndfile knows). False with a message on failure.
bool readAudioFile(const std::string& path, Planar& out, double& sampleRate, std::string& error);

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates missing parent folders. `doublePrecision` writes 64-bit float samples.
    bool open(const std::string& path, int channels, double sampleRate, bool doublePrecision, std::string& error);
    // Interleaves `frames` samples from each channel pointer.
    bool write(const double* const* channels, int64_t frames);
    bool close(std::string& error);
    bool isOpen() const { return file_ != nullptr; }

private:
    void* file_ = nullptr;  // SNDFILE*
    int channels_ = 0;
    std::string path_;
    std::vector<double> interleaved_;
    bool failed_ = false;
};

// One piece of a generated signal. Levels are peak levels in dBFS.
struct GenSegment {
    enum class Kind { Sine, Silence, Noise, Dc, Demo } kind = Kind::Silence;
    double freq = 0.0;
    double dbfs = 0.0;
    double seconds = 0.0;
};

// "sine:FREQ:DBFS:SECONDS", "silence:SECONDS", "noise:DBFS:SECONDS", "dc:DBFS:SECONDS",
// "demo[:SECONDS]";
// several joined with ',' play one after the other.
bool parseGenerator(const std::string& text, std::vector<GenSegment>& out, std::string& error);
// The segments played one after the other, computed block by block.
std::unique_ptr<AudioSource> makeGenerator(const std::vector<GenSegment>& segments, double sampleRate, int channels);
// The same, whole, in memory.
void renderGen(const std::vector<GenSegment>& segments, double sampleRate, int channels, Planar& out);

// The built-in demo input: a few bars of a small band (chords, bass, kick, hats) in stereo,
// peaking at half scale (-6 dBFS). Deterministic.
inline constexpr double kDemoSeconds = 8.0;
std::unique_ptr<AudioSource> makeDemo(double sampleRate, int channels, double seconds);
void renderDemo(double sampleRate, int channels, double seconds, Planar& out);

}  // namespace phost
