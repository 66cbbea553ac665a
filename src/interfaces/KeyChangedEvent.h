// The global event through which the plug-in tells the client's tunnel process that the SPA
// keys or settings in the secure store changed. The tunnel process creates it and waits on it;
// the plug-in only opens and sets it. It carries no data.
#pragma once

inline constexpr const wchar_t* kKeyChangedEventName =
    L"Global\\{C8DD784A-0D0F-4AEA-B4BC-EF40A28A7F74}";
