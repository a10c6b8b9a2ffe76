#include "PelmorSHM.h"

#include "MappingGuard.h"
#include "NameText.h"

#include <boost/interprocess/exceptions.hpp>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <emmintrin.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmor {

namespace bip = boost::interprocess;

std::mutex PelmorSHM::localMutex;
std::uint64_t PelmorSHM::localSlotIds[kRegistrySlots] = {};

namespace {

std::int64_t nowSeconds() noexcept { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t microsOf(clockid_t clock) noexcept {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::int64_t monotonicMicros() noexcept { return microsOf(CLOCK_MONOTONIC); }
std::int64_t coarseMonotonicMicros() noexcept { return microsOf(CLOCK_MONOTONIC_COARSE); }

// now - then, wrapping instead of overflowing.
std::int64_t elapsedMicros(std::int64_t now, std::int64_t then) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(then));
}

// Sleeps `millis`, continuing with the remaining time after a signal.
void sleepMillis(int millis) noexcept {
    timespec request{millis / 1000, static_cast<long>(millis % 1000) * 1000000L};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

// now - then in seconds, saturated instead of overflowing on garbage timestamps.
std::int64_t ageSeconds(std::int64_t now, std::int64_t then) noexcept {
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, then, &age)) return then < 0 ? INT64_MAX : INT64_MIN;
    return age;
}

bool validSlot(std::int32_t s) noexcept { return s >= 0 && s < kRegistrySlots; }

float finiteNonNegative(float v) noexcept { return (std::isfinite(v) && v > 0.0f) ? v : 0.0f; }

// A finite f32 for `v`, or `fallback` when `v` is not finite.
float finiteFloatOr(double v, float fallback) noexcept {
    if (!std::isfinite(v)) return fallback;
    if (v > static_cast<double>(FLT_MAX)) return FLT_MAX;
    if (v < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
    return static_cast<float>(v);
}

float toStoredFloat(double v) noexcept {
    if (!std::isfinite(v) || v < 0.0) return 0.0f;
    return v > static_cast<double>(FLT_MAX) ? FLT_MAX : static_cast<float>(v);
}

double railFromStored(float r) noexcept {
    if (!std::isfinite(r)) return 1.0;
    if (r < PelmorSHM::kRailFloor) return PelmorSHM::kRailFloor;
    return r > 1.0f ? 1.0 : static_cast<double>(r);
}

void forceNul(char (&name)[kSlotNameBytes]) noexcept { name[kSlotNameBytes - 1] = '\0'; }

// ---- Registry mutex ------------------------------------------------------------

bool initialiseRobustMutex(pthread_mutex_t* m) noexcept {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 && pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// The kind word the C library keeps in a mutex initialised like ours. A registry mutex
// with any other kind holds garbage: locking it could take code paths that abort.
int robustMutexKind() noexcept {
    static const int kind = [] {
        pthread_mutex_t probe;
        std::memset(&probe, 0, sizeof probe);
        if (!initialiseRobustMutex(&probe)) return -1;
        const int k = probe.__data.__kind;
        pthread_mutex_destroy(&probe);
        return k;
    }();
    return kind;
}

// One lock attempt; 0 when held. A mutex whose owner died is made consistent.
// A mutex that cannot be a live lock (garbage kind, unrecoverable) is initialised again.
int tryLockOnce(pthread_mutex_t* m) noexcept {
    if (atomicLoad(m->__data.__kind) != robustMutexKind()) {
        initialiseRobustMutex(m);
        return EBUSY;
    }
    const int rc = pthread_mutex_trylock(m);
    if (rc == 0) return 0;
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(m);
        return 0;
    }
    if (rc == ENOTRECOVERABLE || rc == EINVAL) initialiseRobustMutex(m);
    return rc;
}

// Whether the thread the lock word names is gone (or the word names nobody), so the
// mutex is left locked by garbage rather than by a live holder.
bool lockOwnerGone(const pthread_mutex_t* m) noexcept {
    const int word = atomicLoad(m->__data.__lock);
    const pid_t tid = static_cast<pid_t>(static_cast<unsigned>(word) & FUTEX_TID_MASK);
    if (tid == 0) return true;
    return kill(tid, 0) != 0 && errno == ESRCH;
}

// ---- Waiting, bounded per process ------------------------------------------------

// Segments (by name) that made this process wait in vain, and until when (monotonic
// microseconds) further attempts on them do not wait.
std::mutex gBarredMutex;
std::vector<std::pair<std::string, std::int64_t>> gBarred;

bool waitsBarred(const std::string& name) {
    std::lock_guard<std::mutex> lock(gBarredMutex);
    const std::int64_t now = monotonicMicros();
    for (const auto& [barred, until] : gBarred)
        if (barred == name) return elapsedMicros(now, until) < 0;
    return false;
}

void barWaits(const std::string& name) {
    std::lock_guard<std::mutex> lock(gBarredMutex);
    const std::int64_t until = monotonicMicros() + PelmorSHM::kWaitBackoffMicros;
    for (auto& [barred, when] : gBarred) {
        if (barred == name) {
            when = until;
            return;
        }
    }
    gBarred.emplace_back(name, until);
}

// Replaces the shared mapping at `base` by a private copy of its bytes, in place. A page
// lost meanwhile copies as zeros (the guard handles the fault).
bool freezeInPlace(void* base, std::size_t size) noexcept {
    void* copy = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) return false;
    std::memcpy(copy, base, size);
    if (mremap(copy, size, size, MREMAP_MAYMOVE | MREMAP_FIXED, base) == MAP_FAILED) {
        munmap(copy, size);
        return false;
    }
    return true;
}

// ---- What holds a name ----------------------------------------------------------

// Where the C library keeps the shared-memory objects it names: lstat, chmod and unlink of a
// name go there, since they need no permission on the object itself.
std::string objectPath(const std::string& name) { return "/dev/shm/" + name; }

// What the name leads to, by the name's own entry (a link is not followed).
enum class Holder {
    Nothing,  // no object
    Usable,   // a plain object of this user (its mode may still keep it from being opened)
    OwnJunk,  // a link or some other kind of file of this user: can only be removed
    Foreign,  // anything of another user: this user cannot remove it, and does not write to it
};

Holder holderOf(const std::string& name, struct stat& st) noexcept {
    if (lstat(objectPath(name).c_str(), &st) != 0) return errno == ENOENT ? Holder::Nothing : Holder::Foreign;
    if (st.st_uid != geteuid()) return Holder::Foreign;
    return S_ISREG(st.st_mode) ? Holder::Usable : Holder::OwnJunk;
}

bool sameEntry(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the name's entry if it still is the one examined (another process may have put a
// sound object there meanwhile).
void removeIfStill(const std::string& name, const struct stat& examined) noexcept {
    const std::string path = objectPath(name);
    struct stat now {};
    if (lstat(path.c_str(), &now) != 0 || !sameEntry(now, examined)) return;
    if (S_ISDIR(now.st_mode))
        rmdir(path.c_str());
    else
        unlink(path.c_str());
}

// Puts the mode back on an object of this user's own that its mode keeps from being opened
// read-write, so that the members mapping it keep it. Through a handle on the entry itself,
// never through a link put in its place.
bool restoreMode(const std::string& name, const struct stat& examined) noexcept {
    const int fd = open(objectPath(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && sameEntry(st, examined) && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    if (ok) ok = chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), kRegistryPermissions) == 0;
    ::close(fd);
    return ok;
}

// Says `text` on stderr once per process for each `key`.
void reportOnce(const std::string& key, const std::string& text) {
    static std::mutex mutex;
    static std::vector<std::string> said;
    std::lock_guard<std::mutex> lock(mutex);
    if (std::find(said.begin(), said.end(), key) != said.end()) return;
    said.push_back(key);
    std::fprintf(stderr, "Pelmor: %s\n", text.c_str());
}

// `text` fit for one log line: bytes below 0x20 and 0x7F as '?'.
std::string printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

}  // namespace

