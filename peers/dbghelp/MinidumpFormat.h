// The records of a minidump file. Little-endian, packed to 4 bytes; an RVA is a byte offset
// from the start of the file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dbghelp {

inline constexpr std::uint32_t kMinidumpSignature = 0x504D444D;  // "MDMP"
inline constexpr std::uint32_t kMinidumpVersion = 0xA793;

enum StreamType : std::uint32_t {
    kThreadListStream = 3,
    kModuleListStream = 4,
    kMemoryListStream = 5,
    kExceptionStream = 6,
    kSystemInfoStream = 7,
    kMemory64ListStream = 9,
    kMiscInfoStream = 15,
};

inline constexpr std::uint16_t kProcessorArchitectureAmd64 = 9;
// The platform id that tools read as Linux (Windows systems use 2).
inline constexpr std::uint32_t kPlatformIdLinux = 0x8201;
// CodeView signature of a record holding the ELF build id ("BpEL").
inline constexpr std::uint32_t kCvSignatureElfBuildId = 0x4C457042;
inline constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
inline constexpr std::uint32_t kMiscInfoProcessId = 0x1;

// A Linux process's dump names its exception by the signal number (tools read the code as one);
// the Win32 exceptions that have a Linux signal get it, other codes are kept.
inline constexpr std::uint32_t kSignalIllegalInstruction = 4, kSignalTrap = 5,
                               kSignalFloatingPoint = 8, kSignalSegmentation = 11;

constexpr std::uint32_t SignalOfException(std::uint32_t win32Code) {
    switch (win32Code) {
        case 0x80000003:  // breakpoint
        case 0x80000004:  // single step
            return kSignalTrap;
        case 0xC0000005:  // access violation
            return kSignalSegmentation;
        case 0xC000001D:  // illegal instruction
            return kSignalIllegalInstruction;
        case 0xC0000094:  // integer division by zero
            return kSignalFloatingPoint;
        default:
            return win32Code;
    }
}

#pragma pack(push, 4)

struct LocationDescriptor {
    std::uint32_t dataSize;
    std::uint32_t rva;
};

struct MinidumpHeader {
    std::uint32_t signature;
    std::uint32_t version;
    std::uint32_t numberOfStreams;
    std::uint32_t streamDirectoryRva;
    std::uint32_t checkSum;
    std::uint32_t timeDateStamp;
    std::uint64_t flags;  // the dump type
};

struct StreamDirectoryEntry {
    std::uint32_t streamType;
    LocationDescriptor location;
};

struct MemoryDescriptor {
    std::uint64_t startOfMemoryRange;
    LocationDescriptor memory;
};

struct MemoryDescriptor64 {
    std::uint64_t startOfMemoryRange;
    std::uint64_t dataSize;
};

struct MinidumpThread {
    std::uint32_t threadId;
    std::uint32_t suspendCount;
    std::uint32_t priorityClass;
    std::uint32_t priority;
    std::uint64_t teb;
    MemoryDescriptor stack;
    LocationDescriptor threadContext;
};

struct FixedFileInfo {
    std::uint32_t signature;
    std::uint32_t strucVersion;
    std::uint32_t fileVersionMs, fileVersionLs;
    std::uint32_t productVersionMs, productVersionLs;
    std::uint32_t fileFlagsMask, fileFlags;
    std::uint32_t fileOs, fileType, fileSubtype;
    std::uint32_t fileDateMs, fileDateLs;
};

struct MinidumpModule {
    std::uint64_t baseOfImage;
    std::uint32_t sizeOfImage;
    std::uint32_t checkSum;
    std::uint32_t timeDateStamp;
    std::uint32_t moduleNameRva;  // a MINIDUMP_STRING: u32 byte count, UTF-16LE, NUL
    FixedFileInfo versionInfo;
    LocationDescriptor cvRecord;
    LocationDescriptor miscRecord;
    std::uint64_t reserved0;
    std::uint64_t reserved1;
};

struct MinidumpException {
    std::uint32_t exceptionCode;
    std::uint32_t exceptionFlags;
    std::uint64_t exceptionRecord;
    std::uint64_t exceptionAddress;
    std::uint32_t numberParameters;
    std::uint32_t unusedAlignment;
    std::uint64_t exceptionInformation[15];
};

struct ExceptionStream {
    std::uint32_t threadId;
    std::uint32_t alignment;
    MinidumpException exceptionRecord;
    LocationDescriptor threadContext;
};

struct SystemInfo {
    std::uint16_t processorArchitecture;
    std::uint16_t processorLevel;
    std::uint16_t processorRevision;
    std::uint8_t numberOfProcessors;
    std::uint8_t productType;
    std::uint32_t majorVersion;
    std::uint32_t minorVersion;
    std::uint32_t buildNumber;
    std::uint32_t platformId;
    std::uint32_t csdVersionRva;
    std::uint16_t suiteMask;
    std::uint16_t reserved2;
    std::uint32_t vendorId[3];
    std::uint32_t versionInformation;
    std::uint32_t featureInformation;
    std::uint32_t amdExtendedCpuFeatures;
};

struct MiscInfo {
    std::uint32_t sizeOfInfo;
    std::uint32_t flags1;
    std::uint32_t processId;
    std::uint32_t processCreateTime;
    std::uint32_t processUserTime;
    std::uint32_t processKernelTime;
};

#pragma pack(pop)

static_assert(sizeof(LocationDescriptor) == 8);
static_assert(sizeof(MinidumpHeader) == 32);
static_assert(sizeof(StreamDirectoryEntry) == 12);
static_assert(sizeof(MemoryDescriptor) == 16);
static_assert(sizeof(MemoryDescriptor64) == 16);
static_assert(sizeof(MinidumpThread) == 48);
static_assert(sizeof(FixedFileInfo) == 52);
static_assert(sizeof(MinidumpModule) == 108);
static_assert(offsetof(MinidumpModule, cvRecord) == 76);
static_assert(sizeof(MinidumpException) == 152);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(MiscInfo) == 24);

}  // namespace dbghelp
