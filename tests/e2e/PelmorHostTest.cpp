// The built Pelmor.clap and Pelmor.vst3 as pelmor-host sees them through their entry points:
// identity, the parameter table, value texts, state, rendering, several instances, errors.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "E2eSupport.h"
#include "PrivateDisplay.h"

using namespace e2e;
using hosttest::RunResult;
using hosttest::Wav;

namespace {

// Maps "clap" to the CLAP file and any other text to the VST3 bundle, so a test can reach the
// other format by passing the name it is not running.
std::string pluginFor(const std::string& format) { return format == "clap" ? kClapFile : kVst3Bundle; }

// One row of the parameter table the host is expected to report; the row's position in kParamTable
// equals its id, which the state tests rely on when they index kParamTable by id.
struct ParamRow {
    double id;
    const char* name;
    // Plain, unnormalised units; for a row with step texts, def minus min is the index of the
    // default's text.
    double min, max, def;
    double step;  // 0: stepped list / boolean
    const char* label;
    // Only Match and Delta are expected to be reported as not automatable.
    bool automatable;
    // A non-empty list is what the tests take as "stepped"; entry k is the text for the value min
    // plus k.
    std::vector<std::string> stepTexts;  // enumerations and booleans
};

// Shared by the four switch rows: Anchor, Bypass, Match and Delta.
const std::vector<std::string> kOffOn = {"off", "on"};

// The 18 parameters both formats report first, in id order; the VST3 host bypass that follows them
// is checked on its own.
const ParamRow kParamTable[] = {
    {0, "Character", 0, 5, 3, 0, "", true, {"bus", "valve", "silicon", "reel", "iron", "oxide"}},
    {1, "Sag", 0, 1, 0.55, 0.01, "", true, {}},
    {2, "Drift", 0, 1, 0.06, 0.01, "", true, {}},
    {3, "Bias", 0, 1, 0.05, 0.01, "", true, {}},
    {4, "Knee", 1, 14, 4.5, 0.01, "", true, {}},
    {5, "Tilt", -6, 6, 0, 0.01, "dB", true, {}},
    {6, "HPF", 16, 400, 16, 1, "Hz", true, {}},
    {7, "Bump", 0, 3, 0, 0.01, "", true, {}},
    {8, "Narrow", 0, 6, 3, 0.01, "", true, {}},
    {9, "Quality", 0, 2, 1, 0, "", true, {"x1", "x4", "x8"}},
    {10, "Drive", 0, 2, 1, 0.01, "", true, {}},
    {11, "Mix", 0, 1, 1, 0.01, "", true, {}},
    {12, "Out", -12, 12, 0, 0.1, "dB", true, {}},
    {13, "Anchor", 0, 1, 0, 0, "", true, kOffOn},
    {14, "Bypass", 0, 1, 0, 0, "", true, kOffOn},
    {15, "Match", 0, 1, 1, 0, "", false, kOffOn},
    {16, "Delta", 0, 1, 0, 0, "", false, kOffOn},
    {17, "Machine Drive", 0, 2, 1, 0.01, "", true, {}},
};

// A continuous value's text: the number, then the label if there is one.
void expectValueText(const std::string& text, double value, const ParamRow& row) {
    // strtod parses the leading number and leaves end at the first character it did not use, e.g.
    // "100 Hz" gives 100 with end pointing at " Hz".
    char* end = nullptr;
    const double shown = std::strtod(text.c_str(), &end);
    // ASSERT ends this helper at once when the text has no number, so the checks below never read
    // an unparsed value.
    ASSERT_NE(end, text.c_str()) << row.name << ": '" << text << "' does not start with a number";
    // Half a step of tolerance allows the text to be rounded to its step: for Out (step 0.1) a
    // shown value of -4.5 passes for any value within 0.05 of it.
    EXPECT_NEAR(shown, value, row.step / 2 + 1e-9) << row.name << ": '" << text << "'";
    // Everything after the number, which must be exactly one space plus the unit, e.g. " dB" for
    // Tilt.
    const std::string rest = end;
    // Rows with an empty label must show the bare number with nothing after it.
    if (*row.label)
        EXPECT_EQ(rest, std::string(" ") + row.label) << row.name << ": '" << text << "'";
    else
        EXPECT_EQ(rest, "") << row.name << ": '" << text << "'";
}

// Root mean square of the samples; an empty vector gives 0 rather than dividing by zero.
double rms(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x * x;
    return v.empty() ? 0.0 : std::sqrt(s / static_cast<double>(v.size()));
}

// Runs each TEST_P once per format; GetParam() is "clap" or "vst3" as listed in
// INSTANTIATE_TEST_SUITE_P below.
class PelmorFormat : public PelmorEnv, public ::testing::WithParamInterface<std::string> {
protected:
    std::string plugin() const { return pluginFor(GetParam()); }
    bool isVst3() const { return GetParam() == "vst3"; }
};

}  // namespace