// ---- Names ---------------------------------------------------------------------

bool isValidRegistryName(const std::string& name) {
    if (name.empty() || name.size() > 250) return false;
    if (name == "." || name == "..") return false;
    return name.find('/') == std::string::npos;
}

std::string registryNameFromEnvironment() {
    const char* value = std::getenv("PELMOR_REGISTRY_NAME");
    if (value == nullptr) return kRegistryName;
    std::string name(value);
    if (isValidRegistryName(name)) return name;
    reportOnce("PELMOR_REGISTRY_NAME", "PELMOR_REGISTRY_NAME \"" + printable(name) +
                                           "\" is not a usable segment name (empty, \".\", \"..\", with a '/' or "
                                           "longer than 250 bytes); using \"" +
                                           kRegistryName + "\" instead");
    return kRegistryName;
}

std::string PelmorSHM::personalName(const std::string& name) {
    std::string personal = name + "_u" + std::to_string(geteuid());
    return isValidRegistryName(personal) ? personal : std::string();
}

void PelmorSHM::copyName(char (&dst)[kSlotNameBytes], const char* src) noexcept { copyCleanName(dst, src); }

// ---- Lock ----------------------------------------------------------------------

void RegistryLock::unlock() noexcept {
    if (mutex_ == nullptr) return;
    auto* words = reinterpret_cast<std::uint64_t*>(mutex_);
    for (std::size_t i = 0; i < std::size(held_); ++i) {
        if (atomicLoad(words[i]) != held_[i]) atomicStore(words[i], held_[i]);
    }
    pthread_mutex_unlock(mutex_);
    mutex_ = nullptr;
}

bool PelmorSHM::tryLockWithRetry(RegistryLock& lock) {
    if (lock.owns()) return true;
    const bool quick = waitsBarred(active());
    if (lockRegistry(lock, quick ? 0 : kLockRetries)) return true;
    if (!quick) barWaits(active());
    return false;
}

bool PelmorSHM::lockRegistry(RegistryLock& lock, int retries) {
    if (lock.owns()) return true;
    PelmorRegistry* reg = registry();
    if (reg == nullptr || mappingLost()) return false;
    pthread_mutex_t* m = &reg->mutex;
    int rc = tryLockOnce(m);
    for (int retry = 0; rc != 0 && retry < retries; ++retry) {
        sleepMillis(kWaitStepMillis);
        rc = tryLockOnce(m);
    }
    if (rc != 0 && lockOwnerGone(m)) {
        initialiseRobustMutex(m);
        rc = tryLockOnce(m);
    }
    if (rc != 0) return false;
    lock.mutex_ = m;
    const auto* words = reinterpret_cast<const std::uint64_t*>(m);
    for (std::size_t i = 0; i < std::size(lock.held_); ++i) lock.held_[i] = atomicLoad(words[i]);
    repairLocked(*reg);
    return true;
}

// Brings what the mutex protects back within its invariants: the history indices and
// the slot states. Runs every time the mutex is taken, since a holder may have died
// half-way or anybody may have written garbage.
void PelmorSHM::repairLocked(PelmorRegistry& reg) const {
    std::uint32_t count = atomicLoad(reg.undoCount);
    std::uint32_t cursor = atomicLoad(reg.undoCursor);
    std::uint32_t base = atomicLoad(reg.undoBase);
    if (count > static_cast<std::uint32_t>(kUndoEntries)) count = cursor = base = 0;  // unusable: start over
    base %= kUndoEntries;
    if (count == 0)
        cursor = 0;
    else if (cursor >= count)
        cursor = count - 1;
    if (atomicLoad(reg.undoCount) != count) atomicStore(reg.undoCount, count);
    if (atomicLoad(reg.undoCursor) != cursor) atomicStore(reg.undoCursor, cursor);
    if (atomicLoad(reg.undoBase) != base) atomicStore(reg.undoBase, base);

    for (Slot& s : reg.slots) {
        const std::int32_t state = atomicLoad(s.state);
        if ((state != kSlotFree && state != kSlotLive) || (state == kSlotLive && atomicLoad(s.id) == 0)) {
            atomicStore(s.state, kSlotFree);
            atomicStore(s.id, std::uint64_t{0});
        }
    }
}

// ---- Lifecycle -----------------------------------------------------------------

PelmorSHM::PelmorSHM(std::string segmentName) : name_(std::move(segmentName)), personalName_(personalName(name_)) {
    static std::atomic<std::uint64_t> made{0};
    serial_ = made.fetch_add(1, std::memory_order_relaxed);
}

PelmorSHM::~PelmorSHM() {
    close();
    reg_.store(nullptr);
    MappingGuard::release(guard_.exchange(-1));
    for (Retired& r : retired_) MappingGuard::release(r.guard);
}

void PelmorSHM::guardRegion() {
    MappingGuard::release(guard_.exchange(-1));
    guard_.store(MappingGuard::guard(region_.get_address(), region_.get_size()), std::memory_order_release);
}

bool PelmorSHM::mappingLost() const noexcept { return MappingGuard::lost(guard_.load(std::memory_order_acquire)); }

void PelmorSHM::bail() {
    // A mapping that was published may be in use by lock-free readers on other threads.
    if (reg_.load(std::memory_order_acquire) != nullptr) {
        retire();
        return;
    }
    MappingGuard::release(guard_.exchange(-1));
    bip::mapped_region emptyRegion;
    region_.swap(emptyRegion);
    bip::shared_memory_object emptyObject;
    shm_.swap(emptyObject);
}

void PelmorSHM::retire() {
    reg_.store(nullptr, std::memory_order_release);
    if (region_.get_address() != nullptr) {
        // Readers that still hold the old address find a private copy of what it showed there
        // from now on: nothing they do reaches the segment that was left, and shrinking that
        // segment cannot hurt them (so its guard is no longer needed).
        const bool frozen = freezeInPlace(region_.get_address(), region_.get_size());
        Retired kept;
        kept.region = std::make_unique<bip::mapped_region>();
        kept.region->swap(region_);
        const int token = guard_.exchange(-1);
        if (frozen)
            MappingGuard::release(token);
        else
            kept.guard = token;
        retired_.push_back(std::move(kept));
    } else {
        MappingGuard::release(guard_.exchange(-1));
    }
    bip::shared_memory_object emptyObject;
    shm_.swap(emptyObject);
}

