#include "MachineLink.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "NameText.h"
#include "Params.h"
#include "TextField.h"

MachineLink::MachineLink(fw::PluginCore& plug, pelmor::PelmorSHM& shm, EngineFeed& engine)
    : plug_(plug), shm_(shm), engine_(engine) {}

double MachineLink::steadyClockMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- Parameters and records -------------------------------------------------------------------

pelmor::MachineState MachineLink::machineFromParams() const {
    auto v = [this](int idx) { return plug_.getParam(idx)->value(); };
    auto f = [&](int idx) { return static_cast<float>(v(idx)); };
    pelmor::MachineState m;
    m.character = static_cast<int32_t>(v(kParamCharacter));
    m.quality = static_cast<int32_t>(v(kParamQuality));
    m.sag = f(kParamSag);
    m.drift = f(kParamDrift);
    m.bias = f(kParamBias);
    m.knee = f(kParamKnee);
    m.tiltDb = f(kParamTilt);
    m.hpfHz = f(kParamHpf);
    m.bump = f(kParamBump);
    m.narrow = f(kParamNarrow);
    m.machineDrive = f(kParamMachineDrive);
    return m;
}

pelmor::TrackState MachineLink::currentTrackState() const {
    pelmor::TrackState t;
    t.drive = static_cast<float>(plug_.getParam(kParamDrive)->value());
    t.anchor = plug_.getParam(kParamAnchor)->value() >= 0.5 ? 1 : 0;
    t.mix = static_cast<float>(plug_.getParam(kParamMix)->value());
    t.out = static_cast<float>(plug_.getParam(kParamOut)->value());
    return t;
}

void MachineLink::applyMachine(const pelmor::MachineState& state) {
    applyingShared_.store(true);
    const struct {
        int idx;
        double value;
    } fields[] = {
        {kParamCharacter, static_cast<double>(state.character)},
        {kParamQuality, static_cast<double>(state.quality)},
        {kParamSag, state.sag},
        {kParamDrift, state.drift},
        {kParamBias, state.bias},
        {kParamKnee, state.knee},
        {kParamTilt, state.tiltDb},
        {kParamHpf, state.hpfHz},
        {kParamBump, state.bump},
        {kParamNarrow, state.narrow},
        {kParamMachineDrive, state.machineDrive},
    };
    for (const auto& f : fields) {
        fw::Param* p = plug_.getParam(f.idx);
        if (!(p->value() == f.value)) p->set(f.value);  // a NaN counts as different
    }
    applyingShared_.store(false);
    engine_.pushParamsToEngine();
}

void MachineLink::applyTrackState(const pelmor::TrackState& ts) {
    // The record holds f32 values: a parameter whose value rounds to the record's is left as it
    // is, so that a value travelling through the registry and back (A/B, history, intents) is no
    // change and reaches the host as no gesture. A NaN counts as different.
    auto differs = [](const fw::Param* p, float v) { return !(static_cast<float>(p->value()) == v); };
    applyingShared_.store(true);
    uint32_t bits = 0;
    fw::Param* drive = plug_.getParam(kParamDrive);
    if (differs(drive, ts.drive)) {
        drive->set(ts.drive);
        bits |= kTrackBitDrive;
    }
    fw::Param* anchor = plug_.getParam(kParamAnchor);
    if ((anchor->value() >= 0.5) != (ts.anchor != 0)) {
        anchor->set(ts.anchor != 0 ? 1.0 : 0.0);
        bits |= kTrackBitAnchor;
    }
    fw::Param* mix = plug_.getParam(kParamMix);
    if (differs(mix, ts.mix)) {
        mix->set(ts.mix);
        bits |= kTrackBitMix;
    }
    fw::Param* out = plug_.getParam(kParamOut);
    if (differs(out, ts.out)) {
        out->set(ts.out);
        bits |= kTrackBitOut;
    }
    applyingShared_.store(false);
    engine_.pushParamsToEngine();
    if (bits != 0) pendingHostNotify_.fetch_or(bits);
}

void MachineLink::publishMachineState(const pelmor::MachineState& m) {
    lastMachineGen_.store(connected() ? shm_.publishMachine(m) : 0);
}

void MachineLink::onParamChange(int paramIdx, fw::ParamSource source) {
    if (source == fw::ParamSource::Reset || applyingShared_.load() || !machineSynced_.load()) return;
    if (isMachineParam(paramIdx)) {
        publishMachineState(machineFromParams());
        noteUndoableEdit(paramIdx);
    } else if (paramIdx == kParamDrive || paramIdx == kParamAnchor) {
        // The track's share carries the new value with the next idle pass.
        noteUndoableEdit(paramIdx);
    }
}

