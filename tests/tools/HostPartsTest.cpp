// The host's own pieces, without any plug-in: command line, generators, WAV files, JSON, text.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "Audio.h"
#include "HostTestKit.h"
#include "Json.h"
#include "Options.h"
#include "Utf.h"
#include "Util.h"

using namespace phost;

namespace {

// Puts a program name in front as argv[0], so args hold only what follows it. The c_str pointers
// stay valid because args is not changed after they are taken.
bool parseArgs(std::vector<std::string> args, Options& o, std::string& error) {
    args.insert(args.begin(), "pelmor-host");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return parseCommandLine(static_cast<int>(argv.size()), argv.data(), o, error);
}

// Largest absolute sample over all channels; 0 when there are no samples.
double peakOf(const Planar& p) {
    double m = 0;
    for (const auto& c : p.ch)
        for (double v : c) m = std::max(m, std::fabs(v));
    return m;
}

}  // namespace

// ---- command line ---------------------------------------------------------------------------

TEST(CommandLine, TracksCollectTheirOwnOptions) {
    // Options given before the first --track fill track 0, and each --track starts a new one.
    // --plugin before any --track sets the shared o.plugin and leaves tracks[0].plugin empty,
    // while --json and --block count for the whole render even after --track.
    Options o;
    std::string error;
    ASSERT_TRUE(parseArgs({"render",       "--plugin", "P.clap",   "--gen",  "sine:100:-6:1", "--out",   "a.wav",
                           "--set",        "Sag=0.8",  "--track",  "--in",   "b.wav",         "--at",    "250ms:Out=-3",
                           "--track-name", "Bass",     "--plugin", "Q.vst3", "--json",        "--block", "64"},
                          o, error))
        << error;
    ASSERT_EQ(o.tracks.size(), 2u);
    EXPECT_EQ(o.plugin, "P.clap");
    EXPECT_EQ(o.block, 64);
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.tracks[0].input, TrackOptions::Input::Gen);
    EXPECT_EQ(o.tracks[0].output, "a.wav");
    ASSERT_EQ(o.tracks[0].settings.size(), 1u);
    EXPECT_FALSE(o.tracks[0].settings[0].atTime);
    EXPECT_EQ(o.tracks[0].settings[0].param, "Sag");
    EXPECT_EQ(o.tracks[0].settings[0].value, "0.8");
    EXPECT_TRUE(o.tracks[0].plugin.empty());
    EXPECT_EQ(o.tracks[1].plugin, "Q.vst3");
    EXPECT_EQ(o.tracks[1].inputArg, "b.wav");
    ASSERT_EQ(o.tracks[1].settings.size(), 1u);
    EXPECT_TRUE(o.tracks[1].settings[0].atTime);
    // "250ms" is read as 0.25 seconds.
    EXPECT_DOUBLE_EQ(o.tracks[1].settings[0].seconds, 0.25);
    EXPECT_EQ(o.tracks[1].trackName, "Bass");
}

TEST(CommandLine, BareArgumentsAreInputThenOutput) {
    // With --demo as the input, the only bare argument becomes the output; with no input option,
    // the first bare argument is the input and the second the output. The same Options is parsed
    // into twice, and the second result replaces the first track.
    Options o;
    std::string error;
    ASSERT_TRUE(parseArgs({"render", "--plugin", "P.clap", "--demo", "out/demo.wav"}, o, error)) << error;
    EXPECT_EQ(o.tracks[0].input, TrackOptions::Input::Demo);
    EXPECT_EQ(o.tracks[0].output, "out/demo.wav");
    ASSERT_TRUE(parseArgs({"render", "--plugin", "P.clap", "in.wav", "out.wav"}, o, error)) << error;
    EXPECT_EQ(o.tracks[0].inputArg, "in.wav");
    EXPECT_EQ(o.tracks[0].output, "out.wav");
}