// A single `info` run is checked against the identity the plug-in must show: the VST3 branch reads
// the factory, its one class and the created component, the CLAP branch reads the entry's
// descriptor and the instance's extensions.
TEST_P(PelmorFormat, IdentityIsPelmorByOrvotone) {
    const phost::Json j = hostJson({"info", "--plugin", plugin()});
    const phost::Json& m = j["module"];
    if (isVst3()) {
        EXPECT_EQ(m["factory"]["vendor"].asString(), "Orvotone");
        EXPECT_EQ(m["factory"]["url"].asString(), "");
        EXPECT_EQ(m["factory"]["email"].asString(), "");
        EXPECT_EQ(m["factory"]["flags"].asNumber(), 16);
        EXPECT_TRUE(m["module_entry"].asBool());
        EXPECT_TRUE(m["module_exit"].asBool());
        EXPECT_TRUE(m["factory_is_shared"].asBool());
        EXPECT_TRUE(m["factory2"].asBool());
        EXPECT_TRUE(m["factory3"].asBool());
        // Exactly one class is expected, so the checks below read entry 0.
        ASSERT_EQ(m["classes"].size(), 1u);
        const phost::Json& c = m["classes"][0];
        EXPECT_EQ(c["class_id"].asString(), "F2AEE70D00DE4F4E4F72766F4F76706C");
        EXPECT_EQ(c["cardinality"].asNumber(), 2147483647);
        EXPECT_EQ(c["category"].asString(), "Audio Module Class");
        EXPECT_EQ(c["name"].asString(), "Pelmor");
        EXPECT_EQ(c["class_flags"].asNumber(), 2);
        EXPECT_EQ(c["sub_categories"].asString(), "Fx|Distortion");
        EXPECT_EQ(c["vendor"].asString(), "Orvotone");
        EXPECT_EQ(c["version"].asString(), "1.0.2");
        EXPECT_EQ(c["sdk_version"].asString(), "VST 3.8.1");
        // The UTF-16 class info must repeat the plain class info field by field.
        for (const char* key : {"class_id", "name", "vendor", "version", "sdk_version", "sub_categories"})
            EXPECT_EQ(c["utf16"][key].asString(), c[key].asString()) << key;
        EXPECT_EQ(c["utf16"]["class_flags"].asNumber(), 2);
        // Bad requests to the factory and the component give nothing.
        EXPECT_FALSE(m["unknown_class_created"].asBool());
        EXPECT_FALSE(m["unknown_interface_created"].asBool());
        const phost::Json& inst = j["instance"];
        EXPECT_FALSE(inst["unknown_iid_answered"].asBool());
        EXPECT_TRUE(inst["single_component"].asBool());
        // Expected false together with single_component being true.
        EXPECT_FALSE(inst["controller_class_id_ok"].asBool());
        EXPECT_TRUE(inst["can_process_32"].asBool());
        EXPECT_TRUE(inst["can_process_64"].asBool());
        for (const char* side : {"audio_inputs", "audio_outputs"}) {
            ASSERT_EQ(inst[side].size(), 1u) << side;
            EXPECT_EQ(inst[side][0]["channels"].asNumber(), 2) << side;
            EXPECT_EQ(inst[side][0]["bus_type"].asString(), "main") << side;
        }
        EXPECT_EQ(inst["event_inputs"].asNumber(), 0);
        EXPECT_EQ(inst["event_outputs"].asNumber(), 0);
        // Scans the reported interface names and ORs in a match, so channel_context may appear at
        // any position.
        bool channelContext = false;
        for (size_t i = 0; i < inst["interfaces"].size(); ++i)
            channelContext |= inst["interfaces"][i].asString() == "channel_context";
        EXPECT_TRUE(channelContext) << "the controller must take the host's track name";
    } else {
        EXPECT_EQ(m["clap_version"].asString(), "1.2.10");
        EXPECT_EQ(m["plugin_count"].asNumber(), 1);
        // Asking for a descriptor at an index equal to the count must return null.
        EXPECT_TRUE(m["descriptor_past_end_is_null"].asBool());
        ASSERT_EQ(m["plugins"].size(), 1u);
        const phost::Json& d = m["plugins"][0];
        EXPECT_EQ(d["clap_version"].asString(), "1.2.10");
        EXPECT_EQ(d["id"].asString(), "com.Orvotone.Pelmor");
        EXPECT_EQ(d["name"].asString(), "Pelmor");
        EXPECT_EQ(d["vendor"].asString(), "Orvotone");
        EXPECT_EQ(d["url"].asString(), "");
        EXPECT_EQ(d["manual_url"].asString(), "");
        EXPECT_EQ(d["support_url"].asString(), "");
        EXPECT_EQ(d["version"].asString(), "1.0.2");
        EXPECT_EQ(d["description"].asString(), "One shared analog machine across every track");
        ASSERT_EQ(d["features"].size(), 3u);
        EXPECT_EQ(d["features"][0].asString(), "audio-effect");
        EXPECT_EQ(d["features"][1].asString(), "distortion");
        EXPECT_EQ(d["features"][2].asString(), "utility");
        const phost::Json& inst = j["instance"];
        EXPECT_FALSE(inst["unknown_param_id_readable"].asBool());
        std::vector<std::string> exts;
        for (size_t i = 0; i < inst["extensions"].size(); ++i) exts.push_back(inst["extensions"][i].asString());
        // Each listed extension must be present; the instance may expose others as well.
        for (const char* e : {"clap.audio-ports", "clap.audio-ports-config", "clap.latency", "clap.tail", "clap.render",
                              "clap.state", "clap.params", "clap.track-info/1"})
            EXPECT_NE(std::find(exts.begin(), exts.end(), e), exts.end()) << e;
        for (const char* side : {"audio_inputs", "audio_outputs"}) {
            ASSERT_EQ(inst[side].size(), 1u) << side;
            EXPECT_EQ(inst[side][0]["channels"].asNumber(), 2) << side;
            EXPECT_EQ(inst[side][0]["port_type"].asString(), "stereo") << side;
        }
    }
    // Tail: infinite in both formats.
    EXPECT_EQ(j["activation"]["tail"].asNumber(), 4294967295.0);
}

