#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EditorChannel.h"
#include "EditorLink.h"
#include "MachineLink.h"
#include "Params.h"
#include "PelmorEngine.h"
#include "PelmorSHM.h"
#include "PresetDesk.h"
#include "core/PluginCore.h"

class PelmorUI;

// The plug-in class that the host formats drive, one class for both formats (where they
// differ it asks hostFormat() or leaves it to the format adapter). It runs the audio path and
// the framework's callbacks itself and composes the parts with a job of their own: the engine,
// the registry client, the link to the shared machine (MachineLink), the presets (PresetDesk)
// and what the editor reads and asks for (EditorLink, through EditorChannel).
//
// Threads. The audio thread runs ProcessBlock and, for host automation, OnParamChange (the
// framework splits blocks at parameter points); OnParamChange also comes from the host's main
// thread (VST3 controller edits, CLAP flush while inactive, state restore) and is lock-free
// for that reason. The idle timer thread runs OnIdle; the host's main thread constructs,
// resets, activates, restores state; the editor's render thread reads and queues.
// The engine has no lock, so nobody but the audio thread touches it once blocks may run:
// pushParamsToEngine only marks the engine's settings stale (and requestShapeCrossfade records a
// fade), and every ProcessBlock call starts by rebuilding the settings from the 18 atomic
// parameter values when they are stale. prepare, which never overlaps a block, applies them
// directly. A push that lands while a block is taking the values sets the mark again, so the
// newest values always reach the engine at the next block.
//
// Locks. idleMutex_ is held by every idle pass (tried, never waited for) and by activation, so
// no idle pass runs beside activation's join or leave. The editor's operations wait for neither:
// they are queued and the idle pass carries them out. Inside idleMutex_ the parts' own locks
// (PresetDesk, MachineLink), then the registry mutex. No host callback is made under
// idleMutex_: the idle pass tells the host of track changes after releasing it, under
// notifyMutex_. hostTrackNameMutex_ guards the track name a CLAP host delivered.
class Pelmor final : public fw::PluginCore, public pelmor::EditorLink, private EngineFeed, private PresetMachine {
public:
    explicit Pelmor(const fw::InstanceInfo& info);
    ~Pelmor() override;

    // ---- Framework callbacks ----
    void OnReset() override;
    void OnActivate(bool active) override;
    void ProcessBlock(double** inputs, double** outputs, int nFrames) override;
    void OnParamChange(int paramIdx) override;
    void OnParamChange(int paramIdx, fw::ParamSource source, int sampleOffset) override;
    void OnIdle() override;
    bool SerializeState(fw::ByteChunk& chunk) const override;
    int UnserializeState(const fw::ByteChunk& chunk, int startPos) override;
    void* OpenWindow(void* parent) override;
    void CloseWindow() override;
    void OnEditorScaleChange(double factor) override;
    void OnParentWindowResize(int width, int height) override;
    bool ConstrainEditorResize(int& width, int& height) const override;
    bool implementsTrackInfo() const override { return true; }
    void trackInfoChanged() override;
    void onMainThread() override;

    // ---- pelmor::EditorLink (the editor's render thread; nothing here waits) ----
    double paramValue(int index) const override;
    void SendParameterValueFromUI(int index, double normalized) override;
    void BeginInformHostOfParamChange(int index) override;
    void EndInformHostOfParamChange(int index) override;
    void beginShapeCrossfade() override { requestShapeCrossfade(); }
    bool hostTakesUIThreadResize() const override { return true; }
    bool requestEditorResize(int width, int height) override;
    void uiSnapshot(pelmor::PelmorSHM::UiSnapshot& out) const override;
    pelmor::EditorMachineStatus machineStatus() const override;
    pelmor::EditorTrackNames trackNames() const override;
    const pelmor::EditorPresetSummary& presetSummary() override;
    float inMeterDb() const override { return inMeterDb_.load(std::memory_order_relaxed); }
    float outMeterDb() const override { return outMeterDb_.load(std::memory_order_relaxed); }
    float calibrationTrim() const override { return driveTrim_.load(std::memory_order_relaxed); }
    double sampleRate() const override { return sampleRate_; }
    std::uint32_t machineSwitches() const override { return shm_.switches(); }
    void flipMachineSwitches(std::uint32_t bits) override { shm_.flipSwitches(bits); }
    bool postTrackIntent(int slot, const pelmor::TrackState& state) override;
    bool recallPreset(int index) override;
    bool savePreset(const char* name) override;
    bool renamePreset(int index, const char* name) override;
    bool deletePreset(int index) override;
    bool undoStep(int direction) override;
    bool toggleAB() override;
    bool requestRename(const char* name, bool custom) override;

