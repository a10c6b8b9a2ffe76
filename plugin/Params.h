#pragma once

#include "ParamTable.h"

// Host parameters of Pelmor: the engine's parameter table (ParamTable.h) under the plug-in's
// names. The index is also the VST3 and CLAP parameter id and the position of the value in
// the state chunk.
enum PelmorParam : int {
    kParamCharacter = pelmor::param::kCharacter,
    kParamSag = pelmor::param::kSag,
    kParamDrift = pelmor::param::kDrift,
    kParamBias = pelmor::param::kBias,
    kParamKnee = pelmor::param::kKnee,
    kParamTilt = pelmor::param::kTilt,
    kParamHpf = pelmor::param::kHpf,
    kParamBump = pelmor::param::kBump,
    kParamNarrow = pelmor::param::kNarrow,
    kParamQuality = pelmor::param::kQuality,
    kParamDrive = pelmor::param::kDrive,
    kParamMix = pelmor::param::kMix,
    kParamOut = pelmor::param::kOut,
    kParamAnchor = pelmor::param::kAnchor,
    kParamBypass = pelmor::param::kBypass,
    kParamMatch = pelmor::param::kMatch,
    kParamDelta = pelmor::param::kDelta,
    kParamMachineDrive = pelmor::param::kMachineDrive,
    kNumParams = pelmor::param::kCount,
};

// Machine parameters (shared by every instance through the shared machine).
using pelmor::isMachineParam;

// Bits of per-track parameters changed from elsewhere and not yet reported to the host.
enum PelmorTrackBit : unsigned {
    kTrackBitDrive = 1,
    kTrackBitMix = 2,
    kTrackBitOut = 4,
    kTrackBitAnchor = 8,
};
