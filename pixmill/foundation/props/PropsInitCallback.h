// How an application takes part in building the property store: told each named phase
// of loading ("preLocal", "preShared", "preModules", "preDefaults", and "prePaths" and
// "post" around the derived paths) with the table being built, or null for the global
// root. Implementations set or force values with SetValue.
#pragma once

namespace Props {

struct PropertyTable;

class PropsInitCallback {
public:
    virtual ~PropsInitCallback() = default;
    virtual void OnPhase(PropertyTable* table, const wchar_t* phase) = 0;
};

} // namespace Props
