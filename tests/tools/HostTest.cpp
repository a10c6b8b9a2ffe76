// pelmor-host driving the test plug-in in both formats, as separate processes: what a
// plug-in sees from the host (values at the right sample, state, track name, restarts)
// and what the host reports (identity, parameters, gestures, latency, errors).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "HostTestKit.h"

using namespace hosttest;

namespace {

const std::string kPlugDir = TESTPLUG_DIR;

std::string pluginPath(const std::string& format) {
    return format == "clap" ? kPlugDir + "/TestPlug.clap" : kPlugDir + "/TestPlug.vst3";
}

// Runs the host executable with args and a 60-second time limit. emplace keeps any value the
// caller set, so each test plug-in switch the caller left out gets the fixed marker value.
RunResult host(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), hostExe());
    for (const char* v :
         {"TESTPLUG_FAIL", "TESTPLUG_LATENCY", "TESTPLUG_GESTURE", "TESTPLUG_RESTART_AT", "TESTPLUG_CALLBACK"})
        env.emplace(v, "\x01unset");
    return run(args, env, 60.0);
}

// Returns the first parameter whose name matches, or null. Callers that dereference the result
// right away rely on the name being present.
const phost::Json* findParam(const phost::Json& params, const std::string& name) {
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i]["name"].asString() == name) return &params[i];
    return nullptr;
}

// Each test runs once per format, "clap" and "vst3" (see the instantiation below), and each gets
// its own temporary folder.
class HostFormat : public ::testing::TestWithParam<std::string> {
protected:
    std::string plugin() const { return pluginPath(GetParam()); }
    TempDir dir_{"pelmor-hosttest"};
};

}  // namespace

