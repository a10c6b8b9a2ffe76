#pragma once
// The editor's state between frames and its input handling, free of the window system: the
// histories and the machine snapshot, the hit map, hover, the knob drag, the advanced section,
// the preset menu, both text fields and double-click detection. The window (PelmorUI) owns one,
// calls `prepareFrame` every frame, forwards pointer and key events to it in window pixels, and
// implements `EditorWindow` for what only it can do. Everything runs on the render thread.

#include <atomic>
#include <cstdint>
#include <string>

#include <pugl/pugl.h>

#include "EditorLink.h"
#include "PelmorSHM.h"
#include "pmui/HitMap.h"
#include "pmui/NameEdit.h"
#include "pmui/PanelState.h"

struct NVGcontext;

namespace pmui {

struct PanelFonts;

// What only the window can do for the input handling.
class EditorWindow {
public:
    virtual ~EditorWindow() = default;
    // Saves the X input focus (when none is saved yet) and takes it for the editor's view.
    virtual void grabKeyboard() = 0;
    // Gives the saved focus back when that window still exists; forgets it either way.
    virtual void releaseKeyboard() = 0;
    // The resize drag on the handle, pointer x in window pixels.
    virtual void beginResize(float x) = 0;
    virtual void resizeDrag(float x) = 0;
    virtual void endResize() = 0;
    virtual bool resizing() const = 0;
    // The window system's scale factor (0 or less when unknown).
    virtual double windowScaleFactor() const = 0;
    // For text measurement: the NanoVG context and its fonts, null while there is none.
    virtual NVGcontext* nanoVg() const = 0;
    virtual const PanelFonts* panelFonts() const = 0;
    // The track-name style's width of s's first `bytes` bytes (design units). The default
    // measures with nanoVg() and panelFonts(); 0 without them.
    virtual float trackNameWidth(const char* s, int bytes) const;
};

// A hint function: fills the status line's title and text for the hovered control from the
// finished record.
using HintFn = void (*)(Ctrl ctrl, const PanelState& state, std::string& title, std::string& text);

class PanelController {
public:
    PanelController(const std::atomic<pelmor::EditorLink*>& plugin, EditorWindow& window);

    // Back to the state of a newly opened editor (histories, selection, menu, fields, drag).
    void reset();

    // ---- Per frame --------------------------------------------------------------------------
    // The design-to-pixel transform of the frame about to be drawn (pixel = offset + scale x unit).
    void setViewTransform(float scale, float offsetX, float offsetY);
    // Samples the shared machine, advances the carets' blink, builds `state` (a fresh record)
    // and remembers a custom machine. The caller draws `state` into hitMap() next.
    void prepareFrame(PanelState& state);
    void sampleShared();
    void advanceBlink();
    void buildState(PanelState& state);
    void setHintFunction(HintFn fn) { hint_ = fn; }

    // ---- Events (window pixels) -------------------------------------------------------------
    // A button press at event time `timeSeconds`: detects a double click, then onPress.
    void onButtonPress(float x, float y, double timeSeconds);
    // True when the press completes a double click (and records it); exposed for the dispatch.
    bool detectDoubleClick(float x, float y, double timeSeconds);
    void onPress(float x, float y, bool doubleClick);
    void onRelease();
    // Pointer motion: a drag while resizing or dragging a knob, hover otherwise.
    void onPointerMotion(float x, float y, bool shift);
    void onDrag(float x, float y, bool fine);
    void onMotion(float x, float y);
    bool onKey(const PuglKeyEvent& event);
    void onText(const PuglTextEvent& event);
    // Keyboard focus left the view: a track-name edit in progress is committed.
    void onFocusOut();
    // The editor closes: a track-name edit is dropped, the menu closed, a drag ended, focus given back.
    void onClose();

    // ---- Parameter bridge -------------------------------------------------------------------
    void setParamFromUI(int param, float value);
    void toggleParamFromUI(int param);
    // True when the edit belongs to (or is swallowed for) another instance's viewed track.
    bool applyRemoteEdit(Ctrl ctrl, float value);

    // ---- Text fields ------------------------------------------------------------------------
    void beginNameEdit(int offset);
    // False when a commit could not be handed to the plug-in: the field then stays open.
    bool endNameEdit(bool commit);
    void beginFieldEdit(NameEdit& e, const std::string& initial);
    void presetFieldSubmit();
    void closePresetMenu();