bool PelmorSHM::mappingStillCurrent() const {
    auto* reg = reg_.load(std::memory_order_acquire);
    if (reg == nullptr || region_.get_size() < kRegistrySize || mappingLost()) return false;
    // The name must still lead to the object this mapping shows (another process may have
    // removed it and created another one), and the object must still be whole. The name's
    // entry tells, whatever the object's mode: a mapping that works is kept even when its
    // object can no longer be opened.
    struct stat mine {};
    if (fstat(shm_.get_mapping_handle().handle, &mine) != 0 || mine.st_size < static_cast<off_t>(kRegistrySize))
        return false;
    struct stat named {};
    if (lstat(objectPath(active()).c_str(), &named) != 0 || !S_ISREG(named.st_mode) || !sameEntry(named, mine))
        return false;
    if (atomicLoad(reg->magic, std::memory_order_acquire) != kRegistryMagic ||
        atomicLoad(reg->ready, std::memory_order_acquire) != kRegistryMagic || mappingLost())
        return false;
    // The version word is written once, by the creator, and a build of another layout makes
    // an object of its own: a different word in this very object is damage. Put it back
    // rather than leave the segment, which would split the machine until it is replaced.
    std::uint32_t version = atomicLoad(reg->version, std::memory_order_acquire);
    if (version != kRegistryVersion)
        std::atomic_ref<std::uint32_t>(reg->version).compare_exchange_strong(version, kRegistryVersion);
    return !mappingLost();
}

bool PelmorSHM::waitForReady(const PelmorRegistry& reg, bool quick) const {
    for (int wait = 0;; ++wait) {
        if (atomicLoad(reg.ready, std::memory_order_acquire) == kRegistryMagic) return true;
        if (quick || wait >= kReadyWaits) return false;
        sleepMillis(kWaitStepMillis);
    }
}

void PelmorSHM::initialiseSegment(PelmorRegistry& reg) const {
    std::memset(static_cast<void*>(&reg), 0, kRegistrySize);
    atomicStore(reg.magic, kRegistryMagic);
    atomicStore(reg.ready, 0u);
    atomicStore(reg.creatorMark, kCreatorMark);
    atomicStore(reg.rail, 1.0f);
    initialiseRobustMutex(&reg.mutex);
    atomicStore(reg.version, kRegistryVersion, std::memory_order_release);
    atomicStore(reg.lastTouched, nowSeconds());
    atomicStore(reg.ready, kRegistryMagic, std::memory_order_release);
}

PelmorSHM::MapResult PelmorSHM::mapSegment(bool firstPass, bool quick) {
    // The mapping stays until destruction (readers on other threads may hold pointers into
    // it): an earlier open's mapping is used again while it still shows this name's segment,
    // otherwise it is kept aside and the segment mapped afresh.
    if (mappingStillCurrent()) return MapResult::Mapped;
    bail();
    bip::permissions permissions;
    permissions.set_permissions(kRegistryPermissions);

    bool created = false;
    bool haveObject = false;
    for (int attempt = 0; attempt < 4 && !haveObject; ++attempt) {
        try {
            bip::shared_memory_object object(bip::create_only, active().c_str(), bip::read_write, permissions);
            shm_.swap(object);
            created = haveObject = true;
            break;
        } catch (const bip::interprocess_exception& e) {
            if (e.get_error_code() != bip::already_exists_error) return MapResult::Failed;
        }
        try {
            bip::shared_memory_object object(bip::open_only, active().c_str(), bip::read_write);
            shm_.swap(object);
            haveObject = true;
        } catch (const bip::interprocess_exception& e) {
            // Removed between the two calls: try creating again.
            if (e.get_error_code() == bip::not_found_error) continue;
            // Something at the name that does not open read-write (the C library does not
            // follow links there): what it is decides.
            struct stat st {};
            switch (holderOf(active(), st)) {
                case Holder::Nothing:
                    break;
                case Holder::Foreign:
                    return MapResult::Foreign;
                case Holder::OwnJunk:  // a stale link of this user's own
                    removeIfStill(active(), st);
                    break;
                case Holder::Usable:  // an object of this user's own made unreadable
                    if (!restoreMode(active(), st)) removeIfStill(active(), st);
                    break;
            }
        }
    }
    if (!haveObject) return MapResult::Failed;
    if (!created) {
        // An object that opened, but not this user's (opened with privileges over other users'
        // files): not ours to write to.
        struct stat st {};
        if (fstat(shm_.get_mapping_handle().handle, &st) != 0) {
            bail();
            return MapResult::Failed;
        }
        if (st.st_uid != geteuid()) {
            bail();
            return MapResult::Foreign;
        }
        if (!S_ISREG(st.st_mode)) return replaceDamaged(firstPass);
        return mapExisting(firstPass, quick);
    }

    try {
        shm_.truncate(static_cast<bip::offset_t>(kRegistrySize));
        bip::mapped_region region(shm_, bip::read_write);
        region_.swap(region);
    } catch (...) {
        // Do not leave an object nobody can use behind.
        bail();
        bip::shared_memory_object::remove(active().c_str());
        return MapResult::Failed;
    }
    if (region_.get_size() < kRegistrySize) {
        bail();
        bip::shared_memory_object::remove(active().c_str());
        return MapResult::Failed;
    }
    guardRegion();
    auto* reg = static_cast<PelmorRegistry*>(region_.get_address());
    initialiseSegment(*reg);
    reg_.store(reg, std::memory_order_release);
    return MapResult::Mapped;
}

// An object somebody else created. `quick`: no waiting for a creator; a segment that would
// need it counts as not usable now (and is never replaced on such a short look).
PelmorSHM::MapResult PelmorSHM::mapExisting(bool firstPass, bool quick) {
    // Its creator may not have sized it yet.
    bip::offset_t size = 0;
    for (int wait = 0;; ++wait) {
        if (!shm_.get_size(size)) {
            bail();
            return MapResult::Failed;
        }
        if (size >= 64 || quick || wait >= kReadyWaits) break;
        sleepMillis(kWaitStepMillis);
    }
    if (size < 64) {
        if (quick) {
            bail();
            return MapResult::Failed;
        }
        // Empty (or shrunk) for longer than any creator takes to size it.
        return replaceDamaged(firstPass);
    }
    try {
        bip::mapped_region region(shm_, bip::read_write);
        region_.swap(region);
    } catch (...) {
        bail();
        return MapResult::Failed;
    }
    if (region_.get_size() < 64) return replaceDamaged(firstPass);
    // Another process may shrink the object while this one reads it.
    guardRegion();
    auto* reg = static_cast<PelmorRegistry*>(region_.get_address());
    std::uint32_t magic = atomicLoad(reg->magic, std::memory_order_acquire);
    std::uint32_t version = atomicLoad(reg->version, std::memory_order_acquire);
    if (version == 0 && (magic == 0 || magic == kRegistryMagic)) {
        // A segment whose creator has not finished yet: its version is written just
        // before `ready`. Wait for it rather than taking it for a foreign layout.
        if (quick) {
            bail();
            return MapResult::Failed;
        }
        waitForReady(*reg, false);
        magic = atomicLoad(reg->magic, std::memory_order_acquire);
        version = atomicLoad(reg->version, std::memory_order_acquire);
    }
    // No magic (garbage, zeros, a creator that never finished): nobody can use it.
    if (magic != kRegistryMagic || version == 0 || mappingLost()) return replaceDamaged(firstPass);
    if (version != kRegistryVersion) {
        const std::uint32_t mark = atomicLoad(reg->creatorMark);
        const std::int64_t touched = atomicLoad(reg->lastTouched);
        bail();
        if (firstPass && mark == kCreatorMark && ageSeconds(nowSeconds(), touched) >= kReplaceForeignAfterSeconds) {
            bip::shared_memory_object::remove(active().c_str());
            return MapResult::Replaced;
        }
        return MapResult::Failed;
    }
    // Our layout but cut short: its end cannot be read by anybody.
    if (region_.get_size() < kRegistrySize) return replaceDamaged(firstPass);
    if (!waitForReady(*reg, quick)) {
        if (quick) {
            bail();
            return MapResult::Failed;
        }
        // Its creator stopped before finishing, long ago by any creator's pace.
        return replaceDamaged(firstPass);
    }
    reg_.store(reg, std::memory_order_release);
    return MapResult::Mapped;
}

