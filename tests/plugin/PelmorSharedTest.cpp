// Several Pelmor instances in one process on one private registry: the shared machine
// (seeding, adoption, publishing), the track's state, host notifications, undoable edits,
// names, the machine-wide switch word, activation and a slot reaped by another process.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PelmorTestKit.h"

namespace {

using namespace pelmortest;

// A plain registry client beside the instances, as another process would see the segment.
struct Observer {
    // Opening takes a registry slot of its own, which later tests rely on: four opened clients
    // push the next instance to slot 4, and an observer opened early keeps its slot through a
    // rejoin. A failed open is reported with EXPECT, so the observer still exists and the test
    // carries on.
    Observer() : shm(testRegistryName()) { EXPECT_TRUE(shm.open()); }
    // Reads the machine as last published; a failed load is flagged but the default-constructed
    // state is still returned.
    pelmor::MachineState machine() {
        pelmor::MachineState m;
        EXPECT_TRUE(shm.loadMachine(m));
        return m;
    }
    // Each call refreshes the whole snapshot, so the returned reference points into `snap` and is
    // overwritten by the next lane() call; callers compare it at once.
    const pelmor::PelmorSHM::UiLane& lane(int slot) {
        shm.uiSnapshot(snap);
        return snap.lanes[slot];
    }
    pelmor::PelmorSHM shm;
    pelmor::PelmorSHM::UiSnapshot snap;
};

// Counts only begin, perform and end calls ('b', 'p', 'e'), the triple the host sees for one
// gesture; any other kind of recorded call is ignored.
int gestures(const RecordingBridge& bridge) {
    int n = 0;
    for (const auto& c : bridge.calls()) n += (c.kind == 'b' || c.kind == 'p' || c.kind == 'e');
    return n;
}

// ---- The shared machine -----------------------------------------------------------------------

TEST(PelmorShared, FirstInstanceSeedsTheMachineAndASecondAdoptsIt) {
    RecordingBridge bridgeB;
    // The Preset-sourced sets below come before any idle pass, and the zero generation read just
    // after proves they published nothing.
    auto a = makePelmor();
    // Restored before the first idle pass: not published yet.
    hostSets(*a, kParamSag, 0.8, fw::ParamSource::Preset);
    hostSets(*a, kParamCharacter, 4, fw::ParamSource::Preset);
    Observer obs;
    EXPECT_EQ(obs.shm.machineGen(), 0u);
    // The first idle pass finds an unseeded registry and publishes A's restored values as
    // generation 1.
    a->OnIdle();
    EXPECT_TRUE(a->machineLink().machineSynced());
    ASSERT_EQ(obs.shm.machineGen(), 1u) << "the first instance seeds";
    EXPECT_EQ(a->machineLink().lastMachineGen(), 1u);
    EXPECT_EQ(obs.machine().sag, 0.8f);
    EXPECT_EQ(obs.machine().character, 4);

    auto b = makePelmor(&bridgeB);
    // B's own restored Sag and Knee are overwritten at its first pass: Knee ends at 4.5, a value A
    // never set, so B takes the whole published machine.
    hostSets(*b, kParamSag, 0.3, fw::ParamSource::Preset);
    hostSets(*b, kParamKnee, 11, fw::ParamSource::Preset);
    b->OnIdle();
    EXPECT_EQ(b->getParam(kParamSag)->value(), static_cast<double>(0.8f)) << "adopts, also on its first pass";
    EXPECT_EQ(b->getParam(kParamCharacter)->value(), 4);
    EXPECT_EQ(b->getParam(kParamKnee)->value(), 4.5) << "the whole machine, not just what A changed";
    EXPECT_EQ(obs.shm.machineGen(), 1u) << "adopting publishes nothing";
    EXPECT_EQ(b->machineLink().lastMachineGen(), 1u);
    // Adopting a machine reaches B's host through no gesture.
    EXPECT_EQ(gestures(bridgeB), 0);
    Block blk(64);
    // Parameters change at the idle pass, but the engine reads them only when the next block runs.
    blk.run(*b);
    EXPECT_EQ(b->engine().params().character, 4) << "the engine follows at the next block";
    EXPECT_EQ(b->engine().params().sag, static_cast<double>(0.8f));
}

TEST(PelmorShared, SagChangeInOneInstanceReachesTheOtherAtItsIdlePassWithoutAGesture) {
    RecordingBridge bridgeA, bridgeB;
    auto a = makePelmor(&bridgeA);
    // B uses the CLAP format, so adoption is checked across both host formats at once.
    auto b = makePelmor(&bridgeB, fw::Format::Clap);
    a->OnIdle();
    b->OnIdle();
    Observer obs;
    const uint64_t gen = obs.shm.machineGen();

    // The edit runs on another thread; join() comes before the checks, and the generation already
    // stands one higher, so publishing happens inside the set itself.
    std::thread editor([&] { hostSets(*a, kParamSag, 0.9, fw::ParamSource::UI); });
    editor.join();
    EXPECT_EQ(obs.shm.machineGen(), gen + 1) << "published at once";
    EXPECT_EQ(a->machineLink().lastMachineGen(), gen + 1);
    EXPECT_EQ(obs.machine().sag, 0.9f);
    // B keeps the seeded value until its own idle pass reads the new generation.
    EXPECT_EQ(b->getParam(kParamSag)->value(), static_cast<double>(0.55f)) << "A's seed, not yet the change";

    b->OnIdle();
    EXPECT_EQ(b->getParam(kParamSag)->value(), static_cast<double>(0.9f));
    EXPECT_EQ(b->machineLink().lastMachineGen(), gen + 1);
    EXPECT_EQ(obs.shm.machineGen(), gen + 1) << "B does not publish it back";
    EXPECT_EQ(gestures(bridgeB), 0) << "B's host is not told of machine changes";
    // No 'm' call either: a machine change reaches B's host through no route at all.
    for (const auto& c : bridgeB.calls()) EXPECT_NE(c.kind, 'm') << "nothing to flush on the main thread";

    // Host automation on A's audio thread travels the same way.
    hostSets(*a, kParamCharacter, 0);
    // The default source of hostSets stands for automation on A's audio thread; it publishes too,
    // and A's host gets no gesture for its own change.
    b->OnIdle();
    EXPECT_EQ(b->getParam(kParamCharacter)->value(), 0);
    EXPECT_EQ(gestures(bridgeA), 0);
}

TEST(PelmorShared, UnsharedInstanceSyncsAtOncePublishesNothingAndRunsItsOwnSwitchWord) {
    auto p = makePelmor();
    // Deactivation leaves the registry, so the idle pass that follows syncs at once without
    // reading a machine and never publishes: the generation stays 0 for both the instance and the
    // observer.
    p->OnActivate(false);
    EXPECT_FALSE(p->connected());
    p->OnIdle();
    EXPECT_TRUE(p->machineLink().machineSynced());
    hostSets(*p, kParamSag, 0.2);
    EXPECT_EQ(p->machineLink().lastMachineGen(), 0u);
    Observer obs;
    EXPECT_EQ(obs.shm.machineGen(), 0u);
    EXPECT_STREQ(p->machineLink().names().fallback, "Pelmor");
    // The observer's write goes to the registry's word, which this unconnected client no longer
    // reads; its own set below lands in its local word.
    obs.shm.setSwitches(pelmor::kSwitchBypass);
    EXPECT_EQ(p->registryClient().switches(), 0u) << "the machine-wide word does not reach an unshared instance";
    p->registryClient().setSwitches(pelmor::kSwitchDelta);
    EXPECT_EQ(p->registryClient().switches(), pelmor::kSwitchDelta);
}

// Bypass set machine-wide by another instance (its editor writes the registry's word) bypasses
// this track although its own Bypass is off; clearing it brings the machine back.
TEST(PelmorShared, MachineWideBypassFromAnotherInstance) {
    auto a = makePelmor();
    auto b = makePelmor();
    // Drive 2 makes processed output differ from plain delayed input, so isDelayedInput() can tell
    // bypass from processing.
    hostSets(*a, kParamDrive, 2);
    ASSERT_TRUE(a->connected() && b->connected());
    const int latency = a->getLatency();
    // True when out0 equals the input delayed by the plugin latency, with silence before the
    // stream began; for a block starting at 480 and latency L, sample 0 is compared with
    // history[480 - L].
    auto isDelayedInput = [&](const Block& blk, long start, const std::vector<double>& history) {
        for (int i = 0; i < blk.n; ++i) {
            const long at = start + i - latency;
            const double want = at >= 0 ? history[static_cast<size_t>(at)] : 0.0;
            if (std::fabs(blk.out0[i] - want) > 1e-12) return false;
        }
        return true;
    };
    std::vector<double> history;
    Block blk(480);
    long at = 0;
    // The input is recorded before the block runs and `at` keeps sines continuous across blocks,
    // so history holds the whole stream the delay comparison needs.
    auto run = [&] {
        blk.sines(at);
        history.insert(history.end(), blk.in0.begin(), blk.in0.end());
        blk.run(*a);
        at += blk.n;
    };
    run();
    EXPECT_FALSE(isDelayedInput(blk, at - blk.n, history)) << "processed while nothing is switched";
    // B writes the switch word and A's next block obeys it, so the word lives in the registry both
    // share rather than in B.
    b->registryClient().setSwitches(pelmor::kSwitchBypass);
    run();
    EXPECT_TRUE(isDelayedInput(blk, at - blk.n, history)) << "bypassed by the machine-wide word (Match on, Out 0)";
    b->registryClient().clearSwitches(pelmor::kSwitchBypass);
    run();
    EXPECT_FALSE(isDelayedInput(blk, at - blk.n, history));
}

// ---- The track's state and host notifications ------------------------------------------------

struct TrackCase {
    // `bits` is the expected set of pending host notifications after applyTrackState; `gestures`
    // lists the parameters the idle pass must report, in the order expected.
    const char* label;
    pelmor::TrackState ts;
    uint32_t bits;
    std::vector<int> gestures;
};

// Each case changes a different subset: the last two leave everything as it was, and an anchor of
// 7 counts as on, like the existing 1, so it raises no bit.
TEST(PelmorTrack, ApplyTrackStateFlagsChangedValuesAndFlushesThemInOrder) {
    // Every case starts from Drive 1.5, Mix 0.25, Out 6, Anchor on.
    const TrackCase cases[] = {
        {"all four", {0.5f, 0, 0.75f, -3.0f}, 15, {kParamDrive, kParamMix, kParamOut, kParamAnchor}},
        {"anchor only", {1.5f, 0, 0.25f, 6.0f}, kTrackBitAnchor, {kParamAnchor}},
        {"drive and out", {0.25f, 1, 0.25f, 0.5f}, kTrackBitDrive | kTrackBitOut, {kParamDrive, kParamOut}},
        {"nothing", {1.5f, 1, 0.25f, 6.0f}, 0, {}},
        {"any non-zero anchor is on", {1.5f, 7, 0.25f, 6.0f}, 0, {}},
    };
    for (const TrackCase& c : cases) {
        RecordingBridge bridge;
        // A fresh instance and bridge for each case, so no flag or recorded call carries over.
        auto p = makePelmor(&bridge);
        p->OnIdle();
        hostSets(*p, kParamDrive, 1.5);
        hostSets(*p, kParamMix, 0.25);
        hostSets(*p, kParamOut, 6);
        hostSets(*p, kParamAnchor, 1);
        // Setting Drive and Anchor above marked an undoable edit; dropping it lets the check below
        // see only what applyTrackState did.
        p->machineLink().dropPendingEdit();
        Observer obs;
        const uint64_t gen = obs.shm.machineGen();
        // Cleared so that only calls made after applyTrackState are counted.
        bridge.clear();

        // Writes the values and flags those that changed, but calls the host at no point; it also
        // marks no edit and publishes nothing, as the checks below require.
        p->machineLink().applyTrackState(c.ts);
        EXPECT_EQ(p->machineLink().pendingHostNotifications(), c.bits) << c.label;
        EXPECT_FALSE(p->machineLink().applyingShared());
        EXPECT_EQ(p->getParam(kParamDrive)->value(), static_cast<double>(c.ts.drive)) << c.label;
        EXPECT_EQ(p->getParam(kParamMix)->value(), static_cast<double>(c.ts.mix)) << c.label;
        EXPECT_EQ(p->getParam(kParamOut)->value(), static_cast<double>(c.ts.out)) << c.label;
        EXPECT_EQ(p->getParam(kParamAnchor)->value(), c.ts.anchor != 0 ? 1.0 : 0.0) << c.label;
        EXPECT_EQ(p->machineLink().pendingEdit(), -1) << "values from elsewhere are no new edit";
        EXPECT_EQ(obs.shm.machineGen(), gen);
        EXPECT_TRUE(bridge.calls().empty()) << "reported by the idle pass, not here";

        // The idle pass flushes each flagged parameter as a begin, perform, end triple in Drive,
        // Mix, Out, Anchor order, the perform carrying the parameter's normalized value.
        p->OnIdle();
        const auto calls = bridge.calls();
        ASSERT_EQ(calls.size(), 3 * c.gestures.size()) << c.label;
        for (size_t g = 0; g < c.gestures.size(); ++g) {
            EXPECT_EQ(calls[3 * g].kind, 'b');
            EXPECT_EQ(calls[3 * g + 1].kind, 'p');
            EXPECT_EQ(calls[3 * g + 2].kind, 'e');
            for (size_t k = 0; k < 3; ++k) EXPECT_EQ(calls[3 * g + k].a, c.gestures[g]) << c.label << " gesture " << g;
            EXPECT_DOUBLE_EQ(calls[3 * g + 1].v, p->getParam(c.gestures[g])->getNormalized());
        }
        Block blk(64);
        blk.run(*p);
        // The engine picks up the track values at the next block, with any non-zero anchor read as
        // anchored.
        EXPECT_EQ(p->engine().trackDrive, static_cast<double>(c.ts.drive)) << c.label;
        EXPECT_EQ(p->engine().anchored, c.ts.anchor != 0) << c.label;
    }
}

TEST(PelmorTrack, ShareCarriesTheTrackStateEveryIdlePass) {
    auto p = makePelmor();
    hostSets(*p, kParamDrive, 1.25);
    hostSets(*p, kParamMix, 0.5);
    hostSets(*p, kParamAnchor, 1);
    // One idle pass is enough for the observer to see the track's live values in the share at this
    // instance's slot, stamped with its id.
    p->OnIdle();
    Observer obs;
    auto snap = std::make_unique<pelmor::GlobalSnapshot>();
    ASSERT_TRUE(obs.shm.captureGlobal(*snap));
    const pelmor::TrackShare& share = snap->tracks[p->registryClient().slot()];
    EXPECT_EQ(share.id, p->registryClient().id());
    EXPECT_EQ(share.live.drive, 1.25f);
    EXPECT_EQ(share.live.mix, 0.5f);
    EXPECT_EQ(share.live.anchor, 1);
    EXPECT_EQ(share.ab[0].drive, 1.0f) << "the A/B track slots at their defaults";
    EXPECT_EQ(share.ab[1].mix, 1.0f);
}

// ---- Undoable edits ---------------------------------------------------------------------------

TEST(PelmorEdits, MachineParametersDriveAndAnchorMarkAnEditOthersDoNot) {
    auto p = makePelmor();
    p->OnIdle();
    Observer obs;
    // Each parameter is moved to whichever end of its range differs from its value, so every
    // iteration makes a real change; only machine parameters, Drive and Anchor mark an edit, and
    // only machine parameters publish.
    for (int i = 0; i < kNumParams; ++i) {
        // Dropped before each parameter, so the pending edit reflects that parameter alone and not
        // an earlier one.
        p->machineLink().dropPendingEdit();
        const uint64_t gen = obs.shm.machineGen();
        fw::Param* param = p->getParam(i);
        hostSets(*p, i, param->value() == param->getMax() ? param->getMin() : param->getMax());
        const bool machine = isMachineParam(i);
        const bool undoable = machine || i == kParamDrive || i == kParamAnchor;
        EXPECT_EQ(p->machineLink().pendingEdit(), undoable ? i : -1) << param->getName();
        EXPECT_EQ(obs.shm.machineGen(), machine ? gen + 1 : gen) << param->getName() << ": only machine edits publish";
        if (undoable) {
            // A marked edit carries a positive time stamp.
            EXPECT_GT(p->machineLink().pendingEditTime(), 0.0);
        }
    }
}

TEST(PelmorEdits, ResetsSharedValuesAndUnsyncedInstancesMarkNothing) {
    auto p = makePelmor();
    hostSets(*p, kParamDrive, 1.5);
    // No edit is marked before the first idle pass has synchronised the instance.
    EXPECT_EQ(p->machineLink().pendingEdit(), -1) << "before the first synchronisation";
    p->OnIdle();
    hostSets(*p, kParamDrive, 1.2, fw::ParamSource::Reset);
    EXPECT_EQ(p->machineLink().pendingEdit(), -1) << "a reset";
    // Values set while shared state is being applied come from elsewhere and mark nothing, even
    // for Sag, a machine parameter.
    p->machineLink().setApplyingShared(true);
    hostSets(*p, kParamSag, 0.1);
    p->machineLink().setApplyingShared(false);
    EXPECT_EQ(p->machineLink().pendingEdit(), -1) << "while shared values are being applied";
    hostSets(*p, kParamMix, 0.2, fw::ParamSource::UI);
    EXPECT_EQ(p->machineLink().pendingEdit(), -1) << "Mix is not undoable";
    // A Drive change from the UI, after all the cases above, still marks an edit, so the earlier
    // checks fail for their own reasons and not because marking is off.
    hostSets(*p, kParamDrive, 0.7, fw::ParamSource::UI);
    EXPECT_EQ(p->machineLink().pendingEdit(), kParamDrive);
}

// ---- Names ------------------------------------------------------------------------------------

TEST(PelmorNames, DefaultNameCountsSlotsFromOneAndIsPlainWhenUnshared) {
    std::vector<std::unique_ptr<pelmor::PelmorSHM>> others;
    // Four clients take slots 0 to 3, so the instance gets slot 4 and its fallback name counts
    // from one: 4 + 1 = 5.
    for (int i = 0; i < 4; ++i) {
        others.push_back(std::make_unique<pelmor::PelmorSHM>(testRegistryName()));
        ASSERT_TRUE(others.back()->open());
    }
    auto p = makePelmor();
    ASSERT_EQ(p->registryClient().slot(), 4);
    p->OnIdle();
    EXPECT_STREQ(p->machineLink().names().fallback, "Pelmor 5");
    // Once deactivated and unshared, the next idle pass drops the number from the name.
    p->OnActivate(false);
    p->OnIdle();
    EXPECT_STREQ(p->machineLink().names().fallback, "Pelmor");
}

struct NameCase {
    fw::Format format;
    const char* label;
};

// The host's track name reaches the registry with the next control tick; an empty name later
// leaves the published one alone.
TEST(PelmorNames, HostTrackNameIsPublishedAndAnEmptyOneLeavesIt) {
    for (const NameCase& c : {NameCase{fw::Format::Vst3, "vst3"}, NameCase{fw::Format::Clap, "clap"}}) {
        RecordingBridge bridge;
        auto p = makePelmor(&bridge, c.format);
        Observer obs;
        const int slot = p->registryClient().slot();
        ASSERT_GE(slot, 0);
        // VST3 supplies the name through the bridge when asked; CLAP sets track info and announces
        // it through trackInfoChanged(). Either way an idle pass and a block follow, so the name
        // reaches the registry on a control tick.
        auto hostNames = [&](const char* name) {
            if (c.format == fw::Format::Vst3) {
                bridge.trackName = name;
            } else {
                bridge.hasTrackInfo = true;
                bridge.trackInfoFlags = 1;
                bridge.trackInfoName = name;
                p->trackInfoChanged();
            }
            p->OnIdle();
            Block blk(96);  // two control ticks
            blk.run(*p);
        };
        hostNames("Bass \xc3\xa9");
        EXPECT_STREQ(p->machineLink().names().host, "Bass \xc3\xa9") << c.label;
        EXPECT_STREQ(obs.lane(slot).trackName, "Bass \xc3\xa9") << c.label;
        EXPECT_STREQ(obs.lane(slot).customName, "") << c.label << ": no custom name in use";
        // An empty host name changes neither the local nor the published name.
        hostNames("");
        EXPECT_STREQ(p->machineLink().names().host, "Bass \xc3\xa9") << c.label;
        EXPECT_STREQ(obs.lane(slot).trackName, "Bass \xc3\xa9") << c.label;
        // With a custom name restored, the host name still updates the lane's track name, and the
        // custom name is published beside it.
        p->machineLink().restoreCustomName("Mine");
        hostNames("Keys");
        EXPECT_STREQ(obs.lane(slot).trackName, "Keys") << c.label;
        EXPECT_STREQ(obs.lane(slot).customName, "Mine") << c.label;
    }
}

// Every way a name comes in (either host format, the editor, a state chunk) gives the same
// drawable name: valid UTF-8 without control characters, locally and in every lane.
TEST(PelmorNames, EveryNameIsDrawableLocallyAndInTheSharedMachine) {
    enum class From { Vst3Host, ClapHost, EditorRename, StateChunk };
    const struct {
        const char* label;
        From from;
    } kSources[] = {{"vst3 host", From::Vst3Host},
                    {"clap host", From::ClapHost},
                    {"editor rename", From::EditorRename},
                    {"state chunk", From::StateChunk}};
    const struct {
        const char* label;
        const char* input;
        // Each invalid byte, the stray 0xFF and the lead byte 0xC3 cut off by a space, becomes one
        // U+FFFD replacement character; each control character becomes a single space rather than
        // being dropped.
        const char* shown;
    } kNames[] = {
        {"invalid bytes", "Bass\xFF\xC3 1", "Bass\xEF\xBF\xBD\xEF\xBF\xBD 1"},
        {"control characters", "Lead\tVox\r\n\x1B", "Lead Vox   "},
        {"valid passes", "Keys \xC3\xA9 \xE2\x82\xAC", "Keys \xC3\xA9 \xE2\x82\xAC"},
    };
    // Every source meets every name, twelve fresh instances in all.
    for (const auto& src : kSources) {
        for (const auto& name : kNames) {
            SCOPED_TRACE(std::string(src.label) + ", " + name.label);
            RecordingBridge bridge;
            const bool clap = src.from == From::ClapHost;
            auto p = makePelmor(&bridge, clap ? fw::Format::Clap : fw::Format::Vst3);
            Observer obs;
            const int slot = p->registryClient().slot();
            ASSERT_GE(slot, 0);
            // Host-supplied names are checked in the track-name fields; editor and state-chunk
            // names in the custom-name fields.
            const bool host = src.from == From::Vst3Host || clap;
            if (src.from == From::Vst3Host) bridge.trackName = name.input;
            if (clap) {
                bridge.hasTrackInfo = true;
                bridge.trackInfoFlags = 1;
                bridge.trackInfoName = name.input;
                p->trackInfoChanged();
            }
            if (src.from == From::EditorRename) p->machineLink().requestRename(name.input, true);
            if (src.from == From::StateChunk) p->machineLink().restoreCustomName(name.input);
            p->OnIdle();
            Block blk(96);  // two control ticks
            blk.run(*p);
            const auto& lane = obs.lane(slot);
            const auto names = p->machineLink().names();
            EXPECT_STREQ(host ? lane.trackName : lane.customName, name.shown);
            EXPECT_STREQ(host ? names.host : names.custom, name.shown);
            EXPECT_STREQ(p->machineLink().editorNames().shown, name.shown);
            // Only custom names are serialized; the test reads the name as a NUL-terminated string
            // starting 8 bytes into the chunk, and it must match the published form, not the raw
            // input.
            if (!host) {
                fw::ByteChunk chunk;
                ASSERT_TRUE(p->SerializeState(chunk));
                EXPECT_STREQ(reinterpret_cast<const char*>(chunk.getData()) + 8, name.shown)
                    << "the state keeps the name as it was published";
            }
        }
    }
}

// ---- Activation and a reaped slot -------------------------------------------------------------

TEST(PelmorActivation, DeactivationLeavesUnlessTheHostHoldsThePlugInBypassed) {
    auto p = makePelmor();
    ASSERT_TRUE(p->connected());
    EXPECT_EQ(p->engine().shared, &p->registryClient());
    // While the host holds the plug-in bypassed, deactivation keeps the slot; once bypass is off,
    // the same call leaves the registry.
    p->setBypassed(true);
    p->OnActivate(false);
    EXPECT_TRUE(p->connected()) << "host bypass keeps the slot";
    p->setBypassed(false);
    p->OnActivate(false);
    EXPECT_FALSE(p->connected());
    Block blk(64);
    // The engine lets go of the shared client at the next block, not at deactivation itself.
    blk.run(*p);
    EXPECT_EQ(p->engine().shared, nullptr) << "the engine runs its own sag model";
    // Reactivation rejoins at once, and the engine points at the shared client again before any
    // block runs.
    p->OnActivate(true);
    EXPECT_TRUE(p->connected());
    EXPECT_EQ(p->engine().shared, &p->registryClient());
}

// Another process reaped the slot (as it does with a heartbeat 11 s old): the instance runs
// unshared and publishes nothing until its next idle pass, which joins again and adopts the
// machine it finds there.
TEST(PelmorActivation, ReapedSlotRunsUnsharedUntilTheNextIdlePassRejoins) {
    auto p = makePelmor();
    Observer obs;  // joins first, so it does not take the freed slot
    p->OnIdle();
    const int slot = p->registryClient().slot();
    pelmor::Slot& s = p->registryClient().registry()->slots[slot];
    // Marks the slot free and clears its id, as a reaping process would; the mapping stays open,
    // yet connected() turns false, so it depends on holding the slot, not on the mapping.
    std::atomic_ref<int32_t>(s.state).store(pelmor::kSlotFree);
    std::atomic_ref<uint64_t>(s.id).store(0);
    ASSERT_TRUE(p->registryClient().opened());
    EXPECT_FALSE(p->connected());

    Block blk(480);
    blk.sines(0);
    // The block runs on the engine's own sag model and still gives finite output.
    blk.run(*p);
    EXPECT_EQ(p->engine().shared, nullptr);
    EXPECT_TRUE(allFinite(blk.out0));
    const uint64_t gen = obs.shm.machineGen();
    hostSets(*p, kParamSag, 0.1, fw::ParamSource::UI);
    EXPECT_EQ(obs.shm.machineGen(), gen) << "no machine published while unshared";
    pelmor::MachineState edited;
    edited.sag = 0.8f;
    // The observer publishes a new machine while the instance is out, so the rejoin has something
    // to adopt.
    obs.shm.publishMachine(edited);  // the machine moves on meanwhile

    // Rejoining may take a different slot, which is why the checks below read slot() again instead
    // of using `slot`.
    p->OnIdle();
    EXPECT_TRUE(p->connected()) << "the idle pass joined again";
    EXPECT_EQ(std::atomic_ref<uint64_t>(obs.shm.registry()->slots[p->registryClient().slot()].id).load(),
              p->registryClient().id());
    EXPECT_TRUE(obs.shm.holdsSlot()) << "the observer keeps its slot";
    EXPECT_FLOAT_EQ(static_cast<float>(p->getParam(kParamSag)->value()), 0.8f) << "adopts the shared machine";
    // The fallback name follows the slot taken at the rejoin.
    EXPECT_EQ(std::string(p->machineLink().names().fallback),
              "Pelmor " + std::to_string(p->registryClient().slot() + 1));
    blk.run(*p);
    EXPECT_EQ(p->engine().shared, &p->registryClient()) << "the engine is back on the shared rail";
    EXPECT_EQ(std::atomic_ref<int32_t>(obs.shm.registry()->slots[p->registryClient().slot()].state).load(),
              pelmor::kSlotLive);
}

// A deactivated instance stays out: the idle pass rejoins only instances that mean to be joined.
TEST(PelmorActivation, DeactivatedInstanceIsNotRejoinedByTheIdlePass) {
    auto p = makePelmor();
    p->OnActivate(false);
    // Three passes, so a rejoin at any one of them would be caught.
    for (int i = 0; i < 3; ++i) p->OnIdle();
    EXPECT_FALSE(p->connected());
    EXPECT_FALSE(p->registryClient().opened());
}

// The segment is cut short under running instances (another process truncated it): rendering
// goes on with finite output, and the idle passes join a sound segment, where an edit in one
// instance reaches the other again.
TEST(PelmorDamage, SegmentCutShortUnderRunningInstancesHeals) {
    auto a = makePelmor();
    auto b = makePelmor();
    Block blk(480);
    for (int i = 0; i < 3; ++i) {
        a->OnIdle();
        b->OnIdle();
        blk.sines(480L * i);
        blk.run(*a);
        blk.run(*b);
    }
    const int fd = shm_open(("/" + testRegistryName()).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // The segment is cut to 4096 bytes under both mappings while the instances keep running.
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    ::close(fd);

    bool finite = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    long k = 3;
    // Rounds of blocks and idle passes, 20 ms apart, for at most 5 seconds, until both are
    // connected again and each has joined more than once; output finiteness is checked in every
    // block of the wait.
    while (std::chrono::steady_clock::now() < until) {
        blk.sines(480L * k++);
        blk.run(*a);
        finite = finite && allFinite(blk.out0) && allFinite(blk.out1);
        blk.run(*b);
        finite = finite && allFinite(blk.out0) && allFinite(blk.out1);
        a->OnIdle();
        b->OnIdle();
        if (a->connected() && b->connected() && a->registryClient().joinCount() > 1 &&
            b->registryClient().joinCount() > 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(finite);
    ASSERT_TRUE(a->connected() && b->connected()) << "both joined a sound segment";
    // After rejoining, the client no longer reports its mapping as lost.
    EXPECT_FALSE(a->registryClient().mappingLost());
    // A fresh edit from A reaches B's next idle pass, so the two share one segment again.
    hostSets(*a, kParamSag, 0.3, fw::ParamSource::UI);
    b->OnIdle();
    EXPECT_NEAR(b->getParam(kParamSag)->value(), 0.3, 1e-6) << "edits cross again";
}

// Sixteen instances created in one process against a segment nobody can use: the host's thread
// waits about once in all (here the segment is replaced and everybody joins), not once each.
TEST(PelmorDamage, SixteenInstancesAgainstAZeroFilledSegmentLoadQuickly) {
    {
        // Created at full registry size before any instance exists; ftruncate fills a new segment
        // with zeros, so it has the right size but no usable contents.
        const int fd = shm_open(("/" + testRegistryName()).c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(pelmor::kRegistrySize)), 0);
        ::close(fd);
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Pelmor>> tracks;
    // Creation and, through clear() below, destruction of all sixteen fall inside the timed span,
    // so any per-instance wait for the bad segment would add up past the limit.
    for (int i = 0; i < 16; ++i) tracks.push_back(makePelmor());
    int joined = 0;
    for (const auto& t : tracks) joined += t->connected() ? 1 : 0;
    tracks.clear();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("seconds", std::to_string(seconds));
    EXPECT_LT(seconds, 3.0);
    EXPECT_EQ(joined, 16);
}

}  // namespace
