#pragma once
// An instance's link to the shared machine: adopting and publishing the machine, this track's
// share, A/B, intents from other instances' editors, the track's names and the machine-wide
// history. Its idle steps and operations run on the idle thread under the instance's idle
// mutex (or, in tests, on one thread with no idle pass running), so they never overlap each
// other; what other threads touch is atomic or under one of the two small locks below.
//
// Locks: abMutex_ guards the A/B track slots, renameMutex_ the rename request and the custom
// name; both are held for copies only, never together, and never around a registry call.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "EditorLink.h"
#include "PelmorSHM.h"
#include "Registry.h"
#include "core/PluginCore.h"

// What the link needs of the instance's audio side.
class EngineFeed {
public:
    // Marks the engine's settings stale; the next block rebuilds them from the parameters.
    virtual void pushParamsToEngine() = 0;
    // The next push fades the curve shape instead of switching it.
    virtual void requestShapeCrossfade() = 0;

protected:
    ~EngineFeed() = default;
};

class MachineLink {
public:
    static constexpr int kNameSize = 64;
    // History capture waits this long after the latest undoable edit.
    static constexpr double kUndoQuietMs = 250.0;
    // Edit kinds besides parameter indices.
    static constexpr int kEditNone = -1;
    static constexpr int kEditAB = -2;
    static constexpr int kEditRemote = 10;

    // The names as they stand (idle thread's view; tests read them).
    struct Names {
        char host[kNameSize] = {};            // the host's track name, empty when none came
        char fallback[kNameSize] = "Pelmor";  // "Pelmor", or "Pelmor <slot + 1>" while joined
        char custom[kNameSize] = "Pelmor";    // the user's name, in force while hasCustom
        bool hasCustom = false;
        // A rename waiting for the idle pass.
        bool requestPending = false;
        bool requestCustom = false;
        char requestName[kNameSize] = {};
    };

    MachineLink(fw::PluginCore& plug, pelmor::PelmorSHM& shm, EngineFeed& engine);

    // Joined to the shared machine and still holding the slot. A slot reaped by another
    // process (heartbeat too old) counts as not connected: the instance then runs unshared
    // until its next idle pass joins again.
    bool connected() const { return shm_.holdsSlot(); }

    // ---- Parameters and the registry's records ----
    pelmor::MachineState machineFromParams() const;
    pelmor::TrackState currentTrackState() const;
    // Set the parameters from a record without treating it as an edit of this instance.
    void applyMachine(const pelmor::MachineState& state);
    void applyTrackState(const pelmor::TrackState& ts);
    // Publishes the machine; records the new machineGen (0 when not connected).
    void publishMachineState(const pelmor::MachineState& m);
    // A parameter changed (any thread, lock-free): a machine parameter is published at once,
    // and machine parameters, Drive and Anchor count as undoable edits. Changes the link makes
    // itself, resets, and changes before the first adoption of the machine are not edits.
    void onParamChange(int paramIdx, fw::ParamSource source);
    // Remembers the latest undoable edit for the history capture (kind = parameter index,
    // kEditRemote, kEditAB). Lock-free; safe on the audio thread.
    void noteUndoableEdit(int kind);
    int pendingEdit() const { return pendingEditKind_.load(std::memory_order_acquire); }
    // Forgets the pending edit without putting it into the history.
    void dropPendingEdit() { pendingEditKind_.store(kEditNone, std::memory_order_release); }
    double pendingEditTime() const { return pendingEditTime_.load(std::memory_order_relaxed); }
    bool machineSynced() const { return machineSynced_.load(); }
    // Set while values from the shared machine are written into the parameters (applyMachine
    // and applyTrackState set it themselves): changes seen meanwhile are no edits of this instance.
    bool applyingShared() const { return applyingShared_.load(); }
    void setApplyingShared(bool on) { applyingShared_.store(on); }
    // The intent counter of the own slot last acted on (idle thread).
    std::uint64_t lastIntentGen() const { return lastIntentGen_; }
    std::uint64_t lastMachineGen() const { return lastMachineGen_.load(); }

    // ---- Idle steps, in the order the idle pass runs them ----
    // Keeps the instance in the shared machine: rejoins after its slot was reaped or its
    // segment was damaged or replaced (see PelmorSHM::keepJoined). After any new join the
    // machine found there is adopted as on a first join (or seeded when there is none), and
    // an empty history there is seeded.
    void keepJoined();
    void syncMachine();
    // Makes this instance's machine the shared one and counts it as adopted, as the first
    // instance to synchronise does. Nothing when not connected.
    void seedMachine();
    void publishMyShare();
    void syncAB();
    void syncIntent();
    void syncUndo();
    void serviceUndoCapture();
    void serviceRename();
    void updateDefaultName();
    // The host's track name as the idle pass got it; an empty one never clears the one we have.
    void updateHostTrackName(const std::string& name);
    // Restores a history entry: this track's settings when the entry holds them (same slot
    // and id), and with `restoreMachine` the machine and the A/B machine slots.
    void applyGlobal(const pelmor::GlobalSnapshot& snap, bool restoreMachine);

