// The user preset file on disk: where it lives, reading it safely, and replacing it
// atomically under the writers' lock.

#include "PresetStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <thread>

namespace pelmor {

namespace {

constexpr char kPresetSubdirectory[] = "/Orvotone/Pelmor";
constexpr char kPresetFileName[] = "/presets.txt";
// Temporary files are named "<file>.tmp-<pid>-<counter>" beside the file they replace.
constexpr char kTempInfix[] = ".tmp-";
// The writers' lock file is "<file>.lock" beside the file.
constexpr char kLockSuffix[] = ".lock";
constexpr std::chrono::milliseconds kLockRetry{1};
constexpr int kTempNameAttempts = 16;

std::atomic<unsigned> gTempCounter{0};

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

int flockRetrying(int fd, int operation) noexcept {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

bool writeAll(int fd, const std::string& text) noexcept {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Splits "dir/name" into its directory ("." when there is none) and its last component.
void splitPath(const std::string& path, std::string& dir, std::string& base) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir.assign(1, '.');
        base.assign(path);
    } else {
        dir.assign(path, 0, slash == 0 ? 1 : slash);  // "/name" lies in "/"
        base.assign(path, slash + 1);
    }
}

std::string joinPath(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

bool sameFile(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "<digits>-<digits>": the tail of a temporary file's name after "<file>.tmp-".
bool isTemporaryTail(std::string_view tail) noexcept {
    const std::size_t dash = tail.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (i != dash && (tail[i] < '0' || tail[i] > '9')) return false;
    }
    return true;
}

// Removes the temporary files of writers that died before renaming them. A live writer
// holds an exclusive lock on its temporary file until it is renamed, so a file whose lock
// can be taken is stale; on a file system without locks nothing is removed.
void removeStaleTemporaries(const std::string& dir, const std::string& base) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    const std::string prefix = base + kTempInfix;
    while (const dirent* entry = ::readdir(d)) {
        const std::string_view name(entry->d_name);
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (!isTemporaryTail(name.substr(prefix.size()))) continue;  // somebody else's file
        const std::string path = joinPath(dir, std::string(name));
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        if (fd.get() < 0) continue;
        struct stat held {};
        struct stat named {};
        if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
        if (flockRetrying(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (::lstat(path.c_str(), &named) == 0 && sameFile(held, named)) ::unlink(path.c_str());
    }
    ::closedir(d);
}

// Creates a new temporary file in `dir` and takes its lock. Returns the descriptor (or -1 with
// errno set) and sets the file's path.
int createTemporary(const std::string& dir, const std::string& base, std::string& tempPath) {
    errno = EEXIST;  // when every name is taken
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        tempPath = joinPath(dir, base + kTempInfix + std::to_string(::getpid()) + "-" +
                                     std::to_string(gTempCounter.fetch_add(1, std::memory_order_relaxed)));
        Fd fd(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
        if (fd.get() < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        // Without lock support no cleaner can take the lock either, so nobody removes it.
        if (flockRetrying(fd.get(), LOCK_EX) != 0) return fd.release();
        // A cleaner may have taken the lock between the creation and ours and removed the
        // name; then start over under a new one.
        struct stat held {};
        struct stat named {};
        if (::fstat(fd.get(), &held) == 0 && ::lstat(tempPath.c_str(), &named) == 0 && sameFile(held, named)) {
            return fd.release();
        }
    }
    return -1;
}

}  // namespace

std::string userPresetDirectory(const char* xdgConfigHome, const char* home) {
    std::string dir;
    if (xdgConfigHome != nullptr && *xdgConfigHome != '\0') {
        dir = xdgConfigHome;
    } else if (home != nullptr) {
        dir = std::string(home) + "/.config";
    } else {
        dir = ".";
    }
    return dir + kPresetSubdirectory;
}

std::string userPresetPath(const char* xdgConfigHome, const char* home) {
    return userPresetDirectory(xdgConfigHome, home) + kPresetFileName;
}

std::string userPresetPathFromEnvironment() {
    return userPresetPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

void createPresetDirectories(const std::string& dir) {
    for (std::size_t i = 0; i < dir.size(); ++i) {
        if (dir[i] == '/' || dir[i] == '\\') ::mkdir(dir.substr(0, i + 1).c_str(), 0755);
    }
    if (!dir.empty()) ::mkdir(dir.c_str(), 0755);
}

namespace {

// Where a write goes: the file, or the file a symbolic link at its place points to (a file kept
// elsewhere, say in a dotfiles folder, is written through instead of replacing the link by a
// plain file).
struct WriteTarget {
    std::string path;
    std::string dir;
    std::string base;
};

WriteTarget resolveWriteTarget(const std::string& path) {
    WriteTarget t;
    t.path = path;
    splitPath(path, t.dir, t.base);
    createPresetDirectories(t.dir);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            t.path = resolved;
            std::free(resolved);
            splitPath(t.path, t.dir, t.base);
        }
    }
    return t;
}

// What is at `path` (following links), without opening it: anything but a regular file of at
// most the size cap is left alone.
PresetFileState inspect(const std::string& path, struct stat& st) {
    if (::stat(path.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? PresetFileState::Missing : PresetFileState::Unreadable;
    }
    if (!S_ISREG(st.st_mode)) return PresetFileState::NotARegularFile;
    if (st.st_size > static_cast<off_t>(kMaxPresetFileBytes)) return PresetFileState::TooLarge;
    return PresetFileState::Read;
}

// Reads the whole file into `text` when it is a regular file of at most the cap. The open
// never blocks (a FIFO swapped in after the look above), the opened file is checked again, and
// a file that grows past the cap while being read is not read further. `st` describes the file
// read.
PresetFileState readPresetFile(const std::string& path, std::string& text, struct stat& st) {
    text.clear();
    const PresetFileState seen = inspect(path, st);
    if (seen != PresetFileState::Read) return seen;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        return errno == ENOENT || errno == ENOTDIR ? PresetFileState::Missing : PresetFileState::Unreadable;
    }
    if (::fstat(fd.get(), &st) != 0) return PresetFileState::Unreadable;
    if (!S_ISREG(st.st_mode)) return PresetFileState::NotARegularFile;
    if (st.st_size > static_cast<off_t>(kMaxPresetFileBytes)) return PresetFileState::TooLarge;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            text.clear();
            return PresetFileState::Unreadable;  // an I/O error
        }
        if (n == 0) break;
        if (text.size() + static_cast<std::size_t>(n) > kMaxPresetFileBytes) {
            text.clear();
            return PresetFileState::TooLarge;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return PresetFileState::Read;
}

// The writers' lock, held from construction to destruction. Waits at most `wait` for a holder
// in another process (zero: one try); a file system without flock support is written
// unlocked, as there is nothing better to do. The lock file is opened for reading only: flock
// does not need more, so a lock file that is read-only (another user's, say) still serves.
class WriterLock {
public:
    WriterLock(const std::string& lockPath, std::chrono::milliseconds wait) {
        fd_.reset(::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0666));
        if (fd_.get() < 0) {
            failOpen(lockPath, errno);
            return;
        }
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            fd_.reset();
            failure_ = PresetWriteFailure::LockUnusable;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) break;
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) break;  // no lock support
            if (std::chrono::steady_clock::now() >= deadline) {
                fd_.reset();
                failure_ = PresetWriteFailure::LockBusy;
                return;
            }
            std::this_thread::sleep_for(kLockRetry);
        }
        held_ = true;
    }
    bool held() const noexcept { return held_; }
    PresetWriteFailure failure() const noexcept { return failure_; }
    int error() const noexcept { return error_; }

private:
    // An open that failed: the folder refuses a new file, or what stands at the lock's place
    // cannot be opened (a directory, a link, another user's unreadable file).
    void failOpen(const std::string& lockPath, int error) {
        error_ = error;
        struct stat st {};
        const bool exists = ::lstat(lockPath.c_str(), &st) == 0;
        switch (error) {
            case ENOSPC:
            case EDQUOT:
                failure_ = PresetWriteFailure::DiskFull;
                break;
            case ENOENT:
            case ENOTDIR:
            case EROFS:
            case EACCES:
            case EPERM:
                failure_ = exists ? PresetWriteFailure::LockUnusable : PresetWriteFailure::FolderNotWritable;
                break;
            default:
                failure_ = PresetWriteFailure::LockUnusable;
                break;
        }
    }