void MachineLink::noteUndoableEdit(int kind) {
    pendingEditTime_.store(clockMs_(), std::memory_order_relaxed);
    pendingEditKind_.store(kind, std::memory_order_release);
}

// ---- Machine and share ------------------------------------------------------------------------

void MachineLink::keepJoined() {
    shm_.keepJoined();
    const uint64_t joins = shm_.joinCount();
    if (joins == seenJoins_) return;
    seenJoins_ = joins;
    // A new slot, maybe in another segment: the machine there is adopted as on a first join.
    machineSynced_.store(false);
    historySeeded_ = false;
}

void MachineLink::syncMachine() {
    if (!connected()) {
        machineSynced_.store(true);
        return;
    }
    // The counter is read before the box: the box then holds at least that generation, so a
    // publish landing in between is applied now or at the next pass, never skipped.
    const uint64_t gen = shm_.machineGen();
    pelmor::MachineState state;  // defaults
    if (gen != 0 && shm_.loadMachine(state)) {
        if (!machineSynced_.load() || gen != lastMachineGen_.load()) {
            applyMachine(state);
            lastMachineGen_.store(gen);
        }
    } else if (!machineSynced_.load()) {
        // Nothing published yet (or unreadable): the first instance seeds the machine.
        lastMachineGen_.store(shm_.publishMachine(machineFromParams()));
    }
    machineSynced_.store(true);
}

void MachineLink::seedMachine() {
    if (!connected()) return;
    lastMachineGen_.store(shm_.publishMachine(machineFromParams()));
    machineSynced_.store(true);
}

void MachineLink::publishMyShare() {
    if (!connected()) return;
    pelmor::TrackState ab[2];
    {
        std::lock_guard<std::mutex> lock(abMutex_);
        ab[0] = abTrack_[0];
        ab[1] = abTrack_[1];
    }
    shm_.publishShare(currentTrackState(), ab[0], ab[1]);
}

// ---- History ----------------------------------------------------------------------------------

void MachineLink::commitPendingEdit() {
    // Cleared before the capture: an edit noted meanwhile stays pending for the next entry,
    // while everything published so far is in this one.
    pendingEditKind_.store(kEditNone, std::memory_order_release);
    publishMyShare();
    auto snap = std::make_unique<pelmor::GlobalSnapshot>();
    if (shm_.captureGlobal(*snap)) shm_.pushUndo(*snap, false);
}

void MachineLink::serviceUndoCapture() {
    if (!connected() || !machineSynced_.load()) return;
    if (!historySeeded_) {
        // Once per instance: the first instance to get here puts the machine's initial state
        // into an empty history.
        historySeeded_ = true;
        auto snap = std::make_unique<pelmor::GlobalSnapshot>();
        if (shm_.captureGlobal(*snap)) shm_.seedUndo(*snap);
    }
    if (pendingEditKind_.load(std::memory_order_acquire) == kEditNone) return;
    const double at = pendingEditTime_.load(std::memory_order_relaxed);
    if (clockMs_() - at >= kUndoQuietMs) commitPendingEdit();
}

void MachineLink::undoStep(int direction) {
    if (!connected()) return;
    // An edit not yet in the history goes in first, so that Undo returns to the state before it.
    if (pendingEditKind_.load(std::memory_order_acquire) != kEditNone) commitPendingEdit();
    auto snap = std::make_unique<pelmor::GlobalSnapshot>();
    uint64_t applied = 0;
    if (!shm_.undoMove(direction, *snap, &applied)) return;
    // This instance applies its own step now, so its syncUndo must not apply it again; a step
    // of another instance landing meanwhile has another value and is applied by syncUndo.
    lastUndoApplyGen_ = applied;
    applyGlobal(*snap, true);
}

