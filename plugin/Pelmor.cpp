#include "Pelmor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

#include "DenormalGuard.h"
#include "EditorLink.h"
#include "PelmorConfig.h"
#include "PelmorUI.h"

namespace {

void copyChannel(double* dst, const double* src, int n) {
    if (dst != src) std::memmove(dst, src, sizeof(double) * static_cast<size_t>(n));
}

}  // namespace

// ---- Construction and destruction -------------------------------------------------------------

Pelmor::Pelmor(const fw::InstanceInfo& info)
    : fw::PluginCore(info, pelmorConfig()),
      shm_(pelmor::registryNameFromEnvironment()),
      link_(*this, shm_, *this),
      presets_(shm_, *this) {
    setEditorSize(editorWidth_.load(), editorHeight_.load());
    initParams();
    SetTailSize(fw::PluginCore::kTailInfinite);
    // The first blocks need no allocation.
    dryLeft_.reserve(kInitialBlock);
    dryRight_.reserve(kInitialBlock);
    // Without the shared machine the engine runs its own sag model until an activation joins.
    if (shm_.open()) engine_.shared = &shm_;
    presets_.loadUserPresets();
    // Ready to process before the host's first reset.
    prepare(kInitialRate, kInitialBlock);
}

Pelmor::~Pelmor() {
    // The editor's render thread reads this instance until Close has joined it.
    closeEditor();
    stopIdleWork();
    // An idle pass in progress finishes first, its flush to the host included; later ones
    // see shuttingDown_ and do nothing.
    idleMutex_.lock();
    idleMutex_.unlock();
    notifyMutex_.lock();
    notifyMutex_.unlock();
    setEditorSize(editorWidth_.load(), editorHeight_.load());
    editorOpen_.store(false);
    // While still joined, so that the others hear of a file it could write at last.
    presets_.savePendingBeforeClose();
    shm_.close();
}

namespace {

template <std::size_t N, std::size_t... I>
void initEnumeration(fw::Param* p, const pelmor::ParamSpec& spec, const char* const (&labels)[N],
                     std::index_sequence<I...>) {
    p->InitEnum(spec.name, static_cast<int>(spec.def), {labels[I]...});
}

}  // namespace

void Pelmor::initParams() {
    for (int i = 0; i < kNumParams; ++i) {
        const pelmor::ParamSpec& spec = pelmor::paramSpec(i);
        fw::Param* p = getParam(i);
        const int flags = spec.automatable ? fw::Param::kFlagsNone : fw::Param::kFlagCannotAutomate;
        switch (spec.kind) {
            case pelmor::ParamKind::Enumeration:
                if (i == kParamCharacter)
                    initEnumeration(p, spec, pelmor::kCharacterLabels,
                                    std::make_index_sequence<std::size(pelmor::kCharacterLabels)>());
                else
                    initEnumeration(p, spec, pelmor::kQualityLabels,
                                    std::make_index_sequence<std::size(pelmor::kQualityLabels)>());
                break;
            case pelmor::ParamKind::Continuous:
                p->InitDouble(spec.name, spec.def, spec.min, spec.max, spec.step, spec.label);
                break;
            case pelmor::ParamKind::Boolean:
                p->InitBool(spec.name, spec.def >= 0.5, spec.label, flags);
                break;
        }
    }
}

// ---- Audio ------------------------------------------------------------------------------------

void Pelmor::prepare(double rate, int blockSize) {
    engine_.prepare(rate, blockSize);
    // The engine holds the rate inside its supported range; the drift clock divides by the same.
    sampleRate_ = engine_.sampleRate();
    const size_t n = static_cast<size_t>(std::clamp(blockSize, 1, kMaxDryBlock));
    dryLeft_.resize(n);
    dryRight_.resize(n);
    // A fade asked for before a prepare has nothing left to fade from.
    crossfadeRequested_.store(false, std::memory_order_relaxed);
    engineStale_.store(false, std::memory_order_relaxed);
    applyParamsToEngine();
    updateLatency();
    prepared_ = true;
}

void Pelmor::pushParamsToEngine() { engineStale_.store(true, std::memory_order_release); }

void Pelmor::requestShapeCrossfade() { crossfadeRequested_.store(true, std::memory_order_release); }

void Pelmor::applyParamsToEngine() {
    double values[kNumParams];
    for (int i = 0; i < kNumParams; ++i) values[i] = getParam(i)->value();
    engine_.apply(pelmor::settingsFromValues(values, driveCalibration_));
    driveTrim_.store(static_cast<float>(engine_.driveTrim()), std::memory_order_relaxed);
}

