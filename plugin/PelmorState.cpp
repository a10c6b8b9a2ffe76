// The instance state: the header fields (StateChunk.h) gathered from and handed back to the
// parts, then the 18 parameter values.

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