void MachineLink::applyGlobal(const pelmor::GlobalSnapshot& snap, bool restoreMachine) {
    const bool joined = connected();
    const int32_t slot = shm_.slot();
    const uint64_t id = shm_.id();
    // An entry taken before this instance joined (another id in the slot) leaves the track alone.
    if (joined && slot >= 0 && slot < pelmor::kRegistrySlots && id != 0 && snap.tracks[slot].id == id) {
        const pelmor::TrackShare& entry = snap.tracks[slot];
        {
            std::lock_guard<std::mutex> lock(abMutex_);
            abTrack_[0] = entry.ab[0];
            abTrack_[1] = entry.ab[1];
            abValid_[0] = true;
            abValid_[1] = true;
        }
        applyTrackState(entry.live);
    }
    if (restoreMachine) {
        if (joined) shm_.restoreAbFromSnapshot(snap);
        applyMachine(snap.machine);
        publishMachineState(snap.machine);
    }
    lastAbActive_.store(snap.abActive == 1 ? 1 : 0);
    lastAbGen_ = joined ? shm_.abGen() : 0;
    publishMyShare();
}

void MachineLink::syncUndo() {
    if (!connected()) return;
    const uint64_t gen = shm_.undoApplyGen();
    if (gen == lastUndoApplyGen_) return;
    // Recorded before loading: an entry that does not load is not applied later either.
    lastUndoApplyGen_ = gen;
    auto snap = std::make_unique<pelmor::GlobalSnapshot>();
    if (!shm_.loadUndoCurrent(*snap)) return;
    // The instance that stepped has published the machine; syncMachine adopts it.
    applyGlobal(*snap, false);
}

// ---- A/B --------------------------------------------------------------------------------------

void MachineLink::toggleAB() {
    if (!connected()) return;
    uint32_t active = shm_.abActive();
    if (active > 1) active = 0;  // garbage in the registry: start over from A
    const int leaving = static_cast<int>(active);
    const int next = 1 - leaving;
    const pelmor::MachineState present = machineFromParams();
    // The slot being left keeps the present machine.
    shm_.storeAbMachine(leaving, present);
    pelmor::MachineState other;
    if (shm_.loadAbMachine(next, other)) {
        engine_.requestShapeCrossfade();
        applyMachine(other);
        publishMachineState(other);
    } else {
        // Never filled: the new slot starts as a copy, so the sound does not change.
        shm_.storeAbMachine(next, present);
    }
    shm_.publishAbActive(static_cast<uint32_t>(next));
    noteUndoableEdit(kEditAB);
}

void MachineLink::syncAB() {
    if (!connected()) return;
    const uint64_t gen = shm_.abGen();
    if (abSeen_ && gen == lastAbGen_) return;
    uint32_t active = shm_.abActive();
    if (active > 1) active = 0;  // garbage in the registry: counts as A
    // The track swaps only when the machine stands on another slot than the one its settings
    // were last arranged for: a counter that moved while the slot stayed (several toggles
    // between two passes that came back to the same slot) leaves the live settings alone, they
    // are newer than anything kept for that slot. The first pass swaps only when that changes
    // nothing (no settings kept for the machine's slot): a restored track keeps the settings
    // it was saved with until the machine next moves, whatever a toggle long ago left behind.
    const int32_t arranged = lastAbActive_.load();
    bool swap = static_cast<int32_t>(active) != arranged;
    if (swap && !abSeen_) {
        std::lock_guard<std::mutex> lock(abMutex_);
        swap = !abValid_[active];
    }
    abSeen_ = true;
    if (swap) {
        const pelmor::TrackState present = currentTrackState();
        pelmor::TrackState chosen = present;
        {
            std::lock_guard<std::mutex> lock(abMutex_);
            // The slot being left keeps this track's present settings.
            abTrack_[1 - active] = present;
            abValid_[1 - active] = true;
            if (abValid_[active]) {
                chosen = abTrack_[active];
            } else {
                abTrack_[active] = present;
                abValid_[active] = true;
            }
        }
        applyTrackState(chosen);
        lastAbActive_.store(static_cast<int32_t>(active));
    }
    lastAbGen_ = gen;
    publishMyShare();
}

void MachineLink::abSlots(pelmor::TrackState (&ab)[2], bool (&valid)[2]) const {
    std::lock_guard<std::mutex> lock(abMutex_);
    for (int i = 0; i < 2; ++i) {
        ab[i] = abTrack_[i];
        valid[i] = abValid_[i];
    }
}

void MachineLink::setAbSlots(const pelmor::TrackState (&ab)[2], const bool (&valid)[2]) {
    std::lock_guard<std::mutex> lock(abMutex_);
    for (int i = 0; i < 2; ++i) {
        abTrack_[i] = ab[i];
        abValid_[i] = valid[i];
    }
}

// ---- Intents and switches ---------------------------------------------------------------------

bool MachineLink::postTrackIntent(int slot, const pelmor::TrackState& state) {
    return connected() && shm_.postIntent(slot, state);
}