    Fd fd_;
    bool held_ = false;
    PresetWriteFailure failure_ = PresetWriteFailure::None;
    int error_ = 0;
};

// Replaces target.path with `text`: a temporary file beside it is written, synced to disk and
// renamed over it, then the directory is synced, so a crash or a full disk leaves either the
// old or the new file whole. Returns 0, or the errno of the call that failed.
int writeReplacing(const WriteTarget& target, const std::string& text) {
    struct stat old {};
    const bool hadFile = ::stat(target.path.c_str(), &old) == 0;

    removeStaleTemporaries(target.dir, target.base);

    std::string tempPath;
    Fd fd(createTemporary(target.dir, target.base, tempPath));
    if (fd.get() < 0) return errno != 0 ? errno : EIO;
    if (hadFile && S_ISREG(old.st_mode)) (void)::fchmod(fd.get(), old.st_mode & 07777);

    int error = 0;
    if (!writeAll(fd.get(), text) || ::fsync(fd.get()) != 0 ||
        // The temporary file's lock is held until the new file has its final name.
        ::rename(tempPath.c_str(), target.path.c_str()) != 0) {
        error = errno != 0 ? errno : EIO;
    }
    if (error != 0) {
        ::unlink(tempPath.c_str());
        return error;
    }
    fd.reset();

    Fd dirFd(::open(target.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0) (void)::fsync(dirFd.get());
    return 0;
}

// What a failed write's errno says about its cause.
PresetWriteFailure failureOfWrite(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return PresetWriteFailure::DiskFull;
        case EROFS:
        case EACCES:
        case EPERM:
        case ENOENT:
        case ENOTDIR:
            return PresetWriteFailure::FolderNotWritable;
        default:
            return PresetWriteFailure::WriteFailed;
    }
}