PelmorSHM::MapResult PelmorSHM::replaceDamaged(bool firstPass) {
    struct stat examined {};
    const bool known = fstat(shm_.get_mapping_handle().handle, &examined) == 0;
    bail();
    if (!firstPass || !known) return MapResult::Failed;
    // Only the object that was examined goes: another process may have replaced it already.
    removeIfStill(active(), examined);
    return MapResult::Replaced;
}

bool PelmorSHM::open() {
    wanted_.store(true, std::memory_order_release);
    return join();
}

void PelmorSHM::close() {
    wanted_.store(false, std::memory_order_release);
    machineFull_.store(false, std::memory_order_release);  // no longer waiting for a place
    leave();
}

bool PelmorSHM::join() {
    bool joined = false;
    try {
        std::lock_guard<std::mutex> guard(localMutex);
        if (opened_.load(std::memory_order_acquire)) return true;
        joinAttempts_.fetch_add(1, std::memory_order_acq_rel);
        machineFull_.store(false, std::memory_order_release);  // until this attempt finds it full
        joined = isValidRegistryName(name_) && joinLocked();
        // Failed joins are retried by the idle pass, not sooner than this.
        if (!joined)
            nextJoinAt_.store(monotonicMicros() + (machineFull() ? fullRetryDelayMicros() : kRejoinEveryMicros),
                              std::memory_order_release);
        return joined;
    } catch (...) {
        if (!opened_.load()) bail();
    }
    nextJoinAt_.store(monotonicMicros() + kRejoinEveryMicros, std::memory_order_release);
    return joined;
}

PelmorSHM::MapResult PelmorSHM::mapActive() {
    // Once a wait on this segment ran out in this process, joins look without waiting
    // for a while: a host creating many instances waits once, not once per instance.
    const bool quick = waitsBarred(active());
    MapResult result = mapSegment(true, quick);
    if (result == MapResult::Replaced) result = mapSegment(false, quick);
    if (result != MapResult::Mapped && result != MapResult::Foreign && !quick) barWaits(active());
    return result;
}

bool PelmorSHM::joinLocked() {
    // The segment name, unless something this user cannot use holds it. Then every process of
    // this user shares through the personal name instead, for as long as that lasts.
    struct stat st {};
    MapResult result = MapResult::Foreign;
    if (holderOf(name_, st) != Holder::Foreign) {
        personal_.store(false, std::memory_order_release);
        result = mapActive();
    }
    if (result == MapResult::Foreign) {
        reportOnce("held:" + name_, "the shared-memory name \"" + printable(name_) +
                                        "\" is held by something this user cannot use (an object or a link of "
                                        "another user); this user's instances share through \"" +
                                        printable(personalName_) + "\" instead");
        if (personalName_.empty()) return false;
        personal_.store(true, std::memory_order_release);
        result = mapActive();
        if (result == MapResult::Foreign)
            reportOnce("held:" + personalName_, "\"" + printable(personalName_) +
                                                    "\" is held by something this user cannot use as well; this "
                                                    "instance runs unshared");
    }
    if (result != MapResult::Mapped) return false;
    PelmorRegistry& reg = *registry();

    // A failure from here on keeps the mapping for the next open.
    RegistryLock lock;
    if (!tryLockWithRetry(lock)) return false;

    const std::int64_t now = nowSeconds();
    reapStaleLocked(reg, now);

    int chosen = -1;
    for (int i = 0; i < kRegistrySlots && chosen < 0; ++i) {
        if (localSlotIds[i] == 0 && atomicLoad(reg.slots[i].state) == kSlotFree) chosen = i;
    }
    if (chosen < 0) {
        machineFull_.store(true, std::memory_order_release);
        reportOnce("full:" + active(), "the shared machine " + printable(active()) + " is full (" +
                                           std::to_string(kRegistrySlots) +
                                           " tracks); further tracks run on their own and join as places free");
        return false;
    }

    const pid_t pid = getpid();
    // The object's serial number goes into the id too: an instance made at the address of
    // one that has left must not pass for it (a stale intent in the slot, the earlier
    // owner's track in history entries). One object keeps its id across close and open, so
    // the history still restores its track after a reactivation.
    std::uint64_t newId = ((static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)) << 32) ^
                           static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this))) +
                          0x9E3779B97F4A7C15ull * serial_;
    if (newId == 0) newId = 1;  // 0 means "free"
    Slot& s = reg.slots[chosen];
    localSlotIds[chosen] = newId;
    atomicStore(s.id, newId);
    atomicStore(s.pid, static_cast<std::int32_t>(pid));
    atomicStore(s.heartbeat, now);
    s.load.store(SlotLoad{});
    s.load.markUnwritten();
    atomicStore(s.state, kSlotLive, std::memory_order_release);

    slot_.store(chosen, std::memory_order_release);
    id_.store(newId, std::memory_order_release);
    opened_.store(true, std::memory_order_release);
    // `step` starts its election and name publishing afresh when it sees this move.
    joins_.fetch_add(1, std::memory_order_acq_rel);
    nextCheckAt_ = monotonicMicros() + kCheckEveryMicros;
    return true;
}

bool PelmorSHM::nameStillForeign() const {
    struct stat st {};
    return holderOf(name_, st) == Holder::Foreign;
}

void PelmorSHM::leave() {
    try {
        std::lock_guard<std::mutex> guard(localMutex);
        if (!opened_.load(std::memory_order_acquire)) return;
        // Only a slot still ours is released; a lost mapping has nothing left to release.
        const bool ours = ownSlot() != nullptr;
        const bool lost = mappingLost();
        opened_.store(false, std::memory_order_release);
        const std::int32_t s = slot_.load();
        const std::uint64_t myId = id_.load();
        PelmorRegistry* reg = registry();
        if (reg != nullptr && validSlot(s) && !lost) {
            std::uint64_t expected = myId;
            std::atomic_ref<std::uint64_t>(reg->leaderId).compare_exchange_strong(expected, 0);
            RegistryLock lock;
            if (ours && tryLockWithRetry(lock) && atomicLoad(reg->slots[s].id) == myId) {
                atomicStore(reg->slots[s].state, kSlotFree);
                atomicStore(reg->slots[s].id, std::uint64_t{0});
            }
        }
        if (validSlot(s) && localSlotIds[s] == myId) localSlotIds[s] = 0;
        slot_.store(-1, std::memory_order_release);
        id_.store(0, std::memory_order_release);
    } catch (...) {
        // Locking the process mutex failed: nothing was changed.
    }
}

bool PelmorSHM::keepJoined() {
    if (!wanted_.load(std::memory_order_acquire)) return false;
    const std::int64_t now = monotonicMicros();
    if (opened_.load(std::memory_order_acquire)) {
        bool sound = !mappingLost() && ownSlot() != nullptr;
        if (sound && elapsedMicros(now, nextCheckAt_) >= 0) {
            nextCheckAt_ = now + kCheckEveryMicros;
            // On the personal name only while the segment name stays held.
            sound = mappingStillCurrent() && (!personal_.load(std::memory_order_acquire) || nameStillForeign());
        }
        if (sound) {
            reapStaleAsLeader();
            return false;
        }
        // Reaped, shrunk, damaged or replaced: leave it and join the segment the name leads
        // to now (a sound one is created in place of a damaged one).
        leave();
    } else if (elapsedMicros(now, nextJoinAt_.load(std::memory_order_acquire)) < 0) {
        return false;
    }
    return join();
}