    // ---- Audio side ----
    // Prepares engine and dry buffers; never while a block runs.
    void prepare(double rate, int blockSize);
    // Marks the engine's settings stale; the next block (or prepare) rebuilds them from the
    // parameters. Any thread, lock-free.
    void pushParamsToEngine() override;
    // Asks the engine for a shape crossfade, taken by the next block together with the
    // parameter push that follows the request. Call it right before the parameter changes.
    void requestShapeCrossfade() override;
    void updateLatency();
    // Forgets the preparation, as in an instance no reset has reached: the next block prepares
    // for the host's rate and block size.
    void unprepare() { prepared_ = false; }
    bool prepared() const { return prepared_; }
    // The dry buffers: their length is the longest piece a block is processed in.
    int pieceFrames() const { return static_cast<int>(dryLeft_.size()); }
    int dryCapacity() const { return static_cast<int>(dryLeft_.capacity()); }
    // The drift clock of the last block in seconds, and this instance's own sample count.
    double driftTime() const { return driftTime_; }
    double ownClock() const { return ownClock_; }

    // Later idle passes do nothing (destruction begins with it).
    void stopIdleWork() { shuttingDown_.store(true); }
    // The host's track name as the next idle pass takes it: a CLAP host's as trackInfoChanged
    // stored it, a VST3 host's as the host reports it now.
    std::string hostTrackName() const;

    // ---- Shared machine ----
    // Tells the host of the track parameters changed from elsewhere (one gesture each, in
    // the order Drive, Mix, Out, Anchor). Never called with the idle mutex held.
    void flushHostNotifications();
    bool connected() const { return link_.connected(); }
    pelmor::MachineState machineFromParams() const override { return link_.machineFromParams(); }

    // ---- Parts ----
    MachineLink& machineLink() { return link_; }
    const MachineLink& machineLink() const { return link_; }
    PresetDesk& presets() { return presets_; }
    const PresetDesk& presets() const { return presets_; }
    pelmor::PelmorSHM& registryClient() { return shm_; }
    const pelmor::PelmorSHM& registryClient() const { return shm_; }
    pelmor::PelmorEngine& engine() { return engine_; }
    const pelmor::PelmorEngine& engine() const { return engine_; }
    // Held by every idle pass; a test holds it to stand for a long one.
    std::mutex& idleMutex() { return idleMutex_; }

    // ---- Editor window and size ----
    bool editorOpen() const { return editorOpen_.load(); }
    // The size the state chunk stores and the next window opens with.
    int storedEditorWidth() const { return editorWidth_.load(); }
    int storedEditorHeight() const { return editorHeight_.load(); }
    void setStoredEditorSize(int width, int height);

