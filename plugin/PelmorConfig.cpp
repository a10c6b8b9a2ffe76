/*
 * Builds the framework configuration and the per-format identity once, as namespace-scope
 * constants filled by immediately invoked lambdas, and hands both out by reference, so every
 * caller gets the same two objects.
 */
#include "PelmorConfig.h"

#include "Params.h"

namespace {

// Packs four characters into one 32-bit code with the first in the top byte; the unsigned char
// cast keeps a negative char from sign-extending into the higher bytes.
constexpr uint32_t fourCc(char a, char b, char c, char d) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(c)) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(d));
}

const fw::Config kConfig = [] {
    fw::Config c;
    c.nParams = kNumParams;
    c.plugWidth = 960;  // the panel's design size: the editor keeps 16:10
    c.plugHeight = 600;
    c.pluginName = "Pelmor";
    c.mfrName = "Orvotone";
    c.vendorVersion = 0x00010002;
    c.uniqueID = fourCc('O', 'v', 'p', 'l');
    c.mfrID = fourCc('O', 'r', 'v', 'o');
    return c;
}();

// The null entry ends the list, since clapFeatures gets only the array's address and no count.
const char* const kClapFeatures[] = {"audio-effect", "distortion", "utility", nullptr};

const fw::FormatIdentity kIdentity = [] {
    fw::FormatIdentity id;
    id.vst3Category = "Audio Module Class";
    id.vst3SubCategories = "Fx|Distortion";
    id.vst3SdkVersion = "VST 3.8.1";
    id.vst3Url = "";
    id.vst3Email = "";
    id.clapId = "com.Orvotone.Pelmor";
    id.clapDescription = "One shared analog machine across every track";
    id.clapUrl = "";
    id.clapManualUrl = "";
    id.clapSupportUrl = "";
    id.clapFeatures = kClapFeatures;
    return id;
}();

}  // namespace

const fw::Config& pelmorConfig() { return kConfig; }
const fw::FormatIdentity& pelmorIdentity() { return kIdentity; }
