// A Pelmor instance that saves, renames and deletes user presets at random for a while, for
// scripts/soak.sh. It joins the machine named by PELMOR_REGISTRY_NAME and uses the preset file
// under XDG_CONFIG_HOME, runs its idle pass every 20 ms, and keeps a ledger of what it did so
// that the script can tell whether any preset it saved was lost:
//   B SAVE name | B RENAME name new | B DELETE name    before the operation
//   E ok | E pending                                   after it: in the file, or not yet
// A worker killed between the two lines leaves an operation whose outcome is open.
//
//   pelmor_preset_soak_worker SECONDS PREFIX LEDGER SEED

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Pelmor.h"

namespace {

class Ledger {
public:
    explicit Ledger(const char* path) : fd_(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
    ~Ledger() {
        if (fd_ >= 0) ::close(fd_);
    }
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;
    bool ok() const { return fd_ >= 0; }
    void line(const std::string& text) {
        const std::string l = text + "\n";
        (void)!::write(fd_, l.data(), l.size());
    }

private:
    int fd_;
};

int userIndexOf(Pelmor& p, const std::string& name) {
    return p.presets().withPresets([&](const pelmor::PresetLibrary& lib) {
        for (int i = static_cast<int>(lib.factoryCount); i < lib.count(); ++i)
            if (lib.items[static_cast<std::size_t>(i)].name == name) return i;
        return -1;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s SECONDS PREFIX LEDGER SEED\n", argv[0]);
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const std::string prefix = argv[2];
    Ledger ledger(argv[3]);
    if (!ledger.ok()) return 2;
    std::mt19937 rng(static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));

    fw::InstanceInfo info;
    info.format = fw::Format::Vst3;
    Pelmor pelmor(info);
    pelmor.OnActivate(true);

    std::vector<std::string> mine;  // this worker's presets as it believes them to be
    int next = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto nextOp = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        pelmor.OnIdle();
        if (std::chrono::steady_clock::now() >= nextOp) {
            const unsigned dice = rng() % 10;
            const auto done = [&] { ledger.line(pelmor.presets().pendingEdits() == 0 ? "E ok" : "E pending"); };
            if (mine.empty() || dice < 6) {
                const std::string name = prefix + "-" + std::to_string(next++);
                ledger.line("B SAVE " + name);
                if (pelmor.presets().savePreset(name.c_str()) >= 0) mine.push_back(name);
                done();
            } else {
                const std::size_t pick = rng() % mine.size();
                const int index = userIndexOf(pelmor, mine[pick]);
                if (dice < 8) {
                    const std::string renamed = mine[pick] + "r";
                    ledger.line("B RENAME " + mine[pick] + " " + renamed);
                    pelmor.presets().renamePreset(index, renamed.c_str());
                    mine[pick] = renamed;
                } else {
                    ledger.line("B DELETE " + mine[pick]);
                    pelmor.presets().deletePreset(index);
                    mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(pick));
                }
                done();
            }
            nextOp += std::chrono::milliseconds(50 + rng() % 250);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Edits that could not be written yet get their chance now.
    for (int i = 0; i < 100 && pelmor.presets().pendingEdits() > 0; ++i) {
        pelmor.presets().saveUserPresets();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ledger.line(pelmor.presets().pendingEdits() == 0 ? "F ok" : "F pending");
    pelmor.OnActivate(false);
    return 0;
}