    static constexpr int kDesignWidth = 960;
    static constexpr int kDesignHeight = 600;
    static constexpr int kMinWidth = 672;   // 0.7 x design
    static constexpr int kMaxWidth = 3072;  // 3.2 x design
    static constexpr int kMinHeight = 420;
    static constexpr int kMaxHeight = 1920;
    static constexpr int kMinOpenSide = 100;
    // Dry buffers reserved at construction and the block size of the first prepare. The dry
    // buffers never grow beyond this; longer blocks are processed in pieces of this size.
    static constexpr int kInitialBlock = 32768;
    static constexpr int kMaxDryBlock = 32768;
    static constexpr double kInitialRate = 48000.0;
    // Editor operations waiting for the idle pass; more are refused until it drains them.
    static constexpr std::size_t kEditorQueueSize = 32;

private:
    void initParams();
    void closeEditor();
    // Audio thread (or prepare): rebuilds the engine settings from the parameters.
    void applyParamsToEngine();
    void takeEngineUpdates();
    void processPiece(double** inputs, double** outputs, int offset, int n, int nIn, int nOut, double& peakIn,
                      double& peakOut);
    void updateMeters(double peakIn, double peakOut);

    // PresetMachine: a recall fades the shape and publishes the machine.
    void recallMachine(const pelmor::MachineState& m) override;

    // Right before each adoption of the shared machine (idle pass): a project state restored
    // since the instance last adopted one becomes the shared machine when nobody else plays on
    // it, instead of whatever closed hosts left in the segment.
    void settleOnMachine();
    // Another instance plays on the machine: a live slot with a plausible heartbeat, held by
    // another process or by an instance of this one that has adopted the machine.
    bool othersLiveOnMachine() const;

    // Idle pass pieces.
    void runIdleSteps();
    void carryOutEditorCommands();
    void carryOut(const EditorCommand& command);
    void publishForEditor();
    // Tells the host of track changes after the idle mutex is released (`idle` is its lock).
    void notifyHostAfterIdle(std::unique_lock<std::mutex>& idle);
    // flushHostNotifications with notifyMutex_ held.
    void tellHostOfTrackChanges();
    bool queueCommand(const EditorCommand& command) { return commands_.push(command); }

    std::atomic<int32_t> editorWidth_{kDesignWidth};
    std::atomic<int32_t> editorHeight_{kDesignHeight};
    std::atomic<bool> editorOpen_{false};
    // The editor, while the host shows it (host's thread only).
    std::unique_ptr<PelmorUI> editor_;
    std::atomic<bool> shuttingDown_{false};
    // A state was restored and no connected idle pass has adopted a machine since.
    std::atomic<bool> machineRestored_{false};
    std::mutex idleMutex_;
    // Held while the host is told of track changes (never together with idleMutex_ but taken
    // before an idle pass releases it): one flush at a time, and destruction waits for it.
    std::mutex notifyMutex_;
    std::string pendingHostTrackName_;  // CLAP: the track name last delivered by the host
    mutable std::mutex hostTrackNameMutex_;

    // Audio side.
    pelmor::PelmorEngine engine_;
    pelmor::PelmorSHM shm_;
    double sampleRate_ = kInitialRate;
    bool prepared_ = false;
    std::vector<double> dryLeft_;
    std::vector<double> dryRight_;
    double ownClock_ = 0.0;
    double driftTime_ = 0.0;
    std::atomic<float> inMeterDb_{-60.0f};
    std::atomic<float> outMeterDb_{-60.0f};
    std::atomic<float> driveTrim_{1.0f};
    // Engine hand-over: set by pushParamsToEngine / requestShapeCrossfade, taken by the block.
    std::atomic<bool> engineStale_{true};
    std::atomic<bool> crossfadeRequested_{false};
    // Calibration cache of the thread that builds the engine settings (the audio thread, or
    // prepare while no block runs).
    pelmor::DriveCalibration driveCalibration_;

    MachineLink link_;
    PresetDesk presets_;

    // The editor's side: operations in, summaries out (written by the idle pass only).
    BoundedQueue<EditorCommand, kEditorQueueSize> commands_;
    mutable Published<pelmor::EditorPresetSummary> presetSummary_;
    mutable Published<pelmor::EditorMachineStatus> machineStatus_;
    mutable Published<pelmor::EditorTrackNames> trackNames_;
    std::uint64_t publishedPresetChanges_ = ~std::uint64_t{0};
};
