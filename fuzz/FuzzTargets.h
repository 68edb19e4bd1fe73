#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The bodies of the fuzz targets, shared by the libFuzzer executables in fuzz/
// and the replay test in tests/fuzz, so that a kept input is replayed through
// exactly the code the fuzzer ran. Each body takes any bytes, never throws, and
// reports a broken property through the failure handler. Used by one thread at
// a time.
namespace quillonfuzz {

using TTargetFunction = int (*)(const std::uint8_t* pData, std::size_t pSize);

struct TFuzzTarget
{
    std::string_view name;  // also the folder of its inputs under tests/data/fuzz/
    TTargetFunction run;
};

// The analyzer link's receive path: the input chooses the encoding setting,
// flow control or direct transmission, whether an analyzer is configured and
// its dialect, and is cut into the chunks the connection receives.
int LinkReceive(const std::uint8_t* pData, std::size_t pSize);
// Record type, dialect detection, sample identifiers and result file names.
int Records(const std::uint8_t* pData, std::size_t pSize);
// The configuration loader on the input as the configuration file.
int Config(const std::uint8_t* pData, std::size_t pSize);
// The bcrypt hash string parser and the check of a fixed password against it.
int BCrypt(const std::uint8_t* pData, std::size_t pSize);
// Every text codec: decode, encode and their round trips.
int Codecs(const std::uint8_t* pData, std::size_t pSize);

inline constexpr std::array<TFuzzTarget, 5> kFuzzTargets{{
    {"fuzz_link_receive", LinkReceive},
    {"fuzz_records", Records},
    {"fuzz_config", Config},
    {"fuzz_bcrypt", BCrypt},
    {"fuzz_codecs", Codecs},
}};

// Called with a description when an input breaks a property. The default
// prints it and aborts, which the fuzzer reports as a crash with its input.
using TFailureHandler = void (*)(const std::string& pWhat);
void SetFailureHandler(TFailureHandler pHandler);

}  // namespace quillonfuzz
