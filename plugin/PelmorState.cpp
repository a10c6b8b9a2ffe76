// The instance state: the header fields (StateChunk.h) gathered from and handed back to the
// parts, then the 18 parameter values.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "Pelmor.h"
#include "StateChunk.h"

// A chunk's missing or implausible size reads as the editor's design size.
static_assert(Pelmor::kDesignWidth == pelmor::kStateDefaultWidth &&
              Pelmor::kDesignHeight == pelmor::kStateDefaultHeight);

bool Pelmor::SerializeState(fw::ByteChunk& chunk) const {
    pelmor::StateHeader header;
    header.customName = link_.customNameForState();
    header.width = editorWidth_.load();
    header.height = editorHeight_.load();
    header.presetName = presets_.linkedNameForState();
    link_.abSlots(header.ab, header.abValid);
    header.abActive = link_.abActive();
    const bool ok = pelmor::writeStateHeader(header, chunk);
    return SerializeParams(chunk) && ok;
}

int Pelmor::UnserializeState(const fw::ByteChunk& chunk, int startPos) {
    // Marked before any value changes: an idle pass running meanwhile then seeds the machine
    // with what it finds and the values still to come are published as edits, instead of
    // adopting the segment's machine over the values restored so far.
    machineRestored_.store(true);
    pelmor::StateHeader header;
    const int valuesPos = pelmor::readStateHeader(chunk, startPos, header);
    if (header.hasName) link_.restoreCustomName(header.customName);
    if (header.hasSize) {
        setStoredEditorSize(header.width, header.height);
        setEditorSize(header.width, header.height);
    }
    if (header.hasPreset) presets_.restoreLinkedName(header.presetName);

    // Stepped values rounded, all clamped, a NaN keeps the value in place.
    const int end = valuesPos >= 0 ? UnserializeParams(chunk, valuesPos) : -1;

    if (header.hasAb) {
        // The chunk keeps no mix or out for the A/B slots: they take the track's restored ones,
        // so that a later swap to the other slot changes what was stored (drive, anchor) and
        // leaves the level and the blend as the project had them.
        const float mix = static_cast<float>(getParam(kParamMix)->value());
        const float out = static_cast<float>(getParam(kParamOut)->value());
        for (pelmor::TrackState& t : header.ab) {
            t.mix = mix;
            t.out = out;
        }
        link_.setAbSlots(header.ab, header.abValid);
        link_.setAbActive(header.abActive);
    }

    // Whatever was read, the engine, the shared machine and the framework see every value.
    for (int i = 0; i < nParams(); ++i) {
        OnParamChange(i, fw::ParamSource::Preset, -1);
        OnParamChangeUI(i, fw::ParamSource::Preset);
    }
    return end;
}

namespace {

// This process's instances that have adopted the shared machine since they joined: the id of
// the instance in each slot once it has. An instance of this process that has not yet adopted
// one is being set up by the host (a project's instances are created, joined and restored
// before their first idle pass) and does not count as playing on the machine.
std::atomic<std::uint64_t> settledInSlot[pelmor::kRegistrySlots];

}  // namespace

// A project reopened after its hosts have closed must sound as it was saved, so a machine left
// in the segment by instances that are gone does not count. While another instance plays on the
// machine, the shared machine is what it plays and this one adopts it, as any joining instance
// does. A restore into an instance that has already adopted the machine publishes the restored
// machine by itself (its parameter changes are edits); then this changes nothing.
void Pelmor::settleOnMachine() {
    if (!connected()) return;
    if (machineRestored_.exchange(false) && !othersLiveOnMachine()) link_.seedMachine();
    // The adoption follows in this same pass.
    const std::int32_t slot = shm_.slot();
    if (slot >= 0 && slot < pelmor::kRegistrySlots) settledInSlot[slot].store(shm_.id());
}

bool Pelmor::othersLiveOnMachine() const {
    const pelmor::PelmorRegistry* reg = shm_.registry();
    if (reg == nullptr) return false;
    const std::uint64_t me = shm_.id();
    const pid_t myPid = getpid();
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (int i = 0; i < pelmor::kRegistrySlots; ++i) {
        const pelmor::Slot& slot = reg->slots[i];
        if (pelmor::atomicLoad(slot.state) != pelmor::kSlotLive) continue;
        const std::uint64_t id = pelmor::atomicLoad(slot.id);
        if (id == 0 || id == me) continue;
        // A beat from the future (beyond a second written after `now` was read) is garbage; one
        // as old as the reaping age belongs to a process that is gone (the next join reaps it).
        std::int64_t age = 0;
        if (__builtin_sub_overflow(now, pelmor::atomicLoad(slot.heartbeat), &age)) continue;
        if (age < -1 || age >= pelmor::PelmorSHM::kReapAfterSeconds) continue;
        if (pelmor::atomicLoad(slot.pid) != myPid || settledInSlot[i].load() == id) return true;
    }
    return false;
}