void Pelmor::takeEngineUpdates() {
    // Closed, or reaped by another process: the engine falls back to its own sag model until
    // an activation or the idle pass joins again.
    if (!shm_.holdsSlot())
        engine_.shared = nullptr;
    else if (engine_.shared == nullptr)
        engine_.shared = &shm_;

    if (!engineStale_.load(std::memory_order_relaxed) || !engineStale_.exchange(false, std::memory_order_acq_rel))
        return;
    // The fade goes with the push that follows its request: the running shape is handed to the
    // fading chain before the new settings replace it.
    if (crossfadeRequested_.load(std::memory_order_relaxed) &&
        crossfadeRequested_.exchange(false, std::memory_order_acq_rel))
        engine_.beginShapeCrossfade();
    applyParamsToEngine();
}

void Pelmor::updateLatency() {
    // The drift line's base delay plus the oversampler's 9 samples, whatever the quality.
    const int latency = engine_.latencySamples();
    if (latency != getLatency()) SetLatency(latency);
}

void Pelmor::ProcessBlock(double** inputs, double** outputs, int nFrames) {
    pelmor::DenormalGuard denormals;
    // An instance the host never reset prepares for the host's rate and this block.
    if (!prepared_) prepare(getSampleRate(), std::max(getBlockSize(), nFrames));

    const int nIn = nInChansConnected();
    const int nOut = nOutChansConnected();
    if (nFrames <= 0 || nOut <= 0) return;

    takeEngineUpdates();

    // Nobody reads the meters while the editor is closed: no peaks are taken then.
    const bool metering = editorOpen_.load(std::memory_order_relaxed);
    // Blocks longer than the dry buffers are processed in pieces.
    const int piece = static_cast<int>(dryLeft_.size());
    double peakIn = 0.0;
    double peakOut = 0.0;
    for (int offset = 0; offset < nFrames; offset += piece) {
        processPiece(inputs, outputs, offset, std::min(piece, nFrames - offset), nIn, nOut,
                     metering ? &peakIn : nullptr, &peakOut);
    }
    if (metering) updateMeters(peakIn, peakOut);
}

void Pelmor::processPiece(double** inputs, double** outputs, int offset, int n, int nIn, int nOut, double* peakIn,
                          double* peakOut) {
    const double* in0 = inputs[0] + offset;
    double* out0 = outputs[0] + offset;
    double* out1 = outputs[1] + offset;
    const bool stereoOut = nOut >= 2;

    // The engine reads the inputs and writes the outputs (which may be the same buffers). A mono
    // input feeds both channels; a mono output takes the right channel's result, which with a
    // mono input is the same signal (a second input is ignored).
    const double* inL = in0;
    const double* inR = (nIn >= 2 && stereoOut) ? inputs[1] + offset : in0;
    double* left = out0;
    double* right = stereoOut ? out1 : out0;

    // Drift clock: the song position while the transport runs (the framework advances it for
    // every piece it hands over), otherwise this instance's own count, so that every track
    // playing the song drifts alike.
    const double pos = getSamplePos();
    const double t = (getTransportIsRunning() && pos > 0.0) ? (pos + offset) / sampleRate_ : ownClock_ / sampleRate_;
    driftTime_ = t;
    ownClock_ += n;

    // Each switch is on when this track's parameter or the machine-wide word says so.
    const uint32_t word = shm_.switches();
    const bool bypass = (word & pelmor::kSwitchBypass) != 0 || getParam(kParamBypass)->boolValue();
    const bool delta = (word & pelmor::kSwitchDelta) != 0 || getParam(kParamDelta)->boolValue();
    const bool match = (word & pelmor::kSwitchMatch) != 0 || getParam(kParamMatch)->boolValue();

    // Bypass passes the input delayed by the latency; delta takes away the very dry signal the
    // mix blended in (phase-aligned with the wet one), so that Mix 0 leaves silence. The input
    // meter reads the delayed input too; without any of them the dry signal is not written.
    double* dryL = dryLeft_.data();
    double* dryR = dryRight_.data();
    const bool wantDry = bypass || delta || peakIn != nullptr;
    engine_.process(inL, inR, left, right, n, t, wantDry ? dryL : nullptr, wantDry ? dryR : nullptr, delta && !bypass);

    if (bypass) {
        // The input delayed by the latency, at unity or (matched) at the track's output trim.
        const double g = match ? engine_.staticGain() : 1.0;
        for (int i = 0; i < n; ++i) out0[i] = g * dryL[i];
        if (stereoOut)
            for (int i = 0; i < n; ++i) out1[i] = g * dryR[i];
    } else if (delta) {
        // What the machine adds to the trimmed dry signal.
        const double g = engine_.outGain();
        for (int i = 0; i < n; ++i) out0[i] -= g * dryL[i];
        if (stereoOut)
            for (int i = 0; i < n; ++i) out1[i] -= g * dryR[i];
    }

    // Mono input on a stereo output: both outputs carry the same signal.
    if (nIn <= 1 && stereoOut) copyChannel(out1, out0, n);

    if (peakIn != nullptr) {
        double pIn = *peakIn;
        double pOut = *peakOut;
        for (int i = 0; i < n; ++i) {
            pIn = std::max(pIn, std::fabs(dryL[i]));
            pOut = std::max(pOut, std::fabs(out0[i]));
        }
        *peakIn = pIn;
        *peakOut = pOut;
    }
}

