// The plug-in's side of the client's common configuration: the process-wide reference on the
// common-configuration object of "KzCommon.dll", the rule that chooses between the value set on
// this machine and the value the server delivered, and the text readers built on it. Nothing read
// is cached: every read asks the store again.
#pragma once

#include <cstdint>
#include <string>

#include "interfaces/KzCommonInterfaces.h"
#include "platform/com.h"

// The plain acquire: adds a reference; the first one creates the object with
// KzCreateCommonConfig (null when the export is missing or returns null).
void AcquireCommonConfig();
// The configuration centre's acquire: like the plain one, but when the first reference yields no
// object the reference is given back and the result is E_OUTOFMEMORY; S_OK otherwise. When other
// references exist nothing is created, even if the object is null.
platform::HRESULT AcquireCommonConfigChecked();
// Gives a reference back; the last one destroys the object with KzDestroyCommonConfig, outside
// the lock.
void ReleaseCommonConfig();

// The current object, or null. Valid while the caller holds a reference.
IKzCommonConfig* CommonConfigObject();
// The number of references held in this process.
std::int32_t CommonConfigReferenceCount();

// Reads key with the lookup rule: without a K + "_Modify__" entry only K is read; with the flag 0
// the server's entry is tried first, otherwise K first, the other one when the first fails.
// buffer, size and outSize are passed to GetValue unchanged.
bool ReadConfigValue(const wchar_t* key, void* buffer, std::uint32_t size, std::uint32_t* outSize);

// The value of key as narrow text up to its first NUL byte; empty when missing or unreadable.
std::string GetConfigString(const wchar_t* key);

// The ticket of the user logged in to the client; empty while nobody is logged in.
std::string GetUserAuth();
// The id of the logged-in user.
std::string GetUserUid();
