// The Mutex script library: MutexHandle objects, named locks shared by the script runs
// of one process. Every object made with the same name uses the same Util::Mutex, which
// belongs to the thread that acquired it; the lock does not reach other processes.
#pragma once

#include "pixmill/foundation/Mutex.h"
#include "pixmill/script/ScriptLibrary.h"

#include <cstdint>
#include <string>

// The record behind one MutexHandle object.
struct MutexHandleData {
    int32_t depth = 0;                  // acquire calls not yet matched by release
    Util::Mutex* handle = nullptr;      // the table's mutex for the name, not owned
    const std::wstring* name = nullptr; // the table's key
};

// A record for the name; the table entry is made on first use and kept for the
// process's life. Throws Util::MutexException when the table lock cannot be taken.
MutexHandleData MakeMutexHandleData(const std::wstring& name);
// The first acquire waits for the mutex without time limit; nested ones only count.
void AcquireMutexHandle(MutexHandleData& data);
// The release that brings the count to 0 gives the mutex up; one too many is logged
// ("Extra release for mutex %ls") and changes nothing.
void ReleaseMutexHandle(MutexHandleData& data);
// An object collected while holding the mutex: logged, and the mutex given up once.
void FinalizeMutexHandle(MutexHandleData& data);

extern const ScriptLibraryDescriptor kMutexLibrary;