// Each bad command line must fail with an error that contains the listed reason and stays on one
// line.
TEST(CommandLine, BadCommandLinesAreRefusedWithAReason) {
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{}, "no command"},
        {{"play"}, "unknown command"},
        {{"render", "--plugin", "P.clap"}, "has no input"},
        {{"render", "--plugin", "P.clap", "--in", "a.wav", "--track"}, "track 2 has no input"},
        {{"render", "--in", "a.wav", "--gen", "silence:1"}, "more than one input"},
        {{"render", "--in", "a.wav", "--set", "Sag"}, "NAME=VALUE"},
        {{"render", "--in", "a.wav", "--set", "=1"}, "NAME=VALUE"},
        {{"render", "--in", "a.wav", "--at", "Sag=1"}, "TIME:NAME=VALUE"},
        {{"render", "--in", "a.wav", "--at", "-1:Sag=1"}, "TIME:NAME=VALUE"},
        {{"render", "--in", "a.wav", "--block", "0"}, "--block"},
        {{"render", "--in", "a.wav", "--block", "1.5"}, "whole number"},
        {{"render", "--in", "a.wav", "--block", "40000"}, "--block"},
        {{"render", "--in", "a.wav", "--rate", "abc"}, "--rate"},
        {{"render", "--in", "a.wav", "--io", "3-3"}, "channel layout"},
        {{"render", "--in", "a.wav", "--transport", "rewind"}, "transport"},
        {{"render", "--in", "a.wav", "--frobnicate"}, "unknown option"},
        {{"render", "--in", "a.wav", "--out"}, "needs a value"},
        {{"info", "--track"}, "only for render"},
        {{"info", "--plugin", "P.clap", "extra"}, "unexpected argument"},
    };
    for (const auto& c : cases) {
        Options o;
        std::string error;
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_FALSE(parseArgs(c.args, o, error)) << joined;
        EXPECT_NE(error.find(c.reason), std::string::npos) << joined << "-> " << error;
        // The error is one line, so a caller can print it after a fixed prefix.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// Fields that a case does not check stay 0. "12.5smp" fails because a sample count must be whole;
// negative, NaN and empty times fail as well.
TEST(CommandLine, TimesInSecondsMillisecondsAndSamples) {
    const struct {
        const char* text;
        bool ok;
        bool samples;
        double seconds;
        int64_t sample;
    } cases[] = {
        {"1.5", true, false, 1.5, 0}, {"1.5s", true, false, 1.5, 0},      {"250ms", true, false, 0.25, 0},
        {"0", true, false, 0.0, 0},   {"48000smp", true, true, 0, 48000}, {"12.5smp", false, false, 0, 0},
        {"-1", false, false, 0, 0},   {"s", false, false, 0, 0},          {"1.5x", false, false, 0, 0},
        {"nan", false, false, 0, 0},  {"", false, false, 0, 0},
    };
    for (const auto& c : cases) {
        ParamSetting s;
        EXPECT_EQ(parseTime(c.text, s), c.ok) << c.text;
        // A failed parse leaves nothing that needs checking.
        if (!c.ok) continue;
        EXPECT_EQ(s.inSamples, c.samples) << c.text;
        // A time in samples fills sample and leaves seconds unchecked; a time in seconds is the
        // reverse.
        if (c.samples)
            EXPECT_EQ(s.sample, c.sample) << c.text;
        else
            EXPECT_DOUBLE_EQ(s.seconds, c.seconds) << c.text;
    }
}

// ---- generated input ------------------------------------------------------------------------

TEST(Generator, DescriptionsAreReadOrRefused) {
    const struct {
        const char* gen;
        bool ok;
        double seconds;  // total
    } cases[] = {
        {"sine:440:-6:2", true, 2.0},
        {"silence:0.5", true, 0.5},
        {"noise:-12:1", true, 1.0},
        {"dc:0:0.25", true, 0.25},
        {"demo", true, kDemoSeconds},
        {"demo:3", true, 3.0},
        {"silence:1,sine:100:-3:2,silence:0.5", true, 3.5},
        {"sine:440:-6", false, 0},
        {"sine:-1:-6:1", false, 0},
        {"sine:440:+20:1", false, 0},
        {"noise:-6:-1", false, 0},
        {"square:440:-6:1", false, 0},
        {"silence:1,", false, 0},
        {"", false, 0},
    };
    // The total length is the sum of all segments, e.g. 1 + 2 + 0.5 = 3.5 s for the three-part
    // description. Bare "demo" takes kDemoSeconds.
    for (const auto& c : cases) {
        std::vector<GenSegment> segs;
        std::string error;
        EXPECT_EQ(parseGenerator(c.gen, segs, error), c.ok) << c.gen << ": " << error;
        if (!c.ok) {
            // For the empty description the search is for an empty string, which always succeeds,
            // so there only the return value is checked.
            EXPECT_NE(error.find(c.gen[0] ? "bad generator" : ""), std::string::npos);
            continue;
        }
        double total = 0;
        for (const auto& s : segs) total += s.seconds;
        EXPECT_DOUBLE_EQ(total, c.seconds) << c.gen;
    }
}

TEST(Generator, LevelsAndLengthsAreWhatTheDescriptionSays) {
    std::vector<GenSegment> segs;
    std::string error;
    // 0.5 + 1 + 0.25 s at 48 kHz is 84000 frames: silence over 0..24000, the sine over
    // 24000..72000 and dc over 72000..84000.
    ASSERT_TRUE(parseGenerator("silence:0.5,sine:1000:-6:1,dc:-20:0.25", segs, error));
    Planar p;
    renderGen(segs, 48000.0, 2, p);
    ASSERT_EQ(p.channels(), 2);
    // 48000 * 7 / 4 is 1.75 s, the three lengths added.
    ASSERT_EQ(p.frames(), 48000 * 7 / 4);
    double silencePeak = 0, sinePeak = 0;
    // Silence is checked on channel 0 and the sine on channel 1; the last check shows that both
    // channels are equal anyway.
    for (int i = 0; i < 24000; ++i) silencePeak = std::max(silencePeak, std::fabs(p.ch[0][static_cast<size_t>(i)]));
    for (int i = 24000; i < 72000; ++i) sinePeak = std::max(sinePeak, std::fabs(p.ch[1][static_cast<size_t>(i)]));
    EXPECT_EQ(silencePeak, 0.0);
    // A sine with a peak of -6 dBFS has an amplitude of 10^(-6/20), about 0.501.
    EXPECT_NEAR(20 * std::log10(sinePeak), -6.0, 0.01);
    // 10^(-20/20) = 0.1.
    EXPECT_NEAR(p.ch[0].back(), 0.1, 1e-12);  // dc at -20 dBFS
    EXPECT_EQ(p.ch[0], p.ch[1]);
}

// Two renders of the same description give equal noise, so the sequence depends only on the
// description, rate and channel count.
TEST(Generator, NoiseIsRepeatableAndBounded) {
    std::vector<GenSegment> segs;
    std::string error;
    ASSERT_TRUE(parseGenerator("noise:-6:0.5", segs, error));
    Planar a, b;
    renderGen(segs, 44100.0, 2, a);
    renderGen(segs, 44100.0, 2, b);
    EXPECT_EQ(a.ch, b.ch);
    // The peak never goes above the -6 dBFS amplitude, 10^(-0.3), about 0.5012, plus a little
    // rounding slack.
    EXPECT_LE(peakOf(a), std::pow(10.0, -6.0 / 20.0) + 1e-12);
    // Above 0.4, so the noise comes close to its limit at least once in 22050 frames.
    EXPECT_GT(peakOf(a), 0.4);
    EXPECT_NE(a.ch[0], a.ch[1]);  // independent channels
}

// Over the whole length, the demo's peak is exactly 0.5 (-6 dBFS), its two channels differ, and
// every sample is finite.
TEST(Generator, DemoIsStereoMusicPeakingAtHalfScale) {
    Planar d;
    renderDemo(48000.0, 2, kDemoSeconds, d);
    ASSERT_EQ(d.channels(), 2);
    EXPECT_EQ(d.frames(), static_cast<int64_t>(kDemoSeconds * 48000));
    // A tolerance of 1e-12 only allows for rounding: the peak is scaled to 0.5.
    EXPECT_NEAR(peakOf(d), 0.5, 1e-12);
    EXPECT_NE(d.ch[0], d.ch[1]);
    // Something is playing throughout: every 100 ms window has signal.
    for (size_t w = 0; w + 4800 <= d.ch[0].size(); w += 4800) {
        double m = 0;
        for (size_t i = w; i < w + 4800; ++i) m = std::max(m, std::fabs(d.ch[0][i]));
        EXPECT_GT(m, 0.01) << "window at " << w;
    }
    // A mono render of the demo is allowed and gives one channel.
    Planar mono;
    renderDemo(48000.0, 1, 1.0, mono);
    EXPECT_EQ(mono.channels(), 1);
    for (const auto& c : d.ch)
        for (double v : c) ASSERT_TRUE(std::isfinite(v));
}

// A render takes its input block by block. Whatever the block size, a generator hands out the
// samples of the whole signal, in order, and silence past its end; the demo keeps its -6 dBFS
// peak at any length (its level comes from its whole length before the first sample).
TEST(Generator, BlocksOfAnySizeGiveTheWholeSignal) {
    // A mixed chain with a demo segment in the middle, a demo alone, and two noise segments one
    // after the other. Each is compared with its whole render in blocks of 1, 7, 333 and 4096
    // frames.
    const std::string gens[] = {"silence:0.01,sine:440:-6:0.3,noise:-3:0.2,dc:-20:0.05,demo:0.5,noise:-12:0.1",
                                "demo:2.5", "noise:-6:0.2,noise:-6:0.2"};
    for (const std::string& gen : gens) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << gen << ", " << channels << " channels");
            std::vector<GenSegment> segs;
            std::string error;
            ASSERT_TRUE(parseGenerator(gen, segs, error)) << error;
            Planar whole;
            renderGen(segs, 44100.0, channels, whole);
            int64_t expected = 0;
            // Each segment is rounded to whole frames on its own, e.g. "demo:2.5" gives
            // llround(110250.0) = 110250 frames.
            for (const GenSegment& g : segs) expected += std::llround(g.seconds * 44100.0);
            ASSERT_EQ(whole.frames(), expected);
            ASSERT_EQ(whole.channels(), channels);
            // The demo's -6 dBFS peak holds inside a chain too, as the level is set from its whole
            // length.
            if (gen == "demo:2.5" && channels == 2) {
                EXPECT_NEAR(peakOf(whole), 0.5, 1e-12);
            }
            for (int block : {1, 7, 333, 4096}) {
                // A fresh source per block size, so each read sequence starts at frame 0.
                auto source = makeGenerator(segs, 44100.0, channels);
                ASSERT_EQ(source->frames(), expected);
                // Two buffers, even for a mono source; only the first channels are read and
                // compared.
                std::vector<std::vector<double>> buf(2, std::vector<double>(static_cast<size_t>(block)));
                double* const ptrs[2] = {buf[0].data(), buf[1].data()};
                // One block beyond the end: silence there.
                for (int64_t pos = 0; pos < expected + block; pos += block) {
                    // Reading past the end still succeeds and gives silence.
                    ASSERT_TRUE(source->read(ptrs, block));
                    for (int c = 0; c < channels; ++c) {
                        for (int i = 0; i < block; ++i) {
                            const int64_t at = pos + i;
                            // Samples at or after the total length must be 0.
                            const double want =
                                at < expected ? whole.ch[static_cast<size_t>(c)][static_cast<size_t>(at)] : 0.0;
                            ASSERT_EQ(buf[static_cast<size_t>(c)][static_cast<size_t>(i)], want)
                                << "block " << block << ", channel " << c << ", sample " << at;
                        }
                    }
                }
                // A generator never fails to read, so it stays intact after the extra block past
                // the end.
                EXPECT_TRUE(source->intact());
            }
        }
    }
}