// Uniform in [0.5, 1.5) retry periods. Fixed periods keep the instances of one process, which
// mostly start waiting together, in step with each other: every place freed at once then went
// to whichever process's retries came first after it. Called under localMutex.
std::int64_t PelmorSHM::fullRetryDelayMicros() noexcept {
    if (retryNoise_ == 0) {
        retryNoise_ = (static_cast<std::uint64_t>(getpid()) << 32) ^ reinterpret_cast<std::uintptr_t>(this) ^
                      static_cast<std::uint64_t>(monotonicMicros()) * 0x9E3779B97F4A7C15ull;
        if (retryNoise_ == 0) retryNoise_ = 1;
    }
    retryNoise_ ^= retryNoise_ << 13;
    retryNoise_ ^= retryNoise_ >> 7;
    retryNoise_ ^= retryNoise_ << 17;
    return kRejoinEveryMicros / 2 +
           static_cast<std::int64_t>(retryNoise_ % static_cast<std::uint64_t>(kRejoinEveryMicros));
}

// A heartbeat 11 s old, or far ahead of the clock, was not written by a live owner.
static bool heartbeatStale(std::int64_t now, std::int64_t heartbeat) noexcept {
    const std::int64_t age = ageSeconds(now, heartbeat);
    return age >= PelmorSHM::kReapAfterSeconds || age <= -PelmorSHM::kFutureHeartbeatSeconds;
}

void PelmorSHM::reapStaleLocked(PelmorRegistry& reg, std::int64_t now) {
    for (int i = 0; i < kRegistrySlots; ++i) {
        Slot& s = reg.slots[i];
        // This process's own instances are never reaped: their idle timers may just be late.
        if (localSlotIds[i] == 0 && atomicLoad(s.state) == kSlotLive && heartbeatStale(now, atomicLoad(s.heartbeat))) {
            atomicStore(s.state, kSlotFree);
            atomicStore(s.id, std::uint64_t{0});
        }
    }
}

// The leader integrates every live slot's load: a slot whose owner vanished would weigh on
// the rail until somebody joins. The leader's idle pass reaps by the join's rule; it looks
// without any lock and takes the locks (without waiting) only when something is stale.
void PelmorSHM::reapStaleAsLeader() {
    PelmorRegistry* reg = openRegistry();
    const std::uint64_t myId = id_.load(std::memory_order_acquire);
    if (reg == nullptr || myId == 0 || atomicLoad(reg->leaderId, std::memory_order_acquire) != myId) return;
    const std::int64_t now = nowSeconds();
    bool any = false;
    for (const Slot& s : reg->slots)
        any = any || (atomicLoad(s.state) == kSlotLive && atomicLoad(s.id) != myId &&
                      heartbeatStale(now, atomicLoad(s.heartbeat)));
    if (!any) return;
    std::unique_lock<std::mutex> local(localMutex, std::try_to_lock);
    if (!local.owns_lock()) return;
    RegistryLock lock;
    if (!lockRegistry(lock, 0)) return;
    reapStaleLocked(*reg, now);
}

PelmorRegistry* PelmorSHM::openRegistry() const noexcept {
    if (!opened_.load(std::memory_order_acquire) || mappingLost()) return nullptr;
    return reg_.load(std::memory_order_acquire);
}

Slot* PelmorSHM::ownSlot() const noexcept {
    PelmorRegistry* reg = openRegistry();
    const std::int32_t s = slot_.load(std::memory_order_acquire);
    if (reg == nullptr || !validSlot(s)) return nullptr;
    Slot& slot = reg->slots[s];
    // A slot reaped and claimed by somebody else is no longer ours to write.
    if (atomicLoad(slot.id) != id_.load(std::memory_order_relaxed)) return nullptr;
    return &slot;
}

// ---- Rail ----------------------------------------------------------------------

PelmorSHM::StepClock PelmorSHM::systemClock() noexcept {
    static const StepClock clock = [] {
        StepClock c;
        c.now = &monotonicMicros;
        // The coarse clock is the monotonic clock as of the last timer tick. Its lag is
        // one tick; a second one is allowed for a tick that came late.
        timespec res{};
        if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0 && res.tv_sec == 0 && res.tv_nsec > 0 &&
            res.tv_nsec <= 10000000) {
            c.coarse = &coarseMonotonicMicros;
            c.coarseLagMicros = 2 * (res.tv_nsec / 1000 + 1);
        }
        return c;
    }();
    return clock;
}

void PelmorSHM::setStepClock(const StepClock& clock) noexcept { clock_ = clock.now != nullptr ? clock : systemClock(); }

bool PelmorSHM::step(const MachineDemand& demand, double& rail) { return stepWith(demand, rail, kUntimed); }

bool PelmorSHM::stepAt(const MachineDemand& demand, double& rail, std::int64_t now) {
    return stepWith(demand, rail, now);
}

// `now` is kUntimed unless the caller read the clock; the clock is then read only where
// the time is needed: while the leader's beat stands still and somebody else leads.
bool PelmorSHM::stepWith(const MachineDemand& demand, double& rail, std::int64_t now) {
    // A new join (maybe of another segment, from the idle thread): the election and the
    // names start afresh there.
    const std::uint64_t joins = joins_.load(std::memory_order_acquire);
    if (joins != stepJoins_) {
        stepJoins_ = joins;
        lastBeat_ = 0;
        beatSeenAt_ = kUntimed;
        namesUnpublished_ = true;  // a claimed slot's box holds empty names
        namesRewriteIn_ = kNamesRewriteTicks;
    }
    PelmorRegistry* reg = openRegistry();
    const std::int32_t s = slot_.load(std::memory_order_acquire);
    const std::uint64_t myId = id_.load(std::memory_order_acquire);
    // No id: caught while the idle thread leaves; 0 must never be taken for a leader's id.
    if (reg == nullptr || !validSlot(s) || myId == 0) return false;

    // Publish this track's demand, unless the slot was reaped and is no longer ours.
    Slot& own = reg->slots[s];
    if (atomicLoad(own.id) == myId) publishLoad(own.load, demand);

    // Leader election: take over when there is no leader, or its beat has stood still
    // for longer than this slot's wait.
    std::atomic_ref<std::uint64_t> leader(reg->leaderId);
    const std::uint64_t gen = atomicLoad(reg->leaderBeat, std::memory_order_acquire);
    if (gen == lastBeat_) {
        std::uint64_t current = leader.load(std::memory_order_acquire);
        if (current != myId && (current == 0 || takeoverWaitOver(s, now))) {
            if (leader.compare_exchange_strong(current, myId, std::memory_order_acq_rel)) {
                sagState_ = 0.0;
                beatSeenAt_ = now;
            }
        }
    } else {
        // The beat moved. Without a clock reading the wait starts at the first step that
        // finds it standing still, at most one control tick later.
        lastBeat_ = gen;
        beatSeenAt_ = now;
    }
    if (leader.load(std::memory_order_acquire) == myId) integrate(*reg, demand.sag);

    rail = railFromStored(atomicLoad(reg->rail));
    return true;
}