// What stands at the lock file's place, for the report.
std::string describeLockFile(const std::string& lockPath, int error) {
    struct stat st {};
    if (::lstat(lockPath.c_str(), &st) != 0) return "cannot be created (" + std::string(std::strerror(error)) + ")";
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        return ::stat(lockPath.c_str(), &target) == 0 ? "is a symbolic link" : "is a symbolic link to nothing";
    }
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (S_ISFIFO(st.st_mode)) return "is a FIFO";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    return "cannot be opened (" + std::string(std::strerror(error != 0 ? error : EACCES)) + ")";
}

const char* describe(PresetFileState state) {
    switch (state) {
        case PresetFileState::Unreadable:
            return "cannot be read";
        case PresetFileState::NotARegularFile:
            return "is not a regular file";
        case PresetFileState::TooLarge:
            return "is larger than the limit of 4 MiB";
        default:
            return "is fine";
    }
}

// The live stores of this process, by path.
std::mutex gStoresMutex;
std::map<std::string, std::weak_ptr<PresetStore>>& stores() {
    static std::map<std::string, std::weak_ptr<PresetStore>> map;
    return map;
}

// Says on stderr why a file is left alone, once per process, file and finding (not at every
// instance's load).
void report(const std::string& path, PresetFileState state, const struct stat& st) {
    if (state == PresetFileState::Missing || state == PresetFileState::Read) return;
    static std::mutex mutex;
    static std::map<std::string, std::string> reported;
    const std::string key = std::to_string(static_cast<int>(state)) + ":" + std::to_string(st.st_ino) + ":" +
                            std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec);
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string& last = reported[path];
        if (last == key) return;
        last = key;
    }
    std::fprintf(stderr, "Pelmor: the preset file %s %s; it is left untouched and its presets are not shown\n",
                 path.c_str(), describe(state));
}

std::shared_ptr<const std::vector<Preset>> factoryOnly() {
    static const std::shared_ptr<const std::vector<Preset>> items = [] {
        PresetLibrary lib;
        return lib.items.shared();
    }();
    return items;
}

}  // namespace

// ---- PresetStore ------------------------------------------------------------------------------