void Pelmor::updateMeters(double peakIn, double peakOut) {
    auto follow = [](std::atomic<float>& meter, double peak) {
        const float db = static_cast<float>(20.0 * std::log10(peak > 1e-6 ? peak : 1e-6));
        const float m = meter.load(std::memory_order_relaxed);
        // Rises at once, falls a quarter of the way per block. A meter holding garbage starts over.
        const float next = (db > m || !std::isfinite(m)) ? db : m + 0.25f * (db - m);
        meter.store(next, std::memory_order_relaxed);
    };
    follow(inMeterDb_, peakIn);
    follow(outMeterDb_, peakOut);
}

// ---- Parameters -------------------------------------------------------------------------------

void Pelmor::OnParamChange(int) { pushParamsToEngine(); }

void Pelmor::OnParamChange(int paramIdx, fw::ParamSource source, int) {
    OnParamChange(paramIdx);
    link_.onParamChange(paramIdx, source);
}

void Pelmor::recallMachine(const pelmor::MachineState& m) {
    // A change of character fades instead of clicking.
    requestShapeCrossfade();
    link_.applyMachine(m);
    link_.publishMachineState(m);
}

// ---- Idle -------------------------------------------------------------------------------------

void Pelmor::OnIdle() {
    if (shuttingDown_.load()) return;
    std::unique_lock<std::mutex> lock(idleMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // a pass is still running: skip this tick
    if (shuttingDown_.load()) return;
    runIdleSteps();
    notifyHostAfterIdle(lock);
}

void Pelmor::runIdleSteps() {
    link_.keepJoined();
    shm_.writeHeartbeat();  // nothing without a slot
    settleOnMachine();
    // The machine first: everything after it compares with or stores the adopted machine.
    link_.syncMachine();
    presets_.resolveRestoredPreset();
    // The editor's operations act on the adopted machine, and the steps after them pass their
    // results on in this same pass.
    carryOutEditorCommands();
    link_.publishMyShare();
    link_.syncAB();
    link_.syncIntent();
    presets_.syncPresets();
    presets_.syncPresetLink();
    presets_.recomputeModified(link_.machineFromParams());
    link_.syncUndo();
    link_.serviceUndoCapture();
    link_.serviceRename();
    link_.updateDefaultName();
    link_.updateHostTrackName(hostTrackName());
    publishForEditor();
}

void Pelmor::notifyHostAfterIdle(std::unique_lock<std::mutex>& idle) {
    // Per-track changes made elsewhere (this pass's included) reach the host as gestures after
    // the idle mutex is released: a host may hand these calls to its main thread and wait,
    // while that thread waits for the idle mutex in OnActivate. notifyMutex_, taken before
    // the release, keeps flushes apart and makes destruction wait for this one.
    if (link_.pendingHostNotifications() == 0) return;
    if (hostFormat() == fw::Format::Clap) {
        idle.unlock();
        requestMainThreadCallback();  // onMainThread flushes on the host's main thread
        return;
    }
    std::unique_lock<std::mutex> notify(notifyMutex_, std::try_to_lock);
    idle.unlock();
    if (notify.owns_lock()) tellHostOfTrackChanges();  // otherwise the running flush or the next pass
}

void Pelmor::flushHostNotifications() {
    std::lock_guard<std::mutex> notify(notifyMutex_);
    tellHostOfTrackChanges();
}

void Pelmor::tellHostOfTrackChanges() {
    const uint32_t bits = link_.takeHostNotifications();
    static constexpr struct {
        uint32_t bit;
        int param;
    } kOrder[] = {{kTrackBitDrive, kParamDrive},
                  {kTrackBitMix, kParamMix},
                  {kTrackBitOut, kParamOut},
                  {kTrackBitAnchor, kParamAnchor}};
    for (const auto& o : kOrder) {
        if (!(bits & o.bit)) continue;
        const double v = std::clamp(getParam(o.param)->getNormalized(), 0.0, 1.0);
        fw::PluginCore::BeginInformHostOfParamChange(o.param);
        InformHostOfParamChange(o.param, v);
        fw::PluginCore::EndInformHostOfParamChange(o.param);
    }
}

std::string Pelmor::hostTrackName() const {
    // A CLAP host delivers the name through trackInfoChanged; a VST3 host's is asked for.
    std::string name;
    if (hostFormat() == fw::Format::Clap) {
        std::lock_guard<std::mutex> lock(hostTrackNameMutex_);
        name = pendingHostTrackName_;
    } else {
        GetTrackName(name);
    }
    return name;
}

void Pelmor::trackInfoChanged() {
    fw::TrackInfo info;
    if (!getHostTrackInfo(info)) return;
    if (!(info.flags & fw::TrackInfo::kHasName)) return;
    info.name[255] = '\0';
    std::lock_guard<std::mutex> lock(hostTrackNameMutex_);
    pendingHostTrackName_ = info.name;
}

void Pelmor::onMainThread() { flushHostNotifications(); }

// ---- Activation -------------------------------------------------------------------------------

void Pelmor::OnReset() { prepare(getSampleRate(), getBlockSize()); }

void Pelmor::OnActivate(bool active) {
    // No idle pass runs beside a join or a leave (the mapping itself stays until destruction).
    // Nothing under the idle mutex calls the host, so waiting for it here cannot close a cycle
    // with a host that serialises its callbacks on this thread. The audio thread does not run
    // during activation.
    std::lock_guard<std::mutex> idle(idleMutex_);
    if (active) {
        // A slot reaped while this instance was away is left properly before joining again.
        if (shm_.opened() && !shm_.holdsSlot()) shm_.close();
        if (!shm_.opened()) shm_.open();
        if (connected()) engine_.shared = &shm_;
    } else if (!getBypassed()) {
        // While the host holds the plug-in bypassed the instance stays in the shared machine.
        shm_.close();
    }
}

// ---- Editor window ----------------------------------------------------------------------------

void* Pelmor::OpenWindow(void* parent) {
    if (editorOpen_.load()) CloseWindow();
    int width = editorWidth_.load();
    int height = editorHeight_.load();
    if (width < kMinOpenSide || height < kMinOpenSide) {
        width = kDesignWidth;
        height = kDesignHeight;
    }
    setEditorSize(width, height);
    editor_ = std::make_unique<PelmorUI>();
    editor_->setScaleFactor(getEditorScale());
    const bool opened = editor_->Open(parent, width, height, this);
    editorOpen_.store(true);
    // Null tells the host that no editor could open in its window.
    return opened ? parent : nullptr;
}

void Pelmor::CloseWindow() {
    setEditorSize(editorWidth_.load(), editorHeight_.load());
    editorOpen_.store(false);
    closeEditor();
}

void Pelmor::closeEditor() {
    if (!editor_) return;
    editor_->Close();
    editor_.reset();
}

void Pelmor::OnEditorScaleChange(double factor) {
    if (editor_) editor_->setScaleFactor(factor);
}

void Pelmor::OnParentWindowResize(int, int) {
    // The editor follows its parent window by itself.
}

bool Pelmor::ConstrainEditorResize(int& width, int& height) const {
    const int w = std::clamp(width, kMinWidth, kMaxWidth);
    const int h = std::clamp(height, kMinHeight, kMaxHeight);
    const bool unchanged = (w == width && h == height);
    width = w;
    height = h;
    return unchanged;
}

bool Pelmor::requestEditorResize(int width, int height) {
    ConstrainEditorResize(width, height);
    if (width == editorWidth_.load() && height == editorHeight_.load()) return false;
    editorWidth_.exchange(width);
    editorHeight_.exchange(height);
    EditorResizeFromUI(width, height, true);
    return true;
}

void Pelmor::setStoredEditorSize(int width, int height) {
    editorWidth_.store(width);
    editorHeight_.store(height);
}
