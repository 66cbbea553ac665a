// What the key exchange tells the management server about the device: the client's device
// identifier, the computer name and the MAC address list. Nothing is logged here.
#pragma once

#include <string>

// The device identifier from KzCommon.dll's KzGetMidA: at most 40 characters; empty when the
// library or the export is missing (the export is looked up again at the next call) or when it
// wrote nothing. Read afresh on every call.
std::string KzGetMidA();

// The computer name in UTF-8; empty when it cannot be had. Read afresh on every call.
std::string GetComputerNameUtf8();

// The common configuration's "MacAddressList" when it holds one, returned as stored. Otherwise
// the list worked out from the adapters (see CollectMacList), which is then stored there, when
// the common-configuration object exists, so that later calls return it unchanged. Empty when
// neither gives a list.
std::string GetMacAddressList();