bool PresetStore::FileId::operator==(const FileId& o) const noexcept {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

namespace {
template <class Id>
Id fileIdOf(const struct stat& st) {
    Id id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}
}  // namespace

std::shared_ptr<PresetStore> PresetStore::forPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(gStoresMutex);
    auto& map = stores();
    std::weak_ptr<PresetStore>& slot = map[path];
    std::shared_ptr<PresetStore> store = slot.lock();
    if (!store) {
        store = std::make_shared<PresetStore>(path);
        slot = store;
        // Drop the entries of stores nobody holds any more.
        for (auto it = map.begin(); it != map.end();) {
            if (it->second.expired()) {
                it = map.erase(it);
            } else {
                ++it;
            }
        }
    }
    return store;
}

PresetStore::PresetStore(std::string path) : path_(std::move(path)) {}

PresetStore::Snapshot PresetStore::readLocked() {
    std::string text;
    struct stat st {};
    const PresetFileState state = readPresetFile(path_, text, st);
    const FileId id = fileIdOf<FileId>(st);
    Snapshot snapshot;
    snapshot.state = state;
    if (state == PresetFileState::Read) {
        PresetLibrary lib;
        lib.deserializeUser(text);
        snapshot.items = lib.items.shared();
        cached_ = snapshot;
        cachedId_ = id;
        haveCache_ = true;
    } else {
        snapshot.items = factoryOnly();
        haveCache_ = false;
        report(path_, state, st);
    }
    return snapshot;
}

PresetStore::Snapshot PresetStore::load() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (haveCache_) {
        struct stat st {};
        if (inspect(path_, st) == PresetFileState::Read && fileIdOf<FileId>(st) == cachedId_) return cached_;
    }
    return readLocked();
}

PresetStore::Commit PresetStore::commit(const std::vector<PresetEdit>& edits, std::chrono::milliseconds lockWait) {
    std::lock_guard<std::mutex> lock(mutex_);
    Commit result;
    const WriteTarget target = resolveWriteTarget(path_);
    const std::string lockPath = target.path + kLockSuffix;
    struct stat st {};
    result.snapshot.state = inspect(target.path, st);
    if (!isReplaceable(result.snapshot.state)) {
        report(path_, result.snapshot.state, st);
        fail(result, PresetWriteFailure::FileUnusable, 0, target.path, {});
        return result;
    }
    if (target.base.empty()) {
        fail(result, PresetWriteFailure::WriteFailed, EISDIR, target.path, {});
        return result;
    }

    const auto tryStart = std::chrono::steady_clock::now();
    WriterLock writers(lockPath, lockWait);
    if (!writers.held()) {
        const bool folder = writers.failure() == PresetWriteFailure::FolderNotWritable;
        fail(result, writers.failure(), writers.error(), folder ? target.dir : lockPath, tryStart);
        return result;
    }

    // Under the lock the file holds every save that finished before ours: start from it.
    std::string text;
    result.snapshot.state = readPresetFile(target.path, text, st);
    if (!isReplaceable(result.snapshot.state)) {
        report(path_, result.snapshot.state, st);
        fail(result, PresetWriteFailure::FileUnusable, 0, target.path, {});
        return result;
    }
    PresetLibrary lib;
    lib.deserializeUser(text);
    int last = -1;
    for (const PresetEdit& edit : edits) last = lib.apply(edit);
    const std::string updated = lib.serializeUser();
    // An edit that found nothing to change (a preset already removed elsewhere) or a file
    // that already says the same needs no rewrite.
    if (updated != text || result.snapshot.state == PresetFileState::Missing) {
        if (const int error = writeReplacing(target, updated); error != 0) {
            fail(result, failureOfWrite(error), error, target.dir, {});
            return result;
        }
    }
    succeed();
    result.written = true;
    result.lastIndex = last;
    result.snapshot.state = PresetFileState::Read;
    result.snapshot.items = lib.items.shared();
    cached_ = result.snapshot;
    haveCache_ = ::stat(path_.c_str(), &st) == 0;
    if (haveCache_) cachedId_ = fileIdOf<FileId>(st);
    return result;
}