TEST_P(PelmorFormat, ParameterTableDefaultsAndTexts) {
    const phost::Json j = hostJson({"info", "--plugin", plugin()});
    const phost::Json& params = j["params"];
    // VST3 reports the host bypass as a 19th entry; the loop below checks only the 18 shared rows,
    // by position.
    ASSERT_EQ(params.size(), isVst3() ? 19u : 18u);
    for (size_t i = 0; i < std::size(kParamTable); ++i) {
        const ParamRow& row = kParamTable[i];
        const phost::Json& p = params[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(p["id"].asNumber(), row.id);
        EXPECT_EQ(p["name"].asString(), row.name);
        EXPECT_DOUBLE_EQ(p["min"].asNumber(), row.min);
        EXPECT_DOUBLE_EQ(p["max"].asNumber(), row.max);
        // A tolerance is used because defaults such as 0.55 come back through floating-point
        // conversions.
        EXPECT_NEAR(p["default"].asNumber(), row.def, 1e-12);
        EXPECT_NEAR(p["value"].asNumber(), row.def, 1e-12);
        EXPECT_EQ(p["flags"]["automatable"].asBool(), row.automatable);
        EXPECT_FALSE(p["flags"]["bypass"].asBool());
        EXPECT_FALSE(p["flags"]["hidden"].asBool());
        EXPECT_FALSE(p["flags"]["readonly"].asBool());
        // Stepped-ness is derived from the table's step texts, not from step, so rows with step 0
        // but no texts would count as continuous.
        const bool stepped = !row.stepTexts.empty();
        EXPECT_EQ(p["flags"]["stepped"].asBool(), stepped);
        if (stepped) {
            ASSERT_EQ(p["step_texts"].size(), row.stepTexts.size());
            for (size_t k = 0; k < row.stepTexts.size(); ++k)
                EXPECT_EQ(p["step_texts"][k].asString(), row.stepTexts[k]);
            // Example: Character has def 3 and min 0, so its default text is entry 3, "reel";
            // Quality gives "x4"; Match gives "on".
            EXPECT_EQ(p["default_text"].asString(), row.stepTexts[static_cast<size_t>(row.def - row.min)]);
            if (isVst3()) {
                // The step count is the number of texts minus one: 5 for Character, 2 for Quality,
                // 1 for each switch.
                EXPECT_EQ(p["step_count"].asNumber(), static_cast<double>(row.stepTexts.size() - 1));
            }
        } else {
            expectValueText(p["default_text"].asString(), row.def, row);
            if (isVst3()) {
                EXPECT_EQ(p["step_count"].asNumber(), 0);
                EXPECT_EQ(p["units"].asString(), row.label);
            }
        }
        // Nothing has been set, so the current text must equal the default text.
        EXPECT_EQ(p["text"].asString(), p["default_text"].asString());
    }
    // The host bypass is the entry after the 18 shared ones, with id 65536, listed as a two-value
    // list.
    if (isVst3()) {
        const phost::Json& b = params[18];
        EXPECT_EQ(b["id"].asNumber(), 65536);
        EXPECT_EQ(b["name"].asString(), "Bypass");
        EXPECT_TRUE(b["flags"]["bypass"].asBool());
        EXPECT_TRUE(b["flags"]["list"].asBool());
        EXPECT_TRUE(b["flags"]["automatable"].asBool());
        EXPECT_EQ(b["step_count"].asNumber(), 1);
        EXPECT_EQ(b["value"].asNumber(), 0);
        ASSERT_EQ(b["step_texts"].size(), 2u);
        EXPECT_EQ(b["step_texts"][0].asString(), "off");
        EXPECT_EQ(b["step_texts"][1].asString(), "on");
    }
}

// Values set through the host: stepped ones round to their step, all clamp to the range,
// continuous ones keep their exact value, and texts are read as the plug-in shows them.
TEST_P(PelmorFormat, SetValuesRoundClampAndReadTexts) {
    // Each case pairs a --set argument with the stored value expected back and, for stepped rows,
    // the expected text.
    const struct {
        const char* setting;
        double id;
        double stored;
        const char* text;  // nullptr: not checked
    } cases[] = {
        {"HPF=100.4", 6, 100.4, nullptr},
        {"Out=13", 12, 12.0, nullptr},
        {"Out=-20", 12, -12.0, nullptr},
        {"Knee=0", 4, 1.0, nullptr},
        {"Sag=0.8", 1, 0.8, nullptr},
        {"Character=iron", 0, 4.0, "iron"},
        {"Character=2.6", 0, 3.0, "reel"},
        {"Character=7", 0, 5.0, "oxide"},
        {"Quality=x8", 9, 2.0, "x8"},
        {"Quality=0.4", 9, 0.0, "x1"},
        {"Anchor=on", 13, 1.0, "on"},
        {"Match=off", 15, 0.0, "off"},
        {"Machine Drive=1.5", 17, 1.5, nullptr},
        {"HPF=100 Hz", 6, 100.0, "100 Hz"},
        {"Tilt=-3", 5, -3.0, nullptr},
    };
    // One instance per setting, so that each result stands on its own.
    for (const auto& c : cases) {
        // Each case starts a fresh process without activating the plug-in, so no earlier setting
        // can leak into the next case.
        const phost::Json j = hostJson({"info", "--plugin", plugin(), "--no-activate", "--set", c.setting});
        // Looks the parameter up by id rather than by position in the reported list.
        const phost::Json* p = paramById(j["params"], c.id);
        ASSERT_NE(p, nullptr) << c.setting;
        // Worked cases: Out=13 clamps to 12, Knee=0 clamps to its minimum 1, Character=2.6 rounds
        // to 3 and shows "reel", Quality=0.4 rounds to 0 ("x1"), and "HPF=100 Hz" is read with its
        // unit as 100.
        EXPECT_NEAR((*p)["value"].asNumber(), c.stored, 1e-9) << c.setting;
        if (c.text) {
            EXPECT_EQ((*p)["text"].asString(), c.text) << c.setting;
        }
    }
}

// The state of all 18 values survives save and restore, and a state saved by one format
// restores in the other (both carry the same chunk).
TEST_P(PelmorFormat, StateRoundTripOfAllValues) {
    // Every setting differs from the row's default, so a value lost on save or restore would show
    // up as its default.
    const std::vector<std::string> settings = {"Character=1", "Sag=0.31", "Drift=0.42",       "Bias=0.13", "Knee=7.25",
                                               "Tilt=2.5",    "HPF=120",  "Bump=1.5",         "Narrow=4",  "Quality=2",
                                               "Drive=1.7",   "Mix=0.35", "Out=-4.5",         "Anchor=1",  "Bypass=1",
                                               "Match=0",     "Delta=1",  "Machine Drive=0.6"};
    // Indexed by id, in the same order as the settings above.
    const double expected[] = {1, 0.31, 0.42, 0.13, 7.25, 2.5, 120, 1.5, 4, 2, 1.7, 0.35, -4.5, 1, 1, 0, 1, 0.6};
    const std::string state = dir_ / "state.bin";
    // A short render writes the state file after processing a 0.2 s sine.
    std::vector<std::string> args = {"render",           "--plugin",    plugin(), "--gen",
                                     "sine:220:-12:0.2", "--state-out", state,    "--quiet"};
    for (const auto& s : settings) {
        args.push_back("--set");
        args.push_back(s);
    }
    RunResult r = host(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The state is read first by the format that saved it, then by the other one.
    for (const std::string& reader : {GetParam(), std::string(isVst3() ? "clap" : "vst3")}) {
        SCOPED_TRACE("saved by " + GetParam() + ", restored by " + reader);
        const phost::Json j = hostJson({"info", "--plugin", pluginFor(reader), "--state-in", state});
        // Every id 0 to 17 is checked against the value it was set to.
        for (int i = 0; i < 18; ++i)
            EXPECT_NEAR((*paramById(j["params"], i))["value"].asNumber(), expected[i], 1e-9) << kParamTable[i].name;
    }
}

// The whole instance state (custom name, editor size, preset link, A/B slots and values)
// written by one host process and read by another, in this format and in the other: every
// process writes the chunk back byte for byte. The values are exact in 32 bits, so adopting
// them through the shared machine changes nothing, and they equal a user preset of the
// shared preset file, so the link stays.
TEST_P(PelmorFormat, WholeStateTravelsBetweenProcessesAndFormats) {
    // The preset folder lives under the test's own config directory, so the shared preset file is
    // one this test controls.
    const std::string presets = std::string(dir_ / "config") + "/Orvotone/Pelmor";
    std::filesystem::create_directories(presets);
    // The preset's name is the same text the chunk below stores as its preset link.
    hosttest::writeFile(presets + "/presets.txt",
                        "3 1 0.750000 0.125000 0.250000 4.500000 0.500000 45.000000 0.250000 3.000000 1.000000"
                        "\tE2E Room\n");
    // The chunk is built by hand in the machine's native byte order; each lambda appends the raw
    // bytes of its argument.
    std::string chunk;
    auto put = [&chunk](const void* p, size_t n) { chunk.append(static_cast<const char*>(p), n); };
    auto i32 = [&put](int32_t v) { put(&v, 4); };
    auto f32 = [&put](float v) { put(&v, 4); };
    // Each text becomes a zero-filled 64-byte field, so shorter names are padded with zeros.
    auto text = [&put](const std::string& t) {
        char field[64] = {};
        std::memcpy(field, t.data(), t.size());
        put(field, 64);
    };
    i32(0x50454C4D);
    i32(3);
    // The custom name, followed by two integers the comment above calls the editor size, then the
    // linked preset's name.
    text("Lead Vox \xc3\xa9");
    i32(1200);
    i32(700);
    text("E2E Room");
    // The comma operator runs these seven 4-byte writes left to right, in this order.
    f32(1.5f), i32(1), i32(1), f32(0.5f), i32(0), i32(1), i32(1);
    const double values[18] = {3, 0.75, 0.125, 0.25, 4.5, 0.5, 45, 0.25, 3, 1, 1.25, 0.5, -3, 1, 0, 1, 0, 1};
    // The 18 values are written as 8-byte doubles, in id order.
    for (double v : values) put(&v, 8);
    // 4+4+64+4+4+64 = 144 bytes, plus 7×4 = 28 is 172, plus 18×8 = 144 gives 316.
    ASSERT_EQ(chunk.size(), 316u);
    const std::string prepared = dir_ / "prepared.bin";
    hosttest::writeFile(prepared, chunk);

    // The format that is not under test, used for the middle hop.
    const std::string other = isVst3() ? "clap" : "vst3";
    struct Hop {
        std::string format, in, out;
        bool render;  // a quarter of a second at the audio rate: idle passes run meanwhile
    };
    // The first hop only loads and saves; the next two render in the other format and then back in
    // this one, each reading the previous hop's output.
    const Hop hops[] = {{GetParam(), prepared, dir_ / "first.bin", false},
                        {other, dir_ / "first.bin", dir_ / "second.bin", true},
                        {GetParam(), dir_ / "second.bin", dir_ / "third.bin", true}};
    for (const Hop& h : hops) {
        SCOPED_TRACE(h.format + " reads " + h.in);
        const phost::Json j =
            h.render ? hostJson({"render", "--plugin", pluginFor(h.format), "--gen", "silence:0.25", "--realtime",
                                 "--state-in", h.in, "--state-out", h.out})
                     : hostJson({"info", "--plugin", pluginFor(h.format), "--state-in", h.in, "--state-out", h.out});
        // A render report nests the parameters under its first track, an info report lists them at
        // top level.
        const phost::Json& params = h.render ? j["tracks"][0]["params"] : j["params"];
        // Exact equality is used because the values must survive unchanged.
        for (int i = 0; i < 18; ++i) EXPECT_EQ((*paramById(params, i))["value"].asNumber(), values[i]) << i;
        const std::string saved = hosttest::readFile(h.out);
        // Example: a VST3 hop writes 316 + 4 = 320 bytes, a CLAP hop 316.
        ASSERT_EQ(saved.size(), h.format == "vst3" ? 320u : 316u) << "VST3 adds the host bypass flag";
        EXPECT_EQ(saved.substr(0, 316), chunk) << "written back byte for byte";
        if (h.format == "vst3") {
            // The four trailing bytes are all zero, since the host bypass was never set.
            EXPECT_EQ(saved.substr(316), std::string(4, '\0'));
        }
    }
}

// Renders the 8-second demo at three rates and checks length, channel count, finite samples and
// that the machine changes the sound.
TEST_P(PelmorFormat, RenderKeepsLengthChannelsAndFiniteAudio) {
    for (const char* rate : {"44100", "48000", "96000"}) {
        SCOPED_TRACE(rate);
        const std::string out = dir_ / (std::string("demo") + rate + ".wav");
        const phost::Json j = hostJson({"render", "--plugin", plugin(), "--demo", out, "--rate", rate});
        const Wav w = hosttest::readWav(out);
        EXPECT_EQ(w.rate, std::atof(rate));
        ASSERT_EQ(w.channels(), 2);
        // The demo is 8 seconds long, so 96000 Hz gives 768000 frames.
        EXPECT_EQ(w.frames(), static_cast<int64_t>(8 * std::atof(rate)));
        EXPECT_EQ(j["tracks"][0]["non_finite"].asNumber(), 0);
        EXPECT_EQ(j["tracks"][0]["process_errors"].asNumber(), 0);
        for (int c = 0; c < 2; ++c) {
            for (double v : w.ch(c)) ASSERT_TRUE(std::isfinite(v));
            // An RMS above 0.01 on each channel rules out silence or near silence.
            EXPECT_GT(rms(w.ch(c)), 0.01) << "the demo must come out audible";
        }
        // The machine shapes the sound: the output is not the (delayed) input that bypass gives.
        const std::string dry = dir_ / (std::string("dry") + rate + ".wav");
        // The same demo rendered with the plug-in's own Bypass on and level match off, as the
        // reference dry signal.
        hostJson({"render", "--plugin", plugin(), "--demo", dry, "--rate", rate, "--set", "Bypass=on", "--set",
                  "Match=off"});
        const Wav d = hosttest::readWav(dry);
        ASSERT_EQ(d.frames(), w.frames());
        for (int c = 0; c < 2; ++c) {
            double diff = 0.0;
            // The squared difference is summed without aligning for latency, and its RMS over all
            // frames must exceed 0.01 on each channel.
            for (size_t i = 0; i < d.ch(c).size(); ++i) diff += std::pow(w.ch(c)[i] - d.ch(c)[i], 2);
            EXPECT_GT(std::sqrt(diff / static_cast<double>(d.frames())), 0.01) << "channel " << c;
        }
    }
}

// Bypassed without level match, the output is the input delayed by the reported latency
// (61 samples at 48 kHz: the drift line's centre plus the oversampler's 9).
TEST_P(PelmorFormat, BypassGivesTheInputDelayedByTheReportedLatency) {
    // Each io string is "inputs-outputs": stereo to stereo, mono to stereo and mono to mono.
    for (const char* io : {"2-2", "1-2", "1-1"}) {
        SCOPED_TRACE(io);
        const bool monoIn = io[0] == '1';
        // Example: "1-2" gives monoIn true and outs 2.
        const int outs = io[2] - '0';
        const std::string in = dir_ / "in.wav", out = dir_ / "out.wav";
        // 24000 frames is half a second at the 48000 Hz the file is written with.
        std::vector<double> l(24000), rr(24000);
        for (size_t i = 0; i < l.size(); ++i) {
            // The two channels carry different signals, so a swapped or duplicated channel fails
            // the comparison.
            l[i] = 0.4 * std::sin(0.031 * static_cast<double>(i)) * std::sin(0.0007 * static_cast<double>(i));
            rr[i] = 0.3 * std::sin(0.017 * static_cast<double>(i) + 1.0);
        }
        // A mono input file carries only the left signal.
        hosttest::writeWav(in, monoIn ? std::vector<std::vector<double>>{l} : std::vector<std::vector<double>>{l, rr},
                           48000);
        for (bool dbl : {false, true}) {
            // Double-precision processing is tried only for VST3; the CLAP pass runs once.
            if (dbl && !isVst3()) continue;
            std::vector<std::string> args = {"render", "--plugin", plugin(), "--in",      in,      "--out",    out,
                                             "--io",   io,         "--set",  "Bypass=on", "--set", "Match=off"};
            if (dbl) args.push_back("--double");
            const phost::Json j = hostJson(args);
            const auto latency = static_cast<size_t>(j["tracks"][0]["latency"].asNumber());
            EXPECT_EQ(latency, 61u);
            const Wav w = hosttest::readWav(out);
            ASSERT_EQ(w.channels(), outs);
            ASSERT_EQ(w.frames(), 24000);
            for (int c = 0; c < outs; ++c) {
                // With mono input every output must carry l; with stereo input output 0 carries l
                // and output 1 carries rr.
                const std::vector<double>& src = (monoIn || c == 0) ? l : rr;
                for (size_t i = 0; i < 24000; ++i) {
                    // The expected sample is the input from 61 samples earlier, rounded to float
                    // precision; the first 61 samples must be zero.
                    const double want = i >= latency ? static_cast<float>(src[i - latency]) : 0.0;
                    ASSERT_NEAR(w.ch(c)[i], want, 1e-6) << "channel " << c << " sample " << i << " latency " << latency;
                }
            }
        }
    }
}

// Compares the latency reported by the two formats at each rate, and the tail of the format under
// test.
TEST_P(PelmorFormat, LatencyAndTailAreTheSameInBothFormats) {
    for (const char* rate : {"44100", "48000", "96000"}) {
        const phost::Json mine = hostJson({"info", "--plugin", plugin(), "--rate", rate});
        const phost::Json other = hostJson({"info", "--plugin", pluginFor(isVst3() ? "clap" : "vst3"), "--rate", rate});
        EXPECT_EQ(mine["activation"]["latency"].asNumber(), other["activation"]["latency"].asNumber()) << rate;
        // A bound of 1000 samples keeps the reported latency plausible at every rate.
        EXPECT_LT(mine["activation"]["latency"].asNumber(), 1000) << rate;
        EXPECT_EQ(mine["activation"]["tail"].asNumber(), 4294967295.0) << rate;
    }
}

TEST_P(PelmorFormat, AutomationReachesThePlugIn) {
    // A 1-second sine rendered in 256-frame blocks, with four changes scheduled; one is given in
    // samples ("12000smp") rather than seconds.
    const phost::Json j =
        hostJson({"render", "--plugin", plugin(), "--gen", "sine:440:-6:1", "--block", "256", "--at", "0.25:Out=-6",
                  "--at", "0.5:Character=iron", "--at", "12000smp:Sag=0.9", "--at", "0.75:Bypass=on", "--quiet"});
    // The parameter values read after the render, which must reflect every scheduled change.
    const phost::Json& values = j["tracks"][0]["params"];
    EXPECT_NEAR((*paramById(values, 12))["value"].asNumber(), -6.0, 1e-9);
    EXPECT_EQ((*paramById(values, 0))["text"].asString(), "iron");
    EXPECT_NEAR((*paramById(values, 1))["value"].asNumber(), 0.9, 1e-9);
    // Id 14 is the plug-in's own Bypass, which the last change switched on.
    EXPECT_EQ((*paramById(values, 14))["value"].asNumber(), 1);
    EXPECT_EQ(j["tracks"][0]["non_finite"].asNumber(), 0);
}

TEST_P(PelmorFormat, SeveralInstancesInOneProcess) {
    const std::string a = dir_ / "a.wav", b = dir_ / "b.wav", c = dir_ / "c.wav";
    // Four tracks separated by --track: a named sine, a noise with Anchor on, the demo with Drive
    // 1.5, and a silence with no output file.
    const phost::Json j =
        hostJson({"render",       "--plugin",  plugin(),  "--gen",      "sine:100:-3:1", "--out", a,
                  "--track-name", "Kick",      "--track", "--gen",      "noise:-20:0.5", "--out", b,
                  "--set",        "Anchor=on", "--track", "--demo",     "--out",         c,       "--set",
                  "Drive=1.5",    "--track",   "--gen",   "silence:0.3"});
    ASSERT_EQ(j["tracks"].size(), 4u);
    // At 48000 Hz: 1 s, 0.5 s and the 8-second demo.
    const int64_t lengths[] = {48000, 24000, 8 * 48000};
    const std::string outs[] = {a, b, c};
    for (int t = 0; t < 3; ++t) {
        const Wav w = hosttest::readWav(outs[t]);
        EXPECT_EQ(w.frames(), lengths[t]) << outs[t];
        EXPECT_EQ(w.channels(), 2);
        for (int ch = 0; ch < 2; ++ch)
            for (double v : w.ch(ch)) ASSERT_TRUE(std::isfinite(v)) << outs[t];
        EXPECT_EQ(j["tracks"][t]["non_finite"].asNumber(), 0);
    }
    // The run's frame count equals the demo's, the longest of the four tracks.
    EXPECT_EQ(j["frames"].asNumber(), 8 * 48000);
}

TEST_P(PelmorFormat, HostTrackNameIsAccepted) {
    // The track gets a name at start and a new one at 0.1 s; --log-host makes the host print the
    // calls it receives.
    RunResult r = host({"render", "--plugin", plugin(), "--gen", "silence:0.3", "--track-name", "Lead Vox",
                        "--rename-at", "0.1:Gitarre \xc3\xa9", "--log-host"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The render must not report that the plug-in refused a track name.
    EXPECT_EQ(r.err.find("takes no track name"), std::string::npos) << r.err;
    // Exactly one log line is expected for the initial name.
    EXPECT_EQ(r.lines("HOST track=1 track-name \"Lead Vox\"").size(), 1u) << r.out;
}

// The name generator makes the test names end in "clap" or "vst3".
INSTANTIATE_TEST_SUITE_P(Formats, PelmorFormat, ::testing::Values("clap", "vst3"),
                         [](const auto& p) { return p.param; });

// The host's bypass is part of the saved VST3 state: a fresh instance in another process
// restores it, reports it through its controller, and passes the input delayed by the reported
// latency; a state saved unbypassed comes back running. The plug-in's own Bypass is restored
// either way.
TEST_F(PelmorEnv, Vst3HostBypassSurvivesAReload) {
    // Stereo input for the reload, different from the sine used when the state is saved.
    const std::string in = dir_ / "in.wav", out = dir_ / "out.wav";
    std::vector<double> l(24000), r(24000);
    for (size_t i = 0; i < l.size(); ++i) {
        l[i] = 0.5 * std::sin(0.023 * static_cast<double>(i)) * std::sin(0.0011 * static_cast<double>(i));
        r[i] = 0.4 * std::sin(0.041 * static_cast<double>(i) + 0.5);
    }
    hosttest::writeWav(in, {l, r}, 48000);
    struct Case {
        const char* hostBypass;
        const char* ownBypass;
        bool bypassedAfter;
    };
    // Host bypass on with the plug-in's own Bypass off or on, then host bypass off; only host
    // bypass decides whether the reloaded instance passes the input through.
    for (const Case& c : {Case{"1", "off", true}, Case{"1", "on", true}, Case{"0", "off", false}}) {
        SCOPED_TRACE(std::string("host bypass ") + c.hostBypass + ", own Bypass " + c.ownBypass);
        const std::string state = dir_ / "saved.bin";
        // The host bypass is set by its id 65536, the plug-in's own Bypass by name.
        RunResult saved = host({"render", "--plugin", kVst3Bundle, "--gen", "sine:330:-6:0.2", "--set",
                                std::string("65536=") + c.hostBypass, "--set", std::string("Bypass=") + c.ownBypass,
                                "--set", "Match=off", "--state-out", state});
        ASSERT_EQ(saved.exitCode, 0) << saved.err;
        // 320 bytes: the 316-byte chunk plus the host bypass field.
        ASSERT_EQ(hosttest::readFile(state).size(), 320u);

        const phost::Json j =
            hostJson({"render", "--plugin", kVst3Bundle, "--in", in, "--out", out, "--state-in", state});
        const phost::Json& params = j["tracks"][0]["params"];
        EXPECT_EQ((*paramById(params, 65536))["value"].asNumber(), c.bypassedAfter ? 1 : 0);
        EXPECT_EQ((*paramById(params, 14))["text"].asString(), c.ownBypass);
        const auto latency = static_cast<size_t>(j["tracks"][0]["latency"].asNumber());
        EXPECT_EQ(latency, 61u);
        const Wav w = hosttest::readWav(out);
        ASSERT_EQ(w.channels(), 2);
        ASSERT_EQ(w.frames(), 24000);
        // The largest absolute deviation from the delayed input, over both channels.
        double worst = 0.0;
        for (int ch = 0; ch < 2; ++ch) {
            const std::vector<double>& src = ch == 0 ? l : r;
            for (size_t i = 0; i < 24000; ++i) {
                const double want = i >= latency ? static_cast<float>(src[i - latency]) : 0.0;
                worst = std::max(worst, std::fabs(w.ch(ch)[i] - want));
            }
        }
        // Bypassed output must match within 1e-6; running output must differ somewhere by more
        // than 0.01.
        if (c.bypassedAfter)
            EXPECT_LT(worst, 1e-6) << "the delayed input";
        else
            EXPECT_GT(worst, 0.01) << "the machine shapes the sound";
    }
}

// The host run with --vst3-null-pointers must still finish the demo with finite output and its
// full 8 s at 48000 Hz.
TEST_F(PelmorEnv, Vst3NullPointersAreSafe) {
    const std::string out = dir_ / "null.wav";
    const phost::Json k =
        hostJson({"render", "--plugin", kVst3Bundle, "--demo", out, "--vst3-null-pointers", "--transport", "none"});
    EXPECT_EQ(k["tracks"][0]["non_finite"].asNumber(), 0);
    EXPECT_EQ(hosttest::readWav(out).frames(), 8 * 48000);
}

// A project saved with "bus" is reopened on a computer where hosts that have since closed left
// "iron" in the segment: the project sounds as it was saved, in either format, whichever format
// left the segment, and the reopened instance makes its machine the shared one.
TEST_F(PelmorEnv, ReopenedProjectKeepsItsMachineOverOneLeftInTheSegment) {
    struct Case {
        const char* leftBy;
        const char* reopenedIn;
    };
    // All four pairings of the format that leaves the segment and the format that reopens the
    // project.
    for (const Case& c : {Case{"clap", "clap"}, Case{"vst3", "vst3"}, Case{"clap", "vst3"}, Case{"vst3", "clap"}}) {
        SCOPED_TRACE(std::string("left by ") + c.leftBy + ", reopened in " + c.reopenedIn);
        const std::string project = dir_ / "project.bin";
        // The project is saved from a bare info run with bus and Sag 0.3.
        hostJson({"info", "--plugin", pluginFor(c.reopenedIn), "--set", "Character=bus", "--set", "Sag=0.3",
                  "--state-out", project});
        std::error_code ec;
        // Removing the segment file means the next run starts from a fresh segment; the error code
        // absorbs a missing file.
        std::filesystem::remove(shmPath(registry_), ec);

        // Another project, played and closed: its machine stays in the segment.
        hostJson({"render", "--plugin", pluginFor(c.leftBy), "--gen", "silence:0.3", "--realtime", "--at",
                  "0.1:Character=iron", "--at", "0.1:Sag=0.8"});
        const SegmentSummary left = summarizeSegment(registry_);
        // 4 is iron's index in Character's step texts.
        ASSERT_EQ(left.character, 4) << "iron left in the segment";
        // No instance is live once the host process has exited.
        ASSERT_EQ(left.live, 0) << "nobody plays on it any more";

        const phost::Json j = hostJson({"render", "--plugin", pluginFor(c.reopenedIn), "--gen", "silence:0.3",
                                        "--realtime", "--state-in", project});
        const phost::Json& params = j["tracks"][0]["params"];
        EXPECT_EQ((*paramById(params, 0))["text"].asString(), "bus");
        EXPECT_NEAR((*paramById(params, 1))["value"].asNumber(), 0.3, 1e-9);
        // 0 is bus's index, so the reopened project's machine replaced the one left in the
        // segment.
        EXPECT_EQ(summarizeSegment(registry_).character, 0) << "the reopened project's machine is the machine now";
        // Cleared so the next case starts without a segment.
        std::filesystem::remove(shmPath(registry_), ec);
    }
}

// While another host plays on the machine, a project opened meanwhile joins that machine: the
// shared machine keeps its meaning for the instance already playing.
TEST_F(PelmorEnv, ProjectOpenedBesideALiveInstanceAdoptsTheSharedMachine) {
    for (const char* format : {"clap", "vst3"}) {
        SCOPED_TRACE(format);
        const std::string project = dir_ / "project.bin";
        // The project is saved with bus, then the segment is removed so the peer below creates it
        // afresh.
        hostJson({"info", "--plugin", pluginFor(format), "--set", "Character=bus", "--state-out", project});
        std::error_code ec;
        std::filesystem::remove(shmPath(registry_), ec);

        // The other host plays (in the other format) until the test ends it.
        const std::string other = pluginFor(format == std::string("clap") ? "vst3" : "clap");
        // The child becomes the other host; the parent goes on with the test.
        const pid_t peer = fork();
        if (peer == 0) {
            // Its own process group lets kill(-peer, ...) below reach the child and anything it
            // starts.
            setpgid(0, 0);
            // The child needs the same environment as the test's host runs so that it uses the
            // same segment and config.
            for (const auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
            // The child's stdout and stderr go to /dev/null so its report does not mix with the
            // test's output.
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, 1);
            dup2(devNull, 2);
            const std::string exe = hosttest::hostExe();
            // Plays two minutes of silence in real time and switches Character to iron at 0.05 s.
            execl(exe.c_str(), exe.c_str(), "render", "--plugin", other.c_str(), "--gen", "silence:120", "--realtime",
                  "--quiet", "--at", "0.05:Character=iron", static_cast<char*>(nullptr));
            // Reached only if execl fails; _exit leaves without running the parent's atexit
            // handlers.
            _exit(127);
        }
        ASSERT_GT(peer, 0);
        // Polls every 20 ms for up to 60 s until the peer's iron shows in the segment.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        SegmentSummary seen;
        // The assignment inside the condition keeps the last summary for the checks that follow.
        while ((seen = summarizeSegment(registry_)).character != 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(seen.character, 4);
        // One live instance: the peer.
        EXPECT_EQ(seen.live, 1);

        const phost::Json j = hostJson(
            {"render", "--plugin", pluginFor(format), "--gen", "silence:0.3", "--realtime", "--state-in", project});
        // Saved with bus, but opened beside a live iron machine, the project takes iron.
        EXPECT_EQ((*paramById(j["tracks"][0]["params"], 0))["text"].asString(), "iron");
        EXPECT_EQ(summarizeSegment(registry_).character, 4);
        int status = 0;
        // WNOHANG returns 0 only while the child is still running, so the peer was still playing
        // during the check.
        EXPECT_EQ(waitpid(peer, &status, WNOHANG), 0) << "the other host was still playing";
        // A negative pid signals the child's whole process group.
        kill(-peer, SIGTERM);
        // Reaps the child so no zombie is left before the next format.
        waitpid(peer, &status, 0);
        std::filesystem::remove(shmPath(registry_), ec);
    }
}

namespace {

// The test's segment, mapped for reading and writing while it lives: it plays the part of
// another instance's editor towards the one live slot.
class SegmentPeer {
public:
    // Maps the named shared-memory segment read-write; on any failure reg_ stays null and every
    // method reports nothing.
    explicit SegmentPeer(const std::string& name) {
        // shm_open takes a name with a leading slash.
        const int fd = shm_open(("/" + name).c_str(), O_RDWR, 0);
        if (fd < 0) return;
        struct stat st {};
        // Maps only when the segment's size equals the registry struct's, so a missing, empty or
        // differently sized segment is never read.
        if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) == sizeof(pelmor::PelmorRegistry)) {
            void* p = mmap(nullptr, sizeof(pelmor::PelmorRegistry), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) reg_ = static_cast<pelmor::PelmorRegistry*>(p);
        }
        // The descriptor can be closed once mapped; the mapping stays valid until munmap.
        close(fd);
    }
    ~SegmentPeer() {
        if (reg_) munmap(reg_, sizeof(pelmor::PelmorRegistry));
    }
    // Copying is deleted because two copies would each unmap the same mapping.
    SegmentPeer(const SegmentPeer&) = delete;
    SegmentPeer& operator=(const SegmentPeer&) = delete;

    // The one live slot, or null.
    pelmor::Slot* liveSlot() const {
        // Scans the slots in order and returns the first whose state reads as live.
        if (!reg_) return nullptr;
        for (pelmor::Slot& slot : reg_->slots)
            if (pelmor::atomicLoad(slot.state) == pelmor::kSlotLive) return &slot;
        return nullptr;
    }
    // The track settings the live slot last published, once it has.
    bool share(pelmor::TrackState& out) const {
        pelmor::TrackShare s;
        const pelmor::Slot* slot = liveSlot();
        // False when there is no live slot or its share has nothing to load yet.
        if (!slot || !slot->share.load(s)) return false;
        out = s.live;
        return true;
    }
    // Sets the live slot's Drive, Mix, Out and Anchor as another instance's editor does.
    bool postIntent(const pelmor::TrackState& state) {
        // With no live slot nothing is written and false is returned.
        pelmor::Slot* slot = liveSlot();
        if (!slot) return false;
        // The intent is addressed to the slot's current id.
        pelmor::atomicStore(slot->intentTarget, pelmor::atomicLoad(slot->id));
        slot->intent.store(state);
        // The generation is incremented last, after target and intent are written.
        pelmor::atomicIncrement(slot->intentGen);
        return true;
    }

private:
    pelmor::PelmorRegistry* reg_ = nullptr;
};

// Waits up to `seconds` for `done`.
template <class F>
bool waitFor(F done, double seconds) {
    // Deadline measured on the steady clock, so wall-clock changes do not affect it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // done() is tested before the deadline, so a condition already met returns true without
    // sleeping, and it is tested once more before giving up.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The host's report lines about calls it received (gestures, values, restarts) after the line
// `from` up to the line `to`.
std::vector<std::string> callsBetween(const std::string& out, const std::string& from, const std::string& to) {
    // Collects report lines strictly between the first line equal to `from` and the next line
    // equal to `to`; without `to` it runs to the end of the output.
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside) {
            // The `from` line itself is not collected.
            inside = line == from;
        } else if (line == to) {
            break;
        } else if (line.rfind("gesture ", 0) == 0 || line.rfind("value ", 0) == 0 || line.rfind("restart ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace

// Another instance's editor sets this track's Drive and Mix, later its Out and Anchor; the idle
// pass applies them and tells the VST3 host, one gesture per parameter in the order Drive, Mix,
// Out, Anchor. While the editor's view is attached, the host's component handler hears them on
// its own (run loop) thread; with the editor closed there is no run loop to deliver from and
// they come from the plug-in's idle thread.
TEST_F(PelmorEnv, Vst3IdlePassTellsTheHostOnItsRunLoopWhileTheEditorIsOpen) {
    // The editor must really open: a view whose editor cannot open fails its attach and is given
    // no run loop.
    displaytest::PrivateDisplay display;
    // The editor needs a display to open, so the test stops at once without one.
    ASSERT_TRUE(display.ready()) << "Xvfb did not start";
    // Marker files the host's script waits on before closing the editor and before finishing.
    const std::string attachedDone = dir_ / "attached-done", closedDone = dir_ / "closed-done";
    RunResult gui;
    // run blocks until the host exits, so it runs on its own thread while this thread drives the
    // segment.
    std::thread host_([&] {
        auto env = env_;
        env["DISPLAY"] = display.name();
        // The host script waits up to 60000 for the first file, waits 300, closes the editor, then
        // waits for the second file and 300 more.
        gui = run(reportingPid({hosttest::hostExe(), "gui", kVst3Bundle, "--",
                                "waitfile " + attachedDone + " 60000; wait 300; close; waitfile " + closedDone +
                                    " 60000; wait 300"}),
                  env, 150);
    });
    // Writes both marker files so the host's script does not sit out its waits, then joins the
    // host thread.
    auto finish = [&] {
        hosttest::writeFile(attachedDone, "");
        hosttest::writeFile(closedDone, "");
        host_.join();
    };

    pelmor::TrackState seen;
    // A new SegmentPeer on each poll, because the segment may not exist yet and a peer that failed
    // to map never retries.
    ASSERT_TRUE(waitFor([&] { return SegmentPeer(registry_).share(seen); }, 60)) << "the instance never joined";
    {
        SegmentPeer peer(registry_);
        // Drive 1.7 and Mix 0.4 differ from their defaults while Out 0 and Anchor 0 equal theirs,
        // so calls are expected only for ids 10 and 11.
        EXPECT_TRUE(peer.postIntent({1.7f, 0, 0.4f, 0.0f}));
        // Waits until the live slot publishes the new Drive and Mix, i.e. the idle pass has
        // applied them.
        EXPECT_TRUE(waitFor([&] { return peer.share(seen) && seen.drive == 1.7f && seen.mix == 0.4f; }, 30));
    }
    // Lets the host's script go on to close the editor.
    hosttest::writeFile(attachedDone, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the host closes the editor meanwhile
    {
        SegmentPeer peer(registry_);
        // Drive and Mix are unchanged, so only Out (id 12) and Anchor (id 13) should produce
        // calls.
        EXPECT_TRUE(peer.postIntent({1.7f, 1, 0.4f, -3.0f}));
        EXPECT_TRUE(waitFor([&] { return peer.share(seen) && seen.out == -3.0f && seen.anchor == 1; }, 30));
    }
    finish();
    // The host's stdout holds the "opened", "closed" and "done" markers and the calls between
    // them.
    ASSERT_EQ(gui.exitCode, 0) << gui.out << gui.err;
    // The timer may deliver after the host has seen the file: the editor closing is the limit.
    EXPECT_EQ(callsBetween(gui.out, "opened", "closed"),
              (std::vector<std::string>{"gesture begin 10", "value 10 1.7", "gesture end 10", "gesture begin 11",
                                        "value 11 0.4", "gesture end 11"}))
        << gui.out;
    // After the editor closed, each call is marked as arriving off the main thread.
    EXPECT_EQ(callsBetween(gui.out, "closed", "done"),
              (std::vector<std::string>{"gesture begin 12 off-main-thread", "value 12 -3 off-main-thread",
                                        "gesture end 12 off-main-thread", "gesture begin 13 off-main-thread",
                                        "value 13 1 off-main-thread", "gesture end 13 off-main-thread"}))
        << gui.out;
}

TEST_F(PelmorEnv, ClapAndVst3InstancesShareOneProcess) {
    // One process hosts a CLAP track and a VST3 track, reported in the order given.
    const phost::Json j = hostJson({"render", "--gen", "sine:200:-6:0.5", "--plugin", kClapFile, "--track", "--plugin",
                                    kVst3Bundle, "--gen", "sine:300:-6:0.5", "--realtime"});
    ASSERT_EQ(j["tracks"].size(), 2u);
    EXPECT_EQ(j["tracks"][0]["format"].asString(), "clap");
    EXPECT_EQ(j["tracks"][1]["format"].asString(), "vst3");
}

TEST_F(PelmorEnv, ErrorsAreOneLineWithNonZeroExit) {
    // Fixtures: a mono file, a four-channel file, and a file that starts with "RIFF" but is not a
    // WAV file.
    hosttest::writeWav(dir_ / "mono.wav", {std::vector<double>(4800, 0.1)}, 48000);
    hosttest::writeWav(dir_ / "quad.wav", std::vector<std::vector<double>>(4, std::vector<double>(4800)), 48000);
    hosttest::writeFile(dir_ / "text.wav", "RIFF but not really");
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"render", "--plugin", kClapFile, "--in", dir_ / "none.wav"}, "does not exist"},
        {{"render", "--plugin", kVst3Bundle, "--in", dir_ / "mono.wav"}, "is mono"},
        {{"render", "--plugin", kClapFile, "--in", dir_ / "quad.wav"}, "has 4 channels"},
        {{"render", "--plugin", kVst3Bundle, "--in", dir_ / "text.wav"}, "cannot read"},
        {{"render", "--plugin", kClapFile, "--gen", "silence:0.1", "--set", "Saturation=1"}, "unknown parameter"},
        {{"render", "--plugin", kVst3Bundle, "--gen", "silence:0.1", "--set", "Character=plasma"}, "not a value"},
        {{"info", "--plugin", dir_ / "Pelmor.clap"}, "does not exist"},
        {{"info", "--plugin", dir_.path()}, "is not a plug-in"},
        {{"info", "--plugin", kTestPlugDir + "/NotAPlugin.so"}, "exports neither"},
        {{"info", "--plugin", dir_ / "text.wav"}, "is not a plug-in"},
    };
    // Each bad request must fail with a nonzero exit, not a signal, and name its reason.
    for (const auto& c : cases) {
        RunResult r = host(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_NE(r.exitCode, 0) << joined;
        // A signal of 0 means the host exited by itself rather than crashing.
        EXPECT_EQ(r.signal, 0) << joined;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << joined << "\n" << r.err;
        // Exactly one newline on stderr: the error is a single line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << joined << "\n" << r.err;
    }
}