void MachineLink::syncIntent() {
    if (!connected() || shm_.slot() < 0 || !machineSynced_.load()) return;
    const uint64_t gen = shm_.intentGen();
    if (gen == 0 || gen == lastIntentGen_) return;
    if (shm_.intentTarget() != shm_.id()) {
        // Left for an earlier owner of this slot.
        lastIntentGen_ = gen;
        return;
    }
    pelmor::TrackState state;
    if (!shm_.loadIntent(state)) return;  // tried again at the next pass
    lastIntentGen_ = gen;
    applyTrackState(state);
    noteUndoableEdit(kEditRemote);
}

void MachineLink::setMachineSwitch(uint32_t bits, bool on) {
    if (on)
        shm_.setSwitches(bits);
    else
        shm_.clearSwitches(bits);
}

// ---- Names ------------------------------------------------------------------------------------

void MachineLink::requestRename(const char* name, bool custom) {
    std::lock_guard<std::mutex> lock(renameMutex_);
    pelmor::copyCleanName(request_.name, name);
    request_.custom = custom;
    request_.pending = true;
}

void MachineLink::serviceRename() {
    RenameRequest request;
    {
        std::lock_guard<std::mutex> lock(renameMutex_);
        if (!request_.pending) return;
        request = request_;
        request_.pending = false;
        hasCustom_ = request.custom;
        if (request.custom) copyTextField(custom_, request.name);
    }
    // Published by the next control tick; the old custom text stays in the member when the
    // track reverts to the host's name.
    shm_.setTrackName(host_);
    shm_.setCustomName(request.custom ? request.name : "");
}

void MachineLink::updateDefaultName() {
    char name[kNameSize] = "Pelmor";
    const int32_t slot = shm_.slot();
    if (connected() && slot >= 0) std::snprintf(name, sizeof name, "Pelmor %d", static_cast<int>(slot) + 1);
    if (std::strncmp(name, fallback_, kNameSize - 1) != 0) copyTextField(fallback_, name);
}

void MachineLink::updateHostTrackName(const std::string& name) {
    // A CLAP host may hand over any bytes: the name is kept, shown and published drawable.
    char clean[kNameSize];
    pelmor::copyCleanName(clean, name.c_str());
    if (clean[0] == '\0' || std::strncmp(clean, host_, kNameSize - 1) == 0) return;
    copyTextField(host_, clean);
    publishNames();
}

void MachineLink::publishNames() {
    // Published with the next control tick, the custom name beside the host's.
    char custom[kNameSize] = {};
    {
        std::lock_guard<std::mutex> lock(renameMutex_);
        if (hasCustom_) copyTextField(custom, custom_);
    }
    shm_.setTrackName(host_);
    shm_.setCustomName(custom);
}

std::string MachineLink::customNameForState() const {
    std::lock_guard<std::mutex> lock(renameMutex_);
    return hasCustom_ ? std::string(custom_, strnlen(custom_, kNameSize - 1)) : std::string();
}

void MachineLink::restoreCustomName(const std::string& name) {
    std::lock_guard<std::mutex> lock(renameMutex_);
    if (!name.empty()) {
        pelmor::copyCleanName(custom_, name.c_str());
        hasCustom_ = true;
        copyTextField(request_.name, custom_);
        request_.custom = true;
        request_.pending = true;
    } else if (hasCustom_) {
        // The idle pass removes the name from the shared machine.
        hasCustom_ = false;
        copyTextField(request_.name, "");
        request_.custom = false;
        request_.pending = true;
    }
}

MachineLink::Names MachineLink::names() const {
    Names n;
    copyTextField(n.host, host_);
    copyTextField(n.fallback, fallback_);
    std::lock_guard<std::mutex> lock(renameMutex_);
    copyTextField(n.custom, custom_);
    n.hasCustom = hasCustom_;
    n.requestPending = request_.pending;
    n.requestCustom = request_.custom;
    copyTextField(n.requestName, request_.name);
    return n;
}

pelmor::EditorTrackNames MachineLink::editorNames() const {
    const Names n = names();
    pelmor::EditorTrackNames out;
    copyTextField(out.host, n.host);
    copyTextField(out.fallback, n.fallback);
    out.hasCustom = n.hasCustom;
    copyTextField(out.custom, n.hasCustom ? n.custom : "");
    copyTextField(out.shown, n.hasCustom ? n.custom : (n.host[0] != '\0' ? n.host : n.fallback));
    return out;
}