// Whether the beat, standing still at `lastBeat_`, has done so for this slot's wait.
bool PelmorSHM::takeoverWaitOver(std::int32_t slot, std::int64_t now) noexcept {
    const std::int64_t wait = kTakeoverWaitMicros + kTakeoverWaitPerSlotMicros * slot;
    if (beatSeenAt_ == kUntimed) {
        // First sight of the standing beat with a time: the wait starts here.
        beatSeenAt_ = now != kUntimed ? now : clock_.now();
        return false;
    }
    if (now == kUntimed) {
        // The coarse reading is never ahead of the precise one: while it shows the wait
        // far from over, so it is.
        if (clock_.coarse != nullptr && elapsedMicros(clock_.coarse(), beatSeenAt_) < wait - clock_.coarseLagMicros)
            return false;
        now = clock_.now();
    }
    return elapsedMicros(now, beatSeenAt_) >= wait;
}

namespace {

// The load and reference a slot publishes, as the rail integration counts them: each
// the published value when finite and positive, else 0; both 0 for a slot that is not
// live, has not published since it was claimed, or cannot be read whole.
inline __m128d publishedLoad(const Slot& s) noexcept {
    // `load` and `reference` are the first two words of the slot's SlotLoad.
    static_assert(offsetof(SlotLoad, load) == 0 && offsetof(SlotLoad, reference) == 4);
    std::uint64_t head = 0;
    if (atomicLoad(s.state) != kSlotLive || !s.load.loadHead64(head)) return _mm_setzero_pd();
    // Finite positive singles are exactly the bit patterns 1 to 0x7F7FFFFF.
    const __m128i bits = _mm_cvtsi64_si128(static_cast<long long>(head));
    const __m128i usable =
        _mm_and_si128(_mm_cmpgt_epi32(bits, _mm_setzero_si128()), _mm_cmplt_epi32(bits, _mm_set1_epi32(0x7F800000)));
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_and_si128(bits, usable)));
}

}  // namespace

// Stores the demand into the own slot's load box. The names go in whole when they changed
// (and every kNamesRewriteTicks); otherwise the box still holds them and only the demand
// words are written.
void PelmorSHM::publishLoad(SeqBox<SlotLoad>& box, const MachineDemand& demand) noexcept {
    // New names from the idle thread; a failed load keeps the previous ones.
    const std::uint64_t namesSeq = atomicLoad(names_.seq, std::memory_order_acquire);
    if (namesSeq != stepNamesSeq_ && names_.load(stepNames_)) {
        stepNamesSeq_ = namesSeq;
        namesUnpublished_ = true;
    }
    // The demand words, in SlotLoad order: load, reference, anchor, drive, mix, out.
    constexpr std::size_t kDemandWords = offsetof(SlotLoad, trackName) / 4;
    static_assert(kDemandWords == 6 && offsetof(SlotLoad, customName) > offsetof(SlotLoad, trackName));
    const auto word = [](float v) {
        std::uint32_t w = 0;
        std::memcpy(&w, &v, 4);
        return w;
    };
    const std::uint32_t head[kDemandWords] = {word(toStoredFloat(demand.load)),
                                              word(toStoredFloat(demand.reference)),
                                              demand.anchor ? 1u : 0u,
                                              word(finiteFloatOr(demand.drive, 1.0f)),
                                              word(finiteFloatOr(demand.mix, 1.0f)),
                                              word(finiteFloatOr(demand.out, 0.0f))};
    if (namesUnpublished_ || --namesRewriteIn_ == 0) {
        SlotLoad published;
        std::memcpy(static_cast<void*>(&published), head, sizeof head);
        std::memcpy(published.trackName, stepNames_.trackName, kSlotNameBytes);
        std::memcpy(published.customName, stepNames_.customName, kSlotNameBytes);
        forceNul(published.trackName);
        forceNul(published.customName);
        box.storeSingleWriter(published);
        namesUnpublished_ = false;
        namesRewriteIn_ = kNamesRewriteTicks;
        return;
    }
    // The names in the box are still the ones in `stepNames_`: only the demand changes.
    box.storeHeadSingleWriter(head);
}

void PelmorSHM::integrate(PelmorRegistry& reg, double sag) {
    // Other instances write their slots from other cores, so the slot lines are mostly
    // not in this core's cache: ask for all of them at once rather than one by one.
    for (const Slot& s : reg.slots) __builtin_prefetch(&s.state);
    // Four partial sums of (load, reference) pairs, slot i adding into sum i mod 4, so
    // that the additions do not wait for each other one slot after another.
    __m128d sum0 = _mm_setzero_pd(), sum1 = sum0, sum2 = sum0, sum3 = sum0;
    for (int i = 0; i < kRegistrySlots; i += 4) {
        sum0 = _mm_add_pd(sum0, publishedLoad(reg.slots[i]));
        sum1 = _mm_add_pd(sum1, publishedLoad(reg.slots[i + 1]));
        sum2 = _mm_add_pd(sum2, publishedLoad(reg.slots[i + 2]));
        sum3 = _mm_add_pd(sum3, publishedLoad(reg.slots[i + 3]));
    }
    const __m128d sums = _mm_add_pd(_mm_add_pd(sum0, sum1), _mm_add_pd(sum2, sum3));
    const double sumLoad = _mm_cvtsd_f64(sums);
    const double sumRef = _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums));
    if (!std::isfinite(sag) || sag < 0.0) sag = 0.0;
    if (sag > 1.0) sag = 1.0;
    const double ratio = sumLoad / (sumRef + kRatioGuard);
    const double target = ratio * sag / (ratio + kLoadKnee);
    const double coef = target > sagState_ ? attackCoef_ : releaseCoef_;
    sagState_ = target + coef * (sagState_ - target);
    if (!std::isfinite(sagState_)) sagState_ = 0.0;
    atomicStore(reg.sumLoad, toStoredFloat(sumLoad));
    atomicStore(reg.sumReference, toStoredFloat(sumRef));
    const double depth = std::min(std::max(sagState_, 0.0), kDeepestSag);
    atomicStore(reg.rail, static_cast<float>(1.0 - depth));
    atomicIncrement(reg.sharedTicks);
    atomicIncrement(reg.leaderBeat);
}

bool PelmorSHM::sharedTimeSeconds(double& out) {
    PelmorRegistry* reg = openRegistry();
    if (reg == nullptr) return false;
    out = static_cast<double>(atomicLoad(reg->sharedTicks)) / 1000.0;
    return true;
}

// ---- Editor --------------------------------------------------------------------

void PelmorSHM::uiSnapshot(UiSnapshot& out) const {
    PelmorRegistry* reg = openRegistry();
    if (reg == nullptr) {
        out.connected = false;
        return;
    }
    out.connected = true;
    out.personalName = personal_.load(std::memory_order_acquire);
    out.mySlot = slot_.load(std::memory_order_acquire);
    out.rail = static_cast<float>(railFromStored(atomicLoad(reg->rail)));
    out.sumLoad = finiteNonNegative(atomicLoad(reg->sumLoad));
    out.sumReference = finiteNonNegative(atomicLoad(reg->sumReference));
    std::int32_t count = 0;
    for (int i = 0; i < kRegistrySlots; ++i) {
        const Slot& s = reg->slots[i];
        UiLane& lane = out.lanes[i];
        lane.live = atomicLoad(s.state) == kSlotLive;
        if (!lane.live) continue;
        ++count;
        lane.id = atomicLoad(s.id);
        SlotLoad l;
        if (s.load.load(l)) {
            const TrackState t = sanitized(TrackState{l.drive, 0, l.mix, l.out});
            lane.load = finiteNonNegative(l.load);
            lane.reference = finiteNonNegative(l.reference);
            lane.anchor = l.anchor != 0;
            lane.drive = t.drive;
            lane.mix = t.mix;
            lane.out = t.out;
            // Whoever wrote the slot, the editor gets names it can draw.
            forceNul(l.trackName);
            forceNul(l.customName);
            copyCleanName(lane.trackName, l.trackName);
            copyCleanName(lane.customName, l.customName);
        } else {
            lane.load = 0.0f;
            lane.reference = 0.0f;
            lane.anchor = false;
        }
    }
    out.liveCount = count;
}

