// Writes the user preset file at argv[2] once, by the writer argv[1] names ("whole": the whole
// list, "merge": a merged save), so the durability test can watch the calls it makes.

#include "PresetLibrary.h"

#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    pelmor::PresetLibrary lib;
    pelmor::MachineState m;
    if (std::strcmp(argv[1], "whole") == 0) {
        lib.save("Probe", m);
        return lib.saveUserPresets(argv[2]) ? 0 : 1;
    }
    if (std::strcmp(argv[1], "merge") == 0) {
        bool written = false;
        lib.commitEdits(argv[2], {pelmor::PresetEdit{pelmor::PresetEdit::Kind::Save, "Probe", m, {}}}, written);
        return written ? 0 : 1;
    }
    return 2;
}