// ---- WAV files ------------------------------------------------------------------------------

TEST(WavFiles, FloatAndDoubleRoundTrip) {
    hosttest::TempDir dir;
    Planar p;
    std::vector<GenSegment> segs;
    std::string error;
    ASSERT_TRUE(parseGenerator("noise:-3:0.1", segs, error));
    renderGen(segs, 44100.0, 2, p);
    // The same noise is written as 32-bit float and 64-bit double: the double file must read back
    // exactly, and the float file to within 1e-7.
    for (bool dbl : {false, true}) {
        const std::string path = dir / (dbl ? "d.wav" : "f.wav");
        WavWriter w;
        ASSERT_TRUE(w.open(path, 2, 44100.0, dbl, error)) << error;
        const double* ptrs[2] = {p.ch[0].data(), p.ch[1].data()};
        // The first 1000 frames, then the rest in a second call, so writes that follow each other
        // must append.
        ASSERT_TRUE(w.write(ptrs, 1000));
        const double* rest[2] = {p.ch[0].data() + 1000, p.ch[1].data() + 1000};
        ASSERT_TRUE(w.write(rest, p.frames() - 1000));
        ASSERT_TRUE(w.close(error)) << error;
        Planar back;
        double rate = 0;
        ASSERT_TRUE(readAudioFile(path, back, rate, error)) << error;
        EXPECT_EQ(rate, 44100.0);
        ASSERT_EQ(back.frames(), p.frames());
        for (int c = 0; c < 2; ++c)
            for (size_t i = 0; i < p.ch[0].size(); ++i)
                ASSERT_NEAR(back.ch[static_cast<size_t>(c)][i], p.ch[static_cast<size_t>(c)][i], dbl ? 0.0 : 1e-7);
    }
}