std::uint64_t PelmorSHM::leaderId() const noexcept {
    PelmorRegistry* reg = openRegistry();
    return reg != nullptr ? atomicLoad(reg->leaderId, std::memory_order_acquire) : 0;
}

// ---- Names ---------------------------------------------------------------------

void PelmorSHM::setTrackName(const char* name) {
    std::lock_guard<std::mutex> guard(namesMutex_);
    SlotNames n;
    names_.load(n);
    copyName(n.trackName, name);
    names_.store(n);
}

void PelmorSHM::setCustomName(const char* name) {
    std::lock_guard<std::mutex> guard(namesMutex_);
    SlotNames n;
    names_.load(n);
    copyName(n.customName, name);
    names_.store(n);
}

void PelmorSHM::trackName(char (&out)[kSlotNameBytes]) const {
    std::lock_guard<std::mutex> guard(namesMutex_);
    SlotNames n;
    names_.load(n);
    std::memcpy(out, n.trackName, kSlotNameBytes);
}

void PelmorSHM::customName(char (&out)[kSlotNameBytes]) const {
    std::lock_guard<std::mutex> guard(namesMutex_);
    SlotNames n;
    names_.load(n);
    std::memcpy(out, n.customName, kSlotNameBytes);
}

// ---- Idle-thread primitives ----------------------------------------------------

bool PelmorSHM::writeHeartbeat() {
    Slot* own = ownSlot();
    PelmorRegistry* reg = openRegistry();
    if (own == nullptr || reg == nullptr) return false;
    const std::int64_t now = nowSeconds();
    atomicStore(own->heartbeat, now);
    atomicStore(reg->lastTouched, now);
    return true;
}

std::uint64_t PelmorSHM::machineGen() const noexcept {
    PelmorRegistry* reg = openRegistry();
    return reg != nullptr ? atomicLoad(reg->machineGen, std::memory_order_acquire) : 0;
}

bool PelmorSHM::loadMachine(MachineState& out) const {
    PelmorRegistry* reg = openRegistry();
    MachineState m;
    if (reg == nullptr || !reg->machine.load(m)) return false;
    out = sanitized(m);
    return true;
}

std::uint64_t PelmorSHM::publishMachine(const MachineState& state) {
    PelmorRegistry* reg = openRegistry();
    if (reg == nullptr) return 0;
    reg->machine.store(sanitized(state));
    return atomicIncrement(reg->machineGen);
}

std::uint64_t PelmorSHM::linkGen() const noexcept {
    PelmorRegistry* reg = openRegistry();
    return reg != nullptr ? atomicLoad(reg->linkGen, std::memory_order_acquire) : 0;
}

bool PelmorSHM::readPresetLink(PresetLink& out) const {
    PelmorRegistry* reg = openRegistry();
    if (reg == nullptr || atomicLoad(reg->linkGen, std::memory_order_acquire) == 0) return false;
    PresetLink link;
    if (!reg->link.load(link)) return false;
    out = sanitized(link);
    return true;
}

std::uint64_t PelmorSHM::publishPresetLink(const char* name) {
    PelmorRegistry* reg = openRegistry();
    if (reg == nullptr) return 0;
    reg->link.store(makePresetLink(name));
    return atomicIncrement(reg->linkGen);
}

std::uint64_t PelmorSHM::presetsGen() const noexcept {
    PelmorRegistry* reg = openRegistry();
    return reg != nullptr ? atomicLoad(reg->presetsGen, std::memory_order_acquire) : 0;
}

std::uint64_t PelmorSHM::bumpPresetsGen() {
    PelmorRegistry* reg = openRegistry();
    return reg != nullptr ? atomicIncrement(reg->presetsGen) : 0;
}

bool PelmorSHM::publishShare(const TrackState& live, const TrackState& slotA, const TrackState& slotB) {
    Slot* own = ownSlot();
    if (own == nullptr) return false;
    TrackShare share;
    share.id = id_.load(std::memory_order_relaxed);
    share.live = sanitized(live);
    share.ab[0] = sanitized(slotA);
    share.ab[1] = sanitized(slotB);
    own->share.store(share);
    return true;
}

bool PelmorSHM::postIntent(std::int32_t targetSlot, const TrackState& state) {
    PelmorRegistry* reg = openRegistry();
    if (reg == nullptr || !validSlot(targetSlot) || targetSlot == slot_.load()) return false;
    Slot& target = reg->slots[targetSlot];
    if (atomicLoad(target.state) != kSlotLive) return false;
    const std::uint64_t targetId = atomicLoad(target.id);
    if (targetId == 0) return false;
    atomicStore(target.intentTarget, targetId);
    target.intent.store(sanitized(state));
    atomicIncrement(target.intentGen);
    return true;
}

std::uint64_t PelmorSHM::intentGen() const noexcept {
    PelmorRegistry* reg = openRegistry();
    const std::int32_t s = slot_.load(std::memory_order_acquire);
    return (reg != nullptr && validSlot(s)) ? atomicLoad(reg->slots[s].intentGen, std::memory_order_acquire) : 0;
}

std::uint64_t PelmorSHM::intentTarget() const noexcept {
    PelmorRegistry* reg = openRegistry();
    const std::int32_t s = slot_.load(std::memory_order_acquire);
    return (reg != nullptr && validSlot(s)) ? atomicLoad(reg->slots[s].intentTarget) : 0;
}

bool PelmorSHM::loadIntent(TrackState& out) const {
    PelmorRegistry* reg = openRegistry();
    const std::int32_t s = slot_.load(std::memory_order_acquire);
    TrackState t;
    if (reg == nullptr || !validSlot(s) || !reg->slots[s].intent.load(t)) return false;
    out = sanitized(t);
    return true;
}

std::uint32_t PelmorSHM::abActive() const noexcept {
    PelmorRegistry* reg = openRegistry();
    return reg != nullptr ? atomicLoad(reg->abActive) : 0;
}

std::uint64_t PelmorSHM::abGen() const noexcept {
    PelmorRegistry* reg = openRegistry();
    return reg != nullptr ? atomicLoad(reg->abGen, std::memory_order_acquire) : 0;
}

bool PelmorSHM::loadAbMachine(int entry, MachineState& out) const {
    PelmorRegistry* reg = openRegistry();
    MachineState m;
    if (reg == nullptr || entry < 0 || entry > 1 || !reg->abMachine[entry].load(m)) return false;
    out = sanitized(m);
    return true;
}

bool PelmorSHM::storeAbMachine(int entry, const MachineState& state) {
    PelmorRegistry* reg = openRegistry();
    if (reg == nullptr || entry < 0 || entry > 1) return false;
    reg->abMachine[entry].store(sanitized(state));
    return true;
}