// The test plug-in has 3 parameters with ids 0..2; before any change, each current text equals its
// default text. The remaining checks are the probes that belong to each format.
TEST_P(HostFormat, InfoListsIdentityAndParameters) {
    RunResult r = host({"info", "--plugin", plugin(), "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const phost::Json j = parseJson(r.out);
    EXPECT_EQ(j["module"]["format"].asString(), GetParam());
    const phost::Json& params = j["params"];
    ASSERT_EQ(params.size(), 3u);
    const struct {
        const char* name;
        double min, max, def;
        bool automatable, stepped;
        const char* defaultText;
    } expected[] = {
        {"Gain", 0, 2, 1, true, false, "1.00"},
        {"Mode", 0, 2, 0, true, true, "a"},
        {"Lock", 0, 1, 0, false, true, "off"},
    };
    for (size_t i = 0; i < 3; ++i) {
        const phost::Json& p = params[i];
        EXPECT_EQ(p["id"].asNumber(), static_cast<double>(i));
        EXPECT_EQ(p["name"].asString(), expected[i].name);
        EXPECT_DOUBLE_EQ(p["min"].asNumber(), expected[i].min);
        EXPECT_DOUBLE_EQ(p["max"].asNumber(), expected[i].max);
        EXPECT_DOUBLE_EQ(p["default"].asNumber(), expected[i].def);
        EXPECT_EQ(p["flags"]["automatable"].asBool(), expected[i].automatable) << expected[i].name;
        EXPECT_EQ(p["flags"]["stepped"].asBool(), expected[i].stepped) << expected[i].name;
        EXPECT_EQ(p["default_text"].asString(), expected[i].defaultText);
        EXPECT_EQ(p["text"].asString(), expected[i].defaultText);
    }
    EXPECT_EQ(j["activation"]["latency"].asNumber(), 0);
    if (GetParam() == "clap") {
        EXPECT_EQ(j["module"]["plugins"][0]["id"].asString(), "org.pelmor.testplug");
        EXPECT_TRUE(j["module"]["descriptor_past_end_is_null"].asBool());
        EXPECT_FALSE(j["instance"]["unknown_param_id_readable"].asBool());
    } else {
        EXPECT_EQ(j["module"]["classes"][0]["name"].asString(), "TestPlug");
        EXPECT_FALSE(j["module"]["unknown_class_created"].asBool());
        EXPECT_FALSE(j["module"]["unknown_interface_created"].asBool());
        EXPECT_TRUE(j["instance"]["single_component"].asBool());
    }
}

TEST_P(HostFormat, TextOutputNamesEveryParameter) {
    RunResult r = host({"info", "--plugin", plugin()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("parameters: 3"), std::string::npos) << r.out;
    // Columns are matched with \s+ so that the spacing of the text table can change without
    // breaking the test.
    for (const char* line : {R"(Gain\s+0\s+2\s+1\s+1\s+"1.00"\s+automatable)", R"(Mode\s+0\s+2\s+0\s+0\s+"a")",
                             R"(Lock\s+0\s+1\s+0\s+0\s+"off"\s+stepped)"})
        EXPECT_TRUE(std::regex_search(r.out, std::regex(line))) << line << "\n" << r.out;
}

// The gain follows automation from the exact sample, across block boundaries and in both
// sample sizes; values given as text work too.
TEST_P(HostFormat, AutomationLandsOnTheRightSample) {
    // Renders 0.1 s of dc at 0 dBFS (value 1.0), so each output sample equals the gain in force at
    // that frame. At 48 kHz that is 4800 frames; the gain is 1.5 up to frame 999, 0.5 from frame
    // 1000, and 2 from frame 1440 (0.03 s) to the end.
    for (bool dbl : {false, true}) {
        const std::string out = dir_ / (dbl ? "a64.wav" : "a32.wav");
        std::vector<std::string> args = {"render",
                                         "--plugin",
                                         plugin(),
                                         "--gen",
                                         "dc:0:0.1",
                                         "--out",
                                         out,
                                         "--block",
                                         "256",
                                         "--set",
                                         "Gain=1.5",
                                         "--at",
                                         "1000smp:Gain=0.5",
                                         "--at",
                                         "0.03s:Gain=2",
                                         "--at",
                                         "1500smp:Mode=c"};
        // The same render with 64-bit samples must give the same values.
        if (dbl) args.push_back("--double");
        RunResult r = host(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Wav w = readWav(out);
        ASSERT_EQ(w.frames(), 4800);
        ASSERT_EQ(w.channels(), 2);
        for (int c = 0; c < 2; ++c) {
            EXPECT_DOUBLE_EQ(w.ch(c)[0], 1.5);
            EXPECT_DOUBLE_EQ(w.ch(c)[999], 1.5);
            EXPECT_DOUBLE_EQ(w.ch(c)[1000], 0.5);
            EXPECT_DOUBLE_EQ(w.ch(c)[1439], 0.5);
            EXPECT_DOUBLE_EQ(w.ch(c)[1440], 2.0);  // 30 ms at 48 kHz
            EXPECT_DOUBLE_EQ(w.ch(c)[4799], 2.0);
        }
    }
    // A stepped value given as text ("c") is stored as its index, 2, and reported with the same
    // text.
    RunResult r = host({"render", "--plugin", plugin(), "--gen", "dc:0:0.01", "--set", "Mode=c", "--json", "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const phost::Json j = parseJson(r.out);
    const phost::Json* mode = findParam(j["tracks"][0]["params"], "Mode");
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ((*mode)["value"].asNumber(), 2);
    EXPECT_EQ((*mode)["text"].asString(), "c");
}

// A point exactly on a block's first sample belongs to that block (at offset 0), never to the
// block before it (where it would sit one past the end): the gain changes exactly there.
TEST_P(HostFormat, AutomationOnABlockBoundaryStartsThatBlock) {
    // The gain is 0.5 from sample 0 and 2 from the point on, so the sample just before the point
    // must still be 0.5.
    struct Case {
        int block;
        int64_t point;  // a multiple of the block size: the first sample of a block
    };
    // 4800 frames: blocks of 256 start at 1024 and 4608 (the last, short one); of 480 at 960.
    for (const Case& c : {Case{256, 1024}, Case{256, 4608}, Case{480, 960}, Case{256, 256}}) {
        SCOPED_TRACE("block " + std::to_string(c.block) + ", point at " + std::to_string(c.point));
        const std::string out = dir_ / "boundary.wav";
        RunResult r =
            host({"render", "--plugin", plugin(), "--gen", "dc:0:0.1", "--out", out, "--block", std::to_string(c.block),
                  "--at", "0smp:Gain=0.5", "--at", std::to_string(c.point) + "smp:Gain=2"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Wav w = readWav(out);
        ASSERT_EQ(w.frames(), 4800);
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_DOUBLE_EQ(w.ch(ch)[0], 0.5) << "a point at sample 0 starts the first block";
            EXPECT_DOUBLE_EQ(w.ch(ch)[static_cast<size_t>(c.point - 1)], 0.5) << "the block before keeps its gain";
            EXPECT_DOUBLE_EQ(w.ch(ch)[static_cast<size_t>(c.point)], 2.0);
            EXPECT_DOUBLE_EQ(w.ch(ch)[4799], 2.0);
        }
    }
}

// The state file records gain with 17 significant digits (0.7 becomes 0.69999999999999996), the
// Mode index (b is 1), lock and the track name.
TEST_P(HostFormat, StateAndTrackNameRoundTripThroughFiles) {
    const std::string state = dir_ / "s/state.bin";
    RunResult r = host({"render", "--plugin", plugin(), "--gen", "silence:0.05", "--set", "Gain=0.7", "--set", "Mode=b",
                        "--track-name", "Drums", "--state-out", state});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(state), "testplug gain=0.69999999999999996 mode=1 lock=0 name=Drums\n");

    r = host({"info", "--plugin", plugin(), "--json", "--state-in", state});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const phost::Json j = parseJson(r.out);
    EXPECT_DOUBLE_EQ((*findParam(j["params"], "Gain"))["value"].asNumber(), 0.7);
    EXPECT_EQ((*findParam(j["params"], "Mode"))["text"].asString(), "b");

    // --set applies after --state-in; a rename while rendering reaches the plug-in.
    const std::string state2 = dir_ / "state2.bin";
    // State from the first run is loaded and Gain is then set to 0.2, so the saved gain is 0.2 and
    // the later rename to Bass is saved too.
    r = host({"render", "--plugin", plugin(), "--gen", "silence:0.3", "--state-in", state, "--set", "Gain=0.2",
              "--track-name", "Drums", "--rename-at", "0.05:Bass", "--state-out", state2});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(state2), "testplug gain=0.20000000000000001 mode=1 lock=0 name=Bass\n");

    writeFile(dir_ / "garbage.bin", "no state here");
    // State text the plug-in does not accept makes the host exit with 1.
    r = host({"info", "--plugin", plugin(), "--state-in", dir_ / "garbage.bin"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("rejected the state"), std::string::npos) << r.err;
}

TEST_P(HostFormat, GesturesAreLoggedInOrder) {
    // With TESTPLUG_GESTURE set, the plug-in makes one gesture on Gain. The value 0.25 is reported
    // as norm 0.125 because Gain runs from 0 to 2.
    RunResult r = host({"render", "--plugin", plugin(), "--gen", "silence:0.05", "--log-gestures", "--quiet"},
                       {{"TESTPLUG_GESTURE", "1"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto lines = r.lines("GESTURE ");
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "GESTURE track=1 id=0 name=\"Gain\" begin");
    EXPECT_EQ(lines[1], "GESTURE track=1 id=0 name=\"Gain\" value value=0.250000 norm=0.125000");
    EXPECT_EQ(lines[2], "GESTURE track=1 id=0 name=\"Gain\" end");
    // Without the option nothing is printed.
    r = host({"render", "--plugin", plugin(), "--gen", "silence:0.05", "--quiet"}, {{"TESTPLUG_GESTURE", "1"}});
    EXPECT_TRUE(r.lines("GESTURE").empty()) << r.out;
}

TEST_P(HostFormat, LatencyAnnouncedOnActivationIsReported) {
    // Latency 77 is announced while the plug-in activates. The --log-host lines come before the
    // JSON on stdout, so the JSON is parsed from its first "{\n".
    RunResult r = host({"render", "--plugin", plugin(), "--gen", "silence:0.05", "--json", "--log-host"},
                       {{"TESTPLUG_LATENCY", "77"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto hostLines = r.lines("HOST track=1 activated");
    ASSERT_EQ(hostLines.size(), 1u) << r.out;
    EXPECT_NE(hostLines[0].find("latency=77"), std::string::npos);
    // The announcement made while activating needs no restart.
    EXPECT_TRUE(r.lines("HOST track=1 restart-requested").empty()) << r.out;
    const size_t brace = r.out.find("{\n");
    ASSERT_NE(brace, std::string::npos);
    const phost::Json j = parseJson(r.out.substr(brace));
    EXPECT_EQ(j["tracks"][0]["latency"].asNumber(), 77);
    EXPECT_EQ(j["tracks"][0]["restarts"].asNumber(), 0);

    // The latency reported by info also comes from activation.
    r = host({"info", "--plugin", plugin(), "--json"}, {{"TESTPLUG_LATENCY", "77"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(parseJson(r.out)["activation"]["latency"].asNumber(), 77);
}

// A restart asked for while processing: the host stops, deactivates, activates again and
// carries on, and no block is lost.
TEST_P(HostFormat, RestartRequestIsHonouredMidRender) {
    const std::string out = dir_ / "r.wav";
    // 0.2 s at 48 kHz in blocks of 480 is 20 blocks and 9600 frames. The plug-in asks for a
    // restart at the value given in TESTPLUG_RESTART_AT, which gives two activations and two
    // deactivations.
    RunResult r = host({"render", "--plugin", plugin(), "--gen", "dc:0:0.2", "--out", out, "--block", "480", "--set",
                        "Gain=0.5", "--json", "--log-host"},
                       {{"TESTPLUG_RESTART_AT", "3"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.lines("HOST track=1 activated").size(), 2u) << r.out;
    EXPECT_EQ(r.lines("HOST track=1 deactivated").size(), 2u) << r.out;
    const phost::Json j = parseJson(r.out.substr(r.out.find("{\n")));
    EXPECT_EQ(j["tracks"][0]["restarts"].asNumber(), 1);
    Wav w = readWav(out);
    ASSERT_EQ(w.frames(), 9600);
    // A stride of 479 lands at a different offset in each block; every sample checked must carry
    // gain 0.5, so no block was left out or passed through unprocessed.
    for (size_t i = 0; i < 9600; i += 479) ASSERT_DOUBLE_EQ(w.ch(0)[i], 0.5) << i;
}

TEST_P(HostFormat, SeveralInstancesRenderInLockStep) {
    // 1000 frames at ±0.25. Track 1 doubles them to ±0.5, track 3 keeps the default gain of 1, and
    // track 2 turns -6.0206 dBFS (0.5) into 0.25 with a gain of 0.5.
    writeWav(dir_ / "in.wav", {std::vector<double>(1000, 0.25), std::vector<double>(1000, -0.25)}, 48000);
    RunResult r = host({"render", "--plugin", plugin(),  "--in",  dir_ / "in.wav",   "--out", dir_ / "o1.wav",
                        "--set",  "Gain=2",   "--track", "--gen", "dc:-6.0206:0.05", "--out", dir_ / "o2.wav",
                        "--set",  "Gain=0.5", "--track", "--in",  dir_ / "in.wav",   "--out", dir_ / "o3.wav",
                        "--json", "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Wav a = readWav(dir_ / "o1.wav"), b = readWav(dir_ / "o2.wav"), c = readWav(dir_ / "o3.wav");
    // Each output is as long as its own input; the others run on silence meanwhile.
    EXPECT_EQ(a.frames(), 1000);
    // 0.05 s at 48 kHz is 2400 frames, and the render as a whole runs as long as its longest
    // track.
    EXPECT_EQ(b.frames(), 2400);
    EXPECT_EQ(c.frames(), 1000);
    EXPECT_DOUBLE_EQ(a.ch(0)[500], 0.5);
    EXPECT_DOUBLE_EQ(a.ch(1)[500], -0.5);
    EXPECT_NEAR(b.ch(0)[2000], 0.25, 1e-6);
    EXPECT_DOUBLE_EQ(c.ch(1)[999], -0.25);
    const phost::Json j = parseJson(r.out);
    ASSERT_EQ(j["tracks"].size(), 3u);
    EXPECT_EQ(j["frames"].asNumber(), 2400);
}

TEST_P(HostFormat, MonoInputNeedsAnExplicitLayout) {
    writeWav(dir_ / "mono.wav", {std::vector<double>(480, 0.5)}, 48000);
    // A mono file without --io fails, and the error names the two layouts that are accepted.
    RunResult r = host({"render", "--plugin", plugin(), "--in", dir_ / "mono.wav", "--out", dir_ / "o.wav"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("is mono; a mono input needs --io 1-2 or --io 1-1"), std::string::npos) << r.err;

    // With --io 1-2 the mono input reaches both channels: 0.5 times a gain of 2 is 1.0 on each.
    r = host({"render", "--plugin", plugin(), "--in", dir_ / "mono.wav", "--out", dir_ / "o.wav", "--io", "1-2",
              "--set", "Gain=2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Wav w = readWav(dir_ / "o.wav");
    ASSERT_EQ(w.channels(), 2);
    EXPECT_DOUBLE_EQ(w.ch(0)[100], 1.0);
    EXPECT_DOUBLE_EQ(w.ch(1)[100], 1.0);

    // The test plug-in has no mono output: the host says so instead of rendering garbage.
    r = host({"render", "--plugin", plugin(), "--in", dir_ / "mono.wav", "--out", dir_ / "o.wav", "--io", "1-1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.find("1-1") != std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_P(HostFormat, WatchAndLevelLogFollowTheRender) {
    const std::string levels = dir_ / "levels.txt";
    // 0.4 s in real time in blocks of 480 frames is 40 blocks. Gain drops from 1 to 0.5 at 0.2 s
    // (frame 9600), and Gain is read every 10 ms.
    RunResult r =
        host({"render", "--plugin", plugin(), "--gen", "dc:0:0.4", "--block", "480", "--realtime", "--at",
              "0.2:Gain=0.5", "--watch", "Gain", "--watch-interval-ms", "10", "--level-log", levels, "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto watch = r.lines("WATCH ");
    ASSERT_GE(watch.size(), 20u) << r.out;  // about 40 at 10 ms over 0.4 s
    const std::regex re(
        R"re(WATCH t_ms=([0-9.]+) pos_s=([0-9.]+) track=1 id=0 name="Gain" value=([0-9.]+) text="([0-9.]+)" mono_ms=([0-9.]+))re");
    double lastT = -1, lastPos = -1;
    double monoOffset = std::nan("");
    bool sawOne = false, sawHalf = false;
    for (const std::string& line : watch) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, re)) << line;
        // Groups: 1 is render time in ms, 2 is position in seconds, 3 is value, 4 is text and 5 is
        // monotonic time in ms.
        const double t = std::stod(m[1]), pos = std::stod(m[2]), v = std::stod(m[3]);
        // The monotonic time runs alongside the render time (both printed to 0.1 ms).
        const double offset = std::stod(m[5]) - t;
        if (std::isnan(monoOffset)) monoOffset = offset;
        // The difference between monotonic and render time stays within 0.2 ms of the first one
        // seen.
        EXPECT_NEAR(offset, monoOffset, 0.2) << line;
        EXPECT_GE(t, lastT);
        EXPECT_GE(pos, lastPos);
        lastT = t;
        lastPos = pos;
        if (v == 1.0) {
            // A reading of 1.0 may be taken up to one 10 ms interval after the change at 0.2 s,
            // plus 1 ms of slack.
            EXPECT_LE(pos, 0.2 + 0.011) << line;
            sawOne = true;
        }
        if (v == 0.5) {
            EXPECT_GE(pos, 0.2) << line;
            sawHalf = true;
        }
    }
    EXPECT_TRUE(sawOne && sawHalf) << r.out;
    // Paced at the audio rate: 0.4 s of audio takes about that long.
    EXPECT_GE(lastT, 350.0);

    const std::string log = readFile(levels);
    std::istringstream in(log);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "# sample seconds peak_dbfs rms_dbfs");
    int blocks = 0;
    while (std::getline(in, line)) {
        long long sample = 0;
        double sec = 0, peak = 0, rms = 0;
        // One line per block: its first sample, its time, and its peak and RMS level. Before frame
        // 9600 the dc is at 0 dBFS, after it at 20 * log10(0.5) = -6.0206; for dc, RMS equals
        // peak.
        ASSERT_EQ(std::sscanf(line.c_str(), "%lld %lf %lf %lf", &sample, &sec, &peak, &rms), 4) << line;
        EXPECT_EQ(sample, blocks * 480LL);
        EXPECT_NEAR(peak, sample < 9600 ? 0.0 : -6.0206, 1e-3) << line;
        EXPECT_NEAR(rms, peak, 1e-3);
        ++blocks;
    }
    EXPECT_EQ(blocks, 40);
}

TEST_P(HostFormat, FailuresOfThePlugInAreOneLineErrors) {
    // TESTPLUG_FAIL makes the plug-in fail at creation, initialisation or activation. Each failure
    // must give exit 1 with no signal and exactly one line on stderr that starts with the host's
    // error prefix.
    const struct {
        const char* fail;
        const char* reason;
    } cases[] = {
        {"create", GetParam() == "clap" ? "refused to create" : "failed to create the component"},
        {"init", GetParam() == "clap" ? "failed to initialise" : "failed to initialise"},
        {"activate", "failed to activate"},
    };
    for (const auto& c : cases) {
        for (const char* cmd : {"info", "render"}) {
            RunResult r = host({cmd, "--plugin", plugin(), "--gen", "silence:0.1"}, {{"TESTPLUG_FAIL", c.fail}});
            // For info the result checked is that of a run without --gen.
            if (std::string(cmd) == "info") r = host({cmd, "--plugin", plugin()}, {{"TESTPLUG_FAIL", c.fail}});
            EXPECT_EQ(r.exitCode, 1) << c.fail << " " << cmd << ": " << r.err;
            EXPECT_EQ(r.signal, 0);
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.fail << " " << cmd << ": " << r.err;
            EXPECT_EQ(r.err.rfind("pelmor-host: error: ", 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}

TEST(HostVst3, NullPointersInTheProcessCallAreAnOption) {
    TempDir dir("pelmor-hostnull");
    // With --vst3-null-pointers, a gain of 0.5 set beforehand still applies to the output.
    RunResult r = host({"render", "--plugin", pluginPath("vst3"), "--gen", "dc:0:0.05", "--out", dir / "n.wav", "--set",
                        "Gain=0.5", "--vst3-null-pointers"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Without parameter lists the controller's value still holds.
    EXPECT_DOUBLE_EQ(readWav(dir / "n.wav").ch(0)[100], 0.5);
}

TEST(HostClap, MainThreadCallbackIsServed) {
    TempDir dir("pelmor-hostcb");
    // TESTPLUG_CALLBACK makes the CLAP plug-in request a main-thread callback, which the host must
    // serve exactly once. The state saved afterwards shows lock=1, while Lock's default is 0.
    RunResult r = host(
        {"render", "--plugin", pluginPath("clap"), "--gen", "silence:0.1", "--state-out", dir / "s.bin", "--log-host"},
        {{"TESTPLUG_CALLBACK", "1"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.lines("HOST track=1 main-thread-callback").size(), 1u) << r.out;
    EXPECT_NE(readFile(dir / "s.bin").find("lock=1"), std::string::npos);
}

// The parameter itself ("clap" or "vst3") is used as the test name suffix.
INSTANTIATE_TEST_SUITE_P(Formats, HostFormat, ::testing::Values("clap", "vst3"), [](const auto& p) { return p.param; });

// ---- errors that do not depend on the plug-in's format ---------------------------------------

TEST(HostErrors, BadInputsGiveOneLineErrorsAndNonZeroExits) {
    TempDir dir("pelmor-hosterr");
    // Files for the error cases: mono, three channels, two rates that do not match, text posing as
    // audio, and a file that starts like a library but is not one.
    writeWav(dir / "mono.wav", {std::vector<double>(100, 0.1)}, 48000);
    writeWav(dir / "three.wav", {std::vector<double>(100), std::vector<double>(100), std::vector<double>(100)}, 48000);
    writeWav(dir / "at44.wav", {std::vector<double>(100), std::vector<double>(100)}, 44100);
    writeWav(dir / "at48.wav", {std::vector<double>(100), std::vector<double>(100)}, 48000);
    writeFile(dir / "notes.wav", "definitely not audio");
    writeFile(dir / "fake.clap",
              "\x7f"
              "ELF but not really");
    const std::string clap = pluginPath("clap");
    const struct {
        std::vector<std::string> args;
        int code;
        // Exit code 2 is for errors in the command line or a generator description, 1 for errors
        // found while running. In every case there is no signal and exactly one line on stderr.
        const char* reason;
    } cases[] = {
        {{"render", "--plugin", clap, "--in", dir / "missing.wav"}, 1, "does not exist"},
        {{"render", "--plugin", clap, "--in", dir / "mono.wav"}, 1, "is mono"},
        {{"render", "--plugin", clap, "--in", dir / "three.wav"}, 1, "has 3 channels"},
        {{"render", "--plugin", clap, "--in", dir / "notes.wav"}, 1, "cannot read"},
        {{"render", "--plugin", clap, "--in", dir / "at44.wav", "--track", "--in", dir / "at48.wav"},
         1,
         "no resampling"},
        {{"render", "--plugin", clap, "--gen", "silence:0.1", "--set", "Volume=1"}, 1, "unknown parameter 'Volume'"},
        {{"render", "--plugin", clap, "--gen", "silence:0.1", "--at", "0.01:Mode=z"}, 1, "'z' is not a value"},
        {{"render", "--plugin", clap, "--gen", "silence:0.1", "--watch", "Nope"}, 1, "unknown parameter 'Nope'"},
        {{"render", "--plugin", clap, "--gen", "silence:0.1", "--state-in", dir / "none.bin"}, 1, "does not exist"},
        {{"render", "--plugin", clap, "--gen", "buzz:1"}, 2, "bad generator"},
        {{"render", "--gen", "silence:0.1"}, 1, "no plug-in given"},
        {{"info", "--plugin", dir / "Missing.vst3"}, 1, "does not exist"},
        {{"info", "--plugin", dir.path()}, 1, "is not a plug-in"},
        {{"info", "--plugin", dir / "fake.clap"}, 1, "cannot load"},
        {{"info", "--plugin", kPlugDir + "/NotAPlugin.so"}, 1, "exports neither GetPluginFactory nor clap_entry"},
        {{"info", "--plugin", dir / "notes.wav"}, 1, "is not a plug-in"},
        {{"info", "--plugin", clap, "--at", "1:Gain=1"}, 2, "only for render"},
        {{"render", "--plugin", clap, "--gen", "silence:0.1", "--out", dir / "notes.wav/x.wav"}, 1, "cannot write"},
    };
    for (const auto& c : cases) {
        RunResult r = host(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.exitCode, c.code) << joined << "\n" << r.err;
        EXPECT_EQ(r.signal, 0) << joined;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << joined << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << joined << "\n" << r.err;
    }
}

TEST(HostErrors, AutomationPastTheEndIsAWarningNotAnError) {
    // 5 s at 48 kHz is sample 240000, past the 4800 frames rendered, so the point is dropped with
    // a warning and the exit code stays 0.
    RunResult r = host({"render", "--plugin", pluginPath("vst3"), "--gen", "silence:0.1", "--at", "5:Gain=0.5"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("warning: track 1: Gain at sample 240000 is past the end; ignored"), std::string::npos)
        << r.err;
}

TEST(HostMixed, ClapAndVst3InstancesShareOneRender) {
    TempDir dir("pelmor-hostmix");
    // A CLAP track and a VST3 track in one run: each output carries its own gain, 0.25 and 0.75.
    RunResult r = host({"render", "--gen", "dc:0:0.05", "--plugin", pluginPath("clap"), "--out", dir / "c.wav", "--set",
                        "Gain=0.25", "--track", "--plugin", pluginPath("vst3"), "--gen", "dc:0:0.05", "--out",
                        dir / "v.wav", "--set", "Gain=0.75", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const phost::Json j = parseJson(r.out);
    EXPECT_EQ(j["tracks"][0]["format"].asString(), "clap");
    EXPECT_EQ(j["tracks"][1]["format"].asString(), "vst3");
    EXPECT_DOUBLE_EQ(readWav(dir / "c.wav").ch(0)[10], 0.25);
    EXPECT_DOUBLE_EQ(readWav(dir / "v.wav").ch(1)[10], 0.75);
}

TEST(HostHelp, HelpDocumentsEveryOption) {
    // --help must exit 0 and mention every option that is listed.
    RunResult r = host({"--help"});
    ASSERT_EQ(r.exitCode, 0);
    for (const char* opt : {"--plugin",
                            "--in",
                            "--gen",
                            "--demo",
                            "--out",
                            "--set",
                            "--at",
                            "--state-in",
                            "--state-out",
                            "--track-name",
                            "--rename-at",
                            "--level-log",
                            "--io",
                            "--json",
                            "--rate",
                            "--block",
                            "--duration",
                            "--double",
                            "--wav64",
                            "--realtime",
                            "--offline",
                            "--transport",
                            "--log-gestures",
                            "--log-host",
                            "--watch",
                            "--watch-interval-ms",
                            "--vst3-null-pointers",
                            "--quiet",
                            "--no-activate",
                            "--track"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

// ---- long renders ----------------------------------------------------------------------------

namespace {

// Frames of a WAV file, from its header alone (the files here are too long to read whole).
long long wavFrames(const std::string& path) {
    // Returns -1 after a failed expectation when the file does not open.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path;
    if (!f) return -1;
    sf_close(f);
    return info.frames;
}

}  // namespace

// A file input is read as the render plays: in blocks of an odd size, across the end of the
// file (the track then runs on silence while a longer one plays) and cut short by --duration,
// every sample arrives where it belongs.
TEST(HostRender, FileInputsArriveSampleForSampleInAnyBlockSize) {
    // 20000 frames that differ from sample to sample; Gain=2 doubles them exactly, so outputs are
    // compared with ASSERT_EQ.
    TempDir dir("pelmor-hoststream");
    const int frames = 20000;
    std::vector<double> left(frames), right(frames);
    for (int i = 0; i < frames; ++i) {
        left[static_cast<size_t>(i)] = 0.4 * std::sin(0.0123 * i) + 1e-5 * (i % 97);
        right[static_cast<size_t>(i)] = -0.3 * std::cos(0.0071 * i) - 1e-5 * (i % 89);
    }
    writeWav(dir / "in.wav", {left, right}, 48000);
    // Reference values are read back from the file, because the output is compared with what the
    // file holds.
    const Wav in = readWav(dir / "in.wav");  // as stored (32-bit float)
    ASSERT_EQ(in.frames(), frames);
    const struct {
        const char* block;
        // Block 1 with 0.1 s gives 4800 frames. 0.5 s gives 24000, which is longer than the 20000
        // frames of input, so the last 4000 are silence. A second track of 0.75 s lengthens the
        // render but not track 1's output.
        std::vector<std::string> length;  // --duration, or a longer second track
        long long outFrames;
    } cases[] = {
        {"333", {}, frames},
        {"1", {"--duration", "0.1"}, 4800},
        {"512", {"--duration", "0.25"}, 12000},
        {"4096", {"--duration", "0.5"}, 24000},
        {"333", {"--track", "--gen", "silence:0.75"}, frames},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {
            "render",        "--plugin", pluginPath("clap"), "--in",    dir / "in.wav", "--out",
            dir / "out.wav", "--set",    "Gain=2",           "--block", c.block,        "--quiet"};
        args.insert(args.end(), c.length.begin(), c.length.end());
        SCOPED_TRACE(::testing::Message() << "block " << c.block << ", " << c.outFrames << " frames");
        RunResult r = host(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Wav out = readWav(dir / "out.wav");
        ASSERT_EQ(out.frames(), c.outFrames);
        for (int ch = 0; ch < 2; ++ch)
            for (long long i = 0; i < c.outFrames; ++i) {
                const double want = i < frames ? 2.0 * in.ch(ch)[static_cast<size_t>(i)] : 0.0;
                ASSERT_EQ(out.ch(ch)[static_cast<size_t>(i)], want) << "channel " << ch << ", sample " << i;
            }
    }
}

// A render's memory does not grow with its length: inputs are read or generated, and outputs
// written and measured, block by block. Four tracks of both formats (a file, noise, the demo, a
// sine), each writing its output and a level log, peak at the same resident memory for 10 s as
// for 10 min. The rate is low only to keep the files small: held in memory, 10 min of one
// stereo input would still take 77 MB.
TEST(HostRender, MemoryStaysFlatFromTenSecondsToTenMinutes) {
    TempDir dir("pelmor-hostmem");
    const int rate = 8000;
    // One render of a given length: a generated sine file as the input of track 1, then four
    // tracks of alternating formats, each writing its output and its level log.
    auto render = [&](int seconds) {
        const std::string s = std::to_string(seconds);
        const std::string file = dir.path() + "/in" + s + ".wav";
        RunResult made = host({"render", "--plugin", pluginPath("clap"), "--gen", "sine:110:-6:" + s, "--rate",
                               std::to_string(rate), "--out", file, "--quiet"});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        const struct {
            const char* format;
            std::string input[2];
        } tracks[] = {{"clap", {"--in", file}},
                      {"vst3", {"--gen", "noise:-6:" + s}},
                      {"clap", {"--gen", "demo:" + s}},
                      {"vst3", {"--gen", "silence:1,sine:1000:-3:" + std::to_string(seconds - 1)}}};
        std::vector<std::string> args = {"render", "--rate", std::to_string(rate), "--json"};
        for (size_t k = 0; k < std::size(tracks); ++k) {
            const std::string n = std::to_string(k + 1);
            if (k > 0) args.push_back("--track");
            args.insert(args.end(),
                        {"--plugin", pluginPath(tracks[k].format), tracks[k].input[0], tracks[k].input[1], "--out",
                         dir.path() + "/o" + n + ".wav", "--level-log", dir.path() + "/l" + n + ".txt"});
        }
        RunResult r = host(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const phost::Json j = parseJson(r.out);
        // Every output has seconds * rate frames, e.g. 600 * 8000 = 4800000 for the long render;
        // wavFrames reads only the header.
        EXPECT_EQ(j["frames"].asNumber(), seconds * rate);
        for (int k = 1; k <= 4; ++k)
            EXPECT_EQ(wavFrames(dir.path() + "/o" + std::to_string(k) + ".wav"), seconds * rate);
        // The input file is removed so that both lengths start from a folder without it.
        std::filesystem::remove(file);
        return r.maxRssKb;
    };
    const long short10s = render(10);
    // The second render has 60 times the frames of the first.
    const long long10min = render(600);
    std::printf("[ memory   ] peak RSS: 10 s %ld kB, 10 min %ld kB\n", short10s, long10min);
    ASSERT_GT(short10s, 0);
    // 4 MB is under one byte per frame of the longer render.
    EXPECT_LT(long10min - short10s, 4096) << "10 s: " << short10s << " kB, 10 min: " << long10min << " kB";
}

// An input file that stops reading while the render plays (here: cut short under the running
// host) is an error, not silence passed off as the file's content.
TEST(HostRender, AnInputThatFailsMidRenderIsAnError) {
    TempDir dir("pelmor-hostcut");
    const std::string in = dir / "in.wav", out = dir / "out.wav";
    // 4 s of noise is written first as the input to be cut.
    RunResult made = host({"render", "--plugin", pluginPath("clap"), "--gen", "noise:-6:4", "--out", in, "--quiet"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    RunResult r;
    // The render runs in real time on its own thread, so it is still reading the input while this
    // thread cuts it.
    std::thread render([&] {
        r = host({"render", "--plugin", pluginPath("clap"), "--in", in, "--out", out, "--realtime"});
    });
    // Once the output grows the input is being read: cut it to its first few thousand frames.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    // Waits, for at most 30 s, until the output is larger than 100000 bytes.
    while (std::chrono::steady_clock::now() < deadline &&
           !(std::filesystem::exists(out, ec) && std::filesystem::file_size(out, ec) > 100000))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Cutting the input to 20000 bytes ends it well before the point the render has reached.
    std::filesystem::resize_file(in, 20000, ec);
    // ec is checked only after the join, so a failed assertion cannot leave the render thread
    // running.
    render.join();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // The error names the track and the file, and the exit code is 1.
    EXPECT_NE(r.err.find("track 1: reading '" + in + "' failed during the render"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}