    // ---- Operations (the idle mutex held) ----
    // Undo (direction < 0) or redo (direction >= 0) of the shared history.
    void undoStep(int direction);
    // Switches the shared machine between its A and B settings; every track follows.
    void toggleAB();
    // Sets another live track's Drive, Mix, Out and Anchor; false when not connected or the
    // slot is not another live track. Lock-free.
    bool postTrackIntent(int slot, const pelmor::TrackState& state);
    // Hands a new track name to the next idle pass; custom false reverts to the host's name.
    // Every name the link takes in (this one, the host's, a state chunk's) is made drawable
    // first: valid UTF-8 without control characters (pelmor::copyCleanName).
    void requestRename(const char* name, bool custom);
    // Sets or clears bits of the machine-wide switch word (lock-free).
    void setMachineSwitch(std::uint32_t bits, bool on);

    // ---- Host notifications of track changes made elsewhere ----
    // Bits (PelmorTrackBit) not yet reported; taking them clears them.
    std::uint32_t pendingHostNotifications() const { return pendingHostNotify_.load(); }
    std::uint32_t takeHostNotifications() { return pendingHostNotify_.exchange(0); }
    void addHostNotifications(std::uint32_t bits) { pendingHostNotify_.fetch_or(bits); }

    // ---- Instance state ----
    // The custom name in force, empty when none.
    std::string customNameForState() const;
    // A custom name from a state chunk: taken at once and posted for the idle pass to publish
    // (an empty one removes a custom name in force).
    void restoreCustomName(const std::string& name);
    // This track's A/B slots and the slot they were last arranged for.
    void abSlots(pelmor::TrackState (&ab)[2], bool (&valid)[2]) const;
    void setAbSlots(const pelmor::TrackState (&ab)[2], const bool (&valid)[2]);
    std::int32_t abActive() const { return lastAbActive_.load(); }
    void setAbActive(std::int32_t active) { lastAbActive_.store(active == 1 ? 1 : 0); }

    Names names() const;
    // The names as the editor shows them.
    pelmor::EditorTrackNames editorNames() const;

    // Steady-clock milliseconds used by the history capture; tests may point it elsewhere
    // before any thread uses the instance.
    using ClockMs = double (*)();
    static double steadyClockMs();
    void setClock(ClockMs clock) { clockMs_ = clock; }

private:
    // Commits the pending undoable edit now: clears it, publishes the share, pushes a snapshot.
    void commitPendingEdit();
    void publishNames();

    fw::PluginCore& plug_;
    pelmor::PelmorSHM& shm_;
    EngineFeed& engine_;
    ClockMs clockMs_ = &MachineLink::steadyClockMs;

    std::atomic<bool> machineSynced_{false};
    std::atomic<std::uint64_t> lastMachineGen_{0};
    // Set while the link writes parameters itself, so that those writes are no edits.
    std::atomic<bool> applyingShared_{false};
    std::atomic<std::uint32_t> pendingHostNotify_{0};

    // Names. host_ and fallback_ belong to the idle thread; custom_, hasCustom_ and request_
    // are under renameMutex_.
    char host_[kNameSize] = {};
    char fallback_[kNameSize] = "Pelmor";
    char custom_[kNameSize] = "Pelmor";
    bool hasCustom_ = false;
    struct RenameRequest {
        char name[kNameSize];
        bool custom;
        bool pending;
    };
    RenameRequest request_ = {};
    mutable std::mutex renameMutex_;

    // This track's settings kept for machine slots A (0) and B (1), and whether each holds
    // settings to restore; under abMutex_. lastAbActive_: the slot they were last arranged for.
    pelmor::TrackState abTrack_[2] = {};
    bool abValid_[2] = {true, false};
    mutable std::mutex abMutex_;
    std::atomic<std::int32_t> lastAbActive_{0};

    // Counters last acted on and the one-time history seeding (idle thread).
    std::uint64_t lastAbGen_ = 0;
    bool abSeen_ = false;  // syncAB has looked at the registry once since construction
    std::uint64_t lastUndoApplyGen_ = 0;
    std::uint64_t lastIntentGen_ = 0;
    bool historySeeded_ = false;
    std::uint64_t seenJoins_ = 0;  // the client's join count the steps were last set up for

    // The latest undoable edit not yet in the history: kind (kEditNone for none) and time in
    // milliseconds. The time is stored before the kind.
    std::atomic<std::int32_t> pendingEditKind_{kEditNone};
    std::atomic<double> pendingEditTime_{0.0};
};
