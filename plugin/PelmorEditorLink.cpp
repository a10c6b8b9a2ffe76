// What the editor reads from and asks of the instance (pelmor::EditorLink). The render thread
// never waits here: reads are atomics or values the idle pass published, and operations that
// need the idle mutex, the registry mutex or the preset file are queued for the idle pass.

#include "Pelmor.h"

// Reads the parameter's current value straight from the framework; an index with no parameter
// reads as 0.0 instead of failing.
double Pelmor::paramValue(int index) const {
    const fw::Param* p = getParam(index);
    return p != nullptr ? p->value() : 0.0;
}

// These three forward to the framework's own versions, so an editor edit reaches the host as any
// framework edit does.
void Pelmor::SendParameterValueFromUI(int index, double normalized) {
    fw::PluginCore::SendParameterValueFromUI(index, normalized);
}

void Pelmor::BeginInformHostOfParamChange(int index) { fw::PluginCore::BeginInformHostOfParamChange(index); }

void Pelmor::EndInformHostOfParamChange(int index) { fw::PluginCore::EndInformHostOfParamChange(index); }

void Pelmor::uiSnapshot(pelmor::PelmorSHM::UiSnapshot& out) const { shm_.uiSnapshot(out); }

// These return what the idle pass last published in publishForEditor; nothing is computed on the
// render thread.
pelmor::EditorMachineStatus Pelmor::machineStatus() const { return machineStatus_.latest(); }

pelmor::EditorTrackNames Pelmor::trackNames() const { return trackNames_.latest(); }

const pelmor::EditorPresetSummary& Pelmor::presetSummary() { return presetSummary_.latest(); }

// Handed straight to MachineLink rather than queued, unlike the preset, history, A/B and rename
// operations below.
bool Pelmor::postTrackIntent(int slot, const pelmor::TrackState& state) { return link_.postTrackIntent(slot, state); }

// Each operation returns whether it was queued: false means kEditorQueueSize commands are already
// waiting, and the operation is dropped, not retried.
bool Pelmor::recallPreset(int index) {
    return queueCommand(EditorCommand::make(EditorCommand::Kind::RecallPreset, index));
}

bool Pelmor::savePreset(const char* name) {
    return queueCommand(EditorCommand::make(EditorCommand::Kind::SavePreset, 0, name));
}

bool Pelmor::renamePreset(int index, const char* name) {
    return queueCommand(EditorCommand::make(EditorCommand::Kind::RenamePreset, index, name));
}

bool Pelmor::deletePreset(int index) {
    return queueCommand(EditorCommand::make(EditorCommand::Kind::DeletePreset, index));
}

// Any negative direction becomes -1 and anything else, zero included, +1, so a queued step always
// moves one entry.
bool Pelmor::undoStep(int direction) {
    return queueCommand(EditorCommand::make(EditorCommand::Kind::UndoStep, direction < 0 ? -1 : 1));
}

bool Pelmor::toggleAB() { return queueCommand(EditorCommand::make(EditorCommand::Kind::ToggleAB)); }

bool Pelmor::requestRename(const char* name, bool custom) {
    return queueCommand(EditorCommand::make(EditorCommand::Kind::Rename, 0, name, custom));
}

// ---- Idle side --------------------------------------------------------------------------------

void Pelmor::carryOutEditorCommands() {
    // Only what was queued when the pass began: an editor pushing without pause cannot keep
    // the pass from finishing.
    for (std::size_t i = 0; i < kEditorQueueSize; ++i) {
        EditorCommand command;
        if (!commands_.pop(command)) return;
        carryOut(command);
    }
}

// Runs one queued command on the idle thread: preset commands go to PresetDesk, history, A/B and
// rename to MachineLink; value carries the index or direction, text the name.
void Pelmor::carryOut(const EditorCommand& command) {
    switch (command.kind) {
        case EditorCommand::Kind::RecallPreset:
            presets_.recallPreset(command.value);
            break;
        case EditorCommand::Kind::SavePreset:
            presets_.savePreset(command.text);
            break;
        case EditorCommand::Kind::RenamePreset:
            presets_.renamePreset(command.value, command.text);
            break;
        case EditorCommand::Kind::DeletePreset:
            presets_.deletePreset(command.value);
            break;
        case EditorCommand::Kind::UndoStep:
            link_.undoStep(command.value);
            break;
        case EditorCommand::Kind::ToggleAB:
            link_.toggleAB();
            break;
        case EditorCommand::Kind::Rename:
            link_.requestRename(command.text, command.custom);
            break;
    }
}

// Fills the back side of each published value, then publishes it. The preset summary is rebuilt
// only when PresetDesk's change count moved; publishedPresetChanges_ starting at all ones makes
// the first pass publish it.
void Pelmor::publishForEditor() {
    const std::uint64_t changes = presets_.changeCount();
    if (changes != publishedPresetChanges_) {
        presets_.summary(presetSummary_.back());
        presetSummary_.publish();
        publishedPresetChanges_ = changes;
    }

    pelmor::EditorMachineStatus& status = machineStatus_.back();
    status.connected = connected();
    // Undo and redo are offered only while connected, whatever the registry's history holds.
    status.canUndo = status.connected && shm_.canUndo();
    status.canRedo = status.connected && shm_.canRedo();
    status.abSlot = link_.abActive();
    // Full only while this instance is not connected; then the count shows every slot taken.
    status.machineFull = !status.connected && shm_.machineFull();
    if (status.machineFull) {
        status.instanceCount = pelmor::kRegistrySlots;
    } else if (shm_.registry() != nullptr) {
        pelmor::PelmorSHM::UiSnapshot snapshot;
        shm_.uiSnapshot(snapshot);
        status.instanceCount = snapshot.liveCount;
    } else {
        status.instanceCount = status.connected ? 1 : 0;
    }
    machineStatus_.publish();

    // Track names are copied and published on every pass, with no change check.
    trackNames_.back() = link_.editorNames();
    trackNames_.publish();
}
