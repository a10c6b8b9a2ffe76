#pragma once
// One user preset file as the instances of a process see it: its presets, read once and
// shared by every library that loads the unchanged file, and the locked read-merge-write
// through which every save reaches it.
//
// Writers of every process take an advisory lock (flock) on "<file>.lock" beside the file
// for the whole read-merge-write; the lock file itself is never renamed or removed, so all
// writers always lock the same inode (the preset file is replaced by a rename and cannot
// carry the lock). Readers take no lock: the file is always replaced whole.
//
// The store's own mutex serialises its users in this process; it is never taken on the
// audio path. A write that fails is said on stderr once (not at every retry), and so is the
// first write that succeeds after it.

#include "PresetLibrary.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace pelmor {

class PresetStore {
public:
    // The user presets the file held when last read, factory presets first.
    struct Snapshot {
        std::shared_ptr<const std::vector<Preset>> items;
        PresetFileState state = PresetFileState::Missing;
    };

    // The store of the file at `path`, shared by every holder in this process and alive as long
    // as one holds it.
    static std::shared_ptr<PresetStore> forPath(const std::string& path);

    explicit PresetStore(std::string path);
    PresetStore(const PresetStore&) = delete;
    PresetStore& operator=(const PresetStore&) = delete;

    const std::string& path() const { return path_; }

    // The file's presets; the file is read again only when it changed since the last read.
    Snapshot load();

    // Under the file's lock: reads the file, applies `edits` in order, replaces the file with
    // the result. `lastIndex` is the last edit's PresetLibrary::apply() result in the new list.
    // Nothing is written (`written` false, `lastIndex` -1, `failure` and `error` say why) when
    // the lock cannot be had, the file cannot be read, is not a regular file, is too large, or
    // cannot be replaced. A lock held by another writer is waited for at most `lockWait`; with
    // zero it is tried once, and the failure is LockBusy until tries of this store have found
    // it held for kLockWait, then LockHeld.
    struct Commit {
        bool written = false;
        int lastIndex = -1;
        PresetWriteFailure failure = PresetWriteFailure::None;
        int error = 0;  // the errno of the failed call, 0 when none applies
        Snapshot snapshot;
    };
    Commit commit(const std::vector<PresetEdit>& edits, std::chrono::milliseconds lockWait);

    // What is left of kLockWait for a writer willing to wait: all of it unless tries of this
    // store have been finding the lock held, then the bound less how long they have.
    std::chrono::milliseconds remainingLockWait();

    // Replaces the file with `text` under the lock, unless the file there may not be replaced.
    static bool replaceFile(const std::string& path, const std::string& text);

    // How long a writer waits for another process's lock before giving up (a process stopped
    // while holding it must not stall the others' saves for good). Several processes saving
    // in a tight loop each wait for the others' writes, synced to disk one after the other.
    // Writers that must not wait try without waiting and give up once their tries have found
    // the lock held this long.
    static constexpr std::chrono::milliseconds kLockWait{5000};

private:
    struct FileId {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        timespec mtime{};
        timespec ctime{};
        bool operator==(const FileId& o) const noexcept;
    };

    Snapshot readLocked();
    // Fills in why `result` wrote nothing and says it on stderr when it is news.
    void fail(Commit& result, PresetWriteFailure failure, int error, const std::string& detailPath,
              std::chrono::steady_clock::time_point tryStart);
    void succeed();

    const std::string path_;
    std::mutex mutex_;
    Snapshot cached_;
    FileId cachedId_{};
    bool haveCache_ = false;
    // The run of tries that found the lock held: when it began and when it was last found held.
    bool lockBusy_ = false;
    std::chrono::steady_clock::time_point busySince_{};
    std::chrono::steady_clock::time_point busyLast_{};
    std::string reported_;  // the failure last said on stderr, empty once a write succeeded
};

}  // namespace pelmor
