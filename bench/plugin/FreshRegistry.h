// A registry of the benchmark's own, so that one benchmark's machine (its quality included) is
// not adopted by the next through the shared machine. Removed when the object goes.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

class FreshRegistry {
public:
    explicit FreshRegistry(const char* prefix) {
        static int counter = 0;
        name_ = std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
        shm_unlink(("/" + name_).c_str());
        setenv("PELMOR_REGISTRY_NAME", name_.c_str(), 1);
    }
    ~FreshRegistry() { shm_unlink(("/" + name_).c_str()); }
    FreshRegistry(const FreshRegistry&) = delete;
    FreshRegistry& operator=(const FreshRegistry&) = delete;

private:
    std::string name_;
};