void PresetStore::fail(Commit& result, PresetWriteFailure failure, int error, const std::string& detailPath,
                       std::chrono::steady_clock::time_point tryStart) {
    result.written = false;
    result.lastIndex = -1;
    result.error = error;
    if (failure == PresetWriteFailure::LockBusy) {
        // Tries far apart do not make one long hold: a run ends when the lock was last found
        // held longer ago than the bound.
        if (!lockBusy_ || tryStart - busyLast_ > kLockWait) busySince_ = tryStart;
        lockBusy_ = true;
        busyLast_ = std::chrono::steady_clock::now();
        if (busyLast_ - busySince_ >= kLockWait) failure = PresetWriteFailure::LockHeld;
    } else {
        lockBusy_ = false;
    }
    result.failure = failure;

    std::string why;
    switch (failure) {
        case PresetWriteFailure::LockHeld:
            why = "another process has held its lock " + detailPath + " for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kLockWait).count()) + " s or longer";
            break;
        case PresetWriteFailure::LockUnusable:
            why = "its lock file " + detailPath + " " + describeLockFile(detailPath, error);
            break;
        case PresetWriteFailure::FolderNotWritable:
            why = "the folder " + detailPath + " cannot be written (" + std::strerror(error) + ")";
            break;
        case PresetWriteFailure::DiskFull:
            why = "there is no room for it (" + std::string(std::strerror(error)) + ")";
            break;
        case PresetWriteFailure::WriteFailed:
            why = "writing it in " + detailPath + " failed (" + std::strerror(error) + ")";
            break;
        default:
            // A lock busy for a moment is the other writers' turn, not a fault; an unusable
            // preset file is reported where it is found.
            return;
    }
    if (why == reported_) return;
    reported_ = why;
    std::fprintf(stderr,
                 "Pelmor: the presets could not be saved to %s: %s; they are kept unsaved and the save is retried\n",
                 path_.c_str(), why.c_str());
}

std::chrono::milliseconds PresetStore::remainingLockWait() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lockBusy_) return kLockWait;
    const auto now = std::chrono::steady_clock::now();
    if (now - busyLast_ > kLockWait) return kLockWait;  // that run is over
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(now - busySince_);
    return held >= kLockWait ? std::chrono::milliseconds(0) : kLockWait - held;
}

void PresetStore::succeed() {
    lockBusy_ = false;
    if (reported_.empty()) return;
    reported_.clear();
    std::fprintf(stderr, "Pelmor: the presets are saved to %s again\n", path_.c_str());
}

bool PresetStore::replaceFile(const std::string& path, const std::string& text) {
    const WriteTarget target = resolveWriteTarget(path);
    if (target.base.empty()) return false;
    struct stat st {};
    if (!isReplaceable(inspect(target.path, st))) return false;
    WriterLock writers(target.path + kLockSuffix, kLockWait);
    if (!writers.held()) return false;
    if (!isReplaceable(inspect(target.path, st))) return false;
    return writeReplacing(target, text) == 0;
}

// ---- PresetLibrary's file operations -----------------------------------------------------------

bool PresetLibrary::loadUserPresets(const std::string& path) {
    initFactory();
    const PresetStore::Snapshot snapshot = PresetStore::forPath(path)->load();
    fileState = snapshot.state;
    fileUnreadable = !isReplaceable(snapshot.state);
    if (snapshot.state != PresetFileState::Read) return false;
    items.share(snapshot.items);
    return true;
}

int PresetLibrary::commitEdits(const std::string& path, const std::vector<PresetEdit>& edits, bool& written,
                               std::chrono::milliseconds lockWait) {
    if (lockWait.count() < 0) lockWait = PresetStore::kLockWait;
    const PresetStore::Commit commit = PresetStore::forPath(path)->commit(edits, lockWait);
    written = commit.written;
    writeFailure = commit.failure;
    fileState = commit.snapshot.state;
    fileUnreadable = !isReplaceable(commit.snapshot.state);
    if (!commit.written) return -1;
    items.share(commit.snapshot.items);
    if (current >= count()) current = -1;
    return commit.lastIndex;
}

bool PresetLibrary::saveUserPresets(const std::string& path) const {
    return PresetStore::replaceFile(path, serializeUser());
}

}  // namespace pelmor