// A missing path, a folder and a file without audio each give their own one-line reason.
TEST(WavFiles, UnreadableInputsGiveOneLineReasons) {
    hosttest::TempDir dir;
    hosttest::writeFile(dir / "text.wav", "this is not audio\n");
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {dir / "missing.wav", "does not exist"},
        {dir.path(), "is a folder"},
        {dir / "text.wav", "cannot read"},
    };
    for (const auto& c : cases) {
        Planar p;
        double rate = 0;
        std::string error;
        EXPECT_FALSE(readAudioFile(c.path, p, rate, error)) << c.path;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// Opening a path under folders that do not exist creates them; a path under a regular file cannot
// be created and fails with "cannot write".
TEST(WavFiles, WriterCreatesFoldersAndReportsUnwritablePaths) {
    hosttest::TempDir dir;
    std::string error;
    WavWriter w;
    EXPECT_TRUE(w.open(dir / "a/b/c.wav", 2, 48000, false, error)) << error;
    EXPECT_TRUE(w.close(error));
    hosttest::writeFile(dir / "file", "x");
    WavWriter bad;
    EXPECT_FALSE(bad.open(dir / "file/sub.wav", 2, 48000, false, error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

// A file is read as the render plays. A read that fails (here: the file cut short after it was
// opened) is not passed off as the file's content: the source reports it and gives silence
// from there on, rather than stale or garbage samples.
TEST(WavFiles, FileSourceReadsInBlocksAndReportsAFailedRead) {
    // 50000 stereo frames: the left channel is a sine, the right rises by 1e-6 per frame, so each
    // sample differs from its neighbours.
    hosttest::TempDir dir;
    const std::string path = dir / "in.wav";
    const int frames = 50000;
    std::vector<double> left(frames), right(frames);
    for (int i = 0; i < frames; ++i) {
        left[static_cast<size_t>(i)] = 0.5 * std::sin(0.01 * i);
        right[static_cast<size_t>(i)] = 0.25 + 1e-6 * i;
    }
    // The whole file is read once as the reference for the block reads below.
    hosttest::writeWav(path, {left, right}, 44100);
    Planar whole;
    double rate = 0;
    std::string error;
    ASSERT_TRUE(readAudioFile(path, whole, rate, error)) << error;
    ASSERT_EQ(whole.frames(), frames);

    for (int block : {1, 333, 4096}) {
        auto source = openAudioFile(path, rate, error);
        ASSERT_NE(source, nullptr) << error;
        EXPECT_EQ(rate, 44100.0);
        EXPECT_EQ(source->channels(), 2);
        EXPECT_EQ(source->frames(), frames);
        std::vector<double> l(static_cast<size_t>(block)), r(static_cast<size_t>(block));
        double* const ptrs[2] = {l.data(), r.data()};
        // The loop runs one block past the end; every sample from frame 50000 on must read as 0.
        for (int pos = 0; pos < frames + block; pos += block) {
            ASSERT_TRUE(source->read(ptrs, block));
            for (int i = 0; i < block; ++i) {
                const size_t at = static_cast<size_t>(pos + i);
                ASSERT_EQ(l[static_cast<size_t>(i)], at < whole.ch[0].size() ? whole.ch[0][at] : 0.0) << at;
                ASSERT_EQ(r[static_cast<size_t>(i)], at < whole.ch[1].size() ? whole.ch[1][at] : 0.0) << at;
            }
        }
    }

    // A new source reads one block and then has the file shortened under it.
    auto source = openAudioFile(path, rate, error);
    ASSERT_NE(source, nullptr) << error;
    std::vector<double> l(1000), r(1000);
    double* const ptrs[2] = {l.data(), r.data()};
    ASSERT_TRUE(source->read(ptrs, 1000));
    EXPECT_EQ(l[999], whole.ch[0][999]);
    // Only the first 1000 frames have been read, so later reads run into the cut.
    std::filesystem::resize_file(path, 20000);  // the header and about 2400 frames are left
    bool failed = false;
    for (int pos = 1000; pos < frames; pos += 1000) {
        if (!source->read(ptrs, 1000)) failed = true;
        if (!failed) continue;
        // Once a read has failed, every sample from then on must be 0 unless its index is below
        // 2500, which allows for frames that may still be read before the cut.
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(l[static_cast<size_t>(i)] == 0.0 || pos + i < 2500) << pos + i;
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(source->intact());
    // After a failure every later read fails too and still zeroes the buffer.
    EXPECT_FALSE(source->read(ptrs, 1000));
    EXPECT_EQ(l[0], 0.0);
}

// ---- JSON and text --------------------------------------------------------------------------

TEST(JsonText, WrittenJsonReadsBack) {
    // The name holds a quote, a newline and a control byte, all of which must be escaped and read
    // back unchanged.
    Json j = Json::object();
    j.set("name", "Pel\"mor\n\x01");
    j.set("n", 18);
    j.set("x", 0.55);
    j.set("neg", -12.5);
    j.set("flag", false);
    j.set("none", Json());
    Json arr = Json::array();
    arr.push("audio-effect");
    arr.push(Json::object());
    j.set("list", arr);
    // Setting an existing key replaces its value, so the object keeps 7 members: name, n, x, neg,
    // flag, none and list.
    j.set("n", 19);  // replaces
    // Both the compact form (indent 0) and the indented form parse back.
    for (int indent : {0, 2}) {
        Json back;
        std::string error;
        ASSERT_TRUE(Json::parse(j.dump(indent), back, error)) << error;
        EXPECT_EQ(back["name"].asString(), "Pel\"mor\n\x01");
        EXPECT_EQ(back["n"].asNumber(), 19);
        EXPECT_EQ(back["x"].asNumber(), 0.55);
        EXPECT_EQ(back["neg"].asNumber(), -12.5);
        EXPECT_TRUE(back["flag"].isBool());
        EXPECT_TRUE(back["none"].isNull());
        // A missing key reads as null instead of failing.
        EXPECT_TRUE(back["missing"].isNull());
        ASSERT_EQ(back["list"].size(), 2u);
        EXPECT_EQ(back["list"][0].asString(), "audio-effect");
        EXPECT_EQ(back.items().size(), 7u);
    }
    // NaN has no JSON number form and is written as null.
    EXPECT_EQ(Json(std::nan("")).dump(), "null");
}

TEST(JsonText, MalformedJsonIsRefused) {
    const char* cases[] = {"",    "{",   "[1,]",  "{\"a\" 1}", "{\"a\":1,}", "\"abc",
                           "tru", "01x", "[1] 2", "\"\\q\"",   "\"\\u12\"",  "{\"a\":\"\x01\"}"};
    for (const char* c : cases) {
        Json j;
        std::string error;
        EXPECT_FALSE(Json::parse(c, j, error)) << c;
        EXPECT_FALSE(error.empty());
    }
    Json j;
    std::string error;
    ASSERT_TRUE(Json::parse("\"\\u00e9\\ud83c\\udfb8\"", j, error)) << error;
    EXPECT_EQ(j.asString(), "\xc3\xa9\xf0\x9f\x8e\xb8");
}

TEST(TextConversion, Utf8AndUtf16RoundTrip) {
    // The host's texts reach a VST3 plug-in as UTF-16: in a growing string (attribute lists) and in
    // fixed int16_t fields (parameter texts, names).
    const std::string cases[] = {"Pelmor", "", "Gitarre \xc3\xa9", "\xf0\x9f\x8e\xb8 Drums", "\xe4\xb8\xad"};
    for (const std::string& s : cases) {
        const std::u16string u = fw::utf8ToUtf16(s);
        // The u16string's code units are copied into int16_t, the type the fixed-size fields use.
        const std::vector<int16_t> units(u.begin(), u.end());
        EXPECT_EQ(fw::utf16ToUtf8(units.data(), static_cast<int>(units.size())), s);
        int16_t v3[128];
        // The 128-unit array is then read back in full, so whatever follows the text in it must
        // end the conversion.
        fw::utf8ToUtf16(s.c_str(), v3, 128);
        EXPECT_EQ(fw::utf16ToUtf8(v3, 128), s);
    }
    // Truncation to the destination and invalid input stay safe.
    int16_t small[4];
    // Only three of the six characters fit into four units, and reading all four back gives just
    // those three.
    fw::utf8ToUtf16("abcdef", small, 4);
    EXPECT_EQ(fw::utf16ToUtf8(small, 4), "abc");
    // Each byte that cannot start UTF-8 becomes one replacement character.
    EXPECT_EQ(fw::utf8ToUtf16("\xff\xfe"), std::u16string(u"\xfffd\xfffd"));
    // Input given with a length keeps its NUL bytes instead of stopping at the first one.
    EXPECT_EQ(fw::utf8ToUtf16(std::string_view("a\0b", 3)), std::u16string(u"a\0b", 3)) << "sized input keeps NULs";
    // Line breaks become spaces, and a break at the end is dropped.
    EXPECT_EQ(oneLine("a\nb\r\n"), "a b");
}

// A surrogate escape that is not followed by its partner becomes U+FFFD (three bytes of UTF-8) on
// its own, and whatever comes after it is kept.
TEST(Json, EscapedSurrogatesWithoutTheirPairBecomeReplacementCharacters) {
    struct Case {
        const char* json;
        const char* utf8;
    };
    const Case cases[] = {
        {"\"\\ud83c\\udfb8\"", "\xf0\x9f\x8e\xb8"},  // a proper pair
        {"\"\\ud83cx\"", "\xef\xbf\xbdx"},           // high surrogate, then text
        {"\"\\udfb8\"", "\xef\xbf\xbd"},             // low surrogate alone
        {"\"\\ud83c\\u0041\"",
         "\xef\xbf\xbd"
         "A"},                                               // high surrogate, then another escape
        {"\"\\ud83c\\ud83c\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // two high surrogates
    };
    for (const Case& c : cases) {
        Json j;
        std::string error;
        ASSERT_TRUE(Json::parse(c.json, j, error)) << c.json << ": " << error;
        EXPECT_EQ(j.asString(), c.utf8) << c.json;
    }
}
