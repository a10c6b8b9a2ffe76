#pragma once

namespace fw {

class PluginCore;

// A size the host proposes for the editor, made acceptable: fitted inside the proposal at the
// plug-in's configured aspect (plugWidth:plugHeight), then clamped by the plug-in's
// ConstrainEditorResize. Returns true when the proposal was acceptable unchanged.
bool constrainEditorSize(const PluginCore& core, int& width, int& height);

// Fits width x height inside itself at the aspect aspectW:aspectH, rounding the derived side to
// the nearest pixel. Sizes or aspects not above 0 are left alone.
void fitAspect(int& width, int& height, int aspectW, int aspectH);

// The size the host reads back: the framework's editor size, or the configured one while that
// is not set.
void editorSizeForHost(const PluginCore& core, int& width, int& height);

}  // namespace fw