    // ---- State (read by the window and tests) ------------------------------------------------
    HitMap& hitMap() { return hitMap_; }
    const HitMap& hitMap() const { return hitMap_; }
    Ctrl hoverCtrl() const { return hoverCtrl_; }
    int hoverIndex() const { return hoverIndex_; }
    int selectedLane() const { return selectedLane_; }
    void setSelectedLane(int lane) { selectedLane_ = lane; }
    bool advancedOpen() const { return advancedOpen_; }
    bool customSaved() const { return customSaved_; }
    const SavedCustom& savedCustom() const { return savedCustom_; }
    const PanelState::PresetMenu& presetMenu() const { return presetMenu_; }
    const NameEdit& nameEdit() const { return nameEdit_; }
    bool dragging() const { return dragging_; }
    Ctrl dragCtrl() const { return dragCtrl_; }
    int historyCount() const { return historyCount_; }
    int historyLane() const { return historyLane_; }
    const float* railHistory() const { return railHistory_; }
    const float* loadHistory() const { return loadHistory_; }
    const float* laneHistory() const { return laneHistory_; }
    const pelmor::PelmorSHM::UiSnapshot& snapshot() const { return snapshot_; }
    float scale() const { return scale_; }

private:
    pelmor::EditorLink* link() const { return plugin_.load(std::memory_order_acquire); }
    const HitMap::Entry* hitAt(float x, float y, float& px, float& py) const;
    bool viewingLiveRemote() const;
    void pressControl(pelmor::EditorLink& link, const HitMap::Entry& hit, float x, float y, float px, bool doubleClick);
    void pressKnob(pelmor::EditorLink& link, const HitMap::Entry& hit, float y, bool doubleClick);
    void pressCharacter(pelmor::EditorLink& link, int index);
    void pressPreset(pelmor::EditorLink& link, int index);
    void flipSwitch(pelmor::EditorLink& link, Ctrl ctrl, int index);
    void setWithGesture(pelmor::EditorLink& link, int param, float value);
    void placeNameCaret(const HitMap::Entry& hit, float px);
    // The offset in text nearest to x design units from its start; -1 without a NanoVG context.
    int textOffsetAt(const std::string& text, float x) const;
    static std::string shownTrackName(pelmor::EditorLink& link);
    enum class FieldKey { Unused, Edited, Character, Enter, Escape };
    static FieldKey editKey(NameEdit& e, const PuglKeyEvent& event);
    void measureEngine(pelmor::EditorLink& link, PanelState& state);

    const std::atomic<pelmor::EditorLink*>& plugin_;
    EditorWindow& window_;
    HintFn hint_ = nullptr;

    // The view transform of the last frame.
    float scale_ = 1.0f;
    float offsetX_ = 0.0f;
    float offsetY_ = 0.0f;

    // Histories of the rail, the machine's load and the viewed lane's load, oldest first.
    std::int32_t historyCount_ = 0;
    float railHistory_[kHistoryLength] = {};
    float loadHistory_[kHistoryLength] = {};
    float laneHistory_[kHistoryLength] = {};
    std::int32_t historyLane_ = -1;
    pelmor::PelmorSHM::UiSnapshot snapshot_;
    std::int32_t selectedLane_ = -1;

    HitMap hitMap_;
    Ctrl hoverCtrl_ = Ctrl::None;
    std::int32_t hoverIndex_ = -1;

    bool advancedOpen_ = false;
    bool customSaved_ = false;
    SavedCustom savedCustom_;
    PanelState::PresetMenu presetMenu_;
    float menuBlink_ = 0.0f;

    bool dragging_ = false;
    Ctrl dragCtrl_ = Ctrl::None;
    std::int32_t dragIndex_ = -1;
    float dragLo_ = 0.0f;
    float dragHi_ = 1.0f;
    float dragStartY_ = 0.0f;
    float dragStartValue_ = 0.0f;

    NameEdit nameEdit_;
    float nameBlink_ = 0.0f;

    std::uint32_t lastClickTime_ = 0;
    float lastClickX_ = -1e9f;
    float lastClickY_ = -1e9f;

    // The engine's display curves depend only on the machine settings and the rate: they are
    // measured again only when those change (the harmonics at most every few frames).
    static constexpr int kHarmonicsEveryFrames = 6;
    bool curvesMeasured_ = false;
    double curvesValues_[kParamCount] = {};
    double curvesRate_ = 0.0;
    bool harmonicsMeasured_ = false;
    double harmonicsValues_[kParamCount] = {};
    int harmonicsAge_ = 0;
    float shapeCurve_[kShapePoints] = {};
    float harmonics_[kHarmonicCount] = {};
    float responseA_[kResponsePoints] = {};
    float responseB_[kResponsePoints] = {};
};

}  // namespace pmui
