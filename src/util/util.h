// Small helpers several services share: machine identity and the digests made from it,
// randomised times and texts, systemd's socket hand-over, the distribution's name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "log/logger.h"

namespace util {

inline constexpr const char* kMachineIDPath = "/etc/machine-id";
inline constexpr const char* kDbusMachineIDPath = "/var/lib/dbus/machine-id";
inline constexpr const char* kOwnMachineIDPath = "/var/lib/skyfarrow/machine-id";
inline constexpr const char* kUUIDGenPath = "/proc/sys/kernel/random/uuid";
inline constexpr const char* kOSReleasePath = "/etc/os-release";
// Salt of the device identifier; fixed for the build.
inline constexpr std::string_view kDeviceIDSalt = "mzt5vok3hup9wlc0ra7sxn2gbe6fiqy";

extern const base::Error ErrNoMachineIDFiles;  // "you must provide a list of files to attempt"
extern const base::Error ErrNoUUIDGen;         // "uuid generating file is not present"
extern const base::Error ErrMachineID;         // "failed to get machine id"

// The three sources of the machine identity, in the order they are tried.
std::vector<std::string> DefaultMachineIDPaths();

// The first readable, non-blank file of paths, whole (its line feed included). When none can
// be read, a new UUID is written (mode 0000) to the last path and returned.
base::Result<std::string> MachineID(const std::vector<std::string>& paths, const std::string& uuid_path = kUUIDGenPath);
// One read of the kernel's UUID generator.
base::Result<std::string> UUIDGen(const std::string& path = kUUIDGenPath);

// The device identifier: 52 base32 characters.
base::Result<std::string> HashedMachineID(const std::vector<std::string>& paths = DefaultMachineIDPaths(),
                                          const std::string& uuid_path = kUUIDGenPath);
std::string DeriveUserUniqueID(std::initializer_list<std::string_view> parts);
// The database key: 103 base32 characters of SHA-512 of the identity. Never stored.
std::string DeriveEncryptionKey(std::string_view machine_id);

// Unpadded standard base32 (RFC 4648).
std::string Base32NoPad(std::span<const uint8_t> data);

// Fills buf from the cryptographic random source.
using RandomReader = std::function<base::Result<void>(std::span<uint8_t>)>;
RandomReader SystemRandom();

// t + 1 hour + a pseudo-random whole number of minutes in [0, 59], drawn from seed.
base::Time RandExpirationDate(uint64_t seed, const base::Time& t);
// d + a random whole number of seconds in [0, n-1]. When the random source fails the error is
// logged and d is returned unchanged.
base::Duration AddRandSeconds(base::Duration d, int64_t n, const logging::Logger& l,
                              const RandomReader& rnd = SystemRandom());
// d + a random number of nanoseconds in [0, n-1]; d alone when the source fails.
base::Duration AddRandDur(base::Duration d, int64_t n, const logging::Logger& l,
                          const RandomReader& rnd = SystemRandom());

// systemd's listening socket: descriptor 3 when LISTEN_PID is this process and LISTEN_FDS is 1.
struct ListenFile {
  int fd;
  std::string name;  // LISTEN_FDNAMES
};
std::optional<ListenFile> SystemDFile();

// n characters of [a-zA-Z0-9] from a generator seeded with the current time.
std::string RandomString(size_t n);

// The distribution's PRETTY_NAME, or empty.
std::string DistroVersion(const std::string& path = kOSReleasePath);

}  // namespace util