std::uint64_t PelmorSHM::publishAbActive(std::uint32_t active) {
    PelmorRegistry* reg = openRegistry();
    if (reg == nullptr) return 0;
    atomicStore(reg->abActive, active, std::memory_order_release);
    return atomicIncrement(reg->abGen);
}

bool PelmorSHM::restoreAbFromSnapshot(const GlobalSnapshot& snap) {
    PelmorRegistry* reg = openRegistry();
    if (reg == nullptr) return false;
    reg->abMachine[0].store(sanitized(snap.abMachine[0]));
    reg->abMachine[1].store(sanitized(snap.abMachine[1]));
    if (snap.abActive < 2) atomicStore(reg->abActive, snap.abActive, std::memory_order_release);
    return true;
}

std::uint32_t PelmorSHM::switches() const noexcept {
    PelmorRegistry* reg = openRegistry();
    const std::uint32_t word =
        reg != nullptr ? atomicLoad(reg->globalSwitches) : localSwitches_.load(std::memory_order_relaxed);
    return word & kSwitchMask;
}

void PelmorSHM::setSwitches(std::uint32_t bits) noexcept {
    bits &= kSwitchMask;
    if (PelmorRegistry* reg = openRegistry())
        std::atomic_ref<std::uint32_t>(reg->globalSwitches).fetch_or(bits);
    else
        localSwitches_.fetch_or(bits);
}

void PelmorSHM::clearSwitches(std::uint32_t bits) noexcept {
    bits &= kSwitchMask;
    if (PelmorRegistry* reg = openRegistry())
        std::atomic_ref<std::uint32_t>(reg->globalSwitches).fetch_and(~bits);
    else
        localSwitches_.fetch_and(~bits);
}

void PelmorSHM::flipSwitches(std::uint32_t bits) noexcept {
    bits &= kSwitchMask;
    if (PelmorRegistry* reg = openRegistry())
        std::atomic_ref<std::uint32_t>(reg->globalSwitches).fetch_xor(bits);
    else
        localSwitches_.fetch_xor(bits);
}

// ---- History -------------------------------------------------------------------

bool PelmorSHM::captureGlobal(GlobalSnapshot& out) const {
    PelmorRegistry* reg = openRegistry();
    if (reg == nullptr) return false;
    out = GlobalSnapshot{};
    MachineState m;
    if (!reg->machine.load(m)) return false;
    out.machine = sanitized(m);
    for (int e = 0; e < 2; ++e) {
        MachineState ab;
        if (reg->abMachine[e].load(ab)) out.abMachine[e] = sanitized(ab);
    }
    out.abActive = atomicLoad(reg->abActive);
    for (int i = 0; i < kRegistrySlots; ++i) {
        const Slot& s = reg->slots[i];
        if (atomicLoad(s.state) != kSlotLive) continue;
        TrackShare share;
        if (s.share.load(share)) out.tracks[i] = sanitized(share);
    }
    return true;
}

bool PelmorSHM::pushUndo(const GlobalSnapshot& snap, bool replaceCurrent) {
    PelmorRegistry* reg = openRegistry();
    if (reg == nullptr) return false;
    RegistryLock lock;
    if (!tryLockWithRetry(lock)) return false;
    const std::uint32_t count = atomicLoad(reg->undoCount);
    const std::uint32_t cursor = atomicLoad(reg->undoCursor);
    std::uint32_t base = atomicLoad(reg->undoBase);
    if (count > 0 && replaceCurrent) {
        reg->undoRing[(base + cursor) % kUndoEntries].store(snap);
        return true;
    }
    std::uint32_t next = count > 0 ? cursor + 1 : 0;
    if (next >= static_cast<std::uint32_t>(kUndoEntries)) {
        next = kUndoEntries - 1;
        base = (base + 1) % kUndoEntries;
    }
    reg->undoRing[(base + next) % kUndoEntries].store(snap);
    atomicStore(reg->undoBase, base);
    atomicStore(reg->undoCount, next + 1);
    atomicStore(reg->undoCursor, next, std::memory_order_release);
    return true;
}

bool PelmorSHM::seedUndo(const GlobalSnapshot& snap) {
    PelmorRegistry* reg = openRegistry();
    if (reg == nullptr) return false;
    RegistryLock lock;
    if (!tryLockWithRetry(lock)) return false;
    if (atomicLoad(reg->undoCount) != 0) return false;
    reg->undoRing[0].store(snap);
    atomicStore(reg->undoBase, 0u);
    atomicStore(reg->undoCount, 1u);
    atomicStore(reg->undoCursor, 0u, std::memory_order_release);
    return true;
}

bool PelmorSHM::undoMove(int direction, GlobalSnapshot& out, std::uint64_t* appliedGen) {
    PelmorRegistry* reg = openRegistry();
    if (reg == nullptr) return false;
    RegistryLock lock;
    if (!tryLockWithRetry(lock)) return false;
    const std::uint32_t count = atomicLoad(reg->undoCount);
    const std::uint32_t cursor = atomicLoad(reg->undoCursor);
    const std::uint32_t base = atomicLoad(reg->undoBase);
    if (count == 0) return false;
    std::uint32_t target = 0;
    if (direction >= 0) {
        target = cursor + 1;
        if (target >= count) return false;
    } else {
        if (cursor == 0) return false;
        target = cursor - 1;
    }
    GlobalSnapshot snap;
    if (!reg->undoRing[(base + target) % kUndoEntries].load(snap)) return false;
    atomicStore(reg->undoCursor, target, std::memory_order_release);
    const std::uint64_t gen = atomicIncrement(reg->undoApplyGen);
    lock.unlock();
    if (appliedGen != nullptr) *appliedGen = gen;
    out = sanitized(snap);
    return true;
}

bool PelmorSHM::loadUndoCurrent(GlobalSnapshot& out) const {
    PelmorRegistry* reg = openRegistry();
    if (reg == nullptr) return false;
    const std::uint32_t count = atomicLoad(reg->undoCount, std::memory_order_acquire);
    const std::uint32_t cursor = atomicLoad(reg->undoCursor, std::memory_order_acquire);
    const std::uint32_t base = atomicLoad(reg->undoBase);
    if (count == 0 || count > static_cast<std::uint32_t>(kUndoEntries) || cursor >= count) return false;
    GlobalSnapshot snap;
    if (!reg->undoRing[(base % kUndoEntries + cursor) % kUndoEntries].load(snap)) return false;
    out = sanitized(snap);
    return true;
}

std::uint64_t PelmorSHM::undoApplyGen() const noexcept {
    PelmorRegistry* reg = openRegistry();
    return reg != nullptr ? atomicLoad(reg->undoApplyGen, std::memory_order_acquire) : 0;
}

std::uint32_t PelmorSHM::undoCount() const noexcept {
    PelmorRegistry* reg = openRegistry();
    if (reg == nullptr) return 0;
    const std::uint32_t count = atomicLoad(reg->undoCount);
    return count > static_cast<std::uint32_t>(kUndoEntries) ? 0 : count;
}

std::uint32_t PelmorSHM::undoCursor() const noexcept {
    PelmorRegistry* reg = openRegistry();
    if (reg == nullptr) return 0;
    const std::uint32_t count = undoCount();
    const std::uint32_t cursor = atomicLoad(reg->undoCursor);
    return cursor < count ? cursor : 0;
}

}  // namespace pelmor
