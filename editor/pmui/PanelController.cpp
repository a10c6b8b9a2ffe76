/*
 * Turns the plugin's state into a PanelState for each frame, and turns pointer, key and text
 * events into parameter changes, remote lane edits, preset actions and text-field edits.
 * prepareFrame first samples the shared-memory snapshot into rolling rail and load histories, then
 * advances the caret blink, then builds the state from link parameters, the preset summary and the
 * snapshot. A press maps window pixels into design space with the view transform and looks the
 * point up in hitMap_. A knob press starts a drag that onDrag turns into values and onRelease
 * ends. While another live lane is selected, Drive, Mix, Out and Anchor edits go to that lane
 * through postTrackIntent instead of this instance's parameters. The keyboard is grabbed while a
 * text field is active and released when it closes.
 */
#include "pmui/PanelController.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "MachineParams.h"
#include "PelmorEngine.h"
#include "Registry.h"

namespace pmui {

namespace {

using pelmor::EditorLink;
using Snapshot = pelmor::PelmorSHM::UiSnapshot;

// Lane indexes run from 0 to kLaneCount - 1 and index snapshot_.lanes directly, so every index
// from outside passes laneInRange first.
constexpr int kLaneCount = pelmor::kRegistrySlots;
// Two presses pair as a double click only when less than 400 ms apart and less than 6 pixels apart
// on each axis; both tests are strict.
constexpr std::uint32_t kDoubleClickMillis = 400;
constexpr float kDoubleClickPixels = 6.0f;
// A vertical drag of 160 design units sweeps a knob's whole lo..hi range. With fine drag the step
// is scaled by 0.2, so the same sweep takes 800 units. For example, on a 0..1 knob at scale 1,
// dragging up 80 units adds 0.5, or 0.1 when fine.
constexpr float kDragUnitsPerRange = 160.0f;
constexpr float kFineDrag = 0.2f;

// A selectedLane_ of -1, meaning no lane is selected, fails this test.
bool laneInRange(int lane) { return lane >= 0 && lane < kLaneCount; }

// Limits only the upper end; negative values pass through unchanged.
float capped(float v) { return v > 1.0f ? 1.0f : v; }

// A name field of the snapshot as text: at most its bytes, stopping at the first NUL.
std::string fieldText(const char (&field)[pelmor::kSlotNameBytes]) { return {field, strnlen(field, sizeof field)}; }

// Sets neutral values before the link fills the snapshot, so any field the call leaves untouched
// reads as disconnected, with the rail at 1 (0 dB), no live lanes and no own slot.
void preFill(Snapshot& s) {
    s.connected = false;
    s.rail = 1.0f;
    s.sumLoad = 0.0f;
    s.sumReference = 0.0f;
    s.liveCount = 0;
    s.mySlot = -1;
    for (auto& lane : s.lanes) {
        // Each lane starts from its default, then drive and mix are forced to 0 whatever that
        // default holds.
        lane = pelmor::PelmorSHM::UiLane{};
        lane.drive = 0.0f;
        lane.mix = 0.0f;
    }
}

// The switch bit a split pill flips for every instance.
std::uint32_t machineBit(Ctrl ctrl) {
    // These bits match the ones buildState reads from machineSwitches: 1 is bypass, 2 is delta and
    // 4 is match. Any other control yields an empty mask.
    switch (ctrl) {
        case Ctrl::Bypass:
            return 1u;
        case Ctrl::Delta:
            return 2u;
        case Ctrl::Match:
            return 4u;
        default:
            return 0u;
    }
}

// What the header's preset state line (after "Not saved - ") and the preset menu say while
// edits made here are not in the preset file.
struct SaveProblemText {
    // The short form, shown after "Not saved - " in the header; menu holds the full sentence for
    // the preset menu.
    const char* header;
    const char* menu;
};

// None gives two empty strings. WriteFailed, and any value not listed, falls out of the switch to
// the write-error texts.
SaveProblemText saveProblemText(pelmor::PresetSaveProblem problem) {
    using pelmor::PresetSaveProblem;
    switch (problem) {
        case PresetSaveProblem::None:
            return {"", ""};
        case PresetSaveProblem::Waiting:
            return {"file busy", "Not saved yet - another save is under way."};
        case PresetSaveProblem::Locked:
            return {"file locked", "Not saved - another program holds the file."};
        case PresetSaveProblem::LockUnusable:
            return {"bad lock file", "Not saved - the file's lock cannot be used."};
        case PresetSaveProblem::ReadOnly:
            return {"read-only", "Not saved - the preset folder is read-only."};
        case PresetSaveProblem::DiskFull:
            return {"disk full", "Not saved - the disk is full."};
        case PresetSaveProblem::FileUnusable:
            return {"bad file", "Not saved - the preset file cannot be used."};
        case PresetSaveProblem::WriteFailed:
            break;
    }
    return {"write error", "Not saved - the preset file cannot be written."};
}

// Converts a position among live lanes into a slot index, skipping dead slots. For example, with
// live slots 1, 4 and 6, position 1 gives slot 4 and position 3 gives -1. buildState counts
// positions the same way when it sets editLane.
int findLiveLane(const Snapshot& s, int position) {
    int seen = 0;
    for (int slot = 0; slot < kLaneCount; ++slot) {
        if (!s.lanes[slot].live) continue;
        if (seen == position) return slot;
        ++seen;
    }
    return -1;
}

}  // namespace

// Measures zero width while no fonts are loaded; textOffsetAt checks for fonts before relying on
// this.
float EditorWindow::trackNameWidth(const char* s, int bytes) const {
    const PanelFonts* fonts = panelFonts();
    return fonts != nullptr ? trackNamePrefixWidth(nanoVg(), *fonts, s, bytes) : 0.0f;
}

PanelController::PanelController(const std::atomic<pelmor::EditorLink*>& plugin, EditorWindow& window)
    : plugin_(plugin), window_(window) {}

// Window pixels map to the 960 x 600 design space as (window - offset) / scale. hitAt and onDrag
// use this mapping, and buildState derives uiScale from scale_.
void PanelController::setViewTransform(float scale, float offsetX, float offsetY) {
    scale_ = scale;
    offsetX_ = offsetX;
    offsetY_ = offsetY;
}

// Clears the histories, lane selection, hover, menu, drag, name edit and double-click memory. It
// also clears the measured flags, so curves and harmonics are measured again the next time the
// advanced view is built.
void PanelController::reset() {
    historyCount_ = 0;
    std::fill(std::begin(railHistory_), std::end(railHistory_), 0.0f);
    std::fill(std::begin(loadHistory_), std::end(loadHistory_), 0.0f);
    std::fill(std::begin(laneHistory_), std::end(laneHistory_), 0.0f);
    historyLane_ = -1;
    snapshot_ = Snapshot{};
    selectedLane_ = -1;
    hitMap_.clear();
    hoverCtrl_ = Ctrl::None;
    hoverIndex_ = -1;
    advancedOpen_ = false;
    customSaved_ = false;
    savedCustom_ = SavedCustom{};
    presetMenu_ = PanelState::PresetMenu{};
    menuBlink_ = 0.0f;
    dragging_ = false;
    dragCtrl_ = Ctrl::None;
    dragIndex_ = -1;
    dragLo_ = 0.0f;
    dragHi_ = 1.0f;
    dragStartY_ = dragStartValue_ = 0.0f;
    neReset(nameEdit_);
    nameBlink_ = 0.0f;
    lastClickTime_ = 0;
    // A last click far outside the panel means the first click after a reset can never pair with
    // it.
    lastClickX_ = lastClickY_ = -1e9f;
    curvesMeasured_ = false;
    harmonicsMeasured_ = false;
}

// ---- Per frame ----------------------------------------------------------------------------------

void PanelController::prepareFrame(PanelState& state) {
    // Sampling comes before building, so the histories the state copies already hold this frame's
    // sample. Blinking also comes first, so the caret flag the state copies is current.
    sampleShared();
    advanceBlink();
    buildState(state);
    // While the machine is custom, its shape is remembered every frame. The restore segment
    // (pressCharacter with -2) can then bring it back after the user picks a stock character.
    if (state.isCustom) {
        savedCustom_ = {state.character, state.bias, state.knee, state.tilt, state.bump, state.narrow};
        customSaved_ = true;
    }
    state.hasSavedCustom = customSaved_;
}

// Returns before touching the histories when there is no link or the snapshot is not connected, so
// the graphs hold their last values rather than dropping to zero.
void PanelController::sampleShared() {
    EditorLink* link = this->link();
    if (link == nullptr) return;
    Snapshot s;
    preFill(s);
    link->uiSnapshot(s);
    if (!s.connected) return;

    // Load is sumLoad / sumReference, capped at 1. A reference at or below 1e-9 gives 0 instead of
    // a huge or infinite ratio. For example, a load of 0.3 over a reference of 0.6 gives 0.5.
    const bool hasReference = s.sumReference > 1e-9f;
    const float load = hasReference ? capped(s.sumLoad / s.sumReference) : 0.0f;
    // Shows the selected lane while it is still live, otherwise this instance's own slot. When the
    // viewed lane changes, the lane history is cleared, so one graph never joins two lanes'
    // samples.
    const int viewed = laneInRange(selectedLane_) && s.lanes[selectedLane_].live ? selectedLane_ : s.mySlot;
    if (viewed != historyLane_) {
        historyLane_ = viewed;
        std::fill(std::begin(laneHistory_), std::end(laneHistory_), 0.0f);
    }
    const float lane = hasReference && laneInRange(viewed) ? capped(s.lanes[viewed].load / s.sumReference) : 0.0f;
    // Garbage in shared memory must not reach the drawing as NaN.
    auto finite = [](float v) { return std::isfinite(v) ? v : 0.0f; };
    // Appends to a fixed-length history. Until it is full, each sample goes at historyCount_.
    // After that, all three arrays shift left by one and the new sample goes in the last cell,
    // dropping the oldest.
    int at = historyCount_;
    if (historyCount_ < kHistoryLength) {
        ++historyCount_;
    } else {
        at = kHistoryLength - 1;
        std::memmove(railHistory_, railHistory_ + 1, sizeof(float) * (kHistoryLength - 1));
        std::memmove(loadHistory_, loadHistory_ + 1, sizeof(float) * (kHistoryLength - 1));
        std::memmove(laneHistory_, laneHistory_ + 1, sizeof(float) * (kHistoryLength - 1));
    }
    // A non-finite rail falls back to 1.0, the same neutral value preFill uses.
    railHistory_[at] = std::isfinite(s.rail) ? s.rail : 1.0f;
    loadHistory_[at] = finite(load);
    laneHistory_[at] = finite(lane);
    // Kept only when connected, so buildState lists lanes from the last connected snapshot.
    snapshot_ = s;
}

void PanelController::advanceBlink() {
    // The menu field blinks only while the menu is open and its field is active.
    pmui::advanceBlink(nameEdit_, nameEdit_.active, nameBlink_);
    pmui::advanceBlink(presetMenu_.field, presetMenu_.open && presetMenu_.field.active, menuBlink_);
}

// Shape and response curves are recomputed only when a parameter value or the sample rate differs
// from the last measurement. Values are compared for exact equality. A rate that is not finite or
// not positive is measured as 48000.
void PanelController::measureEngine(pelmor::EditorLink& link, PanelState& state) {
    double values[kParamCount];
    for (int i = 0; i < kParamCount; ++i) values[i] = link.paramValue(i);
    const double rate = link.sampleRate();
    const double fs = std::isfinite(rate) && rate > 0.0 ? rate : 48000.0;
    const pelmor::MachineParams p = pelmor::machineParamsFromValues(values);
    auto same = [&](const double(&seen)[kParamCount]) {
        return std::equal(std::begin(values), std::end(values), std::begin(seen));
    };
    // The first call always measures, whatever the cached values hold.
    if (!curvesMeasured_ || fs != curvesRate_ || !same(curvesValues_)) {
        pelmor::PelmorEngine::measureShape(p, shapeCurve_, kShapePoints);
        pelmor::PelmorEngine::measureResponse(p, fs, responseA_, responseB_, kResponsePoints);
        std::copy(std::begin(values), std::end(values), std::begin(curvesValues_));
        curvesRate_ = fs;
        curvesMeasured_ = true;
    }
    // The harmonic analysis costs several frames' budget: while the machine keeps changing (a
    // knob being dragged) it is redone at most every few frames, and always once it settles.
    if (harmonicsAge_ < kHarmonicsEveryFrames) ++harmonicsAge_;
    // harmonicsAge_ counts frames since the last analysis and stops at kHarmonicsEveryFrames. If
    // that limit is N, a knob changing every frame is analysed again only on every Nth frame. The
    // values are checked only once the limit is reached.
    if (!harmonicsMeasured_ || (harmonicsAge_ >= kHarmonicsEveryFrames && !same(harmonicsValues_))) {
        pelmor::PelmorEngine::measureHarmonics(p, harmonics_);
        std::copy(std::begin(values), std::end(values), std::begin(harmonicsValues_));
        harmonicsMeasured_ = true;
        harmonicsAge_ = 0;
    }
    // The cached results are copied into the state on every frame, including frames where nothing
    // was measured again.
    std::copy(std::begin(shapeCurve_), std::end(shapeCurve_), state.shapeCurve);
    std::copy(std::begin(harmonics_), std::end(harmonics_), state.harmonics);
    std::copy(std::begin(responseA_), std::end(responseA_), state.responseA);
    std::copy(std::begin(responseB_), std::end(responseB_), state.responseB);
}

// Without a link the state is left exactly as the caller passed it.
void PanelController::buildState(PanelState& state) {
    EditorLink* linkPtr = this->link();
    if (linkPtr == nullptr) return;
    EditorLink& link = *linkPtr;
    auto param = [&](int i) { return link.paramValue(i); };
    auto paramF = [&](int i) { return static_cast<float>(param(i)); };
    // Parameters are finite by construction; a truncation of anything else is undefined.
    auto truncated = [&](int i, int fallback) {
        const double v = param(i);
        return std::isfinite(v) && std::fabs(v) < 1e9 ? static_cast<int>(v) : fallback;
    };

    // A character that cannot be truncated shows as 3, a quality as 1.
    state.character = truncated(pelmor::param::kCharacter, 3);
    state.quality = truncated(pelmor::param::kQuality, 1);
    state.sag = paramF(pelmor::param::kSag);
    state.drift = paramF(pelmor::param::kDrift);
    state.machineDrive = paramF(pelmor::param::kMachineDrive);
    state.hpf = paramF(pelmor::param::kHpf);
    state.bias = paramF(pelmor::param::kBias);
    state.knee = paramF(pelmor::param::kKnee);
    state.tilt = paramF(pelmor::param::kTilt);
    state.bump = paramF(pelmor::param::kBump);
    state.narrow = paramF(pelmor::param::kNarrow);
    // Custom detection uses the parameters at double precision, not the float copies stored just
    // above.
    state.isCustom =
        isCustomMachine(state.character, param(pelmor::param::kBias), param(pelmor::param::kKnee),
                        param(pelmor::param::kTilt), param(pelmor::param::kBump), param(pelmor::param::kNarrow));

    state.advancedOpen = advancedOpen_;
    // Curves and harmonics are measured only while the advanced view is open; otherwise the
    // state's curve arrays are not written.
    if (advancedOpen_) measureEngine(link, state);
    // A hovered lane is reported only when the pointer is over a park chip.
    state.hoverLane = hoverCtrl_ == Ctrl::ParkChip ? hoverIndex_ : -1;

    const pelmor::EditorPresetSummary& library = link.presetSummary();
    const int presetCount = static_cast<int>(library.presets.size());
    // A current index outside the list shows "Not saved" and never shows an unsaved marker.
    state.presetValid = library.current >= 0 && library.current < presetCount;
    state.presetName =
        state.presetValid ? library.presets[static_cast<std::size_t>(library.current)].name : "Not saved";
    state.presetModified = library.modified;
    const SaveProblemText problem = saveProblemText(library.saveProblem);
    // The header text appears only for a valid current preset flagged unsaved. The menu note is
    // always set, and is empty when the problem is None.
    state.presetUnsaved =
        state.presetValid && library.presets[static_cast<std::size_t>(library.current)].unsaved ? problem.header : "";
    state.presetSaveNote = problem.menu;
    state.presets.clear();
    state.presets.reserve(library.presets.size());
    for (int i = 0; i < presetCount; ++i) {
        const pelmor::EditorPresetEntry& entry = library.presets[static_cast<std::size_t>(i)];
        // The first factoryCount entries are marked as factory presets.
        state.presets.push_back({entry.name, i < library.factoryCount, entry.unsaved});
    }
    state.presetMenu = presetMenu_;

    const pelmor::CharacterDef& d = pelmor::characterRow(state.character);
    state.characterDesc = d.desc;
    state.calibrationTrim = link.calibrationTrim();
    // A custom machine is described from the character it was edited from.
    state.characterNote = state.isCustom ? std::string("your own shape, edited from ") + d.name : d.note;

    state.drive = paramF(pelmor::param::kDrive);
    state.mix = paramF(pelmor::param::kMix);
    state.out = paramF(pelmor::param::kOut);
    // Switch parameters count as on at 0.5 and above.
    state.anchor = param(pelmor::param::kAnchor) >= 0.5;
    state.bypass = param(pelmor::param::kBypass) >= 0.5;
    state.match = param(pelmor::param::kMatch) >= 0.5;
    state.delta = param(pelmor::param::kDelta) >= 0.5;
    // The machine-wide states come from the same bit mask that machineBit writes through
    // flipMachineSwitches.
    const std::uint32_t switches = link.machineSwitches();
    state.allBypass = (switches & 1u) != 0;
    state.allDelta = (switches & 2u) != 0;
    state.allMatch = (switches & 4u) != 0;

    const pelmor::EditorTrackNames names = link.trackNames();
    // Copies at most 64 bytes, stopping at the first NUL. The name shown prefers the custom name,
    // then the host's name, then the fallback, in the same order as shownTrackName.
    auto text = [](const char(&field)[64]) { return std::string(field, strnlen(field, sizeof field)); };
    state.hostName = text(names.host);
    state.nameIsCustom = names.hasCustom;
    if (names.hasCustom) {
        state.trackName = text(names.custom);
    } else if (!state.hostName.empty()) {
        state.trackName = state.hostName;
    } else {
        state.trackName = text(names.fallback);
    }
    state.nameEditing = nameEdit_.active;
    state.nameText = nameEdit_.text;
    state.nameCaret = nameEdit_.caret;
    state.nameAnchor = nameEdit_.anchor;
    state.nameCaretOn = nameEdit_.caretOn;

    const pelmor::EditorMachineStatus status = link.machineStatus();
    state.instanceCount = status.instanceCount;
    state.machineFull = status.machineFull;
    // The personal segment shows only while the shared snapshot is connected.
    state.personalSegment = snapshot_.connected && snapshot_.personalName;
    state.abSlot = status.abSlot;
    state.canUndo = status.canUndo;
    state.canRedo = status.canRedo;

    const double factor = window_.windowScaleFactor();
    // The view scale is divided by the window's scale factor; a factor of zero or less leaves the
    // view scale as it is. For example, scale 2 with factor 2 gives 1.
    state.uiScale = factor > 0.0 ? static_cast<float>(scale_ / factor) : scale_;
    state.inLevelDb = link.inMeterDb();
    state.outLevelDb = link.outMeterDb();

    state.historyCount = historyCount_;
    std::copy(std::begin(railHistory_), std::end(railHistory_), state.railHistory);
    std::copy(std::begin(loadHistory_), std::end(loadHistory_), state.loadHistory);
    std::copy(std::begin(laneHistory_), std::end(laneHistory_), state.laneHistory);
    // Readouts come from the newest sample. The rail is floored at 0.02 before conversion, so
    // railDb never drops below about -34 dB. For example, a rail of 0.5 gives about -6.02 dB.
    if (historyCount_ > 0) {
        const int n = historyCount_ - 1;
        state.railDb = 20.0f * std::log10(std::max(0.02f, railHistory_[n]));
        state.totalLoad = loadHistory_[n];
        // The viewed lane's share of the total, capped at 1. For example, a lane load of 0.2
        // against a total of 0.5 gives 0.4. A total at or below 1e-6 gives 0.
        state.viewedShare = loadHistory_[n] > 1e-6f ? capped(laneHistory_[n] / loadHistory_[n]) : 0.0f;
        // An anchored track shows no sag.
        state.sagDb = state.anchor ? 0.0f : state.railDb;
    }

    state.lanes.clear();
    if (snapshot_.connected) {
        // Shares are normalised over live lanes only, so they add up to about 1. For example, live
        // loads of 0.3 and 0.1 give shares of 0.75 and 0.25.
        float sum = 0.0f;
        for (const auto& lane : snapshot_.lanes) {
            if (lane.live) sum += lane.load;
        }
        for (int slot = 0; slot < kLaneCount; ++slot) {
            const auto& lane = snapshot_.lanes[slot];
            if (!lane.live) continue;
            ParkLane p;
            const std::string custom = fieldText(lane.customName);
            const std::string track = fieldText(lane.trackName);
            if (!custom.empty()) {
                p.name = custom;
            } else if (!track.empty()) {
                p.name = track;
                p.nameFromHost = true;
            } else {
                // An unnamed lane is called "Pelmor" plus its slot number counted from 1; for
                // example, slot 0 becomes "Pelmor 1".
                char generated[24];
                std::snprintf(generated, sizeof generated, "Pelmor %d", slot + 1);
                p.name = generated;
            }
            p.share = sum > 0.0f ? lane.load / sum : 0.0f;
            if (!std::isfinite(p.share)) p.share = 0.0f;
            p.anchored = lane.anchor;
            p.sagDb = lane.anchor ? 0.0f : state.railDb;
            p.isSelf = slot == snapshot_.mySlot;
            state.lanes.push_back(std::move(p));
        }
    }
    // When there is no connection or no live lane, one self lane with the full share keeps the
    // park row from being empty.
    if (state.lanes.empty()) {
        ParkLane self;
        self.name = state.trackName;
        self.nameFromHost = true;
        self.share = 1.0f;
        self.sagDb = 0.0f;
        self.anchored = state.anchor;
        self.isSelf = true;
        state.lanes.push_back(std::move(self));
    }

    // Viewing another live lane makes the track knobs show that lane's values. editLane becomes
    // its position among live lanes. For example, a selected slot 4, with slots 1 and 4 live, is
    // position 1.
    state.highlightLane = state.editLane = -1;
    if (laneInRange(selectedLane_) && snapshot_.connected && snapshot_.lanes[selectedLane_].live &&
        selectedLane_ != snapshot_.mySlot) {
        const auto& lane = snapshot_.lanes[selectedLane_];
        // Another process wrote these: garbage shows as this track's value, never as NaN.
        auto finiteOr = [](float v, float fallback) { return std::isfinite(v) ? v : fallback; };
        state.drive = finiteOr(lane.drive, state.drive);
        state.mix = finiteOr(lane.mix, state.mix);
        state.out = finiteOr(lane.out, state.out);
        state.anchor = lane.anchor;
        int position = 0;
        for (int slot = 0; slot < selectedLane_; ++slot) position += snapshot_.lanes[slot].live ? 1 : 0;
        state.highlightLane = state.editLane = position;
    }

    state.hoverCtrl = hoverCtrl_;
    // The hint callback is optional; without it the hint title and text are left as they are.
    if (hint_ != nullptr) hint_(hoverCtrl_, state, state.hintTitle, state.hintText);
}

// ---- Parameter bridge --------------------------------------------------------------------------

void PanelController::setParamFromUI(int param, float value) {
    // constrainParam turns the value into plain and normalized forms and reports false to reject
    // it. A rejected value, or a missing link, sends nothing. Only the normalized form goes to the
    // host.
    EditorLink* link = this->link();
    double plain = 0.0;
    double normalized = 0.0;
    if (link == nullptr || !constrainParam(param, value, plain, normalized)) return;
    link->SendParameterValueFromUI(param, normalized);
}

// Flips between 0 and 1 with 0.5 as the threshold. The Begin and End calls make the host see the
// flip as one gesture.
void PanelController::toggleParamFromUI(int param) {
    EditorLink* link = this->link();
    if (link == nullptr || param < 0 || param >= kParamCount) return;
    const double value = link->paramValue(param);
    link->BeginInformHostOfParamChange(param);
    setParamFromUI(param, value >= 0.5 ? 0.0f : 1.0f);
    link->EndInformHostOfParamChange(param);
}

bool PanelController::viewingLiveRemote() const {
    return laneInRange(selectedLane_) && snapshot_.connected && snapshot_.lanes[selectedLane_].live;
}

// Returning false tells the caller to edit this instance: there is no selection, no link, the
// selection is not live, or it is this instance's own slot. Returning true means the edit is
// consumed, even when nothing is sent because the control is not a track control or the value is
// not finite.
bool PanelController::applyRemoteEdit(Ctrl ctrl, float value) {
    if (selectedLane_ < 0) return false;
    EditorLink* link = this->link();
    if (link == nullptr || !viewingLiveRemote() || selectedLane_ == snapshot_.mySlot) return false;
    if (ctrl != Ctrl::Drive && ctrl != Ctrl::Mix && ctrl != Ctrl::Out && ctrl != Ctrl::Anchor) return true;
    if (!std::isfinite(value)) return true;
    const auto& lane = snapshot_.lanes[selectedLane_];
    // The fields not edited travel back as the lane published them; garbage there goes as the
    // track defaults rather than as NaN into the other instance.
    pelmor::TrackState t;
    if (std::isfinite(lane.drive)) t.drive = lane.drive;
    if (std::isfinite(lane.mix)) t.mix = lane.mix;
    if (std::isfinite(lane.out)) t.out = lane.out;
    // The whole track state is posted; fields not being edited carry the lane's published values.
    t.anchor = lane.anchor ? 1 : 0;
    switch (ctrl) {
        case Ctrl::Drive:
            t.drive = value;
            break;
        case Ctrl::Mix:
            t.mix = value;
            break;
        case Ctrl::Out:
            t.out = value;
            break;
        default:
            // Any nonzero value turns the anchor on.
            t.anchor = value != 0.0f ? 1 : 0;
            break;
    }
    link->postTrackIntent(selectedLane_, t);
    return true;
}

// ---- Pointer ------------------------------------------------------------------------------------

bool PanelController::detectDoubleClick(float x, float y, double timeSeconds) {
    // Times become unsigned 32-bit milliseconds, and the gap is taken with unsigned subtraction,
    // so a wrap still gives the right gap. For example, a last time of 4294967000 and a new time
    // of 100 differ by 396, which counts as a double click.
    const double ms = timeSeconds * 1000.0;
    // Event times wrap as unsigned 32-bit milliseconds; anything unrepresentable counts as 0.
    const auto t = static_cast<std::uint32_t>(
        std::isfinite(ms) && ms >= 0.0 ? static_cast<std::uint64_t>(std::fmod(ms, 4294967296.0)) : 0);
    const bool isDouble = lastClickTime_ != 0 && std::fabs(x - lastClickX_) < kDoubleClickPixels &&
                          std::fabs(y - lastClickY_) < kDoubleClickPixels &&
                          static_cast<std::uint32_t>(t - lastClickTime_) < kDoubleClickMillis;
    // Forgetting the time after a double click stops a third quick click from pairing with the
    // second one.
    lastClickTime_ = isDouble ? 0 : t;
    lastClickX_ = x;
    lastClickY_ = y;
    return isDouble;
}

void PanelController::onButtonPress(float x, float y, double timeSeconds) {
    const bool doubleClick = detectDoubleClick(x, y, timeSeconds);
    onPress(x, y, doubleClick);
}

// Converts to design space, treating a scale of zero or less as 1. The design-space point is also
// returned, for caret placement.
const HitMap::Entry* PanelController::hitAt(float x, float y, float& px, float& py) const {
    const float s = scale_ > 0.0f ? scale_ : 1.0f;
    px = (x - offsetX_) / s;
    py = (y - offsetY_) / s;
    return hitMap_.hitTest(px, py);
}

void PanelController::onMotion(float x, float y) {
    float px = 0.0f;
    float py = 0.0f;
    const HitMap::Entry* hit = hitAt(x, y, px, py);
    hoverCtrl_ = hit != nullptr ? hit->ctrl : Ctrl::None;
    hoverIndex_ = hit != nullptr ? hit->index : -1;
    if (presetMenu_.open) {
        presetMenu_.hoverRow = hoverCtrl_ == Ctrl::MenuRow ? hoverIndex_ : -1;
        // Row and action share one number: rename on row r is 2r and delete is 2r + 1. For
        // example, row 3 gives 6 and 7.
        presetMenu_.hoverAction = hoverCtrl_ == Ctrl::MenuRename   ? 2 * hoverIndex_
                                  : hoverCtrl_ == Ctrl::MenuDelete ? 2 * hoverIndex_ + 1
                                                                   : -1;
    }
}

void PanelController::onPointerMotion(float x, float y, bool shift) {
    // During a resize or a knob drag, motion goes only to onDrag, so hover stays on the control
    // where the drag began.
    if (window_.resizing() || dragging_) {
        onDrag(x, y, shift);
    } else {
        onMotion(x, y);
    }
}

void PanelController::onPress(float x, float y, bool doubleClick) {
    EditorLink* link = this->link();
    if (link == nullptr) return;
    float px = 0.0f;
    float py = 0.0f;
    const HitMap::Entry* hit = hitAt(x, y, px, py);
    // While the name is being edited, a click on the name moves the caret. Any other click commits
    // the name first and is then handled normally, whether or not the rename could be queued.
    if (nameEdit_.active) {
        if (hit != nullptr && hit->ctrl == Ctrl::TrackName) {
            placeNameCaret(*hit, px);
            return;
        }
        endNameEdit(true);
    }
    if (hit == nullptr) return;
    // The entry is copied: actions below may not touch the map, but the copy makes that moot.
    const HitMap::Entry entry = *hit;
    pressControl(*link, entry, x, y, px, doubleClick);
}

void PanelController::pressControl(EditorLink& link, const HitMap::Entry& hit, float x, float y, float px,
                                   bool doubleClick) {
    switch (hit.ctrl) {
        case Ctrl::TrackName:
            // Index 1 is the name's text, so editing starts with the caret under the click. Other
            // parts pass -1, which leaves the caret where neBegin put it.
            beginNameEdit(hit.index == 1 ? textOffsetAt(shownTrackName(link), px - hit.rect.x) : -1);
            return;
        case Ctrl::Resize:
            // A resize starts only when the host accepts resizing from the UI thread.
            if (link.hostTakesUIThreadResize()) window_.beginResize(x);
            return;
        case Ctrl::MenuBackdrop:
            closePresetMenu();
            return;
        case Ctrl::MenuRow: {
            const auto& library = link.presetSummary();
            // The row is checked against the library as it is now; a row that no longer exists is
            // ignored and the menu stays open.
            if (hit.index >= 0 && hit.index < static_cast<int>(library.presets.size())) {
                link.recallPreset(hit.index);
                closePresetMenu();
            }
            return;
        }
        case Ctrl::MenuRename: {
            const auto& library = link.presetSummary();
            if (hit.index >= 0 && hit.index < static_cast<int>(library.presets.size())) {
                const std::string name = library.presets[static_cast<std::size_t>(hit.index)].name;
                presetMenu_.renameRow = hit.index;
                presetMenu_.saveAs = false;
                presetMenu_.confirmDeleteRow = -1;
                beginFieldEdit(presetMenu_.field, name);
                presetMenu_.field.caretOn = true;
                menuBlink_ = 0.0f;
            }
            return;
        }
        case Ctrl::MenuDelete:
            if (hit.index >= 0) {
                // Deleting takes two presses: the first arms the row, and a second press on the
                // same row deletes it. A press on another row's delete arms that row instead.
                if (presetMenu_.confirmDeleteRow == hit.index) {
                    link.deletePreset(hit.index);
                    presetMenu_.confirmDeleteRow = -1;
                } else {
                    presetMenu_.confirmDeleteRow = hit.index;
                }
            }
            return;
        case Ctrl::MenuField:
            presetMenu_.field.caretOn = true;
            menuBlink_ = 0.0f;
            return;
        default:
            break;
    }
    // Menu controls are handled first, then any entry flagged as a knob, and then the remaining
    // buttons.
    if (hit.knob) {
        pressKnob(link, hit, y, doubleClick);
        return;
    }
    switch (hit.ctrl) {
        case Ctrl::Character:
            pressCharacter(link, hit.index);
            break;
        case Ctrl::Advanced:
            advancedOpen_ = !advancedOpen_;
            break;
        case Ctrl::Quality:
            // The segment's index is the quality value itself.
            if (hit.index >= 0) setParamFromUI(pelmor::param::kQuality, static_cast<float>(hit.index));
            break;
        case Ctrl::ParkChip: {
            const int slot = findLiveLane(snapshot_, hit.index);
            // Picking one's own lane, or a position with no live lane, clears the selection and
            // returns to this track.
            selectedLane_ = slot >= 0 && slot != snapshot_.mySlot ? slot : -1;
            break;
        }
        case Ctrl::Save: {
            const auto& library = link.presetSummary();
            // Opens the menu in save-as mode, prefilled with the current preset's name, or empty
            // when there is no valid current preset.
            const bool valid = library.current >= 0 && library.current < static_cast<int>(library.presets.size());
            const std::string name = valid ? library.presets[static_cast<std::size_t>(library.current)].name : "";
            presetMenu_.open = true;
            presetMenu_.saveAs = true;
            presetMenu_.confirmDeleteRow = -1;
            presetMenu_.renameRow = -1;
            beginFieldEdit(presetMenu_.field, name);
            presetMenu_.field.caretOn = true;
            menuBlink_ = 0.0f;
            break;
        }
        case Ctrl::BackToTrack:
            selectedLane_ = -1;
            break;
        case Ctrl::Anchor:
            if (viewingLiveRemote()) {
                // The remote anchor is flipped from the value in the last snapshot.
                applyRemoteEdit(Ctrl::Anchor, snapshot_.lanes[selectedLane_].anchor ? 0.0f : 1.0f);
            } else {
                toggleParamFromUI(pelmor::param::kAnchor);
            }
            break;
        case Ctrl::Preset:
            pressPreset(link, hit.index);
            break;
        case Ctrl::Compare:
            // Compare toggles only when the clicked slot is not already the active one.
            if (hit.index != link.machineStatus().abSlot) link.toggleAB();
            break;
        case Ctrl::Undo:
            // A step of -1 undoes and +1 redoes.
            link.undoStep(-1);
            break;
        case Ctrl::Redo:
            link.undoStep(1);
            break;
        case Ctrl::Bypass:
        case Ctrl::Match:
        case Ctrl::Delta:
            flipSwitch(link, hit.ctrl, hit.index);
            break;
        default:
            break;
    }
}

// A double click resets the knob to its default for the current character; the character is
// truncated with fallback 3, as in buildState. With a lane selected, the reset goes to the remote
// lane only for a track knob on a live remote view; otherwise nothing changes.
void PanelController::pressKnob(EditorLink& link, const HitMap::Entry& hit, float y, bool doubleClick) {
    const int param = paramForCtrl(hit.ctrl, hit.index);
    if (param < 0) return;
    const bool trackKnob = hit.ctrl == Ctrl::Drive || hit.ctrl == Ctrl::Mix || hit.ctrl == Ctrl::Out;
    const double characterValue = link.paramValue(pelmor::param::kCharacter);
    const int character =
        std::isfinite(characterValue) && std::fabs(characterValue) < 1e9 ? static_cast<int>(characterValue) : 3;
    if (doubleClick) {
        float value = 0.0f;
        if (hit.ctrl == Ctrl::AdvKnob) {
            value = defaultForAdv(static_cast<AdvKnob>(hit.index), character);
        } else if (!defaultFor(hit.ctrl, character, value)) {
            return;
        }
        if (selectedLane_ >= 0) {
            if (trackKnob && viewingLiveRemote()) applyRemoteEdit(hit.ctrl, value);
            return;
        }
        setParamFromUI(param, value);
        return;
    }
    // A drag records the range and start height. A remote track knob starts from the lane's
    // published value and opens no host gesture. Otherwise the drag starts from this instance's
    // parameter, and a gesture opens only when no lane is selected, the same condition onRelease
    // tests before closing it.
    dragging_ = true;
    dragCtrl_ = hit.ctrl;
    dragIndex_ = hit.index;
    dragLo_ = hit.lo;
    dragHi_ = hit.hi;
    dragStartY_ = y;
    if (selectedLane_ >= 0 && trackKnob && viewingLiveRemote()) {
        const auto& lane = snapshot_.lanes[selectedLane_];
        dragStartValue_ = hit.ctrl == Ctrl::Drive ? lane.drive : (hit.ctrl == Ctrl::Mix ? lane.mix : lane.out);
        return;
    }
    dragStartValue_ = static_cast<float>(link.paramValue(param));
    if (selectedLane_ == -1) link.BeginInformHostOfParamChange(param);
}

// Each parameter gets its own begin, set and end, so each is a separate host gesture.
void PanelController::setWithGesture(EditorLink& link, int param, float value) {
    link.BeginInformHostOfParamChange(param);
    setParamFromUI(param, value);
    link.EndInformHostOfParamChange(param);
}

void PanelController::pressCharacter(EditorLink& link, int index) {
    namespace P = pelmor::param;
    if (index >= 0) {
        // A segment beyond the table stands for the default character, in the parameter too, so
        // the machine never becomes one character with another's settings.
        const int character = index < pelmor::kCharacterCount ? index : pelmor::kDefaultCharacter;
        const pelmor::CharacterDef& d = pelmor::kCharacters[character];
        // The crossfade starts before any shape parameter changes.
        link.beginShapeCrossfade();
        setWithGesture(link, P::kCharacter, static_cast<float>(character));
        setWithGesture(link, P::kDrift, static_cast<float>(d.drift));
        setWithGesture(link, P::kBias, static_cast<float>(d.bias));
        setWithGesture(link, P::kKnee, static_cast<float>(d.knee));
        setWithGesture(link, P::kTilt, static_cast<float>(d.tiltDb));
        setWithGesture(link, P::kBump, static_cast<float>(d.bump));
        setWithGesture(link, P::kNarrow, static_cast<float>(d.narrow));
    } else if (index == -2 && customSaved_) {
        link.beginShapeCrossfade();
        setWithGesture(link, P::kCharacter, static_cast<float>(savedCustom_.character));
        setWithGesture(link, P::kBias, savedCustom_.bias);
        setWithGesture(link, P::kKnee, savedCustom_.knee);
        setWithGesture(link, P::kTilt, savedCustom_.tilt);
        setWithGesture(link, P::kBump, savedCustom_.bump);
        setWithGesture(link, P::kNarrow, savedCustom_.narrow);
    }
}

void PanelController::pressPreset(EditorLink& link, int index) {
    const auto& library = link.presetSummary();
    const int count = static_cast<int>(library.presets.size());
    if (count == 0) return;
    const int current = library.current >= 0 && library.current < count ? library.current : -1;
    // Index 2 steps to the next preset, 0 to the previous, and any other index opens or closes the
    // menu. Both wrap around. With no valid current preset, next gives 0 and previous gives the
    // last. For example, with 5 presets and current 0, previous gives 4.
    if (index == 2) {
        link.recallPreset(current < 0 ? 0 : (current + 1) % count);
    } else if (index == 0) {
        link.recallPreset((std::max(current, 0) + count - 1) % count);
    } else {
        const bool fieldWasActive = presetMenu_.field.active;
        // Toggling the menu clears any rename, save-as or armed delete, and resets the field. The
        // keyboard is released if the field held it.
        presetMenu_.open = !presetMenu_.open;
        presetMenu_.confirmDeleteRow = -1;
        presetMenu_.renameRow = -1;
        presetMenu_.saveAs = false;
        neReset(presetMenu_.field);
        if (fieldWasActive) window_.releaseKeyboard();
    }
}

void PanelController::flipSwitch(EditorLink& link, Ctrl ctrl, int index) {
    // Index 1 is the machine-wide half of the pill, flipping the bit for every instance; any other
    // index toggles this instance's parameter.
    if (index == 1) {
        link.flipMachineSwitches(machineBit(ctrl));
        return;
    }
    toggleParamFromUI(paramForCtrl(ctrl, index));
}

// The value is start + range × (1 or 0.2) × (startY - y) / scale / 160, so dragging up raises it.
// The result is clamped into the registered range, offered to the remote lane first, and otherwise
// set on this instance.
void PanelController::onDrag(float x, float y, bool fine) {
    (void)x;
    if (window_.resizing()) {
        window_.resizeDrag(x);
        return;
    }
    if (!dragging_ || link() == nullptr) return;
    // The scale is floored at 0.1, so a tiny or zero scale cannot blow up the step.
    const float s = std::max(scale_, 0.1f);
    float value =
        dragStartValue_ + (dragHi_ - dragLo_) * (fine ? kFineDrag : 1.0f) * (dragStartY_ - y) / s / kDragUnitsPerRange;
    // The range comes from whatever the drawing registered; a reversed one must not make the
    // clamp undefined.
    value = std::max(std::min(dragLo_, dragHi_), std::min(value, std::max(dragLo_, dragHi_)));
    if (!std::isfinite(value)) return;
    if (applyRemoteEdit(dragCtrl_, value)) return;
    const int param = paramForCtrl(dragCtrl_, dragIndex_);
    if (param >= 0) setParamFromUI(param, value);
}

// Ends a resize or a knob drag. The host gesture is closed only when no lane is selected,
// mirroring the test in pressKnob.
void PanelController::onRelease() {
    if (window_.resizing()) {
        window_.endResize();
        return;
    }
    if (!dragging_) return;
    const int param = paramForCtrl(dragCtrl_, dragIndex_);
    EditorLink* link = this->link();
    if (selectedLane_ == -1 && param >= 0 && link != nullptr) link->EndInformHostOfParamChange(param);
    dragging_ = false;
    dragCtrl_ = Ctrl::None;
    dragIndex_ = -1;
}

// ---- Text fields ---------------------------------------------------------------------------------

int PanelController::textOffsetAt(const std::string& text, float x) const {
    // Returns -1, meaning no position, when there is no drawing context or no fonts to measure
    // with.
    if (window_.nanoVg() == nullptr || window_.panelFonts() == nullptr) return -1;
    return offsetAtX(text, x, [this](const char* p, int bytes) { return window_.trackNameWidth(p, bytes); });
}

void PanelController::placeNameCaret(const HitMap::Entry& hit, float px) {
    const int offset = hit.index == 1 ? textOffsetAt(nameEdit_.text, px - hit.rect.x) : -1;
    // Caret and anchor collapse to the clicked offset, moved back to a UTF-8 character boundary;
    // with no offset they go to 0.
    nameEdit_.caret = nameEdit_.anchor = utf8Floor(nameEdit_.text, offset < 0 ? 0 : offset);
}

// Uses the same name order as buildState: custom name, then host name, then fallback.
std::string PanelController::shownTrackName(pelmor::EditorLink& link) {
    const pelmor::EditorTrackNames names = link.trackNames();
    auto text = [](const char(&field)[64]) { return std::string(field, strnlen(field, sizeof field)); };
    if (names.hasCustom) return text(names.custom);
    std::string host = text(names.host);
    return host.empty() ? text(names.fallback) : host;
}

void PanelController::beginNameEdit(int offset) {
    EditorLink* link = this->link();
    if (link == nullptr) return;
    neBegin(nameEdit_, shownTrackName(*link));
    nameBlink_ = 0.0f;
    // The keyboard stays grabbed until endNameEdit releases it.
    window_.grabKeyboard();
    if (offset >= 0) nameEdit_.caret = nameEdit_.anchor = utf8Floor(nameEdit_.text, offset);
    nameEdit_.caretOn = true;
}

// Returns true when there was nothing to end or the field closed. It returns false only when a
// commit could not be queued; the field then stays active with its text.
bool PanelController::endNameEdit(bool commit) {
    if (!nameEdit_.active) return true;
    EditorLink* link = this->link();
    if (commit && link != nullptr) {
        const pelmor::EditorTrackNames names = link->trackNames();
        const std::string host(names.host, strnlen(names.host, sizeof names.host));
        // neCommit receives the host's name and "Pelmor"; its changed flag goes to the rename
        // request along with the value.
        const NameCommit c = neCommit(nameEdit_, host, "Pelmor");
        // A rename that does not fit the idle thread's queue would be lost silently: the field
        // stays open with the text, so the user sees nothing happened and can press Enter again.
        if (!link->requestRename(c.value.c_str(), c.changed)) return false;
    }
    neReset(nameEdit_);
    nameBlink_ = 0.0f;
    window_.releaseKeyboard();
    return true;
}

void PanelController::beginFieldEdit(NameEdit& e, const std::string& initial) {
    neBegin(e, initial);
    window_.grabKeyboard();
}

void PanelController::presetFieldSubmit() {
    EditorLink* link = this->link();
    NameEdit& field = presetMenu_.field;
    // Spaces and tabs are trimmed from both ends, and a blank name does nothing. For example, "
    // Warm \t" becomes "Warm".
    const std::size_t first = field.text.find_first_not_of(" \t");
    if (first == std::string::npos || link == nullptr) return;
    const std::string name = field.text.substr(first, field.text.find_last_not_of(" \t") - first + 1);
    bool queued = false;
    if (presetMenu_.renameRow >= 0) {
        queued = link->renamePreset(presetMenu_.renameRow, name.c_str());
    } else if (presetMenu_.saveAs) {
        queued = link->savePreset(name.c_str());
    } else {
        // An active field that is neither renaming nor saving submits nothing and stays open.
        return;
    }
    // Not queued: the field stays open with the name, nothing was saved.
    if (!queued) return;
    presetMenu_.renameRow = -1;
    presetMenu_.saveAs = false;
    neReset(field);
    menuBlink_ = 0.0f;
    window_.releaseKeyboard();
}

void PanelController::closePresetMenu() {
    if (!presetMenu_.open) return;
    const bool fieldWasActive = presetMenu_.field.active;
    // Closing resets the whole menu state, field included, so the next opening starts clean.
    presetMenu_ = PanelState::PresetMenu{};
    menuBlink_ = 0.0f;
    if (fieldWasActive) window_.releaseKeyboard();
}

// ---- Keys ---------------------------------------------------------------------------------------

PanelController::FieldKey PanelController::editKey(NameEdit& e, const PuglKeyEvent& event) {
    // Editing and navigation keys act on the field. Enter and Escape are only reported, and Ctrl+A
    // selects all. Other Ctrl or Alt chords are Unused, so they can pass to the host.
    const bool shift = (event.state & PUGL_MOD_SHIFT) != 0;
    const bool ctrl = (event.state & PUGL_MOD_CTRL) != 0;
    const bool alt = (event.state & PUGL_MOD_ALT) != 0;
    switch (event.key) {
        case PUGL_KEY_BACKSPACE:
            neBackspace(e);
            return FieldKey::Edited;
        case '\r':
        case '\n':
            return FieldKey::Enter;
        case PUGL_KEY_ESCAPE:
            return FieldKey::Escape;
        case PUGL_KEY_END:
            neCaretToEnd(e, shift);
            return FieldKey::Edited;
        case PUGL_KEY_HOME:
            neCaretToStart(e, shift);
            return FieldKey::Edited;
        case PUGL_KEY_LEFT:
            neMove(e, -1, shift);
            return FieldKey::Edited;
        case PUGL_KEY_RIGHT:
            neMove(e, 1, shift);
            return FieldKey::Edited;
        case PUGL_KEY_DELETE:
            neDelete(e);
            return FieldKey::Edited;
        default:
            break;
    }
    if (ctrl && (event.key == 'a' || event.key == 'A')) {
        neSelectAll(e);
        return FieldKey::Edited;
    }
    if (ctrl || alt) return FieldKey::Unused;
    // Keys that produce a character: the character itself arrives as a text event.
    if (event.key >= 32 && event.key <= 0xDFFF) return FieldKey::Character;
    return FieldKey::Unused;
}

bool PanelController::onKey(const PuglKeyEvent& event) {
    // With the menu open, Escape always closes it. Without an active field no key is consumed.
    // With one, every key is consumed, and Enter submits.
    if (presetMenu_.open) {
        if (event.key == PUGL_KEY_ESCAPE) {
            closePresetMenu();
            return true;
        }
        if (!presetMenu_.field.active) return false;
        if (editKey(presetMenu_.field, event) == FieldKey::Enter) presetFieldSubmit();
        return true;
    }
    if (!nameEdit_.active) return false;
    // Enter commits the name, Escape discards it, and Unused keys are left for the host.
    switch (editKey(nameEdit_, event)) {
        case FieldKey::Enter:
            endNameEdit(true);
            return true;
        case FieldKey::Escape:
            endNameEdit(false);
            return true;
        case FieldKey::Unused:
            return false;
        default:
            return true;
    }
}

void PanelController::onText(const PuglTextEvent& event) {
    // The event's buffer need not hold a terminating NUL.
    char text[sizeof event.string + 1] = {};
    std::memcpy(text, event.string, sizeof event.string);
    if (presetMenu_.open && presetMenu_.field.active) {
        // The menu field takes input before the track name; both are limited to kNameMaxBytes.
        neInsert(presetMenu_.field, text, kNameMaxBytes);
    } else if (nameEdit_.active) {
        neInsert(nameEdit_, text, kNameMaxBytes);
    }
}

void PanelController::onFocusOut() {
    // Losing focus commits the name rather than discarding it.
    if (nameEdit_.active) endNameEdit(true);
}

// Closing discards the name edit, closes the menu, and ends any resize or drag, so an open host
// gesture is closed.
void PanelController::onClose() {
    if (nameEdit_.active) endNameEdit(false);
    if (presetMenu_.open) closePresetMenu();
    onRelease();
}

}  // namespace pmui
